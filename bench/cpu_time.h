#pragma once

// CPU time of a process, for figures per unit of work in the load run.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace relvane::bench {

// User plus system CPU seconds so far of the process or thread whose stat
// file (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat) is given; negative
// when it cannot be read.
inline double StatCpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string line;
  if (!std::getline(in, line)) return -1;
  // Fields after the command name (which may hold blanks), from the state on.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The same for the whole process `pid`.
inline double CpuSeconds(int pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace relvane::bench
