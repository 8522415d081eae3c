// The split as the page meets it: `qel_ifc_split` through the program's dispatcher on the headless backend (the
// command's checks, the output folder emptied of the previous split's pieces, the blocking job, the answer built
// and serialised), side by side in one run with `cp` of the same file and `split_ifc` alone (the ifcsplit_bench
// helper in a process of its own, into an empty folder), alternating, best of RUNS. The program's process lives
// through all runs, as it does while the page splits one model again and again.
//
// ifcsplit_app_bench MODEL.ifc [RUNS]
//   The model is linked (or copied) into the documents root of a private HOME beside it. Prints every run's
//   times, the load average at its start, and the best of each with its ratio to cp; for the command also the page
//   faults, CPU time and peak resident memory of this process (the whole program) against the memory bound.
//   Where node runs and WEBIFC names a folder with web-ifc installed (npm install web-ifc@0.0.81 there, outside this
//   tree), each run also times web-ifc opening the same model (bench/ifcsplit_webifc.js), the yardstick of the split.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "headless_program.hpp"
#include "ifcsplit/model.hpp"

namespace fs = std::filesystem;
using namespace qel;

extern char** environ;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A line "Key: N kB" of /proc/self/status.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  }
  return -1;
}

struct Usage {
  double user = 0, sys = 0;
  long minflt = 0;
};

Usage usage_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return Usage{secs(ru.ru_utime), secs(ru.ru_stime), ru.ru_minflt};
}

// Runs a program to its end with its output to `out` (when given); answers its wall time, or a negative value.
double run_timed(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  }
  const double t0 = now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) close(pipefd[1]);
  if (rc != 0) return -1;
  if (out) {
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double t1 = now();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t1 - t0 : -1;
}

