/*
 * Collects the engine's standard output and error through a pipe, and writes what a failed start
 * left to a log file. open makes the pipe and a detached thread that drains its read end into a
 * bounded tail. last waits until that thread sees every writer close, or until the wait passes.
 */
#include "ai/engine_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "framework/replace_file.hpp"

namespace qel::ai {

namespace fs = std::filesystem;

Result<std::shared_ptr<EngineOutput>> EngineOutput::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  fw::UniqueFd reader(fds[0]);
  std::shared_ptr<EngineOutput> out(new EngineOutput);
  out->writer_ = fw::UniqueFd(fds[1]);
  try {
    // The thread holds its own shared_ptr, so the output lives until the drain ends, even after
    // every caller has dropped theirs.
    std::thread([out, reader = std::move(reader)]() mutable { out->drain(std::move(reader)); }).detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code()));
  }
  return out;
}

void EngineOutput::drain(fw::UniqueFd reader) {
  char block[4096];
  for (;;) {
    ssize_t n = ::read(reader.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every write end is closed; a read error other than EINTR also ends the drain.
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    tail_.append(block, static_cast<std::size_t>(n));
    // Trimmed now and then rather than at every write: the tail stays below twice the bound.
    if (tail_.size() > 2 * engine_log_bound) tail_.erase(0, tail_.size() - engine_log_bound);
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  closed_cv_.notify_all();
}

std::string EngineOutput::last(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Returns on close or on time-out; either way the tail read so far is answered.
  closed_cv_.wait_for(lock, wait, [&] { return closed_; });
  if (tail_.size() <= engine_log_bound) return tail_;
  return tail_.substr(tail_.size() - engine_log_bound);
}

Status write_engine_log(const fs::path& file, std::string_view text) {
  const fs::path dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // Only the last folder is made here, readable by the user alone; one that exists already is kept
  // as it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  return fw::replace_file(file, text, 0600);
}

}  // namespace qel::ai
