/*
 * Tests how configuration blocks are packed into and read from packet payloads. A payload is an
 * 8-byte main header followed by blocks, which have a mask and size header of their own. Parsing
 * is tested on raw payloads and on whole reply packets, where the packet header limits how much is
 * read. Building is tested for set and get requests, including the exact bytes, the refusal of
 * sizes that do not match and the empty case. The helpers assemble the payloads from headers and
 * filler bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/config/common/framing.h"

namespace relvane::proto::command::config::common {
namespace {

using proto::packet::PayloadHeader;
using util::conv::Bytes;
using util::conv::ByteWriter;

// Writes the mask, then the size, four bytes each. The same form serves for the main header, the
// block headers and the terminator.
Bytes Hdr(std::uint32_t mask, std::uint32_t size) {
  ByteWriter w;
  w.U32(mask).U32(size);
  return w.Take();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

struct ParseCase {
  std::string name;
  Bytes payload;
  std::string err;  // empty: success
  std::vector<PayloadHeader> headers;
  // Only the lengths of the blocks are compared. They can differ from the announced sizes when the
  // payload ends early.
  std::vector<std::size_t> blockSizes;
};

TEST(ConfigFraming, ParsesGetReplies) {
  // The cases cover how a list can end: at the end of the payload, at a header of size 0, or with
  // an error when a header is cut off. A size of 0 ends the list even if the mask is set, and
  // bytes after it are ignored. A block that is cut short keeps its announced size in the header,
  // so 0xFFFFFFFF stands beside a block of 10 bytes.
  const std::vector<ParseCase> cases{
      {"empty payload", {}, "Invalid main header: EOF", {}, {}},
      {"partial main header", Fill(5, 1), "Invalid main header: unexpected EOF", {}, {}},
      {"main header alone", Hdr(0x2, 816), "No data for config", {}, {}},
      {"terminator first", Cat({Hdr(0x2, 816), Hdr(0x2, 0), Fill(4, 9)}), "No data for config", {}, {}},
      {"one block", Cat({Hdr(0x2, 16), Hdr(0x2, 8), Fill(8, 7)}), "", {{0x2, 8}}, {8}},
      {"two blocks in reply order", Cat({Hdr(0x20000040, 256), Hdr(0x20000000, 120), Fill(120, 2), Hdr(0x40, 120),
                                         Fill(120, 1)}),
       "", {{0x20000000, 120}, {0x40, 120}}, {120, 120}},
      {"partial block header after a block drops the block",
       Cat({Hdr(0, 0), Hdr(0x40, 4), Fill(4, 1), Fill(5, 0)}), "Invalid sub header: unexpected EOF", {}, {}},
      {"terminator ends the list", Cat({Hdr(0x40, 128), Hdr(0x40, 120), Fill(120, 3), Hdr(0, 0), Fill(11, 0xEE)}),
       "", {{0x40, 120}}, {120}},
      {"block longer than the payload is cut", Cat({Hdr(0, 0), Hdr(0x1, 0xFFFFFFFF), Fill(10, 4)}), "",
       {{0x1, 0xFFFFFFFF}}, {10}},
      {"main header values are not checked", Cat({Hdr(0xFFFFFFFF, 0), Hdr(0x80, 2), Fill(2, 5)}), "", {{0x80, 2}},
       {2}},
  };
  for (const auto& c : cases) {
    auto got = ParseConfigPayload(c.payload);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      // A failed parse returns no blocks, so there is nothing further to compare.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Headers, c.headers) << c.name;
    ASSERT_EQ(got->Blocks.size(), c.blockSizes.size()) << c.name;
    for (std::size_t i = 0; i < c.blockSizes.size(); ++i) EXPECT_EQ(got->Blocks[i].size(), c.blockSizes[i]) << c.name;
  }
}

TEST(ConfigFraming, ReplyIsCutToItsPayloadSize) {
  // The buffer holds a complete block, but the header announces 0 bytes.
  auto bytes = Cat({Hdr(0x2, 16), Hdr(0x2, 8), Fill(8, 7)});
  auto reply = proto::packet::SimplePacket::New(1, 0, proto::packet::cmd::VL2_CMD_GET_CONFIG, 0, 2, proto::packet::Payload(bytes));
  // Set after the packet is built, so that the header and the buffer disagree. With a size of 0
  // the parser must see an empty payload, not the 24 bytes that are there.
  reply.Header.PayloadSize = 0;
  auto got = GetConfigData(reply);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Invalid main header: EOF");

  reply.Header.PayloadSize = 20;  // main, block header and 4 of the 8 bytes
  got = GetConfigData(reply);
  ASSERT_TRUE(got);
  // Of the 20 readable bytes, 16 are headers, which leaves 4 for the block. A shortened block is
  // accepted here, while a set request refuses one.
  EXPECT_EQ(got->Blocks.at(0), Fill(4, 7));
}

TEST(ConfigFraming, SetPacketGoldenBytes) {
  ConfigData data;
  // The blocks are deliberately not in mask order from high to low as in the reply case above; the
  // packet must keep the order given here.
  data.Headers = {{0x40, 120}, {0x20000000, 120}};
  data.Blocks = {Fill(120, 0xA1), Fill(120, 0xB2)};
  auto p = MakeSetConfigPacket(0x01020304, data, false);
  ASSERT_TRUE(p) << p.error().Text();

  Bytes wire;
  ASSERT_TRUE(p->Marshall(wire));
  // The packet header takes 36 bytes. The payload is 8 for the main header plus two blocks of 8 +
  // 120, so 264.
  ASSERT_EQ(wire.size(), 36u + 264u);
  const Bytes header(wire.begin(), wire.begin() + 36);
  const Bytes wantHeader{0x7B, 0x7B, 0x3C, 0x3C, 0, 0, 0, 0,    // start code, checksum
                         0x04, 0x03, 0x02, 0x01,                 // device id
                         0, 0, 0, 0, 0, 0, 1, 0,                 // flag, version, seq, index, total 1
                         0x08, 0x01, 0, 0,                       // payload size 264
                         0, 0, 0x00, 0x01,                       // code 0, command 0x100
                         0, 0, 0, 0, 0x40, 0, 0, 0x20};          // param1 0, param2 0x20000040
  EXPECT_EQ(header, wantHeader);
  const Bytes payload(wire.begin() + 36, wire.end());
  // The main header combines the block masks, 0x40 | 0x20000000 = 0x20000040, and its size of 256
  // counts the block headers and data but not itself. The same mask is repeated in the packet's
  // second parameter.
  EXPECT_EQ(payload, Cat({Hdr(0x20000040, 256), Hdr(0x40, 120), Fill(120, 0xA1), Hdr(0x20000000, 120),
                          Fill(120, 0xB2)}));

  auto ex = MakeSetConfigPacket(9, ConfigData{{{0x1, 3}}, {Fill(3, 1)}}, true);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Header.Command, proto::packet::cmd::VL2_CMD_SET_CONFIG_EX);
  // 8 for the main header, 8 for the block header and 3 bytes of data. The flag passed last
  // selects the extended command.
  EXPECT_EQ(ex->Header.PayloadSize, 19u);
  EXPECT_EQ(ex->Header.Param2, 1u);

  // A get request carries the wanted mask in its second parameter and has no payload.
  auto get = MakeGetConfigPacket(9, 0x400004, false);
  EXPECT_EQ(get.Header.Command, proto::packet::cmd::VL2_CMD_GET_CONFIG);
  EXPECT_EQ(get.Header.Param2, 0x400004u);
  EXPECT_EQ(get.Header.PayloadSize, 0u);
  EXPECT_EQ(get.Header.TotalNo, 1);
  EXPECT_EQ(MakeGetConfigPacket(9, 0x4, true).Header.Command, proto::packet::cmd::VL2_CMD_GET_CONFIG_EX);
}

TEST(ConfigFraming, SetRefusesBlocksThatDisagreeWithTheirSize) {
  ConfigData data;
  data.Headers = {{0x40, 120}};
  data.Blocks = {Fill(119, 0)};
  auto p = MakeSetConfigPacket(1, data, false);
  ASSERT_FALSE(p);
  // The text gives the mask, then the announced size, then the size actually held.
  EXPECT_EQ(p.error().Text(), "Invalid config data for 0x40: 120 != 119");

  // A missing block counts as one of 0 bytes, so it ends in the same error and is not read out of
  // range.
  data.Blocks.clear();  // a header without its block
  p = MakeSetConfigPacket(1, data, false);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "Invalid config data for 0x40: 120 != 0");

  // Headers that announce far more than their blocks hold (blocks a get
  // reply cut short): refused before any buffer is sized from the headers,
  // which together announce over a terabyte here.
  data.Headers.assign(300, {0x1, 0xFFFFFFFF});
  data.Blocks.assign(300, Fill(10, 4));
  p = MakeSetConfigPacket(1, data, false);
  ASSERT_FALSE(p);
  // The announced size is reported unsigned and in full, so 0xFFFFFFFF appears as 4294967295.
  EXPECT_EQ(p.error().Text(), "Invalid config data for 0x1: 4294967295 != 10");
}

TEST(ConfigFraming, SetWithoutBlocksSendsTheMainHeaderAlone) {
  // With no blocks the combined mask and the size are both 0, and the payload is just the 8 bytes
  // of the main header. This is accepted, not treated as an error.
  auto p = MakeSetConfigPacket(1, ConfigData{}, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.PayloadSize, 8u);
  EXPECT_EQ(p->Header.Param2, 0u);
  EXPECT_EQ(p->DummyPayload.ToBytes(), Hdr(0, 0));
}

}  // namespace
}  // namespace relvane::proto::command::config::common
