#include "aiget/get.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "ai/folder.hpp"
#include "ai/folder_files.hpp"
#include "aiget/worker.hpp"
#include "framework/fd.hpp"

namespace qel::aiget {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view pause_marker_name = "paused";

// Writes the pause marker as an empty file in the own folder, through the folder's descriptor: a link there is not
// followed, a FIFO does not block, and a file with another name is left alone. Failures are ignored.
void write_pause_marker(const fs::path& own) {
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) return;
  fw::UniqueFd dir(::open(own.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  fw::UniqueFd fd = ai::open_file_at(dir.get(), std::string(pause_marker_name), O_WRONLY | O_CREAT, 0644);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_nlink != 1 || st.st_size == 0) return;
  if (::ftruncate(fd.get(), 0) != 0) return;  // ignored like the rest: the marker counts by its name
}

std::string status_json(std::string_view state, std::uint64_t done, std::uint64_t total, const std::string& error) {
  fw::Json j = {{"state", state}, {"done", done}, {"total", total}, {"error", error}};
  return j.dump();
}

std::string off_status() { return status_json("off", 0, 0, ""); }

}  // namespace

std::string engine_dir_name(std::string_view sha256) {
  std::string name = "e-";
  for (char c : sha256.substr(0, 12)) name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return name;
}

bool has_pack_file(const fs::path& folder, const DownloadItem& item) {
  if (item.name == engine_archive_name) {
    // The name alone is not enough: a folder adopted from elsewhere may have brought "engine.ok" without its
    // sub-folder. The sub-folder must be a folder of its own that holds the engine as a plain file.
    auto name = ai::engine_dir_named(folder);
    if (!name || *name != engine_dir_name(item.sha256)) return false;
    return ai::engine_in_place(folder, *name);
  }
  return ai::is_file(folder / item.name);
}

std::uint64_t sum_folder_file_sizes(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    auto st = it->symlink_status(e);
    if (e || !fs::is_regular_file(st)) continue;
    auto size = it->file_size(e);
    if (!e) sum += size;
  }
  return sum;
}

std::string cmd_ai_get(fw::App& app, Get& get, std::string_view action) {
  const std::string& id = app.config().identifier;
  if (std::find(ai::FamilyAppIds.begin(), ai::FamilyAppIds.end(), id) == ai::FamilyAppIds.end()) return off_status();
  auto own = ai::ai_dir(app);
  auto found = ai::find_ai_dir(app);
  if (!own || !found) return off_status();

  const auto* settings = app.try_state<GetTestSettings>();
  std::string_view manifest = settings && settings->manifest ? std::string_view(*settings->manifest) : pack_manifest;
  auto pack = read_pack(manifest);
  if (!pack) return off_status();
  auto [items, total_t] = build_download_list(*pack);
  // A file without a true pin could only end in "damaged file" after gigabytes, and one whose name is not a plain
  // file name would be written outside the folder: neither is offered.
  for (const auto& item : items)
    if (!is_sha256_pin(item.sha256) || !is_plain_file_name(item.name)) return off_status();

  const bool usable = ai::has_engine_and_model(*found);
  if (usable && ai::is_file(*found / ai::vision_file_name) && has_pack_file(*found, items.front()))
    return status_json("ready", total_t, total_t, "");
  const fs::path target = usable ? *found : *own;
  GetProgress& progress = *get.progress;

  if (action == "pause") {
    std::lock_guard control(*get.control);
    get.again->store(false);
    progress.paused.store(true);
    write_pause_marker(*own);
  } else if (action == "start") {
    std::error_code ec;
    fs::remove(*own / pause_marker_name, ec);
    std::lock_guard control(*get.control);
    get.error->set("");
    progress.paused.exchange(false);
    if (get.running->exchange(true)) {
      get.again->store(true);
    } else {
      get.again->store(false);
      DownloadJob job{std::move(items), target,    get.progress, get.control,
                      get.again,        get.error, get.running,  std::chrono::milliseconds(100)};
      if (settings) job.wait_step = settings->wait_step;
      try {
        std::thread(pack_download_worker, std::move(job)).detach();
      } catch (const std::system_error& e) {
        // No worker: nothing would ever clear running.
        get.running->store(false);
        get.error->set(os_error_text(e.code()));
      } catch (const std::exception& e) {
        get.running->store(false);
        get.error->set(e.what());
      }
    }
  }

  const std::string e = get.error->get();
  std::uint64_t done = 0, total = 0;
  std::string_view state;
  auto folder_done = [&] { return std::min(sum_folder_file_sizes(target), total_t); };
  if (get.running->load()) {
    if (std::uint64_t t = progress.total.load(); t != 0) {
      done = progress.done.load();
      total = t;
    } else {
      done = folder_done();
      total = total_t;
    }
    state = !progress.paused.load() ? "getting" : e.empty() ? "paused" : "error";
  } else {
    done = folder_done();
    total = total_t;
    if (!e.empty())
      state = "error";
    else if (progress.paused.load() || ai::is_file(*own / pause_marker_name))
      state = "paused";
    else
      state = "none";
  }
  return status_json(state, done, total, e);
}

fw::CommandAnswer qel_ai_get(fw::App& app, const fw::Request& req) {
  auto action = fw::arg_string(req, "action");
  if (!action) return fw::CommandAnswer::error(std::move(action.error()));
  auto text = cmd_ai_get(app, app.state<Get>(), *action);
  return fw::CommandAnswer::json(fw::Json::parse(text));
}

}  // namespace qel::aiget
