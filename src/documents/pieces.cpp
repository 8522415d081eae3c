/*
 * Carries out the upload piece protocol on disk. The request readers turn a call into a body span,
 * an offset and a last flag. write_piece_at appends that body to a side file, named by
 * piece_file_name, inside a folder that is already open. write_piece only opens the target's
 * folder and hands over, so every open, stat and rename is made relative to that one folder
 * descriptor. Each offset a caller sends must equal the side file's current length, which is the
 * value the previous call answered.
 */
#include "documents/pieces.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "documents/beneath.hpp"
#include "framework/fd.hpp"
#include "framework/text.hpp"

namespace qel::documents {

namespace fs = std::filesystem;

namespace {

using Fd = fw::UniqueFd;

// pwrite may write fewer bytes than asked, so this loops until the whole span is written, each
// time at the absolute offset at + done. An interrupted call is retried. Any other error stops the
// loop with the system's text. An empty span writes nothing and succeeds.
Status write_all(int fd, std::span<const std::uint8_t> bytes, off_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string piece_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".part";
  // A 250-byte name plus the 5-byte suffix is 255 bytes, which still fits a NAME_MAX of 255, so it
  // keeps the plain "<name>.part" form.
  if (name.size() + suffix.size() <= NAME_MAX) return fmt::format("{}{}", name, suffix);
  // The tag is "~" plus 16 hex digits, 17 bytes in all, so the kept prefix is NAME_MAX - 5 - 17
  // bytes (233 when NAME_MAX is 255).
  const std::string hash = fmt::format("~{:016x}", fw::fnv1a_64(name));
  return fmt::format("{}{}{}", fw::cut_utf8(name, NAME_MAX - suffix.size() - hash.size()), hash, suffix);
}

fs::path piece_file_path(const fs::path& target) {
  return target.parent_path() / piece_file_name(target.filename().native());
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // The sign is stripped first, so "+" alone becomes empty and is refused on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d stays within max exactly when v <= (max - d) / 10. With v = 1844674407370955161,
    // d = 5 passes and gives max itself. d = 6 fails, because (max - 6) / 10 is
    // 1844674407370955160.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::span<const std::uint8_t>> piece_body(const fw::Request& req) {
  if (!req.is_raw()) return fail("raw body expected");
  const auto& b = req.raw();
  if (b.size() > max_piece_bytes) return fail("piece too big");
  return std::span<const std::uint8_t>(b.data(), b.size());
}

Result<std::uint64_t> piece_offset(const fw::Request& req) {
  auto h = fw::read_header_text(req, "x-qel-at");
  if (!h) return fail("no offset");
  auto v = parse_unsigned_decimal(*h);
  if (!v) return fail("no offset");
  return *v;
}

bool piece_is_last(const fw::Request& req) {
  auto h = fw::read_header_text(req, "x-qel-last");
  return h && *h == "1";
}

Result<std::uint64_t> write_piece_at(int dir, const std::string& name, std::uint64_t offset, bool last,
                                     std::span<const std::uint8_t> bytes) {
  const std::string part = piece_file_name(name);
  Fd fd;
  // Only offset 0 may create the piece file. Every later offset opens an existing one, so a piece
  // that arrives without its start fails here.
  if (offset == 0) {
    fd = Fd(create_fresh_beneath(dir, part.c_str(), 0666));
  } else {
    fd = Fd(open_beneath(dir, part.c_str(), O_WRONLY | O_NONBLOCK));
  }
  if (!fd) return fail(os_error_text(errno));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  // Only a plain file of its own takes pieces at offsets.
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(ESPIPE));
  if (st.st_nlink > 1) return fail(os_error_text(EMLINK));
  // Because the length must match, a repeated or skipped piece is refused instead of overwriting
  // data or leaving a hole. A 100-byte piece file accepts offset 100 only.
  if (offset != 0 && (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != offset))
    return fail("offset does not match");
  // offset equals the file's length here, so it fits off_t.
  if (auto w = write_all(fd.get(), bytes, static_cast<off_t>(offset)); !w) return fail(w.error());

  // The data is synced before the rename, so the target name never points at data that has not
  // reached the disk.
  if (last && ::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  // The descriptor is released and closed by hand so that a close error is reported instead of
  // being lost in the destructor.
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  if (last && ::renameat(dir, part.c_str(), dir, name.c_str()) != 0) return fail(os_error_text(errno));
  // The answer is the next expected offset. For example, offset 100 with a 50-byte body answers
  // 150.
  return offset + bytes.size();
}

Result<std::uint64_t> write_piece(const fs::path& target, std::uint64_t offset, bool last,
                                  std::span<const std::uint8_t> bytes) {
  // The folder as the caller names it (links followed: it is a path the user chose); the rest happens in it.
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent, so the current folder is used. The O_PATH handle serves
  // only as the base for the *at calls.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error_text(errno));
  return write_piece_at(dir.get(), target.filename().string(), offset, last, bytes);
}

}  // namespace qel::documents
