/*
 * Pins the byte images of the zone records. Zones of a fixed size are built by small fixtures and
 * handed to CheckGolden with their hex images. Intrusion and interlock zones vary in size: a head
 * holds counts, and the lists follow it, so their parts are checked alone first and then joined
 * into whole images for WriteZones and ReadZones. The remaining tests cut replies short to fix
 * which part an error names. The fixtures and the hex constants describe the same values, so a
 * change to one needs the matching change in the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/zone/data/blob.h"
#include "proto/command/zone/data/zone.h"
#include "proto/command/zone/kinds.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::zone::data {
namespace {

using util::record::FixedText;

const VL2Action kAction{.DeviceID = 20, .Type = config::data::ACTION_RELEASE_ALARM};
constexpr const char* kActionHex = "14000000 04 00 0000 00*24";

// The alarm actions sit in the middle of each fixed-size zone, so the image is given as the bytes
// before and after them. One action takes 32 bytes; the 128 zeros are four more empty slots.
std::string WithAction(const std::string& before, const std::string& after) {
  return before + " | " + kActionHex + " 00*128 | " + after;
}

// A zone of a fixed-size kind: its id, its name and kAction in the first
// alarm slot.
template <typename Z>
Z Zone(std::uint32_t id, const char* name) {
  // The images expect zeros wherever a fixture sets nothing, so the records have to zero
  // themselves when default-constructed.
  Z z;
  z.ZoneID = id;
  z.Name = FixedText<kNameSize>::Of(name);
  z.Alarm[0] = kAction;
  return z;
}

// Readers 11 (entry) and 12 (exit, where the member has a reader type).
template <typename Z>
Z APB() {
  auto z = Zone<Z>(7, "Lobby");
  z.Type = 1;
  z.NumReaders = 2;
  z.NumBypassGroups = 1;
  z.Alarmed = 1;
  // 86400 is 0x00015180, which appears in the images as 80 51 01 00.
  z.ResetDuration = 86400;
  z.Readers[0].DeviceID = 11;
  z.Readers[1].DeviceID = 12;
  // Z is a template parameter, so the line is dropped for a zone whose members have no Type. One
  // fixture thus serves both kinds: after device 12 the plain zone's image has 01, the timed one's
  // a zero.
  if constexpr (requires { z.Readers[1].Type; }) z.Readers[1].Type = 1;
  z.BypassGroupIDs[0] = 5;
  return z;
}

VL2FireAlarmZone Fire() {
  auto z = Zone<VL2FireAlarmZone>(3, "F");
  z.NumSensors = 1;
  z.NumDoors = 2;
  z.Alarmed = 1;
  // Port 44 is 0x2c and the duration 4464 is 0x1170, so the image reads 2c 01 70 11.
  z.Sensors[0] = {.DeviceID = 20, .Port = 44, .SwitchType = 1, .Duration = 4464};
  z.DoorIDs[0] = 1;
  z.DoorIDs[1] = 2;
  return z;
}

VL2ScheduledLockUnlockZone Lock() {
  auto z = Zone<VL2ScheduledLockUnlockZone>(4, "L");
  z.LockScheduleID = 7;
  z.UnlockScheduleID = 9;
  z.NumDoors = z.NumBypassGroups = z.NumUnlockGroups = 1;
  z.BidirectionalLock = 1;
  z.Disabled = 1;
  // The three lists get different ids (3, 5 and 6), so an image with two of them swapped would not
  // match.
  z.DoorIDs[0] = 3;
  z.BypassGroupIDs[0] = 5;
  z.UnlockGroupIDs[0] = 6;
  return z;
}

VL2LiftFloor Floors() {
  VL2LiftFloor f;
  f.LiftID = 2;
  // The count takes two bytes and two bytes of padding follow. The floor numbers take one byte
  // each, in a field of 256, so one lift is 4 + 4 + 256 = 264 bytes.
  f.NumFloors = 2;
  f.FloorIndex[0] = 1;
  f.FloorIndex[1] = 44;
  return f;
}

VL2LiftLockUnlockZone LiftLock() {
  auto z = Zone<VL2LiftLockUnlockZone>(5, "LZ");
  z.LockScheduleID = 7;
  z.UnlockScheduleID = 9;
  z.NumLifts = 1;
  z.Alarmed = 1;
  // Only the first lift is filled. The 8184 zeros in the image are the other 31 slots of 264
  // bytes.
  z.LiftFloors[0] = Floors();
  return z;
}

// The six counts must match the list lengths in Intrusion(), because a reader finds the end of
// each list only through them. With the padding the head takes 168 bytes.
const VL2IntrusionAlarmZone kIntrusionHead{.ZoneID = 8, .Name = FixedText<kNameSize>::Of("I"), .ArmDelay = 10,
                                           .AlarmDelay = 5, .Disabled = 1, .NumReaders = 2, .NumInputs = 1,
                                           .NumOuts = 1, .NumCards = 1, .NumDoors = 1, .NumGroups = 2};
constexpr const char* kIntrusionHeadHex = "08000000 | 49 00*143 | 0a 05 01 00 | 02 01 01 01 01 02 | 00*10";
// The counts belong to the lists in Interlock() in the same way. This head takes 160 bytes.
const VL2InterlockZone kInterlockHead{.ZoneID = 6, .Name = FixedText<kNameSize>::Of("X"), .Disabled = 0,
                                      .NumInputs = 1, .NumOutputs = 1, .NumDoors = 2};
constexpr const char* kInterlockHeadHex = "06000000 | 58 00*143 | 00 01 01 02 | 00*8";
const VL2AlarmZoneMember kMember{.DeviceID = 11, .InputType = 255, .OperationType = 8};
constexpr const char* kMemberHex = "0b000000 ff 08 0000";
// The two bytes of Duration differ so that the image shows their order: 0x0102 is written 02 01.
const VL2AlarmZoneInput kInput{.DeviceID = 20, .Port = 3, .SwitchType = 1, .Duration = 0x0102, .OperationType = 2};
constexpr const char* kInputHex = "14000000 03 01 0201 02 000000";
const VL2AlarmZoneOutput kOutput{.Event = 0xA100, .Action = kAction};
// Built at start-up from kActionHex, a constant that is ready before it. It has to stay above
// kBlobGolden, which copies it: globals of one file are initialised in the order they are written.
const std::string kOutputHex = std::string("00a1 0000 | ") + kActionHex;

// Each entry is a label, a value and its image. In the anti-passback images two 8-byte members and
// 496 zeros make 64 reader slots, and one id with 60 zeros makes 16 group slots. The status entry
// uses 9, a value without a printed name, to show that the number passes through unchanged.
const std::vector<test::Golden<ZoneRecords>> kGolden{
    {"status bits and disabled as they come", VL2ZoneStatus{9, static_cast<ZoneStatus>(9), 2},
     "09000000 09 02 000000000000"},
    {"anti-passback member, exit reader", VL2ApbMember{.DeviceID = 11, .Type = 1}, "0b000000 01 000000"},
    {"anti-passback zone", APB<VL2AntiPassbackZone>(),
     WithAction("07000000 | 4c6f626279 00*139 | 01 02 01 00 01 | 000000 | 80510100",
                "0b000000 00 000000 0c000000 01 000000 00*496 | 00*512 | 05000000 00*60")},
    {"timed member", VL2TimedApbMember{.DeviceID = 11}, "0b000000 00000000"},
    {"timed anti-passback zone", APB<VL2TimedAntiPassbackZone>(),
     WithAction("07000000 | 4c6f626279 00*139 | 01 02 01 00 01 | 000000 | 80510100",
                "0b000000 00000000 0c000000 00000000 00*496 | 00*320 | 05000000 00*60")},
    {"fire sensor", VL2FireSensor{.DeviceID = 20, .Port = 44, .SwitchType = 1, .Duration = 4464},
     "14000000 2c 01 7011"},
    {"fire alarm zone, alarmed before disabled", Fire(),
     WithAction("03000000 | 46 00*143 | 01 02 01 00 | 00*8 | 14000000 2c 01 7011 00*56",
                "00*32 | 01000000 02000000 00*120")},
    {"scheduled lock zone", Lock(),
     WithAction("04000000 | 4c 00*143 | 07000000 09000000 | 01 01 01 01 01 00 | 00*6",
                "00*32 | 03000000 00*124 | 05000000 00*60 | 06000000 00*60")},
    {"lift of a lift zone", Floors(), "02000000 0200 0000 01 2c 00*254"},
    {"lift lock zone", LiftLock(),
     WithAction("05000000 | 4c5a 00*142 | 07000000 09000000 | 01 00 00 00 00 01 | 00*6",
                "00*32 | 02000000 0200 0000 01 2c 00*254 00*8184 | 00*64 | 00*64")},
};
TEST(ZoneRecords, Golden) { test::CheckGolden(kGolden); }

// The parts of the blob images, each on its own. ZoneBlobs joins the same hex constants, so a
// mismatch here explains one there.
const std::vector<test::Golden<BlobRecords>> kBlobGolden{
    {"member", kMember, kMemberHex},
    {"input", kInput, kInputHex},
    {"output", kOutput, kOutputHex},
    {"intrusion head", kIntrusionHead, kIntrusionHeadHex},
    {"interlock head", kInterlockHead, kInterlockHeadHex},
};
TEST(BlobRecords, Golden) { test::CheckGolden(kBlobGolden); }

TEST(ZoneEnums, PrintedForms) {
  EXPECT_EQ(fmt::format("{}", ZoneType::APB), "VL2_ZONE_APB");
  EXPECT_EQ(fmt::format("{}", ZoneType::INTERLOCK_ALARM), "VL2_ZONE_INTERLOCK_ALARM");
  // This enumerator exists but has no printed name, so it falls back to its number, as the
  // statuses 3 and 9 below do.
  EXPECT_EQ(fmt::format("{}", ZoneType::LIFT_LOCK_UNLOCK), "ZoneType(6)");
  EXPECT_EQ(fmt::format("{}", ZoneStatus::ARM), "VL2_ZONE_STATUS_ARM");
  EXPECT_EQ(fmt::format("{}", static_cast<ZoneStatus>(3)), "ZoneStatus(3)");
  EXPECT_EQ(fmt::format("{}", static_cast<ZoneStatus>(9)), "ZoneStatus(9)");
}

VL2IntrusionAlarmZoneBlob Intrusion() {
  VL2IntrusionAlarmZoneBlob b;
  b.IntrusionAlarmZone = kIntrusionHead;
  b.Members = {kMember, kMember};
  b.Inputs = {kInput};
  b.Outputs = {kOutput};
  VL2CSNCard card{.Type = 1, .Size = 4};
  // Size 4 covers de 00 00 ef. The data field is 32 bytes whatever the size, hence the 28 zeros
  // behind it in the image.
  card.Data[0] = 0xde, card.Data[3] = 0xef;
  b.Cards = {card};
  b.DoorIDs = {3};
  b.GroupIDs = {4, 5};
  return b;
}

VL2InterlockZoneBlob Interlock() {
  VL2InterlockZoneBlob b;
  b.InterlockZone = kInterlockHead;
  b.Inputs = {kInput};
  b.Outputs = {kOutput};
  b.DoorIDs = {1, 2};
  return b;
}

// The images: the head, then each section in order, nothing between.
TEST(ZoneBlobs, ImagesAreTheHeadAndTheSectionsBackToBack) {
  // One zone is 168 + 2 * 8 + 12 + 36 + 34 + 4 + 2 * 4 = 278 bytes. That is no multiple of four,
  // so in the doubled image the second head starts unaligned, and padding added between zones
  // would show.
  const std::string intrusion = std::string(kIntrusionHeadHex) + " | " + kMemberHex + " " + kMemberHex + " | " +
                                kInputHex + " | " + kOutputHex + " | 01 04 de0000ef 00*28 | 03000000 | 04000000 05000000";
  const std::string interlock = std::string(kInterlockHeadHex) + " | " + kInputHex + " | " + kOutputHex +
                                " | 01000000 02000000";
  const std::vector<VL2IntrusionAlarmZoneBlob> two{Intrusion(), Intrusion()};
  EXPECT_EQ(test::HexOf(WriteZones<VL2IntrusionAlarmZoneBlob>(two)), test::HexOf(test::Hex(intrusion + intrusion)));
  auto back = ReadZones<VL2IntrusionAlarmZoneBlob>(test::Hex(intrusion + intrusion));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, two);

  const std::vector<VL2InterlockZoneBlob> one{Interlock()};
  EXPECT_EQ(test::HexOf(WriteZones<VL2InterlockZoneBlob>(one)), test::HexOf(test::Hex(interlock)));
  auto read = ReadZones<VL2InterlockZoneBlob>(test::Hex(interlock));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, one);

  // A zone of the largest lists the interlock service sends is 512 bytes.
  VL2InterlockZoneBlob full;
  // The counts are set by hand beside the lists and must agree with them. The size is 160 + 4 * 12
  // + 8 * 36 + 4 * 4 = 512, so the door ids start at byte 496.
  full.InterlockZone.NumInputs = 4, full.InterlockZone.NumOutputs = 8, full.InterlockZone.NumDoors = 4;
  full.Inputs.resize(4), full.Outputs.resize(8), full.DoorIDs = {1, 2, 3, 0x44332211};
  auto image = WriteZones<VL2InterlockZoneBlob>(std::vector{full});
  ASSERT_EQ(image.size(), 512u);
  EXPECT_EQ(test::HexOf({image.begin() + 496, image.end()}), test::HexOf(test::Hex("01000000 02000000 03000000 11223344")));

  // Counts are taken as they come: 200 members when they are there.
  VL2IntrusionAlarmZoneBlob many;
  // The count is a single byte, and 200 is more than a signed byte holds, so this also shows that
  // it is read as unsigned.
  many.IntrusionAlarmZone.NumReaders = 200;
  many.Members.resize(200, kMember);
  auto big = ReadZones<VL2IntrusionAlarmZoneBlob>(WriteZones<VL2IntrusionAlarmZoneBlob>(std::vector{many}));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ((*big)[0].Members.size(), 200u);
}

// The text of a reply that does not read as zones of this kind.
template <typename Blob>
std::string ReadError(const util::conv::Bytes& bytes) {
  // EXPECT does not end the test, so a reply that reads after all is reported here and the
  // remaining cases still run. The error is asked for only when there is one.
  auto r = ReadZones<Blob>(bytes);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().Text();
}

// A reply that breaks off names the part where it did.
TEST(ZoneBlobs, ShortImagesNameWhereTheyBreakOff) {
  const std::string emptyIntrusion = "08000000 00*144 00 00 00 00 | 00 00 00 00 00 00 | 00*10";
  // Builds a head with the given counts, in the order readers, inputs, outputs, cards, doors,
  // groups, followed by whatever the case lets through of the lists.
  auto intrusionWith = [](const std::string& counts, const std::string& rest) {
    return "08000000 00*144 00 00 00 00 | " + counts + " | 00*10 " + rest;
  };
  const std::string emptyInterlock = "06000000 00*144 00 00 00 00 | 00*8";
  struct Case {
    std::string name;
    bool intrusion;
    std::string hex;
    std::string error;
  };
  // A plain EOF means that nothing was left where an item should start, an unexpected EOF that the
  // item had begun. Members and inputs are read one by one, so a missing second input gives EOF.
  // The ids of a list are read as one piece: three doors need 12 bytes, and with 8 there the error
  // is unexpected EOF, although two ids are whole.
  const std::vector<Case> cases{
      {"inside a head", true, "08000000 00*96", "Invalid intrusion alarm zone data: unexpected EOF"},
      {"right after a head announcing a member", true, intrusionWith("01 00 00 00 00 00", ""), "Invalid member data: EOF"},
      {"inside a member", true, intrusionWith("02 00 00 00 00 00", "0b000000 ff 08 0000 0c00"),
       "Invalid member data: unexpected EOF"},
      {"before an input", true, intrusionWith("00 01 00 00 00 00", ""), "Invalid input data: EOF"},
      {"inside an output", true, intrusionWith("00 00 01 00 00 00", "00a1"), "Invalid output data: unexpected EOF"},
      {"before a card", true, intrusionWith("00 00 00 01 00 00", ""), "Invalid card data: EOF"},
      {"three doors in eight bytes", true, intrusionWith("00 00 00 00 03 00", "01000000 02000000"),
       "Invalid door ID data: unexpected EOF"},
      {"before the groups", true, intrusionWith("00 00 00 00 00 01", ""), "Invalid group ID data: EOF"},
      {"a second intrusion zone cut short", true, emptyIntrusion + " 09000000",
       "Invalid intrusion alarm zone data: unexpected EOF"},
      {"ten bytes after a whole interlock zone", false, emptyInterlock + " 00*10",
       "Invalid interlock zone data: unexpected EOF"},
      {"two inputs announced, one there", false, std::string("06000000 00*144 00 02 00 00 | 00*8 ") + kInputHex,
       "Invalid input data: EOF"},
      {"inside an output", false, "06000000 00*144 00 00 01 00 | 00*8 00*35", "Invalid output data: unexpected EOF"},
      {"before the doors", false, "06000000 00*144 00 00 00 01 | 00*8", "Invalid door ID data: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = test::Hex(c.hex);
    // The kind is a template argument and must be known when compiling, so the flag chooses
    // between two calls.
    EXPECT_EQ(c.intrusion ? ReadError<VL2IntrusionAlarmZoneBlob>(bytes) : ReadError<VL2InterlockZoneBlob>(bytes),
              c.error);
  }
  EXPECT_EQ(test::Hex(emptyIntrusion).size(), 168u);
  // No bytes at all are a list of no zones, not an EOF error: a reply may end where a head would
  // start.
  EXPECT_TRUE(ReadZones<VL2InterlockZoneBlob>({})->empty());
}

// The fixed-size kinds: a reply that is not whole records fails whole.
TEST(ZoneKinds, FixedRecordsReadWhole) {
  // A fire alarm zone takes 544 bytes, so 1088 are two. With one byte less the first record is
  // still whole, yet the call returns an error and no zones.
  auto two = ReadZones<VL2FireAlarmZone>(util::conv::Bytes(1088, 0));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  auto cut = ReadZones<VL2FireAlarmZone>(util::conv::Bytes(1087, 0));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "Invalid fire alarm zone data: unexpected EOF");
  // An anti-passback zone takes 160 + 160 + 1088 = 1408 bytes, so 1500 leave 92 behind the first
  // record.
  auto apb = ReadZones<VL2AntiPassbackZone>(util::conv::Bytes(1500, 0));
  ASSERT_FALSE(apb.has_value());
  EXPECT_EQ(apb.error().Text(), "Invalid APB zone data: unexpected EOF");
}

}  // namespace
}  // namespace relvane::proto::command::zone::data
