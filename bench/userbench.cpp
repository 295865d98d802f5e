// Enrolment throughput: the real gateway (this build's binary, started with
// fresh certificates on free ports) and one simulated device in this
// process; N users with two cards and two fingers each are enrolled through
// the user service in batches, then read back whole in batches. Prints
// users per second and the gateway's CPU per user for both directions.
//
//   userbench [N=10000] [enrol batch=100] [read batch=500]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/cpu_time.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"
#include "tools/devsim/user.h"

namespace {

using namespace relvane;
using Clock = std::chrono::steady_clock;

// The gateway: the one child process of this one.
int GatewayPid() {
  // Each running process has a directory in /proc named after its pid, with a stat file inside.
  // Entries without a readable stat, such as plain files, fail at getline and are passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The second field of stat is the command name in parentheses, which may itself hold spaces or
    // a ')'. Searching for the last ')' and skipping two characters lands on the state letter: "42
    // (a) b) S 7" leaves "S 7", so the parent pid is read as 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == getpid()) return std::atoi(e.path().filename().c_str());
  }
  return -1;
}

// The check after reading back skips the four letters of "user" and parses the rest as the index,
// so both places must change together: 7 gives "user00007", which parses back to 7.
std::string UserID(int i) { return fmt::format("user{:05d}", i); }

// Everything is derived from i alone, so the same user can be compared after the round trip. The
// counts in the header must match the cards and fingers added below.
qnex::user::UserInfo MakeUser(int i) {
  qnex::user::UserInfo u;
  auto* h = u.mutable_hdr();
  h->set_id(UserID(i));
  h->set_numofcard(2);
  h->set_numoffinger(2);
  u.set_name(fmt::format("Bench User {}", i));
  u.set_pin(fmt::format("{:04d}", i % 10000));
  for (int c = 0; c < 2; ++c) {
    auto* card = u.add_cards();
    card->set_type(qnex::card::CARD_TYPE_CSN);
    card->set_size(8);
    // Two consecutive numbers per user keep the cards distinct: user 3 gets 00000006 and 00000007.
    card->set_data(fmt::format("{:08d}", i * 2 + c));
    auto* f = u.add_fingers();
    f->set_index(c);
    f->add_templates(std::string(384, static_cast<char>(i + c)));
    f->add_templates(std::string(384, static_cast<char>(i - c)));
  }
  return u;
}

struct Figure {
  double seconds;
  double cpu;
};

// CPU seconds are spread over the users and shown in microseconds: 0.5 s for 10000 users prints
// 50.0 us/user.
void Print(const char* what, int n, Figure f) {
  std::printf("%-8s %6d users  %8.3f s  %9.0f users/s  gateway CPU %7.1f us/user\n", what, n, f.seconds,
              n / f.seconds, f.cpu / n * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int enrolBatch = argc > 2 ? std::atoi(argv[2]) : 100;
  const int readBatch = argc > 3 ? std::atoi(argv[3]) : 500;

  test::GatewayOptions opts;
  // Raises the long command timeout from the built-in 10000 ms to 60000 ms.
  opts.config_patch = {{"timeout", {{"long_cmd", 60000}}}};
  test::Gateway gw(opts);
  gw.Start();
  test::AllowAll(gw);
  auto dev = test::ConnectDevice(gw, 5001);
  if (!test::WaitStatus(gw, 5001, qnex::connect::TCP_CONNECTED)) {
    std::fprintf(stderr, "the device did not connect\n");
    return 1;
  }
  auto store = dev->State().Slot<tools::devsim::UserStore>();
  auto stub = qnex::user::User::NewStub(gw.Channel());
  const int pid = GatewayPid();

  // The users are built before any timing starts, so the cost of making them stays out of the
  // figures.
  std::vector<qnex::user::UserInfo> users;
  users.reserve(n);
  for (int i = 0; i < n; ++i) users.push_back(MakeUser(i));

  auto measure = [&](auto&& body) {
    // CPU time is sampled before the clock starts and again after the elapsed time is taken (a
    // braced list is evaluated left to right), so the sampling does not count as elapsed time.
    const double cpu0 = bench::CpuSeconds(pid);
    const auto t0 = Clock::now();
    body();
    return Figure{std::chrono::duration<double>(Clock::now() - t0).count(), bench::CpuSeconds(pid) - cpu0};
  };

  bool ok = true;
  const Figure enrol = measure([&] {
    // The last batch may be short: 250 users in batches of 100 go out as 100, 100 and 50.
    for (int at = 0; at < n && ok; at += enrolBatch) {
      qnex::user::EnrollRequest req;
      req.set_deviceid(5001);
      for (int i = at; i < std::min(n, at + enrolBatch); ++i) *req.add_users() = users[i];
      qnex::user::EnrollResponse resp;
      auto ctx = test::Ctx(std::chrono::seconds(120));
      auto st = stub->Enroll(ctx.get(), req, &resp);
      if (!st.ok()) {
        std::fprintf(stderr, "Enroll: %s\n", st.error_message().c_str());
        ok = false;
      }
    }
  });
  // The count comes from the simulated device's own store, not from the gateway's reply.
  if (!ok || store->Size() != static_cast<std::size_t>(n)) {
    std::fprintf(stderr, "the device holds %zu users, not %d\n", store->Size(), n);
    return 1;
  }

  int read = 0;
  const Figure back = measure([&] {
    for (int at = 0; at < n && ok; at += readBatch) {
      qnex::user::GetRequest req;
      req.set_deviceid(5001);
      for (int i = at; i < std::min(n, at + readBatch); ++i) req.add_userids(UserID(i));
      qnex::user::GetResponse resp;
      auto ctx = test::Ctx(std::chrono::seconds(120));
      auto st = stub->Get(ctx.get(), req, &resp);
      if (!st.ok()) {
        std::fprintf(stderr, "Get: %s\n", st.error_message().c_str());
        ok = false;
        // The response of a failed call must not reach the comparison below.
        break;
      }
      for (const auto& u : resp.users()) {
        // The index comes from the returned id, so the order of the users in the response does not
        // matter.
        const int i = std::atoi(u.hdr().id().c_str() + 4);
        if (u.cards_size() != 2 || u.fingers_size() != 2 || u.fingers(1).templates(0) != users[i].fingers(1).templates(0))
          ok = false;
      }
      read += resp.users_size();
    }
  });
  // The total also catches users left out of a response, which the comparison of returned users
  // cannot see.
  if (!ok || read != n) {
    std::fprintf(stderr, "read back %d users of %d, or with other contents\n", read, n);
    return 1;
  }

  std::printf("one simulated device, plain TCP with the cipher; users of 2 cards and 2 fingers; batches of %d (enrol) "
              "and %d (read)\n",
              enrolBatch, readBatch);
  Print("enrol", n, enrol);
  Print("read", n, back);
  return 0;
}
