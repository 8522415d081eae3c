// Arbitrary bytes as a root record and as the inside of a STEP string: names decode to valid UTF-8, name
// parts stay within 40 characters, and nothing crashes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ifcsplit/pieces.hpp"
#include "ifcsplit/text.hpp"

using namespace qel::ifcsplit;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(const std::string& s) { return utf8_lossy(s) == s; }

std::size_t code_points(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string decoded = decode_step_string(utf8_lossy(bytes));
  check(valid_utf8(decoded));

  // read_root_name over a file holding the bytes.
  int fd = memfd_create("root", MFD_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
      FileHandle file(fd);
      std::string name = read_root_name(file.fd(), EntityRec{0, static_cast<std::uint32_t>(size), 0, 0, 0});
      check(valid_utf8(name));
      check(name == root_name_from_text(bytes));
      std::string part = piece_name_part(name);
      check(!part.empty() && code_points(part) <= 40 && valid_utf8(part));
    } else {
      close(fd);
    }
  }
  return 0;
}