std::string field(const std::string& line, const std::string& key) {
  std::size_t at = line.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return line.substr(at, line.find_first_of(" \n", at) - at);
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ifcsplit_app_bench MODEL.ifc [RUNS]\n");
    return 2;
  }
  const fs::path model = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path helper = fs::canonical("/proc/self/exe").parent_path() / "ifcsplit_bench";
  if (runs < 1 || !fs::is_regular_file(model) || !fs::exists(helper)) {
    std::fprintf(stderr, "need a model, RUNS >= 1 and %s\n", helper.c_str());
    return 2;
  }
  const fs::path work = model.parent_path();
  std::string tmpl = (work / "app-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  const fs::path root = home / "Documents" / "QEL";
  fs::create_directories(root);
  std::error_code ec;
  fs::create_hard_link(model, root / "model.ifc", ec);
  if (ec) fs::copy_file(model, root / "model.ifc");
  const fs::path floors = root / "model.ifc.floors";
  const fs::path copy = work / "app-bench-copy.ifc";
  const fs::path alone = work / "app-bench-out";

  fw::PathResolver::Folders folders;
  folders.documents = home / "Documents";
  folders.home = home;
  folders.data_home = home / ".local" / "share";
  auto program = bench::headless_program(folders, home);
  if (!program) return 1;
  fw::App& app = *program->app;
  const fw::Json args = {{"path", "model.ifc"}};
  const long program_kib = status_kib("VmRSS");  // the program before any split

  // Read once, so that every contender starts from a warm page cache; the first split fills the folder that the
  // timed ones empty.
  run_timed({"sh", "-c", "cat \"$0\" >/dev/null", model.string()});
  if (auto first = bench::call_and_wait(app, "qel_ifc_split", args); first.is_error()) {
    std::fprintf(stderr, "qel_ifc_split: %s\n", first.error_text().c_str());
    return 1;
  }

  std::string index_line;
  if (run_timed({helper.string(), "index", model.string()}, &index_line) < 0) return 1;

  // The yardstick, when it can run here.
  const char* webifc_dir = std::getenv("WEBIFC");
  std::vector<std::string> webifc_argv;
  if (webifc_dir && *webifc_dir) webifc_argv = {"node", QEL_WEBIFC_SCRIPT, model.string(), webifc_dir};
  std::vector<double> webifc_s;

  std::vector<double> cp_s, alone_s, cmd_s, cmd_empty_s;
  std::string alone_line, answer_text;
  Usage cmd_use{};
  std::size_t pieces = 0;
  for (int r = 0; r < runs; ++r) {
    const std::string load = load_average();
    cp_s.push_back(run_timed({"cp", model.string(), copy.string()}));
    fs::remove(copy, ec);

    fs::remove_all(alone, ec);
    alone_line.clear();
    alone_s.push_back(run_timed({helper.string(), "split", model.string(), alone.string()}, &alone_line));
    fs::remove_all(alone, ec);

    // As the page meets it: the folder holds the pieces of the split before.
    const Usage u0 = usage_now();
    double t0 = now();
    fw::CommandAnswer a = bench::call_and_wait(app, "qel_ifc_split", args);
    answer_text = a.is_error() ? std::string() : a.value().dump();
    double t1 = now();
    const Usage u1 = usage_now();
    if (a.is_error()) {
      std::fprintf(stderr, "qel_ifc_split: %s\n", a.error_text().c_str());
      return 1;
    }
    cmd_s.push_back(t1 - t0);
    if (cmd_s.back() <= best(cmd_s)) cmd_use = Usage{u1.user - u0.user, u1.sys - u0.sys, u1.minflt - u0.minflt};
    pieces = a.value()["pieces"].size();

    // The same with the folder emptied beforehand (not timed): what the emptying costs.
    for (const auto& e : fs::directory_iterator(floors)) fs::remove(e.path(), ec);
    t0 = now();
    a = bench::call_and_wait(app, "qel_ifc_split", args);
    answer_text = a.is_error() ? std::string() : a.value().dump();
    t1 = now();
    if (a.is_error()) return 1;
    cmd_empty_s.push_back(t1 - t0);

    std::string webifc_line;
    if (!webifc_argv.empty()) {
      if (run_timed(webifc_argv, &webifc_line) < 0 || field(webifc_line, "webifc_seconds").empty()) {
        std::fprintf(stderr, "web-ifc did not open the model (node, WEBIFC=%s)\n", webifc_dir);
        return 1;
      }
      webifc_s.push_back(std::atof(field(webifc_line, "webifc_seconds").c_str()));
    }
    std::printf(
        "run %d (load %s): cp %.3f s, split_ifc alone %.3f s, command %.3f s, command into an empty folder "
        "%.3f s; the program between splits %ld KiB (%ld before the first)",
        r + 1, load.c_str(), cp_s.back(), alone_s.back(), cmd_s.back(), cmd_empty_s.back(), status_kib("VmRSS"),
        program_kib);
    if (!webifc_s.empty()) std::printf("; web-ifc opens it in %.3f s", webifc_s.back());
    std::printf("\n");
    std::fflush(stdout);
  }
  for (double v : cp_s)
    if (v < 0) return 1;
  for (double v : alone_s)
    if (v < 0) return 1;

  // The memory bound the splitter states: 48 bytes per record, 4 per reference, 16 MiB of read buffers, 4 MiB of
  // write buffer per open piece (64 at most).
  const double records = std::atof(field(index_line, "records").c_str());
  const double refs = std::atof(field(index_line, "refs").c_str());
  const double open = static_cast<double>(std::min<std::size_t>(pieces, 64));
  const double bound_kib = (48 * records + 4 * refs) / 1024 + 16 * 1024 + open * 4 * 1024;
  const double cp = best(cp_s);
  const long split_kib = status_kib("VmHWM") - program_kib;
  std::printf("model: %ju bytes, %zu pieces, %d runs, answer %zu bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(model)), pieces, runs, answer_text.size());
  std::printf("cp:                       %.3f s\n", cp);
  std::printf("split_ifc alone:          %.3f s  (%.2f x cp)\n", best(alone_s), best(alone_s) / cp);
  std::printf("qel_ifc_split:            %.3f s  (%.2f x cp, goal <= %d)\n", best(cmd_s), best(cmd_s) / cp,
              pieces <= 64 ? 6 : 8);
  std::printf("  into an empty folder:   %.3f s  (%.2f x cp)\n", best(cmd_empty_s), best(cmd_empty_s) / cp);
  if (!webifc_s.empty()) {
    // Each run's split against the same run's web-ifc, and the best of each.
    double lo = 1e300, hi = 0;
    for (std::size_t r = 0; r < webifc_s.size(); ++r) {
      lo = std::min(lo, webifc_s[r] / cmd_s[r]);
      hi = std::max(hi, webifc_s[r] / cmd_s[r]);
    }
    std::printf(
        "web-ifc 0.0.81 opens it: %.3f s  (qel_ifc_split %.1f x faster, best of each; %.1f-%.1f x run by run, "
        "goal >= 10)\n",
        best(webifc_s), best(webifc_s) / best(cmd_s), lo, hi);
  }
  std::printf("  best run: user %.3f s, sys %.3f s, %ld page faults\n", cmd_use.user, cmd_use.sys, cmd_use.minflt);
  std::printf("split_ifc alone (last run): user %s s, sys %s s, %s page faults\n",
              field(alone_line, "user_seconds").c_str(), field(alone_line, "sys_seconds").c_str(),
              field(alone_line, "minor_faults").c_str());
  std::printf(
      "peak memory: the program's peak above its size before the first split %ld KiB, split_ifc alone %s "
      "KiB; bound %.0f KiB (%.2f and %.2f of it)\n",
      split_kib, field(alone_line, "peak_kib").c_str(), bound_kib, split_kib / bound_kib,
      std::atof(field(alone_line, "peak_kib").c_str()) / bound_kib);
  std::printf("load average at the end: %s\n", load_average().c_str());

  program.reset();
  fs::remove_all(home, ec);
  return 0;
}
