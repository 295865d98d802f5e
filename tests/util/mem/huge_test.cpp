#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "util/mem/huge.h"

namespace relvane::util::mem {
namespace {

bool HostHasHugePages() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(f, mode);
  return f && mode.find("[never]") == std::string::npos;
}

// Small buffers are left alone; a large one keeps every byte it held and is
// advised where the kernel offers huge pages.
TEST(HugePages, AdvisesOnlyLargeBuffersAndKeepsTheirBytes) {
  EXPECT_FALSE(AdviseHugePages(nullptr, kHugeAdviceMin * 2));
  const std::size_t n = kHugeAdviceMin + (std::size_t{3} << 20);
  void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<std::uint8_t*>(m);
  for (std::size_t i = 0; i < n; i += 4096) p[i] = static_cast<std::uint8_t>(i >> 12);

  EXPECT_FALSE(AdviseHugePages(p, kHugeAdviceMin - 1));
  // An odd start: only the whole 2 MiB pages inside the range are advised.
  bool advised = AdviseHugePages(p + 5, n - 5);
  if (HostHasHugePages()) {
    EXPECT_TRUE(advised);
  }

  bool same = true;
  for (std::size_t i = 0; i < n; i += 4096) same = same && p[i] == static_cast<std::uint8_t>(i >> 12);
  EXPECT_TRUE(same);
  p[n - 1] = 0xAB;  // still writable everywhere
  EXPECT_EQ(p[n - 1], 0xAB);
  ::munmap(m, n);
}

}  // namespace
}  // namespace relvane::util::mem
