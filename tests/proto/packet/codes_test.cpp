/*
 * Pins the text that command and result codes turn into, and the rule by which the 16-bit code in
 * a packet header becomes an error. Both code tables offer a lookup that gives an empty name for
 * an unlisted value, and a printer that then falls back to the type name with the number.
 * GetPacketError builds on the result names: codes 0 and 1 give no error, while the failure codes
 * tried here give the mapped name followed by the printed header.
 */
#include <gtest/gtest.h>

#include <set>

#include "proto/err/err.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/packet/error/error.h"

namespace relvane::proto {
namespace {

using packet::PacketHeader;
namespace command = packet::cmd;
namespace error = packet::error;

TEST(CommandCodes, NamesAndFallback) {
  EXPECT_EQ(command::String(command::VL2_CMD_GET_CONFIG), "VL2_CMD_GET_CONFIG");
  EXPECT_EQ(command::String(static_cast<command::Command>(0x0101)), "VL2_CMD_GET_CONFIG");
  // The fallback prints in decimal however the value was written: 0x2013 is 8211, and 0x0122 below
  // is 290.
  EXPECT_EQ(command::String(static_cast<command::Command>(0x2013)), "Command(8211)");
  EXPECT_EQ(command::String(static_cast<command::Command>(290)), "Command(290)");
  EXPECT_EQ(command::String(static_cast<command::Command>(0x0122)), "Command(290)");
  EXPECT_EQ(command::String(command::VL2_CMD_HANDSHAKE), "VL2_CMD_HANDSHAKE");
  EXPECT_EQ(command::String(command::VL2_CMD_DEL_ROOT_CA_CERT), "VL2_CMD_DEL_ROOT_CA_CERT");
  EXPECT_EQ(fmt::format("{}", command::VL2_CMD_SERVER_IDENTIFY), "VL2_CMD_SERVER_IDENTIFY");
  EXPECT_EQ(fmt::format("{}", static_cast<command::Command>(65535)), "Command(65535)");

  std::size_t named = 0;
  // The counter is wider than 16 bits because a 16-bit one would wrap from 65535 to 0 and never
  // end the loop.
  for (unsigned c = 0; c <= 0xFFFF; ++c) {
    auto name = command::Name(static_cast<command::Command>(c));
    if (name.empty()) continue;
    ++named;
    EXPECT_TRUE(name.starts_with("VL2_CMD_")) << name;
  }
  EXPECT_EQ(named, 136u);
}

TEST(ResultCodes, NamesAndFallback) {
  EXPECT_EQ(error::String(error::VL_SUCCESS), "VL_SUCCESS");
  EXPECT_EQ(error::String(static_cast<error::VLCoreError>(-714)), "VL_ERR_CANNOT_FIND_USER");
  EXPECT_EQ(error::String(static_cast<error::VLCoreError>(-65533)), "VLCoreError(-65533)");
  // VL_SUCCESS has a name and 0 has none, so success in this enum is not the value 0.
  EXPECT_EQ(error::String(static_cast<error::VLCoreError>(0)), "VLCoreError(0)");
  EXPECT_EQ(error::String(error::VL_SDK_ERROR_UNKNOWN_FINGER_TEMPLATE), "VL_SDK_ERROR_UNKNOWN_FINGER_TEMPLATE");
  EXPECT_EQ(error::String(error::VL_ANONYMOUS_SUCCESS), "VL_ANONYMOUS_SUCCESS");
  EXPECT_EQ(fmt::format("{}", error::VL_PIN_AUTH_REQUIRED), "VL_PIN_AUTH_REQUIRED");

  std::size_t named = 0;
  // Covers the negative values a 16-bit code less 65536 can give, and positive ones too. Values
  // are counted, so two enumerators sharing one would count once.
  for (int c = -70000; c <= 70000; ++c) {
    if (!error::Name(static_cast<error::VLCoreError>(c)).empty()) ++named;
  }
  EXPECT_EQ(named, 292u);
}

TEST(GetPacketError, SuccessAndAckGiveNoError) {
  for (std::uint16_t code : {0, 1}) {
    // The other fields are nonzero, so the code alone must decide that there is no error.
    auto h = PacketHeader::Make(99, 7, 65535, 3, 9, 123, code, command::VL2_CMD_SET_USER, 4, 5);
    EXPECT_FALSE(err::GetPacketError(h).has_value()) << code;
  }
}

TEST(GetPacketError, ResultMapping) {
  struct Case {
    std::uint16_t code;
    std::string name;
  };
  // Codes 2 and 256 to 265 map to names of their own. The other rows become the code less 65536:
  // 0xFD36 is 64822 and gives -714, which has a name, while 3 gives -65533, which has none and
  // prints as a number. One error can so arrive under two codes, as 262 and 0xFD36 do.
  const Case cases[] = {
      {2, "VL_SDK_ERROR_DEVICE_BUSY"},  {256, "VL_ERR_NOT_SUPPORTED"},
      {257, "VL_ERR_INVALID_PARAM"},     {258, "VL_ERR_INVALID_PACKET"},
      {259, "VL_ERR_DUPLICATE_ID"},      {260, "VL_ERR_USER_FULL"},
      {261, "VL_ERR_INVALID_SLOT_DATA"}, {262, "VL_ERR_CANNOT_FIND_USER"},
      {263, "VL_ERR_INVALID_LOG_FILE"},  {264, "VL_ERR_SSL_EXIST"},
      {265, "VL_ERR_SSL_INVALID_CERT"},  {0xFD36, "VL_ERR_CANNOT_FIND_USER"},
      {3, "VLCoreError(-65533)"},        {255, "VLCoreError(-65281)"},
      {266, "VLCoreError(-65270)"},      {0xFFFF, "VL_ERR_FROM_DEVICE_DRIVER"},
      {0xD8E9, "VL_SDK_ERROR_DEVICE_BUSY"},
  };
  for (const auto& c : cases) {
    auto h = PacketHeader::Make(1, 0, 0, 0, 1, 0, c.code, command::VL2_CMD_GET_USER, 0, 0);
    auto e = err::GetPacketError(h);
    ASSERT_TRUE(e.has_value()) << c.code;
    EXPECT_EQ(e->Text(), fmt::format("Packet error: {} {:+}", c.name, h)) << c.code;
  }
}

TEST(GetPacketError, FullText) {
  auto h = PacketHeader::Make(7, 0, 12, 0, 1, 0, 0xFD36, command::VL2_CMD_GET_CONFIG, 0, 0);
  auto e = err::GetPacketError(h);
  ASSERT_TRUE(e.has_value());
  // The name comes from the mapped value -714, but the header still prints the raw 64822.
  EXPECT_EQ(e->Text(),
            "Packet error: VL_ERR_CANNOT_FIND_USER {StartCode:[123 123 60 60] Checksum:0 DeviceID:7 Flag:0 Version:0 "
            "SequenceNO:12 Index:0 TotalNo:1 PayloadSize:0 Code:64822 Command:VL2_CMD_GET_CONFIG Param1:0 Param2:0}");
  // The device's answer, and still so once wrapped by the command's context.
  EXPECT_EQ(e->GetCode(), util::err::Code::kDeviceError);
  EXPECT_EQ(util::err::Wrap("Cannot get config", *e).GetCode(), util::err::Code::kDeviceError);
}

TEST(DeviceError, CarriesTheErrorUnchanged) {
  err::DeviceError d{42, util::err::Wrap("Cannot get config", util::err::Error("timeout"))};
  EXPECT_EQ(d.DeviceID, 42u);
  EXPECT_EQ(d.Error.Text(), "Cannot get config: timeout");
}

}  // namespace
}  // namespace relvane::proto
