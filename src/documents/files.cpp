/*
 * The document commands: each qel_* body reads its arguments from the request, hands them to a
 * worker in the unnamed namespace and turns that worker's Result into a CommandAnswer. The workers
 * resolve the page's path beneath the documents root with walk_beneath or open_doc_target. They
 * then act only through the folder descriptor they get back, using openat, fstatat and unlinkat on
 * one plain name, so a rename or a link put there meanwhile cannot lead them elsewhere.
 * read_range, the file-time conversions and decode_form_value are declared in files.hpp for use
 * outside the commands too.
 */
#include "documents/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "documents/beneath.hpp"
#include "documents/paths.hpp"
#include "documents/pieces.hpp"
#include "framework/fd.hpp"
#include "framework/text.hpp"

namespace qel::documents {

namespace fs = std::filesystem;
using fw::CommandAnswer;

namespace {

// closedir also closes the descriptor that the stream took over from fdopendir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

using Fd = fw::UniqueFd;

// An empty `dir` lists the root itself: `rel` stays empty, so the walk ends at once as reached,
// with a fresh descriptor of the root.
Result<nlohmann::ordered_json> list_documents(fw::App& app, const std::string& dir) {
  auto root = open_docs_root(app.paths());
  if (!root) return fail(root.error());
  fs::path rel;
  if (!dir.empty()) {
    auto r = safe_rel_path(dir);
    if (!r) return fail(r.error());
    rel = std::move(*r);
  }
  Walk w = walk_beneath(*root, rel, false);
  switch (w.end) {
    case Walk::End::reached:
      break;
    case Walk::End::missing:
      return nlohmann::ordered_json::array();  // a missing folder lists as empty
    case Walk::End::outside: {
      // The text follows what the name shows now; nothing is listed through it.
      if (!has_canonical_form(root->path / rel)) return nlohmann::ordered_json::array();
      // For example, a name that leads out of the root but still resolves is refused, while one
      // that resolves nowhere lists as empty, like a missing folder.
      return fail("bad path");
    }
    case Walk::End::failed:
      // The folder itself is no folder: the listing cannot start. Anything on the way: a folder that is not there.
      if (w.last && w.err == ENOTDIR) return fail(os_error_text(ENOTDIR));
      return nlohmann::ordered_json::array();
  }

  // The walk's descriptor is O_PATH and cannot be read as a listing; reopening "." through it
  // gives a readable descriptor of the same folder.
  Fd listing(::openat(w.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return fail(os_error_text(errno));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(listing.get()));
  if (!d) return fail(os_error_text(errno));
  listing.release();  // the stream owns it now
  auto out = nlohmann::ordered_json::array();
  // Entries are looked at relative to the stream's own descriptor, so each stat sees the folder
  // that is being read.
  const int dfd = ::dirfd(d.get());
  while (true) {
    // readdir answers null both at the end and on an error; either one ends the listing with what
    // was gathered so far.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) break;
    std::string_view name(e->d_name);
    if (name.empty() || name.front() == '.') continue;  // hidden entries, "." and ".."
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished or unreadable
    // Links are left out of the listing; holds_only_unlisted relies on the same rule when a delete
    // fails.
    if (S_ISLNK(st.st_mode)) continue;
    ListEntry le;
    // A name that is not UTF-8 is given lossily; dumping the JSON in qel_list would throw on the
    // raw bytes.
    le.name = fw::utf8_lossy(name);
    le.dir = S_ISDIR(st.st_mode);
    // The folder's own allocation size means nothing to the page; folders list with size 0.
    le.size = le.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    // A modification time before 1970 gives none from file_time_ms, so it lists as 0.
    le.at = file_time_ms(file_time_of(st.st_mtim)).value_or(0);
    out.push_back(to_json(le));
  }
  return out;
}

// The name is opened without following a link and without blocking. Anything that will not open
// answers "not found", and read_range refuses what is not a regular file.
Result<fw::SealedBody> read_document(fw::App& app, const std::string& path, std::uint64_t at, std::uint64_t len) {
  auto target = open_doc_target(app.paths(), path, false);
  if (!target) return fail(target.error());
  Fd fd(open_beneath(target->dir.get(), target->name.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd) return fail("not found");
  return read_range(fd.get(), at, len);
}

// The body, the header, the offset and the last flag are all read from the request before the
// target is resolved, so a bad request makes no folders. Only then are missing parents made, and
// the piece is written through the folder descriptor.
Result<std::uint64_t> receive_piece(fw::App& app, const fw::Request& req) {
  auto body = piece_body(req);
  if (!body) return fail(body.error());
  auto header = fw::read_header_text(req, "x-qel-path");
  if (!header) return fail("no path");
  // The header is decoded as a form value, so "a%2Fb+c" names "a/b c".
  std::string path = decode_form_value(*header);
  auto offset = piece_offset(req);
  if (!offset) return fail(offset.error());
  const bool last = piece_is_last(req);
  auto target = open_doc_target(app.paths(), path, true);
  if (!target) return fail(target.error());
  return write_piece_at(target->dir.get(), target->name, *offset, last, *body);
}

Result<std::string> documents_folder_text(fw::App& app) {
  auto root = docs_root(app);
  if (!root) return fail(root.error());
  std::string_view text = root->native();
  // The four characters that mark a verbatim path; every copy at the start of the text is cut off.
  constexpr std::string_view verbatim = "\\\\?\\";
  while (text.starts_with(verbatim)) text.remove_prefix(verbatim.size());
  return std::string(text);
}

// Whether the folder `name` in `dir` holds only entries that a listing leaves out (hidden names and links).
bool holds_only_unlisted(int dir, const char* name) {
  // open_beneath does not follow a link, so a link at `name` fails to open. Any failure answers
  // false, and delete_document then gives the system's text.
  Fd listing(open_beneath(dir, name, O_RDONLY | O_DIRECTORY));
  if (!listing) return false;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(listing.get()));
  if (!d) return false;
  listing.release();  // the stream owns it now
  const int dfd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // A link counts as unlisted. An entry that cannot be looked at counts as listed and ends the
    // check with false.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) continue;
    return false;
  }
  return true;
}

// The kind of the target comes from an fstatat that does not follow links, and it chooses between
// a plain unlink and AT_REMOVEDIR.
Status delete_document(fw::App& app, const std::string& path) {
  auto target = open_doc_target(app.paths(), path, false);
  if (!target) return fail(target.error());
  const int dir = target->dir.get();
  const char* name = target->name.c_str();
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};  // already gone
  // A link put there meanwhile is removed as itself, never followed.
  if (::unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    // errno is kept before holds_only_unlisted, whose calls may change it. A folder that is not
    // empty may be reported as either ENOTEMPTY or EEXIST.
    const int err = errno;
    // The page saw the folder listed as empty: say what keeps it.
    if (S_ISDIR(st.st_mode) && (err == ENOTEMPTY || err == EEXIST) && holds_only_unlisted(dir, name))
      return fail("the folder holds hidden files");
    return fail(os_error_text(err));
  }
  return {};
}

// An empty path opens the root itself. Otherwise a folder is opened and anything else is revealed
// in its folder. open_doc_target has already refused a link at the name, and a target that cannot
// be looked at is revealed.
Status cmd_show(fw::App& app, const std::string& path) {
  if (path.empty()) {
    auto root = docs_root(app);
    if (!root) return fail(root.error());
    return app.opener().open_path(*root);
  }
  auto target = open_doc_target(app.paths(), path, false);
  if (!target) return fail(target.error());
  struct stat st {};
  if (::fstatat(target->dir.get(), target->name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
    return app.opener().open_path(target->path);
  return app.opener().reveal_item(target->path);
}

}  // namespace

// Opens `file` by its path text and follows links; any failure to open is "not found".
Result<fw::SealedBody> read_file_range(const fs::path& file, std::uint64_t at, std::uint64_t len) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail("not found");
  return read_range(fd.get(), at, len);
}

// With size 100, at 90 and len 50, n is min(50, 10, 32 MiB) = 10; an `at` of 100 or more gives 0.
// The size is taken once here, so a file that shrinks before the copy is noticed only by the copy
// itself.
Result<fw::SealedBody> read_range(int fd, std::uint64_t at, std::uint64_t len) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not found");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t n = std::min({len, at < size ? size - at : 0, max_read_bytes});
  return fw::SealedBody::file_range(fd, at, static_cast<std::size_t>(n));
}

