#include "ai/relay.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "ai/engine.hpp"
#include "ai/engine_log.hpp"
#include "ai/folder.hpp"
#include "ai/folder_files.hpp"
#include "framework/fd.hpp"
#include "framework/fresh_folder.hpp"

namespace qel::ai {

namespace fs = std::filesystem;
using fw::CommandAnswer;

namespace {

constexpr std::size_t copy_block = std::size_t{1} << 20;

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
  const auto* test = app.try_state<AiTestSettings>();
  AnswerBudget& answers = test && test->answers ? *test->answers : ai.answers;
  // A start that ends while this chat waits for the lock is this chat's start too.
  const std::uint64_t starts_seen = ai.starts_done.load();
  auto lock = lock_ai(ai);
  if (!lock.owns_lock()) return fail("busy");

  std::optional<fs::path> current;
  if (auto folder = find_ai_dir(app)) current = engine_path(*folder);
  if (ai.slot) {
    bool reuse = !ai.slot->child->ended() && (!current || *current == ai.slot->exe) &&
                 listener_on(ai.slot->port, *ai.slot->child) == Listener::engine;
    if (!reuse) clear_slot(ai);
  }
  if (!ai.slot) {
    if (ai.starts_done.load() != starts_seen && !ai.last_start_error.empty()) return fail(ai.last_start_error);
    auto folder = find_ai_dir(app);
    if (!folder) return fail("no folder");
    if (!has_engine_and_model(*folder)) return fail("no local AI");
    HealthWait wait = test ? test->health : HealthWait{};
    wait.stop = &ai.closing;
    wait.answers = &answers;
    if (auto state = app.paths().app_data_dir()) wait.log = *state / engine_log_name;
    // All layers on the GPU first; a build or machine that cannot do that gets a CPU-only start. A port taken by
    // another program is no matter of the GPU.
    auto started = start_engine(*folder, "999", wait);
    if (!started && !ai.closing.load() && started.error() != port_taken) started = start_engine(*folder, "0", wait);
    ai.last_start_error = started ? std::string() : started.error();
    ai.starts_done.fetch_add(1);
    if (!started) return fail(started.error());
    ai.slot = std::move(*started);
  }
  if (!ai.slot) return fail("no engine");
  const std::uint16_t port = ai.slot->port;
  const std::string key = ai.slot->key;
  const std::shared_ptr<EngineProcess> child = ai.slot->child;
  lock.unlock();
  // Chats run side by side, each on its own connection.
  return local_request(port, key, "POST", "/v1/chat/completions", body, chat_receive_limit,
                       RequestGuard{child.get(), &answers});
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

