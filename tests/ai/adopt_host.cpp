// Adopts the AI folder FROM into OWN as another instance of the program would, slowed down by PAUSE milliseconds
// after each block it copies, and prints "ok" or the error text.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ai/relay.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  qel::ai::Ai ai;
  qel::ai::AiTestSettings test;
  test.copy_block_pause = std::chrono::milliseconds(std::atoi(argv[3]));
  auto done = qel::ai::adopt_files(ai, argv[1], argv[2], &test);
  std::printf("%s\n", done ? "ok" : done.error().c_str());
  return done ? 0 : 1;
}
