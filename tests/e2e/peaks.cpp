/*
 * Measures peak descriptor counts and resident memory for this process and its WebKitWebProcess
 * descendants. A background thread started by `start` samples /proc about every millisecond. Each
 * sample raises three atomic peaks, which `json` reads together with the soft open-file limit. The
 * destructor sets the stop flag, then joins the thread.
 */
#include "e2e/peaks.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace qel::e2e {

namespace {

long count_fds(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened, such as one for a process that has ended, counts as 0.
  if (!d) return 0;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the listing's own
}

long resident_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may contain spaces or ")", so parsing starts after the last
  // ")". For example, "12 (Web Content) S 7 …" yields state "S" and parent 7.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::string program_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string argv0;
  // cmdline is NUL-separated, so the first field is argv[0]; its directory part is dropped.
  std::getline(in, argv0, '\0');
  return std::filesystem::path(argv0).filename().string();
}

void raise_to(std::atomic<long>& peak, long v) {
  long now = peak.load();
  // On failure, `compare_exchange_weak` reloads `now`. The loop ends once the store succeeds or
  // another thread has already stored a value at least as large.
  while (v > now && !peak.compare_exchange_weak(now, v)) {
  }
}

}  // namespace

std::vector<int> web_processes() {
  std::map<int, int> parents;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const std::string name = e->d_name;
      if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int pid = std::atoi(name.c_str());
        parents[pid] = parent_of(pid);
      }
    }
    closedir(proc);
  }
  std::set<int> ours{static_cast<int>(getpid())};
  // Passes repeat until no pid is added, so descendants at any depth join the set regardless of
  // the map's pid order.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents)
      if (ours.count(ppid) && ours.insert(pid).second) grew = true;
  }
  std::vector<int> out;
  for (int pid : ours)
    if (pid != getpid() && program_name(pid) == "WebKitWebProcess") out.push_back(pid);
  return out;
}

ProcessPeaks::~ProcessPeaks() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ProcessPeaks::start() { thread_ = std::thread([this] { run(); }); }

void ProcessPeaks::run() {
  const std::string self = std::to_string(getpid());
  std::vector<int> webs;
  for (unsigned tick = 0; !stop_; ++tick) {
    // Rescanning all of /proc happens only every 50 ticks; a web process that starts in between
    // goes unsampled until the next rescan.
    if (tick % 50 == 0) webs = web_processes();
    raise_to(program_fds_, count_fds("/proc/self/fd"));
    long resident = resident_kib(self);
    for (int pid : webs) {
      raise_to(web_fds_, count_fds("/proc/" + std::to_string(pid) + "/fd"));
      resident += resident_kib(std::to_string(pid));
    }
    // The memory figures are summed within one sample first, so the peak is of the total at one
    // moment.
    raise_to(resident_kib_, resident);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ProcessPeaks::json() const {
  rlimit lim{};
  // Only the soft limit, `rlim_cur`, is reported.
  getrlimit(RLIMIT_NOFILE, &lim);
  std::ostringstream out;
  out << "{\"program_fds\":" << program_fds_ << ",\"web_fds\":" << web_fds_ << ",\"resident_kib\":" << resident_kib_
      << ",\"limit\":" << lim.rlim_cur << "}";
  return out.str();
}

}  // namespace qel::e2e
