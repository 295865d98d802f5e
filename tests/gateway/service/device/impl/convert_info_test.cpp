/*
 * Checks that a factory record turns into readable texts: the address bytes become hex pairs with
 * colons, and the version bytes become dotted numbers, followed by a revision for the kernel, core
 * and firmware. Fixed-width texts are read up to their first zero byte or, without one, to the
 * full width.
 */
#include "gateway/service/device/impl/convert.h"

#include <cstring>

#include <gtest/gtest.h>

namespace relvane::gateway::service::device::impl {
namespace {

using proto::command::config::data::VL2FactoryConfig;

template <std::size_t N>
void put(util::record::FixedText<N>& f, const char* s) {
  // No closing zero is written, so a shorter text relies on the record starting out zeroed. The
  // text must not be longer than N.
  std::memcpy(f.data(), s, std::strlen(s));
}

TEST(ConvertInfoTest, FactoryRecordToTexts) {
  VL2FactoryConfig r;
  r.MACAddr = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  put(r.ModelName, "ABC");
  r.BoardVer = {4, 0, 7, 9};  // the fourth byte is unused
  r.KernelVer = {3, 10, 0, 0};
  r.VLCoreVer = {2, 5, 1, 0};
  r.FirmwareVer = {1, 10, 255, 0};
  put(r.KernelRev, "k-rev");
  put(r.VLCoreRev, "core rev");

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
  put(r.ModelName, "0123456789abcdef0123456789ABCDEF");  // 32 bytes, no zero
  put(r.FirmwareRev, "rev");
  r.FirmwareRev[3] = 0;
  r.FirmwareRev[4] = 'x';  // after the first zero byte: not part of the text
  auto info = convertToInfo(r);
  EXPECT_EQ(info.modelname(), "0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(info.firmwareversion(), "0.0.0 rev");
  EXPECT_EQ(info.macaddr(), "00:00:00:00:00:00");
}

}  // namespace
}  // namespace relvane::gateway::service::device::impl
