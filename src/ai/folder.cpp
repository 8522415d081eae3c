#include "ai/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "ai/folder_files.hpp"
#include "ai/text.hpp"
#include "documents/beneath.hpp"
#include "framework/fd.hpp"
#include "framework/text.hpp"

namespace qel::ai {

namespace fs = std::filesystem;

namespace {

// The whole file as bytes; none when it cannot be read or is not a regular file. Others may write the AI folder:
// a link is not followed, and a FIFO neither blocks nor counts.
std::optional<std::string> read_small_file(const fs::path& p) {
  fw::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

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

std::optional<std::string> engine_dir_named(const fs::path& folder) {
  auto text = read_small_file(folder / engine_marker_name);
  if (!text || !fw::is_valid_utf8(*text)) return std::nullopt;
  std::string_view name = trim_white_space(*text);
  if (!is_engine_dir_name(name)) return std::nullopt;
  return std::string(name);
}

bool engine_in_place(const fs::path& folder, std::string_view sub) {
  fw::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && !sub.empty())
    dir = fw::UniqueFd(documents::open_beneath(dir.get(), std::string(sub).c_str(), O_RDONLY | O_DIRECTORY));
  return dir && open_file_at(dir.get(), std::string(engine_file_name), O_RDONLY);
}

namespace {

// The engine sub-folder of the download layout, when "engine.ok" names one whose engine program is in place.
std::optional<std::string> engine_dir_in_place(const fs::path& folder) {
  auto name = engine_dir_named(folder);
  if (!name || !engine_in_place(folder, *name)) return std::nullopt;
  return name;
}

}  // namespace

fs::path engine_path(const fs::path& folder) {
  if (auto name = engine_dir_in_place(folder)) return folder / *name / engine_file_name;
  return folder / engine_file_name;
}

bool has_engine_and_model(const fs::path& folder) {
  return (engine_dir_in_place(folder) || engine_in_place(folder)) && is_file(folder / model_file_name);
}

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
  return r;
}

fw::Json ai_ready_json(AiReady r) {
  fw::Json j = fw::Json::object();
  j["ready"] = r.ready;
  j["vision"] = r.ready && r.vision;
  return j;
}

std::string write_ai_ready(bool ready, bool vision) { return ai_ready_json({ready, vision}).dump(); }

fw::CommandAnswer cmd_ai_ready(fw::App& app, const fw::Request&) {
  return fw::CommandAnswer::json(ai_ready_json(check_ai_ready(app)));
}

}  // namespace qel::ai
