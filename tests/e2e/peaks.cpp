#include "e2e/peaks.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace qel::e2e {

namespace {

long count_fds(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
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

// The runner's children that are web processes, found through every thread's children.
std::vector<std::string> web_processes() {
  std::vector<std::string> out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    for (std::string pid; in >> pid;) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("WebKitWebProces", 0) == 0) out.push_back(pid);
    }
  }
  closedir(tasks);
  return out;
}

void raise_to(std::atomic<long>& peak, long v) {
  long now = peak.load();
  while (v > now && !peak.compare_exchange_weak(now, v)) {
  }
}

}  // namespace

ProcessPeaks::~ProcessPeaks() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ProcessPeaks::start() { thread_ = std::thread([this] { run(); }); }

void ProcessPeaks::run() {
  const std::string self = std::to_string(getpid());
  std::vector<std::string> webs;
  for (unsigned tick = 0; !stop_; ++tick) {
    if (tick % 50 == 0) webs = web_processes();
    raise_to(program_fds_, count_fds("/proc/self/fd"));
    long resident = resident_kib(self);
    for (const auto& pid : webs) {
      raise_to(web_fds_, count_fds("/proc/" + pid + "/fd"));
      resident += resident_kib(pid);
    }
    raise_to(resident_kib_, resident);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ProcessPeaks::json() const {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  std::ostringstream out;
  out << "{\"program_fds\":" << program_fds_ << ",\"web_fds\":" << web_fds_ << ",\"resident_kib\":" << resident_kib_
      << ",\"limit\":" << lim.rlim_cur << "}";
  return out.str();
}

}  // namespace qel::e2e
