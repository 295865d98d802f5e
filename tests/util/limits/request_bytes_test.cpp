// The budget of request bytes the unary calls in progress hold: small
// requests are not counted, a large one is taken while it fits beside the
// others or runs alone, and its bytes go back when its call ends.

#include "util/limits/request_bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace relvane::util::limits {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(RequestBytes, LargeRequestsShareTheBudgetAndGiveTheirBytesBack) {
  EXPECT_EQ(RequestCost(kCountedRequestBytes - 1), 0u) << "small requests are not counted";
  EXPECT_EQ(RequestCost(kCountedRequestBytes), 2 * kCountedRequestBytes);
  EXPECT_EQ(RequestCost(32 * MiB), 64 * MiB) << "the decoded request and what is built from it";

  RequestBytes budget(100 * MiB);
  {
    std::vector<RequestBytes::Hold> held;
    auto first = budget.TryTake(RequestCost(32 * MiB));
    ASSERT_TRUE(first);
    held.push_back(std::move(*first));
    EXPECT_FALSE(budget.TryTake(RequestCost(32 * MiB))) << "64 + 64 MiB do not fit in 100";
    auto small = budget.TryTake(RequestCost(kCountedRequestBytes - 1));
    EXPECT_TRUE(small) << "a small request is never refused";
    auto fits = budget.TryTake(36 * MiB);
    ASSERT_TRUE(fits);
    held.push_back(std::move(*fits));
    EXPECT_EQ(budget.Held(), 100 * MiB);
    EXPECT_FALSE(budget.TryTake(1));
  }
  EXPECT_EQ(budget.Held(), 0u) << "every call that ended gave its bytes back";

  // The largest request the server takes (72 MiB) costs more than a small
  // budget: it runs alone, and nothing else while it does.
  budget.SetLimit(64 * MiB);
  auto largest = budget.TryTake(RequestCost(72 * MiB));
  ASSERT_TRUE(largest);
  EXPECT_FALSE(budget.TryTake(RequestCost(1 * MiB)));
  largest.reset();
  EXPECT_TRUE(budget.TryTake(RequestCost(1 * MiB)));
  EXPECT_EQ(budget.Held(), 0u);

  EXPECT_EQ(budget.Refusal(),
            "Too many request bytes in progress: the gateway holds at most 67108864 bytes of requests at a time "
            "(rpc_server.max_request_bytes); try again later");
}

}  // namespace
}  // namespace relvane::util::limits
