#include "ai/relay.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "ai/engine.hpp"
#include "ai/folder.hpp"

namespace qel::ai {

namespace fs = std::filesystem;
using fw::CommandAnswer;

namespace {

// Copies in progress wait here, beside their targets, so that a rename puts each in place.
constexpr std::string_view staging_prefix = ".adding-";

std::unique_lock<std::mutex> lock_ai(Ai& ai) {
  std::unique_lock lock(ai.lock, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
  }
  return lock;
}

}  // namespace

fw::Task<CommandAnswer> ai_chat_task(fw::App& app, fw::Request req) {
  if (!req.is_raw()) co_return CommandAnswer::error("raw body expected");
  if (req.raw().empty() || req.raw().size() > max_chat_body) co_return CommandAnswer::error("bad size");
  // The job captures pointers into this frame, which lives while it waits (see Runtime::blocking).
  fw::App* a = &app;
  const fw::Bytes* body = &req.raw();
  Result<fw::Bytes> answer = co_await app.runtime().blocking([a, body] { return ai_chat_blocking(*a, *body); });
  co_return CommandAnswer::from(std::move(answer));
}

Result<fw::Bytes> ai_chat_blocking(fw::App& app, const fw::Bytes& body) {
  Ai& ai = app.state<Ai>();
  auto lock = lock_ai(ai);
  if (!lock.owns_lock()) return fail("busy");

  std::optional<fs::path> current;
  if (auto folder = find_ai_dir(app)) current = engine_path(*folder);
  if (ai.slot) {
    bool reuse = !ai.slot->child->ended() && (!current || *current == ai.slot->exe);
    if (!reuse) clear_slot(ai);
  }
  if (!ai.slot) {
    auto folder = find_ai_dir(app);
    if (!folder) return fail("no folder");
    fs::path exe = engine_path(*folder);
    if (!has_engine_and_model(*folder)) return fail("no local AI");
    // All layers on the GPU first; a build or machine that cannot do that gets a CPU-only start.
    auto started = start_engine(*folder, exe, "999");
    if (!started) started = start_engine(*folder, exe, "0");
    if (!started) return fail(started.error());
    ai.slot = std::move(*started);
  }
  if (!ai.slot) return fail("no engine");
  const std::uint16_t port = ai.slot->port;
  const std::string key = ai.slot->key;
  lock.unlock();
  // Chats run side by side, each on its own connection.
  return local_request(port, key, "POST", "/v1/chat/completions", body, chat_receive_limit);
}

fw::Task<CommandAnswer> ai_add_task(fw::App& app, fw::Request) {
  auto own = ai_dir(app);
  if (!own) co_return CommandAnswer::error("no folder");
  fw::App* a = &app;
  const fs::path* own_ptr = &*own;
  Status done = co_await app.runtime().blocking([a, own_ptr] { return pick_ai_folder(*a, *own_ptr); });
  if (!done) co_return CommandAnswer::error(done.error());
  co_return CommandAnswer::json(ai_ready_json(check_ai_ready(app)));
}

Status pick_ai_folder(fw::App& app, const fs::path& own) {
  fw::FolderDialogSpec spec;
  spec.title = fmt::format("{} · ai", app.config().product_name.value_or("QEL"));
  auto picked = app.dialogs().pick_folder(spec);
  if (!picked || picked->empty()) return {};
  fs::path candidate = is_file(*picked / model_file_name) ? *picked : *picked / "ai";
  if (!has_engine_and_model(candidate)) return fail("not the ai folder");

  // The lock stays held through the copy, so no chat starts an engine from a folder still being filled.
  Ai& ai = app.state<Ai>();
  auto lock = lock_ai(ai);
  if (lock.owns_lock()) clear_slot(ai);
  return adopt_files(candidate, own);
}

Status adopt_files(const fs::path& from, const fs::path& own) {
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) return fail(os_error_text(ec));

  // What an interrupted copy left behind goes first.
  for (auto it = fs::directory_iterator(own, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rm;
    if (it->path().filename().string().starts_with(staging_prefix)) fs::remove_all(it->path(), rm);
  }

  std::vector<fs::path> files;
  {
    auto it = fs::directory_iterator(from, ec);
    if (ec) return fail(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(os_error_text(ec));
      std::error_code st_ec;
      auto st = it->symlink_status(st_ec);
      // Plain files only: folders and links stay behind, and so do pipes and devices, which would not copy.
      if (!st_ec && fs::is_regular_file(st)) files.push_back(it->path().filename());
    }
    if (ec) return fail(os_error_text(ec));
  }

  std::string tmpl = (own / (std::string(staging_prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return fail(os_error_text(errno));
  const fs::path staging = tmpl;
  auto give_up = [&](const std::error_code& why) {
    std::error_code rm;
    fs::remove_all(staging, rm);
    return fail(os_error_text(why));
  };
  for (const auto& name : files) {
    fs::copy_file(from / name, staging / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return give_up(ec);
  }
  // The model last: a folder that had none gets it only when everything else is in place.
  std::stable_partition(files.begin(), files.end(), [](const fs::path& n) { return n != model_file_name; });
  for (const auto& name : files) {
    fs::rename(staging / name, own / name, ec);
    if (ec) return give_up(ec);
  }
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace qel::ai
