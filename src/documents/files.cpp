#include "framework/text.hpp"
#include "framework/fd.hpp"
#include "documents/files.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "documents/paths.hpp"
#include "documents/pieces.hpp"

namespace qel::documents {

namespace fs = std::filesystem;
using fw::CommandAnswer;

namespace {



struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

using Fd = fw::UniqueFd;

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<nlohmann::ordered_json> list_documents(fw::App& app, const std::string& dir) {
  auto root = docs_root(app);
  if (!root) return fail(root.error());
  fs::path folder = *root;
  if (!dir.empty()) {
    auto rel = safe_rel_path(dir);
    if (!rel) return fail(rel.error());
    folder /= *rel;
  }
  std::error_code ec;
  fs::path canon = fs::canonical(folder, ec);
  if (ec) return nlohmann::ordered_json::array();  // a missing folder lists as empty
  if (!lies_inside(canon, *root)) return fail("bad path");

  std::unique_ptr<DIR, DirCloser> d(::opendir(canon.c_str()));
  if (!d) return fail(os_error_text(errno));
  auto out = nlohmann::ordered_json::array();
  const int dfd = ::dirfd(d.get());
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) break;
    std::string_view name(e->d_name);
    if (name.empty() || name.front() == '.') continue;  // hidden entries, "." and ".."
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished or unreadable
    if (S_ISLNK(st.st_mode)) continue;
    ListEntry le;
    le.name = fw::utf8_lossy(name);
    le.dir = S_ISDIR(st.st_mode);
    // The folder's own allocation size means nothing to the page; folders list with size 0.
    le.size = le.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    le.at = file_time_ms(file_time_of(st.st_mtim)).value_or(0);
    out.push_back(to_json(le));
  }
  return out;
}

Result<fw::Bytes> read_document(fw::App& app, const std::string& path, std::uint64_t at, std::uint64_t len) {
  auto target = resolve_doc_path(app, path, false);
  if (!target) return fail(target.error());
  return read_file_range(*target, at, len);
}

Result<std::uint64_t> receive_piece(fw::App& app, const fw::Request& req) {
  auto body = piece_body(req);
  if (!body) return fail(body.error());
  auto header = fw::read_header_text(req, "x-qel-path");
  if (!header) return fail("no path");
  std::string path = decode_form_value(*header);
  auto offset = piece_offset(req);
  if (!offset) return fail(offset.error());
  const bool last = piece_is_last(req);
  auto target = resolve_doc_path(app, path, true);
  if (!target) return fail(target.error());
  return write_piece(*target, *offset, last, *body);
}

Result<std::string> documents_folder_text(fw::App& app) {
  auto root = docs_root(app);
  if (!root) return fail(root.error());
  std::string_view text = root->native();
  constexpr std::string_view verbatim = "\\\\?\\";
  while (text.starts_with(verbatim)) text.remove_prefix(verbatim.size());
  return std::string(text);
}

Status delete_document(fw::App& app, const std::string& path) {
  auto target = resolve_doc_path(app, path, false);
  if (!target) return fail(target.error());
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return {};  // already gone
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(target->c_str()) : ::unlink(target->c_str());
  if (rc != 0) return fail(os_error_text(errno));
  return {};
}

Status cmd_show(fw::App& app, const std::string& path) {
  auto target = path.empty() ? docs_root(app) : resolve_doc_path(app, path, false);
  if (!target) return fail(target.error());
  if (is_folder(*target)) return app.opener().open_path(*target);
  return app.opener().reveal_item(*target);
}

}  // namespace

Result<fw::Bytes> read_file_range(const fs::path& file, std::uint64_t at, std::uint64_t len) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail("not found");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not found");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t n = std::min({len, at < size ? size - at : 0, max_read_bytes});
  fw::Bytes buf(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd.get(), buf.data() + done, n - done, static_cast<off_t>(at + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (r == 0) return fail("failed to fill whole buffer");
    done += static_cast<std::size_t>(r);
  }
  return buf;
}

nlohmann::ordered_json to_json(const ListEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["dir"] = e.dir;
  j["size"] = e.size;
  j["at"] = e.at;
  return j;
}

std::int64_t file_time_of(const struct timespec& ts) {
  __int128 t = static_cast<__int128>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + unix_epoch_file_time;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (t < lo) return lo;
  if (t > hi) return hi;
  return static_cast<std::int64_t>(t);
}

std::optional<std::uint64_t> file_time_ms(std::int64_t t) {
  if (t < unix_epoch_file_time) return std::nullopt;
  return static_cast<std::uint64_t>(t - unix_epoch_file_time) / 10000;
}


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

CommandAnswer qel_list(fw::App& app, const fw::Request& req) {
  auto dir = fw::arg_string(req, "dir");
  if (!dir) return CommandAnswer::error(dir.error());
  auto r = list_documents(app, *dir);
  if (!r) return CommandAnswer::error(r.error());
  return CommandAnswer::json(fw::Json::parse(r->dump()));
}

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