  return adopt_files(app.state<Ai>(), candidate, own, app.try_state<AiTestSettings>());
}

namespace {

// The names listed in an open folder (read through a descriptor of its own), with the kind the listing gives.
Result<std::vector<std::pair<std::string, unsigned char>>> list_folder(int dir) {
  fw::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(os_error_text(errno));
  fd.release();
  std::vector<std::pair<std::string, unsigned char>> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name, e->d_type);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(os_error_text(err));
  return out;
}

// A staging folder, held open and locked by its user: no clean-up works on it meanwhile, also not another
// program's.
struct Staging {
  std::string name;  // in the own folder
  fw::UniqueFd dir;
  fw::UniqueFd lock;  // the lock file in it, locked
};

// Whether the entry `name` of the folder `dir` is the very one open as `fd`.
bool still_named(int dir, const char* name, int fd) {
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens the staging folder `name` of the own folder without following a link and takes its lock without waiting:
// a plain file in it, opened for reading and writing (flock on NFS needs that) and made when missing. None, with
// errno set, when it is no folder, is in use (EWOULDBLOCK), or went meanwhile (ENOENT).
std::optional<Staging> lock_staging(int own, const std::string& name) {
  Staging s{name, fw::UniqueFd(::openat(own, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}};
  if (!s.dir) return std::nullopt;
  const std::string lock_name(adoption_staging_lock);
  s.lock = open_file_at(s.dir.get(), lock_name, O_RDWR | O_CREAT, 0600);
  if (!s.lock) return std::nullopt;
  int err = 0;
  if (::flock(s.lock.get(), LOCK_EX | LOCK_NB) != 0)
    err = errno;
  else if (!still_named(own, name.c_str(), s.dir.get()) || !still_named(s.dir.get(), lock_name.c_str(), s.lock.get()))
    err = ENOENT;  // a clean-up removed it before the lock was taken
  if (err == 0) return s;
  errno = err;
  return std::nullopt;
}

// Removes a locked staging folder and the files in it, the lock last; what cannot be removed stays.
void remove_staging(int own, Staging& s) {
  if (auto names = list_folder(s.dir.get()))
    for (const auto& [n, type] : *names)
      if (n != adoption_staging_lock && ::unlinkat(s.dir.get(), n.c_str(), 0) != 0 && errno == EISDIR)
        ::unlinkat(s.dir.get(), n.c_str(), AT_REMOVEDIR);
  ::unlinkat(s.dir.get(), std::string(adoption_staging_lock).c_str(), 0);
  ::unlinkat(own, s.name.c_str(), AT_REMOVEDIR);
}

// What interrupted adoptions left behind. A staging folder in use, by this program or another one, is locked and
// stays.
void remove_stale_staging(int own) {
  auto names = list_folder(own);
  if (!names) return;
  for (const auto& [name, type] : *names)
    if (name.starts_with(adoption_staging_prefix))
      if (auto s = lock_staging(own, name)) remove_staging(own, *s);
}

// A new staging folder in the own folder, locked.
Result<Staging> make_staging(int own) {
  for (int attempt = 0;; ++attempt) {
    auto made = fw::make_fresh_folder(own, adoption_staging_prefix);
    if (!made) return fail(made.error());
    const std::string name = std::move(*made);
    if (auto s = lock_staging(own, name)) return std::move(*s);
    // Another program's clean-up saw it before it was locked: it removes it, and another one is made.
    const int err = errno;
    if ((err != ENOENT && err != EWOULDBLOCK) || attempt == 7) {
      if (err != EWOULDBLOCK) ::unlinkat(own, name.c_str(), AT_REMOVEDIR);
      return fail(os_error_text(err));
    }
  }
}

// Counts an adoption as under way while it lives; none starts once the program is closing.
class AdoptionTurn {
 public:
  explicit AdoptionTurn(Adoptions& a) : a_(a) {
    std::lock_guard lock(a_.mu);
    admitted_ = !a_.closing;
    if (admitted_) ++a_.running;
  }
  ~AdoptionTurn() {
    if (!admitted_) return;
    std::lock_guard lock(a_.mu);
    --a_.running;
    a_.changed.notify_all();
  }
  bool admitted() const { return admitted_; }
  bool stopped() {
    std::lock_guard lock(a_.mu);
    return a_.closing;
  }
  // A test's slow disk: waits, and ends the wait early when the program closes.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(a_.mu);
    return !a_.changed.wait_for(lock, d, [&] { return a_.closing; });
  }

 private:
  Adoptions& a_;
  bool admitted_ = false;
};

// The files without which the adopted folder would not serve: one of them left behind fails the adoption.
bool is_needed_file(std::string_view name) {
  return name == model_file_name || name == vision_file_name || name == engine_file_name;
}

std::unexpected<std::string> not_copied(std::string_view name, std::string_view why) {
  return fail(fmt::format("{} could not be copied: {}", name, why));
}

// One entry of the picked folder into the staging folder: opened once, without following a link and without
// blocking, and copied from that descriptor when it is a regular file. Answers false for an entry that is skipped.
Result<bool> copy_entry(int from, const std::string& name, int staging, AdoptionTurn& turn, const AiTestSettings* test,
                        std::vector<std::uint8_t>& block) {
  fw::UniqueFd src(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src) {
    // Listed, then gone: the picked folder changed under the copy, and what it had is not all here.
    if (errno == ENOENT) return not_copied(name, "it went away during the copy");
    // A link or a socket: not a file to take, unless the folder cannot serve without it.
    if (errno == ELOOP || errno == ENXIO) {
      if (is_needed_file(name)) return not_copied(name, errno == ELOOP ? "it is a link" : "it is not a plain file");
      return false;
    }
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    if (is_needed_file(name) && !S_ISDIR(st.st_mode)) return not_copied(name, "it is not a plain file");
    return false;
  }

  fw::UniqueFd dst(test && test->copy_target
                       ? ::open(test->copy_target->c_str(), O_WRONLY | O_CLOEXEC)
                       : ::openat(staging, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return fail(os_error_text(errno));
  for (;;) {
    if (turn.stopped()) return fail(std::string(program_closing));
    ssize_t n = ::read(src.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    if (auto w = fw::write_all(dst.get(), reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n)); !w)
      return fail(w.error());
    if (test && test->copy_block_pause.count() > 0 && !turn.pause(test->copy_block_pause))
      return fail(std::string(program_closing));
  }
  // The engine program must stay runnable.
  if (!(test && test->copy_target) && ::fchmod(dst.get(), st.st_mode & 0777) != 0) return fail(os_error_text(errno));
  if (::close(dst.release()) != 0) return fail(os_error_text(errno));
  return true;
}

}  // namespace

Status adopt_files(Ai& ai, const fs::path& from, const fs::path& own, const AiTestSettings* test) {
  std::lock_guard one_at_a_time(ai.adoptions.serial);
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) return fail(os_error_text(ec));
  fw::UniqueFd own_fd(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_fd) return fail(os_error_text(errno));
  // One writer at a time: while a download, or another program's adoption, fills the folder, nothing is changed.
  auto folder_lock = lock_ai_folder(own_fd.get(), FolderWriter::adoption);
  if (!folder_lock) return fail(folder_lock.error());

  remove_stale_staging(own_fd.get());

  fw::UniqueFd from_fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from_fd) return fail(os_error_text(errno));
  auto listed = list_folder(from_fd.get());
  if (!listed) return fail(listed.error());
  std::vector<std::string> names;
  // Plain files only: folders and links stay behind, and so do pipes and devices, which would not copy. Each entry
  // is checked again on its descriptor when it is opened. The other folder's locks are its own: a copy of its
  // download lock renamed over ours would let a second download run beside one that holds our lock, and the
  // staging folder's lock has that name already.
  for (auto& [name, type] : *listed) {
    if (type == DT_LNK && is_needed_file(name)) return not_copied(name, "it is a link");
    if ((type == DT_REG || type == DT_UNKNOWN || (type != DT_DIR && is_needed_file(name))) &&
        name != download_lock_name && name != adoption_staging_lock)
      names.push_back(std::move(name));
  }

  AdoptionTurn turn(ai.adoptions);
  if (!turn.admitted()) return fail(std::string(program_closing));
  auto staging = make_staging(own_fd.get());
  if (!staging) return fail(staging.error());
  auto give_up = [&](std::string why) {
    remove_staging(own_fd.get(), *staging);
    return fail(std::move(why));
  };

  std::vector<std::string> copied;
  {
    std::vector<std::uint8_t> block(copy_block);
    for (const auto& name : names) {
      auto done = copy_entry(from_fd.get(), name, staging->dir.get(), turn, test, block);
      if (!done) return give_up(done.error());
      if (*done) copied.push_back(name);
    }
  }

  // The model last: a folder that had none gets it only when everything else is in place.
  std::stable_partition(copied.begin(), copied.end(), [](const std::string& n) { return n != model_file_name; });
  {
    // No chat starts an engine while the files change, and the engine from before goes.
    auto lock = lock_ai(ai);
    if (turn.stopped()) return give_up(std::string(program_closing));
    if (lock.owns_lock()) clear_slot(ai);
    for (const auto& name : copied)
      if (::renameat(staging->dir.get(), name.c_str(), own_fd.get(), name.c_str()) != 0)
        return give_up(os_error_text(errno));
  }
  remove_staging(own_fd.get(), *staging);
  return {};
}

void stop_for_exit(fw::App& app) {
  Ai* ai = app.try_state<Ai>();
  if (!ai) return;
  ai->closing.store(true);
  std::unique_lock lock(ai->adoptions.mu);
  ai->adoptions.closing = true;
  ai->adoptions.changed.notify_all();
  ai->adoptions.changed.wait_for(lock, adoption_stop_wait, [&] { return ai->adoptions.running == 0; });
}

}  // namespace qel::ai