nlohmann::ordered_json to_json(const ListEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["dir"] = e.dir;
  j["size"] = e.size;
  j["at"] = e.at;
  return j;
}

// Seconds times 10^7, plus the nanoseconds in 100 ns units, plus the 1601-to-1970 distance; the
// sum is taken in 128 bits and then clamped. For example, tv_sec 1 and tv_nsec 500 give 10000005 +
// unix_epoch_file_time.
std::int64_t file_time_of(const struct timespec& ts) {
  __int128 t = static_cast<__int128>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + unix_epoch_file_time;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (t < lo) return lo;
  if (t > hi) return hi;
  return static_cast<std::int64_t>(t);
}

// For example, unix_epoch_file_time + 25000 gives 2: the division drops the part below a
// millisecond.
std::optional<std::uint64_t> file_time_ms(std::int64_t t) {
  if (t < unix_epoch_file_time) return std::nullopt;
  return static_cast<std::uint64_t>(t - unix_epoch_file_time) / 10000;
}

// As an example, "ab%zz+%41&x" gives "ab%zz A". Decoded bytes may be "/" or control bytes;
// safe_rel_path judges the result afterwards.
std::string decode_form_value(std::string_view text) {
  text = text.substr(0, text.find('&'));
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && fw::hex_value(text[i + 1]) >= 0 && fw::hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(fw::hex_value(text[i + 1]) * 16 + fw::hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return fw::utf8_lossy(bytes);
}

// The ordered listing is carried into the answer's fw::Json type by way of its text.
CommandAnswer qel_list(fw::App& app, const fw::Request& req) {
  auto dir = fw::arg_string(req, "dir");
  if (!dir) return CommandAnswer::error(dir.error());
  auto r = list_documents(app, *dir);
  if (!r) return CommandAnswer::error(r.error());
  return CommandAnswer::json(fw::Json::parse(r->dump()));
}

// `at` and `len` must both be present as unsigned 64-bit values; read_range clamps the range they
// name.
CommandAnswer qel_read(fw::App& app, const fw::Request& req) {
  auto path = fw::arg_string(req, "path");
  if (!path) return CommandAnswer::error(path.error());
  auto at = fw::arg_u64(req, "at");
  if (!at) return CommandAnswer::error(at.error());
  auto len = fw::arg_u64(req, "len");
  if (!len) return CommandAnswer::error(len.error());
  return CommandAnswer::from(read_document(app, *path, *at, *len));
}

CommandAnswer qel_write(fw::App& app, const fw::Request& req) { return CommandAnswer::from(receive_piece(app, req)); }

CommandAnswer qel_folder(fw::App& app, const fw::Request&) { return CommandAnswer::from(documents_folder_text(app)); }

CommandAnswer qel_delete(fw::App& app, const fw::Request& req) {
  auto path = fw::arg_string(req, "path");
  if (!path) return CommandAnswer::error(path.error());
  return CommandAnswer::from(delete_document(app, *path));
}

CommandAnswer qel_show(fw::App& app, const fw::Request& req) {
  auto path = fw::arg_string(req, "path");
  if (!path) return CommandAnswer::error(path.error());
  return CommandAnswer::from(cmd_show(app, *path));
}

}  // namespace qel::documents
