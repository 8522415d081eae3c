#include "ai/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ai/folder_files.hpp"
#include "ai/text.hpp"
#include "documents/beneath.hpp"
#include "framework/fd.hpp"
#include "framework/text.hpp"

namespace qel::ai {

namespace fs = std::filesystem;

namespace {

fw::UniqueFd open_folder(const fs::path& folder) {
  return fw::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Whether a link's target may stand for an entry of the AI folder: a folder, or else a plain file, owned by the
// user or by root. errno for a refusal.
int refusal_of_target(const struct stat& st, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return folder ? ENOTDIR : S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return EPERM;
  return 0;
}

// The engine program in the sub-folder `sub` of the open AI folder `dir`, or directly in `dir` when `sub` is empty.
std::optional<OpenEngine> engine_beneath(int dir, const fs::path& folder, std::string_view sub) {
  fw::UniqueFd holder(sub.empty() ? fw::UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0))
                                  : open_entry_at(dir, std::string(sub), true));
  if (!holder) return std::nullopt;
  fw::UniqueFd program = open_entry_at(holder.get(), std::string(engine_file_name), false);
  if (!program) return std::nullopt;
  fs::path path = sub.empty() ? folder / engine_file_name : folder / sub / engine_file_name;
  return OpenEngine{std::move(holder), std::move(program), std::move(path)};
}

}  // namespace

fw::UniqueFd open_entry_at(int dir, const std::string& name, bool folder) {
  fw::UniqueFd fd = folder ? fw::UniqueFd(documents::open_beneath(dir, name.c_str(), O_RDONLY | O_DIRECTORY))
                           : open_file_at(dir, name, O_RDONLY);
  if (fd) return fd;
  // A link fails with ELOOP, or with ENOTDIR where a folder was asked for.
  const int first = errno;
  struct stat st {};
  if ((first != ELOOP && first != ENOTDIR) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode)) {
    errno = first;
    return fd;
  }
  // Its target is judged before it is opened, so that no device or FIFO is ever opened, and again on the
  // descriptor, which is what counts: whatever the link names afterwards, this is the entry that is used.
  int err = ::fstatat(dir, name.c_str(), &st, 0) != 0 ? errno : refusal_of_target(st, folder);
  if (err == 0) {
    fd = fw::UniqueFd(
        ::openat(dir, name.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fd;
    err = ::fstat(fd.get(), &st) != 0 ? errno : refusal_of_target(st, folder);
  }
  if (err == 0) return fd;
  fd = fw::UniqueFd();
  errno = err;
  return fd;
}

bool on_noexec_file_system(int fd) {
  struct statvfs st {};
  return ::fstatvfs(fd, &st) == 0 && (st.f_flag & ST_NOEXEC) != 0;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool is_engine_dir_name(std::string_view name) {
  if (name.size() < 2 || !name.starts_with("e-")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::optional<fs::path> ai_dir(const fw::App& app) {
  auto data = app.paths().app_local_data_dir();
  if (!data) return std::nullopt;
  return *data / "ai";
}

std::optional<std::string> engine_dir_named_at(int dir) {
  fw::UniqueFd fd = open_entry_at(dir, std::string(engine_marker_name), false);
  if (!fd) return std::nullopt;
  // A longer file is told by its length at once; one that grows meanwhile is still read no further than the bound.
  if (open_file_length(fd.get()) > engine_marker_bound) return std::nullopt;
  std::string text(engine_marker_bound + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > engine_marker_bound) return std::nullopt;
  text.resize(got);
  if (!fw::is_valid_utf8(text)) return std::nullopt;
  std::string_view name = trim_white_space(text);
  if (!is_engine_dir_name(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> engine_dir_named(const fs::path& folder) {
  fw::UniqueFd dir = open_folder(folder);
  if (!dir) return std::nullopt;
  return engine_dir_named_at(dir.get());
}

std::optional<OpenEngine> open_engine(const fs::path& folder) {
  fw::UniqueFd dir = open_folder(folder);
  if (!dir) return std::nullopt;
  if (auto name = engine_dir_named_at(dir.get()))
    if (auto e = engine_beneath(dir.get(), folder, *name)) return e;
  return engine_beneath(dir.get(), folder, {});
}

bool engine_in_place(const fs::path& folder, std::string_view sub) {
  fw::UniqueFd dir = open_folder(folder);
  return dir && engine_beneath(dir.get(), folder, sub);
}

fs::path engine_path(const fs::path& folder) {
  if (auto e = open_engine(folder)) return std::move(e->path);
  return folder / engine_file_name;
}

bool has_engine_and_model(const fs::path& folder) { return open_engine(folder) && is_file(folder / model_file_name); }

std::optional<fs::path> find_ai_dir(const fw::App& app) {
  auto own = ai_dir(app);
  if (!own) return std::nullopt;
  if (has_engine_and_model(*own)) return own;
  // own is <local data>/<identifier>/ai; the family's folders sit beside <identifier>.
  fs::path local_data = own->parent_path().parent_path();
  if (local_data.empty()) return std::nullopt;
  for (auto id : FamilyAppIds) {
    fs::path candidate = local_data / id / "ai";
    if (has_engine_and_model(candidate)) return candidate;
  }
  return own;
}

AiReady check_ai_ready(const fw::App& app) {
  auto folder = find_ai_dir(app);
  if (!folder) return {};
  AiReady r;
  r.ready = has_engine_and_model(*folder);
  r.vision = r.ready && is_file(*folder / vision_file_name);
  if (r.ready) {
    // The engine could never run from there: the page is told why, not that it is ready.
    auto engine = open_engine(*folder);
    if (engine && on_noexec_file_system(engine->program.get())) return {false, false, std::string(noexec_text)};
  }
  return r;
}

fw::Json ai_ready_json(const AiReady& r) {
  fw::Json j = fw::Json::object();
  j["ready"] = r.ready;
  j["vision"] = r.ready && r.vision;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

std::string write_ai_ready(bool ready, bool vision) { return ai_ready_json({ready, vision, {}}).dump(); }

fw::CommandAnswer cmd_ai_ready(fw::App& app, const fw::Request&) {
  return fw::CommandAnswer::json(ai_ready_json(check_ai_ready(app)));
}

}  // namespace qel::ai
