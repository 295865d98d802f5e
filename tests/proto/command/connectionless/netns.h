#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Tests that broadcast run in a private network namespace: the test process
// starts itself again under `unshare -n` for the one test, and the child sets
// up loopback and a veth link with a private address and a default route.
// Nothing a test sends there can leave the host's real interfaces.
namespace relvane::testing::netns {

// The private address of the namespace's link.
inline constexpr const char* kLinkAddr = "10.211.0.1";
inline constexpr const char* kChildEnv = "RELVANE_NETNS_PARENT";

inline std::string NetnsId() {
  std::array<char, 256> buf{};
  auto n = ::readlink("/proc/self/ns/net", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Runs a shell command; returns its exit status and its output.
inline int Run(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = ::pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// In the parent: runs the current test in a child inside a new network
// namespace, records the child's verdict (or a failure when no namespace can
// be made) and returns false. In the child, once the namespace is set up and
// known to be a new one: returns true and the test body goes on.
inline bool RunInPrivateNetns() {
  std::string out;
  if (const char* parent = std::getenv(kChildEnv)) {
    const std::string mine = NetnsId();
    if (mine.empty() || mine == parent) {
      ADD_FAILURE() << "Not in a private network namespace (" << mine << "); the test refuses to broadcast";
      return false;
    }
    const std::vector<std::string> setup{
        "ip link set lo up",
        "ip link add rv0 type veth peer name rv1",
        std::string("ip addr add ") + kLinkAddr + "/24 dev rv0",
        "ip link set rv0 up",
        "ip link set rv1 up",
        "ip route add default dev rv0",
    };
    for (const auto& cmd : setup) {
      if (Run(cmd, out) != 0) {
        ADD_FAILURE() << "Cannot set up the private network namespace: `" << cmd << "`: " << out;
        return false;
      }
    }
    return true;
  }

  const std::string parentNs = NetnsId();
  if (parentNs.empty()) {
    ADD_FAILURE() << "Cannot read /proc/self/ns/net; no private network namespace, the test does not run";
    return false;
  }
  if (Run("unshare -n -- true", out) != 0) {
    ADD_FAILURE() << "Cannot create a private network namespace with `unshare -n` (root and util-linux are "
                     "needed); the test does not broadcast on the host: "
                  << out;
    return false;
  }
  std::array<char, 4096> exe{};
  auto n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) {
    ADD_FAILURE() << "Cannot find the test executable";
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string cmd = std::string(kChildEnv) + "='" + parentNs + "' unshare -n -- '" +
                          std::string(exe.data(), static_cast<std::size_t>(n)) + "' --gtest_filter='" + filter +
                          "' --gtest_color=no";
  int rc = Run(cmd, out);
  if (rc != 0 || out.find("[  PASSED  ] 1 test") == std::string::npos)
    ADD_FAILURE() << "The test failed inside its private network namespace (exit " << rc << "):\n" << out;
  return false;
}

}  // namespace relvane::testing::netns
