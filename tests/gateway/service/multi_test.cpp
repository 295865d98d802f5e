/*
 * Tests how the outcome of a call on many devices becomes one gRPC status. Failures are collected
 * as entries in a response list, and MakeMultiError turns that list and the device total into a
 * message with counts plus an encoded detail, which GetMultiError decodes again. The fixture
 * drives RunMulti, which puts these steps in order: devices not found are listed first, then the
 * command runs on the connected ones and its errors are added. The caller's list stays complete
 * even where the detail is shortened.
 */
#include "gateway/service/multi.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/err/error.h"

namespace relvane::gateway::service {
namespace {
using util::err::Error;
using util::err::Wrap;

// Shaped like the fan-out's device error entry.
struct FakeDeviceError {
  std::uint32_t DeviceID;
  util::err::Error Error;
};

struct Entry {
  std::uint32_t id;
  int code;
  std::string msg;
  bool operator==(const Entry&) const = default;
};

// Flattens the messages into values with ==, so a whole list, including its order, is compared at
// once. Code 5 is gRPC's NOT_FOUND and 13 its INTERNAL.
std::vector<Entry> Entries(const ErrorResponses& r) {
  std::vector<Entry> out;
  for (const auto& e : r) out.push_back({e.deviceid(), e.code(), e.msg()});
  return out;
}

// The total does not matter without entries: 3 devices and no failure is plain success.
TEST(MultiErrorTest, NoEntriesIsSuccess) {
  ErrorResponses none;
  EXPECT_TRUE(MakeMultiError(3, none).ok());
}

TEST(MultiErrorTest, StatusCarriesCountsAndDetail) {
  ErrorResponses r;
  AddNotFound(&r, std::vector<std::uint32_t>{3});
  GetDeviceErrors(&r, std::vector<FakeDeviceError>{{2, Wrap("Cannot reboot", Error("timeout"))}});
  // Successes are not passed in but derived: 5 devices minus 2 entries gives 3.
  auto st = MakeMultiError(5, r);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "3 successes, 2 failures");
  auto multi = GetMultiError(st);
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(Entries(multi->deviceerrors()),
            (std::vector<Entry>{{3, 5, "Not found"}, {2, 13, "Cannot reboot: timeout"}}));
}

TEST(MultiErrorTest, SingleFailureHasNoSingularForm) {
  ErrorResponses r;
  AddNotFound(&r, std::vector<std::uint32_t>{9});
  EXPECT_EQ(MakeMultiError(1, r).error_message(), "0 successes, 1 failures");
}

// The detail of a call on many devices stays small enough for a client on
// default settings; the message counts what it leaves out, and the list the
// caller holds keeps every entry.
TEST(MultiErrorTest, DetailKeepsTheEntriesThatFitAndCountsTheRest) {
  struct Case {
    std::size_t failing;
    std::string msg;  // the entry text
  };
  // Many short entries, few long ones and very many without text all exceed the budget, so the cut
  // must follow the encoded size and not a fixed number of entries.
  for (const Case& c : {Case{1000, "Not found"}, Case{40, std::string(400, 'x')}, Case{3000, ""}}) {
    ErrorResponses r;
    std::vector<FakeDeviceError> errs;
    // The ids lie above 2^31, so a signed conversion would show, and adding up to 2999 still stays
    // below 2^32.
    for (std::uint32_t i = 0; i < c.failing; ++i) errs.push_back({4000000000u + i, Error(c.msg)});
    GetDeviceErrors(&r, errs);
    auto st = MakeMultiError(c.failing + 1, r);
    // Error details travel in gRPC trailing metadata, so they count against the client's limit for
    // it.
    EXPECT_LE(st.error_details().size(), 7u * 1024) << c.failing;
    auto multi = GetMultiError(st);
    ASSERT_TRUE(multi.has_value()) << c.failing;
    const auto listed = static_cast<std::size_t>(multi->deviceerrors_size());
    ASSERT_GT(listed, 0u);
    ASSERT_LT(listed, c.failing);
    // The gap of 1 KiB between the two bounds leaves room for the one entry that no longer fits,
    // which is about 400 bytes at its longest.
    EXPECT_GT(st.error_details().size(), 6u * 1024) << "the budget is used, not wasted";
    // The listed entries are the first ones, in their original order.
    for (std::size_t i = 0; i < listed; ++i) EXPECT_EQ(multi->deviceerrors(static_cast<int>(i)).deviceid(), 4000000000u + i);
    EXPECT_EQ(st.error_message(),
              fmt::format("1 successes, {} failures; {} of them are not listed", c.failing, c.failing - listed));
    EXPECT_EQ(r.size(), static_cast<int>(c.failing));
  }
}

TEST(MultiErrorTest, StatusWithoutDetailDecodesToNothing) {
  EXPECT_FALSE(GetMultiError(NoDeviceFound()).has_value());
  EXPECT_EQ(NoDeviceFound().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(NoDeviceFound().error_message(), "No device found");
  // Bytes that do not parse give no result, the same as a missing detail.
  EXPECT_FALSE(GetMultiError(grpc::Status(grpc::StatusCode::INTERNAL, "x", "not a status")).has_value());
}

// The standard sequence, driven with a fake look-up and fan-out.
class RunMultiTest : public ::testing::Test {
 protected:
  // Ids in `connected` are found; `failing` maps ids to their command error.
  grpc::Status Run(const std::vector<std::uint32_t>& ids) {
    // The map drops repeated ids and hands them to the command in ascending order, while missing
    // keeps repeats and request order. RunMulti therefore has to remove duplicates from the ids
    // and from missing itself.
    std::map<std::uint32_t, int> conns;
    std::vector<std::uint32_t> missing;
    for (auto id : ids) {
      if (connected.contains(id)) conns[id] = 0;
      else missing.push_back(id);
    }
    return RunMulti(ids, conns, missing, &responses, [&](const std::map<std::uint32_t, int>& table) {
      std::vector<FakeDeviceError> errs;
      for (const auto& [id, conn] : table) {
        ran.push_back(id);
        if (auto it = failing.find(id); it != failing.end()) errs.push_back({id, Error(it->second)});
      }
      return errs;
    });
  }

  // Presence of the key decides; the bool is not looked at.
  std::map<std::uint32_t, bool> connected;
  std::map<std::uint32_t, std::string> failing;
  // Filled inside the command, so an empty list proves that nothing was sent.
  std::vector<std::uint32_t> ran;
  ErrorResponses responses;
};

TEST_F(RunMultiTest, EmptyRequestIsNotFoundWithoutEntries) {
  auto st = Run({});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "No device found");
  EXPECT_TRUE(responses.empty());
  EXPECT_TRUE(ran.empty());
}

TEST_F(RunMultiTest, NoneConnectedListsEveryIdAndSendsNothing) {
  // Entries follow the order of the request, 3 before 1, with the repeat removed.
  auto st = Run({3, 1, 3});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "No device found");
  EXPECT_FALSE(GetMultiError(st).has_value());
  EXPECT_EQ(Entries(responses), (std::vector<Entry>{{3, 5, "Not found"}, {1, 5, "Not found"}}))
      << "an id named twice is one device";
  EXPECT_TRUE(ran.empty());
}

