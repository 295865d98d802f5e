// The request forms of commands on a device's record tables and the reading
// of their replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/access/data/access.h"
#include "proto/command/table/table.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::table {
namespace {

namespace cmd = proto::packet::cmd;
using access::data::VL2DoorSchedule;

// One built request with the header fields that differ between forms; the fields with the same
// value in every form are checked as constants in the loop.
struct Form {
  std::string name;
  SimplePacket packet;
  std::uint16_t code;
  std::uint16_t totalNo;
  std::uint32_t param1;
  std::string payload;  // hex
};

TEST(TableRequests, HeaderFieldsAndPayloadOfEveryForm) {
  const std::vector<std::uint32_t> ids{7, 9};
  const std::vector<VL2DoorSchedule> recs{{1, 2}, {3, 4}};
  // 254 is 0x00fe, so as a 16-bit value sent low byte first it appears as fe00.
  const std::vector<std::uint16_t> floors{0, 254};
  // The count is an argument of its own and ends up in Param1, so it has to match the records or
  // ids packed beside it. Code and TotalNo tell the two deletions without ids apart: an empty id
  // list gives Code 0 and TotalNo 1, delete-all gives Code 1 and TotalNo 0. Param1 and the payload
  // are the same in both.
  const std::vector<Form> forms{
      {"add two records", Add(5, cmd::VL2_CMD_SET_ACCESS_LEVEL, 2, Records<VL2DoorSchedule>(recs)), 0, 1, 2,
       "01000000 02000000 03000000 04000000"},
      {"add nothing", Add(5, cmd::VL2_CMD_SET_ACCESS_LEVEL, 0, Records<VL2DoorSchedule>({})), 0, 1, 0, ""},
      {"get every record", Get(5, cmd::VL2_CMD_GET_ACCESS_LEVEL), 1, 1, 0, ""},
      {"delete two ids", Delete(5, cmd::VL2_CMD_DEL_ACCESS_LEVEL, 2, Ids(ids)), 0, 1, 2, "07000000 09000000"},
      {"delete no id is not delete-all", Delete(5, cmd::VL2_CMD_DEL_ACCESS_LEVEL, 0, Ids({})), 0, 1, 0, ""},
      {"delete all", All(5, cmd::VL2_CMD_DEL_ACCESS_LEVEL), 1, 0, 0, ""},
      {"list with a flag", List(5, cmd::VL2_CMD_ACTIVATE_FLOOR, 4, 7, Values<std::uint16_t>(floors)), 4, 1, 7,
       "0000 fe00"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const auto& h = f.packet.Header;
    EXPECT_EQ(h.DeviceID, 5u);
    EXPECT_EQ(h.Code, f.code);
    EXPECT_EQ(h.TotalNo, f.totalNo);
    EXPECT_EQ(h.Param1, f.param1);
    EXPECT_EQ(h.Param2, 0u);
    EXPECT_EQ(h.Flag, 0);
    EXPECT_EQ(h.SequenceNO, 0);
    EXPECT_EQ(h.Index, 0);
    // This ties the header to the packet's own payload; the next check ties that payload to the
    // expected bytes.
    EXPECT_EQ(h.PayloadSize, f.packet.DummyPayload.size());
    EXPECT_EQ(test::HexOf(f.packet.Data()), test::HexOf(test::Hex(f.payload)));
  }
}

// A VL2DoorSchedule takes 8 bytes here, so the 10-byte case is one whole record and 2 bytes over,
// and the decoder must give an error instead of the one record.
TEST(TableReplies, ConsecutiveRecordsOrNothing) {
  struct Case {
    std::string name;
    std::string hex;
    std::size_t records;  // or the error
    std::string error;
  };
  const std::vector<Case> cases{
      {"empty reply", "", 0, ""},
      {"two records", "01000000 02000000 03000000 04000000", 2, ""},
      {"short tail drops every record", "01000000 02000000 0300", 0, "unexpected EOF"},
      {"less than one record", "01", 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeList<VL2DoorSchedule>(test::Hex(c.hex));
    // A failed decode holds no list, so the count below is skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size(), c.records);
  }
  // The second record is compared by value, which shows that reading moves on by exactly one
  // record; the count alone would not.
  auto two = DecodeList<VL2DoorSchedule>(test::Hex("01000000 02000000 03000000 04000000"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)[1], (VL2DoorSchedule{3, 4}));
}

}  // namespace
}  // namespace relvane::proto::command::table
