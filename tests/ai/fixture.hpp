#pragma once
// AI folders that hold the fake engine, and what it recorded.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai/folder.hpp"
#include "support/harness.hpp"
#include "support/process.hpp"

namespace qel::test {

// A folder in the flat layout: the fake engine as the engine program, and a model.
inline void install_engine(const std::filesystem::path& dir, bool model = true) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(QEL_FAKE_ENGINE, dir / ai::engine_file_name,
                             std::filesystem::copy_options::overwrite_existing);
  if (model) write_file(dir / "model.gguf", "GGUF");
}

struct Start {
  int pid;
  std::string ngl;
};

// The engine starts recorded in a folder, oldest first.
inline std::vector<Start> starts(const std::filesystem::path& dir) {
  std::vector<Start> out;
  std::ifstream in(dir / "starts.log");
  Start s;
  while (in >> s.pid >> s.ngl) out.push_back(s);
  return out;
}

inline std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls until pred holds, at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qel::test
