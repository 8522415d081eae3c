#pragma once
// Whether a process has ended, as an outside observer sees it.
#include <signal.h>

#include <fstream>
#include <string>

namespace qel::test {

// Gone, or ended and only waiting to be reaped.
inline bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace qel::test
