/*
 * Checks the Wiegand settings: formats with their bit masks, the configuration that places formats
 * in slots, and the ports of a Wiegand device. In the API a bit field is a list with one byte per
 * bit; in the record it is a 256-bit mask filled from the right. A single card format is stored
 * inside the main record, while several formats go into the slots of a second record, with the
 * main one pointing at them by masks and an index. Validation runs before conversion, and reading
 * a device's records can be refused as well.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gateway/service/wiegand/impl/convert.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::wiegand::impl {
namespace {

using qnex::wiegand::WiegandConfig;
using qnex::wiegand::WiegandFormat;

// Makes a list of n bytes, zero except at the given positions. The indexes are not checked and
// must be below n. The value is a parameter so that tests can place bytes that are not bits.
std::string Bits(std::size_t n, std::initializer_list<std::size_t> set, char value = 1) {
  std::string b(n, '\0');
  for (auto i : set) b[i] = value;
  return b;
}

// The smallest valid format: one ID field that marks the first and the last bit. The length must
// be at least 1, since length - 1 would wrap at 0.
WiegandFormat Format(std::uint32_t id, std::uint32_t length = 26) {
  WiegandFormat f;
  f.set_formatid(id);
  f.set_length(length);
  f.add_idfields(Bits(length, {0, length - 1}));
  return f;
}

TEST(WiegandBits, ListsAndMasksRightAligned) {
  // Entry 0 of a 26-bit format is mask byte 28 value 0x02; entry 25 byte 31 value 0x01.
  auto f = Format(1);
  // Entry i of an n-bit list lands on mask bit 256 - n + i, counted from the highest bit of byte
  // 0. For 26 bits, entry 0 is bit 230, in byte 28 (28 * 8 = 224) at offset 6, so 0x80 >> 6 =
  // 0x02.
  auto rec = *convertToVL2WiegandFormat(f);
  EXPECT_EQ(rec.IDFields[0][28], 0x02);
  EXPECT_EQ(rec.IDFields[0][29], 0x00);
  EXPECT_EQ(rec.IDFields[0][31], 0x01);
  auto entry2 = *convertToVL2WiegandFormat([] {
    auto g = Format(1);
    g.set_idfields(0, Bits(26, {2}));
    return g;
  }());
  // Entry 2 is bit 232, the first bit of byte 29, so the list crosses a byte border here.
  EXPECT_EQ(entry2.IDFields[0][29], 0x80);
  EXPECT_EQ(convertToVL2WiegandFormat(Format(1, 8))->IDFields[0][31], 0x81) << "entries 0 and 7 of 8 bits";
  // A 256-bit format has no offset, so its first entry is the top bit of byte 0.
  auto full = *convertToVL2WiegandFormat(Format(1, 256));
  EXPECT_EQ(full.IDFields[0][0], 0x80);
  EXPECT_EQ(full.IDFields[0][31], 0x01);

  // Only the value 1 marks a bit (the validation lets no other through).
  auto odd = Format(1);
  // Entries 3 and 4 hold 2, and a 27th byte of 0xFF lies beyond the format's length; none of them
  // may set a bit.
  odd.set_idfields(0, Bits(26, {3, 4}, 2) + std::string(1, '\xFF'));
  EXPECT_EQ(convertToVL2WiegandFormat(odd)->IDFields[0], VL2WiegandFormat::Mask{});

  // The reverse direction needs the length, because the mask alone does not say where the format
  // begins.
  EXPECT_EQ(getBitArray(rec.IDFields[0], 26), Bits(26, {0, 25}));
  EXPECT_EQ(getBitArray(VL2WiegandFormat::Mask{}, 26), "") << "no bit: an empty list";
}

TEST(WiegandFormats, RecordToApiDropsEmptyFieldsAndNoneParity) {
  VL2WiegandFormat rec;
  rec.Length = 26;
  rec.IDFields[0][31] = 0x01;
  rec.IDFields[2][28] = 0x02;
  // Type 0 is NONE, so positions 3 and 9 are dropped and the other two parities move up: the last
  // slot, of type 2, becomes parityfields(1).
  rec.ParityType = {0, 1, 0, 2};
  rec.ParityPos = {3, 0, 9, 25};
  rec.ParityFields[3][31] = 0x01;
  auto f = convertToWiegandFormat(77, rec);
  EXPECT_EQ(f.formatid(), 77u);
  // The empty ID field between the two filled ones is skipped, so the field from index 2 comes
  // back at index 1. Field positions are therefore not kept across a round trip.
  ASSERT_EQ(f.idfields_size(), 2);
  EXPECT_EQ(f.idfields(0), Bits(26, {25}));
  EXPECT_EQ(f.idfields(1), Bits(26, {0}));
  ASSERT_EQ(f.parityfields_size(), 2) << "the NONE parity at position 3 is not returned";
  EXPECT_EQ(f.parityfields(0).paritytype(), qnex::wiegand::WIEGAND_PARITY_ODD);
  EXPECT_EQ(f.parityfields(0).data(), "") << "an ODD parity over no bits";
  EXPECT_EQ(f.parityfields(1).paritypos(), 25u);
  EXPECT_EQ(f.parityfields(1).data(), Bits(26, {25}));

  // A NONE parity field is stored with its position and an empty mask.
  auto g = Format(5);
  auto* p = g.add_parityfields();
  p->set_paritypos(4);
  auto stored = *convertToVL2WiegandFormat(g);
  EXPECT_EQ(stored.ParityPos[0], 4);
  EXPECT_EQ(stored.ParityType[0], 0);
  EXPECT_EQ(stored.ParityFields[0], VL2WiegandFormat::Mask{});
}

// One arrangement of formats and the slots it must produce. In the masks slot s is bit s + 1, so
// slots 0 and 1 give 0x0006 and bit 0 is not used. The CSN index is the slot number plus 1, and 0
// means there is no CSN format.
struct SlotCase {
  const char* name;
  std::vector<std::uint32_t> cards, slaves;
  std::optional<std::uint32_t> csn;
  std::uint16_t cardMask, inputMask;
  std::uint8_t csnIndex;
  std::vector<std::uint32_t> slotIDs;  // ids of the filled slots
};

TEST(WiegandConfigs, SingleAndMultiFormatForms) {
  WiegandConfig one;
  one.set_mode(qnex::wiegand::WIEGAND_IN_OUT);
  one.set_failcode(255);
  one.set_outpulsewidth(65535);
  *one.add_formats() = Format(42);
  // In the single form the format sits in the main record itself, both masks stay 0, and the
  // second record is absent.
  auto [cfg, multi] = *convertToVL2WiegandConfig(one);
  EXPECT_FALSE(multi.has_value()) << "one card format alone: the single form";
  EXPECT_EQ(cfg.FormatID, 42u);
  EXPECT_EQ(cfg.Format.IDFields[0][28], 0x02);
  EXPECT_EQ(cfg.FailCode, 255);
  EXPECT_EQ(cfg.OutPulseWidth, 65535);
  // A number its field cannot hold is refused, not cut.
  for (auto [set, error] : std::initializer_list<std::pair<void (*)(WiegandConfig&), const char*>>{
           {[](auto& w) { w.set_failcode(300); }, "Too large failCode: 300 > 255"},
           {[](auto& w) { w.set_outpulsewidth(70000); }, "Too large outPulseWidth: 70000 > 65535"},
           {[](auto& w) { w.set_outpulseinterval(65536); }, "Too large outPulseInterval: 65536 > 65535"},
           {[](auto& w) { w.set_mode(static_cast<qnex::wiegand::WiegandMode>(256)); }, "Too large mode: 256 > 255"},
           {[](auto& w) {
              w.mutable_formats(0)->add_parityfields()->set_paritytype(static_cast<qnex::wiegand::WiegandParity>(256));
            }, "Too large parityType: 256 > 255"},
       }) {
    // Each change is made to a fresh copy, so an earlier bad value cannot cause a later error.
    auto bad = one;
    set(bad);
    EXPECT_EQ(convertToVL2WiegandConfig(bad).error().Text(), error);
  }
  EXPECT_EQ(cfg.WiegandCardMask, 0);
  EXPECT_EQ(cfg.WiegandCSNIndex, 0);

  // Slots go to the card formats first, then to slave formats with a new ID, then to a new CSN
  // format. In "a new slave format" 10 takes slot 0 and 20 takes slot 1; the CSN format 20 shares
  // that slot, which gives index 2. With the card ID 10 repeated, the slave format uses the first
  // match, slot 0, hence 0x0002. Unfilled slots also carry ID 0, so a search for ID 0 must look at
  // filled slots only.
  const std::vector<SlotCase> cases = {
      {"two card formats", {10, 11}, {}, {}, 0x0006, 0, 0, {10, 11}},
      {"a slave format shares its card slot", {10, 11}, {11}, {}, 0x0006, 0x0004, 0, {10, 11}},
      {"a CSN format of its own", {10, 11}, {}, 12, 0x0006, 0, 3, {10, 11, 12}},
      {"a CSN format sharing slot 0", {10, 11}, {}, 10, 0x0006, 0, 1, {10, 11}},
      {"a new slave format", {10}, {20}, 20, 0x0002, 0x0004, 2, {10, 20}},
      {"repeated card ids take a slot each", {10, 10}, {10}, {}, 0x0006, 0x0002, 0, {10, 10}},
      {"id 0 never lands in an empty slot", {10}, {0}, 0, 0x0002, 0x0004, 2, {10, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WiegandConfig w;
    for (auto id : c.cards) *w.add_formats() = Format(id);
    // A format that shares a slot is the same as the one in it.
    for (auto id : c.slaves) *w.add_slaveformats() = Format(id);
    if (c.csn) *w.mutable_csnformat() = Format(*c.csn);
    // Conversion is called on validated input, so the arrangement must pass here first.
    ASSERT_TRUE(validateWiegandConfig(&w));
    auto [cfg, multi] = *convertToVL2WiegandConfig(w);
    ASSERT_TRUE(multi.has_value());
    // In the slot form the single format of the main record is left at its defaults.
    EXPECT_EQ(cfg.FormatID, 0u);
    EXPECT_EQ(cfg.Format, VL2WiegandFormat{});
    EXPECT_EQ(cfg.WiegandCardMask, c.cardMask);
    EXPECT_EQ(cfg.WiegandInputMask, c.inputMask);
    EXPECT_EQ(cfg.WiegandCSNIndex, c.csnIndex);
    for (std::size_t s = 0; s < kMaxSlots; ++s) {
      if (s < c.slotIDs.size()) {
        EXPECT_EQ(multi->Formats[s].FormatID, c.slotIDs[s]) << s;
        // A length above 0 shows that the format itself was stored and not just its ID.
        EXPECT_NE(multi->Formats[s].Format.Length, 0u) << s;
      } else {
        EXPECT_EQ(multi->Formats[s], proto::command::config::data::VL2WiegandInConfig{}) << s;
      }
    }
    // And back: the same lists, in slot order.
    auto back = convertToWiegandConfig(cfg, *multi);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->formats_size(), static_cast<int>(c.cards.size()));
    // Card formats must return in the order given, repeated IDs included.
    for (std::size_t i = 0; i < c.cards.size(); ++i) EXPECT_EQ(back->formats(static_cast<int>(i)).formatid(), c.cards[i]);
    EXPECT_EQ(back->has_csnformat(), c.csn.has_value());
  }
}

TEST(WiegandConfigs, FifteenSlotsReadBack) {
  WiegandConfig w;
  for (std::uint32_t id = 1; id <= 15; ++id) *w.add_formats() = Format(id);
  ASSERT_TRUE(validateWiegandConfig(&w));
  auto [cfg, multi] = *convertToVL2WiegandConfig(w);
  // Fifteen slots occupy bits 1 to 15, the top of the 16-bit mask, so 0xFFFE is the fullest value
  // and bit 0 remains clear.
  EXPECT_EQ(cfg.WiegandCardMask, 0xFFFE);
  auto back = convertToWiegandConfig(cfg, *multi);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->formats_size(), 15);
  EXPECT_EQ(back->formats(14).formatid(), 15u);

  // Bit 0x0001 stands for no slot.
  cfg.WiegandInputMask = 0x0001;
  back = convertToWiegandConfig(cfg, *multi);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->slaveformats_size(), 0);
}

// A device's record that the API cannot show is refused.
TEST(WiegandConfigs, RecordsBeyondTheApiAreRefused) {
  VL2WiegandConfig cfg;
  VL2WiegandMultiConfig multi;
  cfg.Format.Length = 257;
  auto got = convertToWiegandConfig(cfg, multi);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Invalid wiegand format length: 257");
  // As a signed number this would be -1 and slip under a check for more than 256, so the length
  // must be compared as unsigned.
  cfg.Format.Length = 0xFFFFFFFF;
  EXPECT_FALSE(convertToWiegandConfig(cfg, multi));

  cfg.Format.Length = 26;
  // The index is the slot plus 1, so 15 is the highest valid one and 16 points past the slots. The
  // length was made valid just before, which leaves the index as the one thing wrong.
  cfg.WiegandCSNIndex = 16;
  got = convertToWiegandConfig(cfg, multi);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Invalid wiegand CSN index: 16");

  // Index 15 refers to Formats[14], so the format in that slot is checked too, though neither mask
  // names it.
  cfg.WiegandCSNIndex = 15;
  multi.Formats[14].Format.Length = 300;
  got = convertToWiegandConfig(cfg, multi);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Invalid wiegand format length: 300");
}

// One change to a valid configuration and the exact error it must lead to.
struct Refusal {
  const char* name;
  std::function<void(WiegandConfig&)> change;
  const char* error;
};

TEST(WiegandValidation, FirstFailureWins) {
  const std::vector<Refusal> cases = {
      {"no format", [](WiegandConfig& w) { w.clear_formats(); }, "At least one format should be defined"},
      {"257 bits", [](WiegandConfig& w) { w.mutable_formats(0)->set_length(257); },
       "Maximum bit length of a wiegand format is 256: 257"},
      {"no ID field", [](WiegandConfig& w) { w.mutable_formats(0)->clear_idfields(); },
       "There should be at least one ID field"},
      {"five ID fields", [](WiegandConfig& w) {
         auto* f = w.mutable_formats(0);
         // The ID is changed to show that the error names the format; the 5 after it is the count,
         // one field from Format() and four added here.
         f->set_formatid(7);
         for (int i = 0; i < 4; ++i) f->add_idfields(Bits(26, {}));
       }, "Too may ID field 7: 5 > 4"},
      {"a short ID field", [](WiegandConfig& w) { w.mutable_formats(0)->add_idfields(Bits(20, {})); },
       "Insufficient ID fields: 20 26"},
      {"five parity fields", [](WiegandConfig& w) {
         for (int i = 0; i < 5; ++i) w.mutable_formats(0)->add_parityfields();
       }, "Too may parity fields 1: 5 > 4"},
      {"parity beyond the frame", [](WiegandConfig& w) {
         auto* p = w.mutable_formats(0)->add_parityfields();
         // Positions count from 0, so 25 is the last in a 26-bit frame and 26 is the first one
         // outside. The data has the right length, so the position is the only thing at fault.
         p->set_paritypos(26);
         p->set_paritytype(qnex::wiegand::WIEGAND_PARITY_ODD);
         p->set_data(Bits(26, {}));
       }, "Invaliid parity bit position: 26 26"},
      {"a short parity field", [](WiegandConfig& w) {
         auto* p = w.mutable_formats(0)->add_parityfields();
         p->set_paritypos(25);
         // No data is set, so the list has length 0 against the 26 that an EVEN parity needs.
         p->set_paritytype(qnex::wiegand::WIEGAND_PARITY_EVEN);
       }, "Insufficient parity field: 0 26"},
      {"a bad slave format", [](WiegandConfig& w) { *w.add_slaveformats() = Format(3, 300); },
       "Maximum bit length of a wiegand format is 256: 300"},
      {"sixteen distinct ids", [](WiegandConfig& w) {
         // Card formats 1 to 15 fill the limit exactly, and the CSN format brings the sixteenth
         // ID.
         for (std::uint32_t id = 2; id <= 15; ++id) *w.add_formats() = Format(id);
         *w.mutable_csnformat() = Format(16);
       }, "Too many wiegand formats: 16 > 15"},
      // A bit list holds the bytes 0 and 1: an ASCII digit is no bit.
      {"an ASCII bit list", [](WiegandConfig& w) { w.mutable_formats(0)->set_idfields(0, std::string(26, '1')); },
       "Invalid wiegand bit in format 1: 49 at 0"},
      {"0xFF in a parity list", [](WiegandConfig& w) {
         // The bytes of a NONE parity list are checked as well: 0xFF is refused, though an empty
         // list of that type is accepted further down.
         auto* p = w.mutable_formats(0)->add_parityfields();
         p->set_paritypos(25);
         p->set_paritytype(qnex::wiegand::WIEGAND_PARITY_NONE);
         p->set_data(Bits(26, {3}, '\xFF'));
       }, "Invalid wiegand bit in format 1: 255 at 3"},
      // The slave and CSN formats of a card format's id are read from its
      // slot: one that differs would come back as the card format.
      {"a slave format of another length in a card format's slot", [](WiegandConfig& w) {
         *w.add_slaveformats() = Format(1, 34);
       }, "Wiegand format 1 is given twice with different contents"},
      {"a CSN format with other fields in a slave format's slot", [](WiegandConfig& w) {
         *w.add_slaveformats() = Format(2);
         // Same ID and length as the slave format, but bit 1 is marked instead of bits 0 and 25.
         // The comparison has to cover the fields, not the length alone.
         auto csn = Format(2);
         csn.set_idfields(0, Bits(26, {1}));
         *w.mutable_csnformat() = csn;
       }, "Wiegand format 2 is given twice with different contents"},
      {"sixteen slots for fifteen ids", [](WiegandConfig& w) {
         // Formats 1 to 15 plus a second 1 make 15 distinct IDs but 16 slots, because repeated
         // card formats take a slot each. Counting IDs alone would let this through.
         for (std::uint32_t id = 2; id <= 15; ++id) *w.add_formats() = Format(id);
         *w.add_formats() = Format(1);
       }, "Too many wiegand format slots: 16 > 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WiegandConfig w;
    *w.add_formats() = Format(1);
    // The configuration is valid until this call, so the expected error can be traced to the one
    // change.
    c.change(w);
    auto st = validateWiegandConfig(&w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }

  WiegandConfig ok;
  *ok.add_formats() = Format(1, 256);
  // This parity has no data at all and must pass, while the ODD one beside it needs 256 entries.
  // Position 255 is the last in a 256-bit frame.
  auto* none = ok.mutable_formats(0)->add_parityfields();
  none->set_paritypos(255);  // NONE: its data is not checked
  auto* odd = ok.mutable_formats(0)->add_parityfields();
  odd->set_paritypos(255);
  odd->set_paritytype(qnex::wiegand::WIEGAND_PARITY_ODD);
  odd->set_data(Bits(256, {}));
  for (std::uint32_t id = 2; id <= 15; ++id) *ok.add_slaveformats() = Format(id);
  EXPECT_TRUE(validateWiegandConfig(&ok)) << "fifteen distinct ids in fifteen slots";
  EXPECT_FALSE(validateWiegandConfig(nullptr));
}

TEST(WiegandDevices, SettingsBothWays) {
  qnex::wiegand::WiegandDeviceInfo info;
  info.set_deviceid(7);
  info.mutable_tamperinput()->set_port(3);  // no device id: written, read back as absent
  info.mutable_greenledoutput()->set_deviceid(8);
  info.mutable_greenledoutput()->set_port(65535);
  info.mutable_redledoutput()->set_deviceid(9);
  info.mutable_buzzeroutput()->set_deviceid(10);
  info.mutable_buzzeroutput()->set_port(1);
  auto rec = *convertToDeviceConfig(info);
  // The encoded bytes are compared, which pins the order, width and padding of the fields, not
  // just their values. Numbers are stored low byte first: port 3 appears as 0300.
  EXPECT_EQ(test::HexOf(util::record::Encode(rec)),
            test::HexOf(test::Hex("00000000 0300 00 00 | 08000000 ffff 00*10 | 09000000 0000 00*10 |"
                                  " 0a000000 0100 00*34 | 00*128")));
  // The device's own ID is passed in separately, and an output or input counts as present when its
  // device ID is not 0. That is why the tamper input is lost here even though its port 3 was
  // written.
  auto back = convertToWiegandDevice(7, rec);
  EXPECT_FALSE(back.has_tamperinput());
  EXPECT_EQ(back.greenledoutput().port(), 65535u);
  info.mutable_greenledoutput()->set_port(70000);
  EXPECT_EQ(convertToDeviceConfig(info).error().Text(), "Too large greenLEDOutput.port: 70000 > 65535");
  EXPECT_EQ(back.redledoutput().deviceid(), 9u);
  EXPECT_EQ(back.buzzeroutput().deviceid(), 10u);

  // The message has no ID, so the 5 can come only from the argument.
  auto bare = convertToWiegandDevice(5, *convertToDeviceConfig(qnex::wiegand::WiegandDeviceInfo()));
  EXPECT_EQ(bare.deviceid(), 5u);
  EXPECT_FALSE(bare.has_tamperinput() || bare.has_greenledoutput() || bare.has_redledoutput() ||
               bare.has_buzzeroutput());

  google::protobuf::RepeatedPtrField<qnex::wiegand::WiegandDeviceInfo> infos;
  infos.Add()->set_deviceid(7);
  EXPECT_TRUE(validateWiegandDevice(infos));
  // One entry without a device ID is enough to refuse the whole list.
  infos.Add();
  auto st = validateWiegandDevice(infos);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid device ID");

  // One device named twice: the same settings are one entry, other settings
  // would leave one of them unwritten.
  google::protobuf::RepeatedPtrField<qnex::wiegand::WiegandDeviceInfo> twice;
  std::vector<VL2WiegandDeviceConfig> configs;
  // The configs are kept in step with the devices, entry i belonging to device i. After two equal
  // entries with port 2 the check passes; the third, with port 5, makes it fail.
  for (std::uint32_t port : {2u, 2u, 5u}) {
    auto* d = twice.Add();
    d->set_deviceid(7001);
    d->mutable_tamperinput()->set_deviceid(7001);
    d->mutable_tamperinput()->set_port(port);
    configs.push_back(*convertToDeviceConfig(*d));
    if (configs.size() == 2) {
      EXPECT_TRUE(checkDevicesOnce(twice, configs));
    }
  }
  st = checkDevicesOnce(twice, configs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Wiegand device 7001 is given twice");
}

}  // namespace
}  // namespace relvane::gateway::service::wiegand::impl
