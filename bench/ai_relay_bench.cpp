// What the chat relay adds per request: qel_ai through the dispatcher (the task, the blocking pool, the Ai lock,
// the folder look-up, a fresh loopback connection) against the same bytes sent straight to the running engine on
// a fresh loopback connection, alternating, on one engine. Prints the medians of N requests each (default 200).
// With "answers": CHATS chats at once (default 48) whose engine answers each with ANSWER_MIB MiB (default 48), and the
// most memory the program held meanwhile (its peak resident size above the size before) beside what the answers'
// budget let them hold.
//
// ai_relay_bench [N] [BODY_BYTES]
// ai_relay_bench answers [CHATS] [ANSWER_MIB]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/engine.hpp"
#include "ai/folder.hpp"
#include "framework/app.hpp"
#include "headless_program.hpp"

namespace fs = std::filesystem;
using namespace qel;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A line of /proc/self/status such as "VmHWM:", in MiB.
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  return 0;
}

// Many chats at once with large answers: how much the program holds.
int answers(fw::App& app, const fs::path& own, int chats, std::size_t mib) {
  const std::size_t size = mib << 20;
  if (std::ofstream order(own / "fake-chat"); !(order << "huge " << size)) return 1;
  const std::string text = R"({"messages":[{"role":"user","content":"hello"}]})";
  const fw::Bytes body(text.begin(), text.end());
  const double before = status_mib("VmRSS:");
  std::vector<std::thread> threads;
  std::vector<int> whole(static_cast<std::size_t>(chats), 0);
  const auto t0 = Clock::now();
  for (int i = 0; i < chats; ++i)
    threads.emplace_back([&, i] {
      auto a = bench::call_and_wait(app, "qel_ai", body);
      whole[static_cast<std::size_t>(i)] = !a.is_error() && a.bytes().size() == size;
      if (a.is_error()) std::fprintf(stderr, "chat %d: %s\n", i, a.error_text().c_str());
    });
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const int answered = static_cast<int>(std::count(whole.begin(), whole.end(), 1));
  std::printf("chats: %d at once, answers of %zu MiB, %d whole, %.1f s\n", chats, mib, answered, took);
  std::printf("program's peak above its start: %.0f MiB (resident before: %.0f MiB)\n", status_mib("VmHWM:") - before,
              before);
  std::printf("answers being read held at most: %.0f MiB of %.0f MiB\n",
              static_cast<double>(app.state<ai::Ai>().answers.peak()) / (1 << 20),
              static_cast<double>(app.state<ai::Ai>().answers.capacity()) / (1 << 20));
  return answered == chats ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool answer_run = argc > 1 && std::string(argv[1]) == "answers";
  const int n = answer_run ? (argc > 2 ? std::atoi(argv[2]) : 48) : argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t size = answer_run ? (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 48)
                           : argc > 2 ? std::strtoul(argv[2], nullptr, 10)
                                      : 300;
  if (n <= 0 || size == 0) return 2;

  std::string tmpl = (fs::temp_directory_path() / "qel-ai-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  const fs::path own = home / "com.velmorworks.qelsketch" / "ai";
  fs::create_directories(own);
  fs::copy_file(QEL_FAKE_ENGINE, own / ai::engine_file_name);
  std::FILE* model = std::fopen((own / "model.gguf").c_str(), "wb");
  if (!model) return 1;
  std::fclose(model);

  fw::PathResolver::Folders folders;
  folders.home = home;
  folders.data_home = home;
  auto program = bench::headless_program(folders, home);
  if (!program) return 1;
  fw::App& app = *program->app;
  if (answer_run) {
    const int status = answers(app, own, n, size);
    ai::clear_engine(app);
    program.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
    return status;
  }

  std::string text = "{\"messages\":[{\"role\":\"user\",\"content\":\"";
  text += std::string(size > text.size() + 4 ? size - text.size() - 4 : 1, 'a');
  text += "\"}]}";
  const fw::Bytes body(text.begin(), text.end());

  // The first call starts the engine; it is not measured.
  if (auto first = bench::call_and_wait(app, "qel_ai", body); first.is_error()) {
    std::fprintf(stderr, "relay: %s\n", first.error_text().c_str());
    return 1;
  }
  ai::RunningEngine engine;
  {
    auto& a = app.state<ai::Ai>();
    std::lock_guard lock(a.lock);
    engine = *a.slot;
  }

  std::vector<double> relay, direct;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = bench::call_and_wait(app, "qel_ai", body);
    auto t1 = Clock::now();
    auto d = ai::local_request(engine.port, engine.key, "POST", "/v1/chat/completions", body, 900);
    auto t2 = Clock::now();
    if (r.is_error() || !d || r.bytes() != *d) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
    relay.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    direct.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double mr = median_ms(relay), md = median_ms(direct);
  std::printf("requests: %d each, body %zu bytes\n", n, body.size());
  std::printf("relay (qel_ai) median:  %.3f ms\n", mr);
  std::printf("direct median:          %.3f ms\n", md);
  std::printf("relay adds:             %.3f ms\n", mr - md);

  ai::clear_engine(app);
  program.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
