/*
 * Reads what /proc shows of a process: its status figures, its command line and the sockets it
 * holds. GatewayPid finds a pid for the functions that take one, and PeakRSS polls ProcStatus on
 * its own thread until Stop, passing the peak and the stop flag between threads as atomics.
 */
#include "tests/support/process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace relvane::test {

long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer one; stol skips the blanks and stops at the
    // unit, so "VmRSS:  2048 kB" gives 2048.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

pid_t GatewayPid(const Gateway& gw) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel ends each argument with a zero byte; blanks let the flag and its path match as
    // one string.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" -f " + gw.ConfigPath()) != std::string::npos) {
      return static_cast<pid_t>(std::stol(e.path().filename().string()));
    }
  }
  return -1;
}

int ConnectionsTo(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  const auto fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // IPv4, or IPv4 mapped into an IPv6 socket.
  const auto remote = fmt::format("0100007F:{:04X}", port);
  int n = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, rem, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // The suffix match covers both tables; 01 is the established state, and the inode ties a row
      // to this process, since the table lists its whole network namespace.
      if (rem.ends_with(remote) && state == "01" && inodes.contains(inode)) ++n;
    }
  }
  return n;
}

PeakRSS::PeakRSS(pid_t pid) : pid_(pid), idle_(ProcStatus(pid, "VmRSS")), peak_(idle_) {
  sampler_ = std::thread([this] {
    while (!stop_) {
      long now = ProcStatus(pid_, "VmRSS");
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

void PeakRSS::Stop() {
  stop_ = true;
  // The check lets the destructor call Stop again after an explicit call.
  if (sampler_.joinable()) sampler_.join();
}

std::map<std::string, std::string> UnquarantinedEnv() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}};
}

}  // namespace relvane::test
