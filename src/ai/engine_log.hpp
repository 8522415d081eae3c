#pragma once
// What the engine writes to its standard output and error: read by a thread of its own as long as the engine writes,
// keeping only the last bytes, so that a start that fails can leave them in a log file for the user.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace qel::ai {

inline constexpr std::size_t engine_log_bound = std::size_t{64} << 10;
inline constexpr std::string_view engine_log_name = "engine.log";

class EngineOutput {
 public:
  // A pipe whose write end the engine gets as its standard output and error; its read end is drained here.
  static Result<std::shared_ptr<EngineOutput>> open();
  // The write end, for the child: once the child has it and the caller has closed it, the child's end is the
  // output's end.
  fw::UniqueFd take_writer() { return std::move(writer_); }
  // The last bytes written, once every writer has closed the pipe or `wait` has passed.
  std::string last(std::chrono::milliseconds wait);

 private:
  EngineOutput() = default;
  void drain(fw::UniqueFd reader);

  fw::UniqueFd writer_;
  std::mutex mu_;
  std::condition_variable closed_cv_;
  std::string tail_;
  bool closed_ = false;
};

// Replaces `file` whole with `text`, readable by the user alone.
Status write_engine_log(const std::filesystem::path& file, std::string_view text);

}  // namespace qel::ai
