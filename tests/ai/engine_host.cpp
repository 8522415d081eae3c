// Starts the engine of the AI folder given as its argument from a worker thread, prints the engine's pid, and
// waits to be killed. With a second argument, it first lowers its soft open-files limit to that number and then
// raises it as the program does at start-up.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ai/engine.hpp"
#include "ai/folder.hpp"
#include "framework/open_files.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  std::filesystem::path folder = argv[1];
  if (argc == 3) {
    rlimit given{};
    if (::getrlimit(RLIMIT_NOFILE, &given) != 0) return 3;
    given.rlim_cur = std::strtoul(argv[2], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &given) != 0 || !qel::fw::raise_open_files_limit()) return 3;
  }
  qel::Result<qel::ai::RunningEngine> e = qel::fail("not started");
  // A thread that ends at once: the engine must not die with it.
  std::thread([&] { e = qel::ai::start_engine(folder, "0"); }).join();
  if (!e) return 1;
  std::printf("%d\n", e->child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
