// Starts the engine of the AI folder given as its argument from a worker thread, prints the engine's pid, and
// waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "ai/engine.hpp"
#include "ai/folder.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path folder = argv[1];
  qel::Result<qel::ai::RunningEngine> e = qel::fail("not started");
  // A thread that ends at once: the engine must not die with it.
  std::thread([&] { e = qel::ai::start_engine(folder, "0"); }).join();
  if (!e) return 1;
  std::printf("%d\n", e->child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
