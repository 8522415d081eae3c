#include "aiget/unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "ai/folder.hpp"
#include "ai/folder_files.hpp"
#include "documents/beneath.hpp"
#include "framework/fd.hpp"
#include "framework/text.hpp"

namespace qel::aiget {

namespace fs = std::filesystem;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::string zip_error_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

constexpr std::string_view paused_text = "paused";
constexpr std::uint64_t unpack_cap = std::uint64_t{4} << 30;
constexpr std::uint64_t unpack_ratio = 100;

// The bytes the disk of `fd` still gives to this user.
std::uint64_t free_bytes(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return UINT64_MAX;  // unknown: the writes tell
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Unpacked bytes so far, against the limits.
struct Budget {
  const UnpackLimits& limits;
  std::uint64_t used = 0;
  bool paused() const { return limits.paused && limits.paused->load(); }
  std::string too_large() const {
    return fmt::format("the engine archive unpacks to more than {} bytes", limits.max_bytes);
  }
};

Status extract_into(zip_file_t* in, int out, std::uint64_t room, Budget& budget, std::vector<char>& buffer) {
  std::uint64_t written = 0;
  while (true) {
    if (budget.paused()) return fail(std::string(paused_text));
    zip_int64_t n = zip_fread(in, buffer.data(), buffer.size());
    if (n < 0) return fail(zip_error_strerror(zip_file_get_error(in)));
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    // Counted as read, whatever the entry claims: overlapping or lying entries still meet the bound.
    if (got > budget.limits.max_bytes - budget.used) return fail(budget.too_large());
    if (got > room - written) return fail(os_error_text(ENOSPC));
    if (auto s = fw::write_all(out, buffer.data(), static_cast<std::size_t>(n)); !s) return s;
    budget.used += got;
    written += got;
  }
  return {};
}

Status extract(zip_t* z, zip_uint64_t index, int dest, const std::string& leaf, bool runnable, Budget& budget,
               std::vector<char>& buffer) {
  // What the entry says it holds is tried first, so that a plain bomb is refused before a byte is written.
  zip_stat_t st;
  zip_stat_init(&st);
  const std::uint64_t room = free_bytes(dest);
  if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    if (st.size > budget.limits.max_bytes - budget.used) return fail(budget.too_large());
    if (st.size > room) return fail(os_error_text(ENOSPC));
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(z, index, 0), &zip_fclose);
  if (!in) return fail(zip_error_text(z));
  // A file that is already there is replaced, never written through: a link or a second name of another file would
  // carry the bytes elsewhere.
  if (::unlinkat(dest, leaf.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  fw::UniqueFd out(ai::open_file_at(dest, leaf, O_WRONLY | O_CREAT | O_EXCL, runnable ? 0755 : 0644));
  if (!out) return fail(os_error_text(errno));
  if (auto s = extract_into(in.get(), out.get(), room, budget, buffer); !s) {
    ::unlinkat(dest, leaf.c_str(), 0);  // what was cut short holds nothing of use
    return s;
  }
  // The engine's name file is written only after this: it must never name a folder of half-written files.
  if (::fsync(out.get()) != 0) return fail(os_error_text(errno));
  if (runnable && ::fchmod(out.get(), 0755) != 0) return fail(os_error_text(errno));
  if (::close(out.release()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

bool is_engine_leaf(std::string_view leaf) {
  for (char c : leaf) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  std::string lower(leaf);
  for (auto& c : lower) c = ascii_lower(c);
  if (lower == ai::engine_file_name) return true;
  // "libx.so", and the versioned names "libx.so.1", "libx.so.1.2" that the libraries' own references use.
  auto so = lower.find(ai::library_suffix);
  while (so != std::string::npos) {
    std::string_view rest = std::string_view(lower).substr(so + ai::library_suffix.size());
    bool version = so > 0;
    while (version && !rest.empty()) {
      if (rest[0] != '.' || rest.size() < 2 || rest[1] < '0' || rest[1] > '9') {
        version = false;
        break;
      }
      rest.remove_prefix(1);
      while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') rest.remove_prefix(1);
    }
    if (version) return true;
    so = lower.find(ai::library_suffix, so + 1);
  }
  return false;
}

std::uint64_t unpack_bound(std::uint64_t archive_bytes) {
  return archive_bytes > unpack_cap / unpack_ratio ? unpack_cap : archive_bytes * unpack_ratio;
}

Status unpack_engine(const fs::path& archive, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  fw::UniqueFd folder(::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(os_error_text(errno));
  fw::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(os_error_text(errno));
  return unpack_engine_at(in.get(), folder.get(), dest.filename().string(),
                          {unpack_bound(ai::open_file_length(in.get())), nullptr});
}

Status unpack_engine_at(int archive_fd, int folder_fd, const std::string& name, const UnpackLimits& limits) {
  if (::mkdirat(folder_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  fw::UniqueFd dest(documents::open_beneath(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dest) return fail(os_error_text(errno));
  // libzip owns the descriptor it is given and reads the archive from its start.
  fw::UniqueFd own(::fcntl(archive_fd, F_DUPFD_CLOEXEC, 0));
  if (!own || ::lseek(own.get(), 0, SEEK_SET) != 0) return fail(os_error_text(errno));
  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_fdopen(own.get(), ZIP_RDONLY, &err), &zip_discard);
  if (!z) return fail(zip_error_text(err));
  own.release();
  zip_int64_t entries = zip_get_num_entries(z.get(), 0);
  if (entries < 0) return fail(zip_error_text(z.get()));
  std::vector<char> buffer(262144);
  std::size_t count = 0;
  Budget budget{limits};
  for (zip_int64_t i = 0; i < entries; ++i) {
    if (budget.paused()) return fail(std::string(paused_text));
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return fail(zip_error_text(z.get()));
    std::string_view entry(raw);
    if (entry.empty() || entry.back() == '/' || entry.back() == '\\') continue;  // a folder
    std::string_view leaf = entry.substr(entry.find_last_of("/\\") + 1);
    // Not UTF-8: read with replacement characters, which the leaf test refuses.
    std::string text = fw::utf8_lossy(leaf);
    if (!is_engine_leaf(text)) continue;
    std::string lower = text;
    for (auto& c : lower) c = ascii_lower(c);
    if (auto s = extract(z.get(), index, dest.get(), text, lower == ai::engine_file_name, budget, buffer); !s) return s;
    ++count;
  }
  if (count == 0) return fail("no engine in the pack");
  // The case as stored is kept, so only the exact name counts as the engine.
  struct stat st {};
  if (::fstatat(dest.get(), std::string(ai::engine_file_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return fail("no engine in the pack");
  ::fsync(dest.get());
  return {};
}

}  // namespace qel::aiget
