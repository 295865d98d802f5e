/*
 * Checks the request packets built for RS-485 slaves and Wiegand devices, and the decoding of the
 * lists that come back. The request test runs a table of built packets through one loop, comparing
 * header fields first and then the payload with hex text. The reply test hands bytes straight to
 * the decoders: whole lists, empty ones, and lengths that leave part of an entry over. The tests
 * share no state and need no device, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/slave/slave.h"
#include "tests/support/record_golden.h"
#include "util/conv/bytes.h"

namespace relvane::proto::command::slave {
namespace {

using proto::packet::SimplePacket;
using util::conv::Bytes;

struct Want {
  const char* name;
  SimplePacket got;
  std::uint16_t command;
  std::uint32_t param1;
  std::uint32_t param2;
  const char* payload;  // hex
};

// Where the count goes differs: Param1 in the legacy set, Param2 in the
// extended one, whose Param1 is 0xFF.
TEST(SlaveRequests, HeadersAndPayloads) {
  // A legacy entry takes 8 bytes on the wire, low byte first: {0x11, 4, 1, 0} becomes 11000000
  // 0400 01 00.
  const std::vector<VL2RS485SlaveDevice> legacy{{0x11, 4, 1, 0}, {0x22, 5, 0, 1}, {0x33, 6, 2, 2}};
  // An extended entry has one more value and three trailing zero bytes, which makes 12 bytes
  // instead of 8.
  const std::vector<VL2RS485SlaveDeviceEx> ex{{0x11, 4, 1, 0, 2, {}}, {0x22, 5, 0, 1, 3, {}}, {0x33, 6, 1, 1, 0, {}}};
  const std::vector<Want> cases = {
      {"RS-485 search", request::SearchRS485(9), 0x129, 0, 0, ""},
      {"RS-485 extended search", request::SearchRS485Ex(9), 0x12B, 0xFF, 0, ""},
      {"RS-485 set, three slaves", request::SetRS485(9, legacy), 0x12A, 3, 0,
       "11000000 0400 01 00 | 22000000 0500 00 01 | 33000000 0600 02 02"},
      {"RS-485 extended set, three slaves", request::SetRS485Ex(9, ex), 0x12C, 0xFF, 3,
       "11000000 0400 01 00 02 000000 | 22000000 0500 00 01 03 000000 | 33000000 0600 01 01 00 000000"},
      {"RS-485 set, none", request::SetRS485(9, {}), 0x12A, 0, 0, ""},
      {"RS-485 extended set, none", request::SetRS485Ex(9, {}), 0x12C, 0xFF, 0, ""},
      {"Wiegand search", request::SearchWiegand(9), 0x700, 0, 0, ""},
      {"Wiegand add", request::AddWiegand(9, {7, 8}), 0x701, 2, 0, "07000000 08000000"},
      {"Wiegand delete", request::DeleteWiegand(9, {5, 6, 0xA1B2C3D4}), 0x702, 3, 0, "05000000 06000000 d4c3b2a1"},
      {"Wiegand list", request::GetWiegand(9), 0x703, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& h = c.got.Header;
    EXPECT_EQ(h.DeviceID, 9u) << "addressed to the parent";
    EXPECT_EQ(static_cast<std::uint16_t>(h.Command), c.command);
    EXPECT_EQ(h.Code, 0);
    EXPECT_EQ(h.Param1, c.param1);
    EXPECT_EQ(h.Param2, c.param2);
    EXPECT_EQ(h.TotalNo, 1);
    const Bytes want = test::Hex(c.payload);
    // The size is held against the expected bytes, so a header that disagrees with its payload
    // fails here or on the next line.
    EXPECT_EQ(h.PayloadSize, want.size());
    EXPECT_EQ(test::HexOf(c.got.DummyPayload.ToBytes()), test::HexOf(want));
  }
}

// A reply is entries or ids until the payload ends; a piece of one at the
// end fails the whole list.
TEST(SlaveReplies, ListsAndShortTails) {
  auto ids = DecodeWiegandIDs(test::Hex("07000000 08000000"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{7, 8}));
  ASSERT_TRUE(DecodeWiegandIDs({}));
  EXPECT_TRUE(DecodeWiegandIDs({})->empty());
  // 1 to 3 bytes are less than one 4-byte ID. 10 bytes are two whole IDs and 2 bytes over, and the
  // two whole ones must not be returned.
  for (std::size_t n : {1u, 2u, 3u, 10u}) {
    auto bad = DecodeWiegandIDs(Bytes(n, 1));
    ASSERT_FALSE(bad) << n;
    EXPECT_EQ(bad.error().Text(), "Invalid Wiegand device: unexpected EOF") << n;
  }

  auto slaves = DecodeRS485Slaves(test::Hex("78560000 2100 02 01 | 79560000 2200 01 00"));
  ASSERT_TRUE(slaves);
  ASSERT_EQ(slaves->size(), 2u);
  EXPECT_EQ((*slaves)[0], (VL2RS485SlaveDevice{0x5678, 0x21, 2, 1}));
  EXPECT_EQ((*slaves)[1].DeviceID, 0x5679u);
  EXPECT_TRUE(DecodeRS485Slaves({})->empty());
  // 20 bytes are two 8-byte entries and half of a third.
  auto twenty = DecodeRS485Slaves(Bytes(20, 0));
  ASSERT_FALSE(twenty);
  EXPECT_EQ(twenty.error().Text(), "unexpected EOF");

  auto ex = DecodeRS485SlavesEx(test::Hex("d4c3b2a1 0201 00 01 07 000000"));
  ASSERT_TRUE(ex);
  ASSERT_EQ(ex->size(), 1u);
  EXPECT_EQ((*ex)[0].ChannelInfo, 7);
  // At 12 bytes an entry, 16 bytes are one entry and 4 bytes over.
  EXPECT_FALSE(DecodeRS485SlavesEx(Bytes(16, 0)));
}

}  // namespace
}  // namespace relvane::proto::command::slave
