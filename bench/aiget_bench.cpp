// The pack download worker against `curl -o` from the same loopback server, and its SHA-256 check against
// `openssl dgst -sha256` on the same file, side by side in one run. Best of RUNS (default 3) for each.
//   bench_aiget [WORK_DIR] [SIZE_MIB]
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "aiget/digest.hpp"
#include "aiget/get.hpp"
#include "aiget/worker.hpp"

namespace fs = std::filesystem;
using namespace qel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Reuses a file already of the right size, otherwise fills it with a 64-bit xorshift sequence from
// a fixed seed, one block of 1 << 17 words (1 MiB) at a time; any open failure ends the benchmark
// with status 1.
void make_file(const fs::path& p, std::size_t bytes) {
  if (fs::exists(p) && fs::file_size(p) == bytes) return;
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::exit(1);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // Only the last block is cut short: for 1.5 MiB the second pass writes min(0.5 MiB, 1 MiB)
    // bytes.
    std::fwrite(block.data(), 1, std::min(bytes - done, block.size() * 8), f);
  }
  std::fclose(f);
}

// The wall time covers the shell's start as well as the command, and any nonzero exit ends the
// benchmark at once.
double run_process(const std::string& command) {
  auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(t0);
}

// Keeps the fastest run; with runs of 0 or below, once never runs and the answer is 1e300.
double best_of(int runs, const std::function<double()>& once) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, once());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? argv[1] : "/tmp/qel-aiget-bench";
  std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  // RUNS comes from the environment, not the arguments.
  int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 3;
  fs::create_directories(work);
  const fs::path source = work / "source.bin";
  const std::size_t bytes = mib * 1024 * 1024;
  make_file(source, bytes);

  // The file served from memory, so that the server costs both contenders the same and little.
  int fd = ::open(source.c_str(), O_RDONLY);
  // MAP_POPULATE reads every page in before anything is timed; a failed open leaves fd at -1, so
  // mmap fails and main returns 1.
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return 1;
  const char* data = static_cast<const char*>(map);
  httplib::Server server;
  server.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    // Any Range header is dropped, so every GET gets the whole file from byte 0.
    const_cast<httplib::Request&>(req).ranges.clear();
    // HEAD gets only the length, which the body-less answer carries.
    if (req.method == "HEAD") {
      res.set_header("Content-Length", std::to_string(bytes));
      return;
    }
    res.set_content_provider(bytes, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Hands out at most 1 MiB per call; the provider is called again at
                               // the next offset until all bytes are sent, and a failed write
                               // stops it.
                               return sink.write(data + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";

  // The pin comes from the source file, so the worker's download and the later timed check are
  // both held to the same digest.
  auto digest = aiget::file_sha256(source);
  if (!digest) return 1;
  const std::string pin = aiget::format_digest_hex(*digest);

  const fs::path curl_out = work / "curl.out";
  // The output is removed first so that curl creates a fresh file each run.
  double curl_s = best_of(runs, [&] {
    fs::remove(curl_out);
    return run_process("curl -s -o '" + curl_out.string() + "' '" + url + "'");
  });
  fs::remove(curl_out);

  const fs::path folder = work / "worker";
  double fetch_s = best_of(runs, [&] {
    // An empty folder each run, so the worker cannot find an earlier file.
    fs::remove_all(folder);
    aiget::Get get;
    get.running->store(true);
    aiget::DownloadJob job{{aiget::DownloadItem{{url}, "model.gguf", pin}},
                           folder,
                           get.progress,
                           get.control,
                           get.again,
                           get.error,
                           get.running,
                           std::chrono::milliseconds(100)};
    auto t0 = Clock::now();
    std::thread worker(aiget::pack_download_worker, std::move(job));
    // The fetch ends when the last byte is in the part file; the check that follows is timed on its own below.
    while (get.progress->total.load() == 0 || get.progress->done.load() < bytes)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    double s = seconds_since(t0);
    // The join waits out the worker's own digest check, which falls after the timed span.
    worker.join();
    // A reported error, or a file of another size, ends the benchmark.
    if (!get.error->get().empty() || fs::file_size(folder / "model.gguf") != bytes) {
      std::fprintf(stderr, "worker failed: %s\n", get.error->get().c_str());
      std::exit(1);
    }
    return s;
  });

  const fs::path fetched = folder / "model.gguf";
  double openssl_s =
      best_of(runs, [&] { return run_process("openssl dgst -sha256 '" + fetched.string() + "' >/dev/null"); });
  double sha_s = best_of(runs, [&] {
    auto t0 = Clock::now();
    auto d = aiget::file_sha256(fetched);
    // A digest that differs from the pin ends the benchmark.
    if (!d || aiget::format_digest_hex(*d) != pin) std::exit(1);
    return seconds_since(t0);
  });
  fs::remove_all(folder);
  // The server must stop before its listening thread can be joined.
  server.stop();
  serve.join();

  // Decimal megabytes: 1024 MiB is about 1073.7 MB.
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file: %zu MiB on loopback, best of %d\n", mib, runs);
  std::printf("curl -o:              %.3f s  %.0f MB/s\n", curl_s, mb / curl_s);
  // The share is curl's time over the worker's: curl 1.0 s against the worker's 1.25 s prints 80%.
  std::printf("worker fetch:         %.3f s  %.0f MB/s  (%.0f%% of curl's speed, goal >= 80%%)\n", fetch_s,
              mb / fetch_s, 100 * curl_s / fetch_s);
  std::printf("openssl dgst -sha256: %.3f s  %.0f MB/s\n", openssl_s, mb / openssl_s);
  std::printf("worker SHA-256:       %.3f s  %.0f MB/s  (%.0f%% of openssl's speed, goal >= 80%%)\n", sha_s, mb / sha_s,
              100 * openssl_s / sha_s);
  return 0;
}