// One missing device does not stop the others: the command still runs on 1 and 2. The status is
// INTERNAL, since NOT_FOUND is kept for calls where no device was found.
TEST_F(RunMultiTest, MissingDeviceAloneFailsTheCall) {
  connected = {{1, true}, {2, true}};
  auto st = Run({1, 2, 3});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "2 successes, 1 failures");
  EXPECT_EQ(Entries(GetMultiError(st)->deviceerrors()), (std::vector<Entry>{{3, 5, "Not found"}}));
  EXPECT_EQ(ran, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(RunMultiTest, NotFoundEntriesPrecedeFailures) {
  connected = {{1, true}, {2, true}};
  failing = {{2, "Cannot lock the device: boom"}};
  // Four mentions are three devices. 4 is missing and 2 fails, which leaves one success.
  auto st = Run({4, 1, 2, 4});
  EXPECT_EQ(st.error_message(), "1 successes, 2 failures");
  EXPECT_EQ(Entries(responses), (std::vector<Entry>{{4, 5, "Not found"}, {2, 13, "Cannot lock the device: boom"}}));
  EXPECT_EQ(Entries(GetMultiError(st)->deviceerrors()), Entries(responses));
}

// A device named twice is written once and counted once: its failure is no
// success of its second mention.
TEST_F(RunMultiTest, DuplicateIdIsOneDevice) {
  connected = {{7, true}, {8, true}};
  failing = {{7, "bad"}};
  auto st = Run({7, 8, 7});
  // Counting mentions would give 3 - 1 = 2 successes; counting devices gives 2 - 1 = 1.
  EXPECT_EQ(st.error_message(), "1 successes, 1 failures");
  EXPECT_EQ(Entries(responses), (std::vector<Entry>{{7, 13, "bad"}}));
  EXPECT_EQ(ran, (std::vector<std::uint32_t>{7, 8}));
}

TEST_F(RunMultiTest, AllSucceed) {
  connected = {{1, true}, {2, true}};
  EXPECT_TRUE(Run({1, 2}).ok());
  EXPECT_TRUE(responses.empty());
}

}  // namespace
}  // namespace relvane::gateway::service
