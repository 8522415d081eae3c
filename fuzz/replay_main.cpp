// Without libFuzzer: feed the target the files named on the command line, then a fixed, seeded set of random and
// mutated inputs, so that every build exercises the target the same way.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  std::mt19937_64 rng(20261216);
  // Printable-heavy bytes reach deeper into text parsers than uniform noise.
  const char alphabet[] = "#=();,'$*.\\/ \n\r\tXx0123456789ABCDEFIFCWALLabc-+_\"&%:";
  for (int round = 0; round < 4000; ++round) {
    size_t n = rng() % 512;
    std::vector<uint8_t> buf(n);
    for (auto& b : buf) b = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
    if (!seeds.empty() && round % 3 == 0) {
      auto base = seeds[rng() % seeds.size()];
      for (size_t k = 0; k < 8 && !base.empty(); ++k) base[rng() % base.size()] = static_cast<uint8_t>(rng());
      buf.insert(buf.begin(), base.begin(), base.end());
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::puts("replayed fuzz inputs");
  return 0;
}
