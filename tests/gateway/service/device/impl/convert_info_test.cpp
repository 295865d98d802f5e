#include "gateway/service/device/impl/convert.h"

#include <cstring>

#include <gtest/gtest.h>

namespace relvane::gateway::service::device::impl {
namespace {

using proto::command::config::data::VL2FactoryConfig;

void put(VL2FactoryConfig& r, std::size_t off, const char* s) { std::memcpy(r.Image.data() + off, s, std::strlen(s)); }

TEST(ConvertInfoTest, FactoryRecordToTexts) {
  VL2FactoryConfig r;
  const std::uint8_t mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  std::memcpy(r.Image.data() + 4, mac, 6);
  put(r, 12, "ABC");
  r.Image[44] = 4, r.Image[45] = 0, r.Image[46] = 7, r.Image[47] = 9;  // board; the fourth byte is unused
  r.Image[48] = 3, r.Image[49] = 10, r.Image[50] = 0;                 // kernel
  r.Image[52] = 2, r.Image[53] = 5, r.Image[54] = 1;                  // core
  r.Image[56] = 1, r.Image[57] = 10, r.Image[58] = 255;               // firmware
  put(r, 60, "k-rev");
  put(r, 92, "core rev");

  auto info = convertToInfo(r);
  EXPECT_EQ(info.macaddr(), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(info.modelname(), "ABC");
  EXPECT_EQ(info.boardversion(), "4.0.7");
  EXPECT_EQ(info.kernelversion(), "3.10.0 k-rev");
  EXPECT_EQ(info.vlcoreversion(), "2.5.1 core rev");
  EXPECT_EQ(info.firmwareversion(), "1.10.255 ");  // an empty revision keeps the blank
}

TEST(ConvertInfoTest, TextFieldsFillTheWholeWidthOrStopAtZero) {
  VL2FactoryConfig r;
  put(r, 12, "0123456789abcdef0123456789ABCDEF");  // 32 bytes, no zero
  put(r, 124, "rev");
  r.Image[127] = 0;
  r.Image[128] = 'x';  // after the first zero byte: not part of the text
  auto info = convertToInfo(r);
  EXPECT_EQ(info.modelname(), "0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(info.firmwareversion(), "0.0.0 rev");
  EXPECT_EQ(info.macaddr(), "00:00:00:00:00:00");
}

}  // namespace
}  // namespace relvane::gateway::service::device::impl
