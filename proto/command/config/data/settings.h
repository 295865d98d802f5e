/*
 * Lays out the device settings records as plain structs whose members follow the wire order. Each
 * struct starts zeroed, states its wire size in kSize and names its members through Fields(),
 * which lets generic record code walk them. Small records nest in larger ones: operators in both
 * authentication forms, week times in schedules, schedules in the daylight-saving record. Nothing
 * here checks a range or a count, so code that fills or reads a record has to do that itself.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "util/record/record.h"

// Device settings records: authentication modes with the operator entry,
// display, system and daylight-saving settings. Reserved bytes are kept as
// read, so a record read and written back is unchanged; the services build
// the records they write from zero.
namespace relvane::proto::command::config::data {

// An operator: a user id with its operator level (36 bytes). The same entry
// fills the authentication records and travels in the operator commands.
struct VL2Operator {
  // 32 + 1 + 3 bytes. Both authentication records embed ten of these entries, so a change here
  // also changes their sizes.
  static constexpr std::size_t kSize = 36;
  static constexpr std::size_t kUserIDSize = 32;
  util::record::FixedText<kUserIDSize> UserID{};
  std::uint8_t Level = 0;
  std::array<std::uint8_t, 3> Reserved{};

  // Names the members in declaration order, reserved bytes too, so the listed sizes add up to
  // kSize. A member added to the struct needs an entry here and its bytes in kSize; the same holds
  // for the records below.
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("UserID", &VL2Operator::UserID), Field("Level", &VL2Operator::Level),
                      ReservedField("Reserved", &VL2Operator::Reserved)};
  }
  // Reserved bytes take part in the comparison, so two entries with the same user and level still
  // differ when those bytes do.
  bool operator==(const VL2Operator&) const = default;
};

// Part of the layout of both authentication records, not just a limit: raising it by one would add
// 36 bytes to each.
inline constexpr std::size_t kMaxOperators = 10;
inline constexpr std::size_t kNumAuthModes = 11;     // plain modes 0..10
// The low slots still take up space, which keeps the mode number equal to the index: mode 11 is at
// byte 44 of the extended record and mode 127 at byte 508.
inline constexpr std::size_t kNumExtAuthModes = 128;  // extended slots, 11..127 used

// Authentication configuration, plain form (444 bytes, mask 0x20): one
// schedule per plain mode.
struct VL2AuthConfig {
  // 44 bytes of schedules, 4 single bytes, 28 reserved, 8 single bytes and 10 * 36 for the
  // operators make 444.
  static constexpr std::size_t kSize = 444;
  // Indexed by the plain mode number. Each entry takes four bytes, so mode 10 sits at byte 40 and
  // the flags start at 44.
  std::array<std::uint32_t, kNumAuthModes> AuthSchedules{};
  std::uint8_t UseGlobalAPB = 0;
  std::uint8_t GlobalAPBFailAction = 0;
  std::uint8_t UseGroupMatching = 0;
  std::uint8_t Reserved1 = 0;
  // Fills the record up to byte 76. The extended form has only 4 reserved bytes at this point, so
  // settings must be carried between the two forms member by member, not as one block.
  std::array<std::uint8_t, 28> Reserved2{};
  std::uint8_t UsePrivateAuth = 0;
  std::uint8_t FaceDetectionLevel = 0;
  std::uint8_t UseServerMatching = 0;
  std::uint8_t UseFullAccess = 0;
  std::uint8_t MatchTimeout = 0;
  std::uint8_t AuthTimeout = 0;
  // One byte can hold up to 255 while Operators has ten entries, so bound the value by
  // kMaxOperators before using it to walk them. The record stays 444 bytes long whatever this
  // says.
  std::uint8_t NumOperators = 0;
  std::uint8_t Reserved3 = 0;
  std::array<VL2Operator, kMaxOperators> Operators{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2AuthConfig;
    return FieldList{Field("AuthSchedules", &R::AuthSchedules),
                      Field("UseGlobalAPB", &R::UseGlobalAPB),
                      Field("GlobalAPBFailAction", &R::GlobalAPBFailAction),
                      Field("UseGroupMatching", &R::UseGroupMatching),
                      ReservedField("Reserved1", &R::Reserved1),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("UsePrivateAuth", &R::UsePrivateAuth),
                      Field("FaceDetectionLevel", &R::FaceDetectionLevel),
                      Field("UseServerMatching", &R::UseServerMatching),
                      Field("UseFullAccess", &R::UseFullAccess),
                      Field("MatchTimeout", &R::MatchTimeout),
                      Field("AuthTimeout", &R::AuthTimeout),
                      Field("NumOperators", &R::NumOperators),
                      ReservedField("Reserved3", &R::Reserved3),
                      Field("Operators", &R::Operators)};
  }
  bool operator==(const VL2AuthConfig&) const = default;
};

// Authentication configuration, extended form (1144 bytes, extended mask
// 0x1): a schedule slot per mode number up to 127.
struct VL2AuthConfigEx {
  // 512 bytes of schedules, 4 single bytes, 4 reserved, 8 single bytes, 360 for the operators and
  // 256 reserved make 1144.
  static constexpr std::size_t kSize = 1144;
  // Sized for all 128 mode numbers, so a mode must be below 128 before it is used as an index.
  std::array<std::uint32_t, kNumExtAuthModes> ExtAuthSchedules{};
  std::uint8_t UseGlobalAPB = 0;
  std::uint8_t GlobalAPBFailAction = 0;
  std::uint8_t UseGroupMatching = 0;
  std::uint8_t Reserved1 = 0;
  std::array<std::uint8_t, 4> Reserved2{};
  std::uint8_t UsePrivateAuth = 0;
  std::uint8_t FaceDetectionLevel = 0;
  std::uint8_t UseServerMatching = 0;
  std::uint8_t UseFullAccess = 0;
  std::uint8_t MatchTimeout = 0;
  std::uint8_t AuthTimeout = 0;
  std::uint8_t NumOperators = 0;
  std::uint8_t Reserved3 = 0;
  // Starts at byte 528, against 84 in the plain form; the entries themselves are laid out alike.
  std::array<VL2Operator, kMaxOperators> Operators{};
  // Nothing follows this block, so leaving it out would move no other member but would make the
  // record 256 bytes short of kSize.
  std::array<std::uint8_t, 256> Reserved4{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2AuthConfigEx;
    return FieldList{Field("ExtAuthSchedules", &R::ExtAuthSchedules),
                      Field("UseGlobalAPB", &R::UseGlobalAPB),
                      Field("GlobalAPBFailAction", &R::GlobalAPBFailAction),
                      Field("UseGroupMatching", &R::UseGroupMatching),
                      ReservedField("Reserved1", &R::Reserved1),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("UsePrivateAuth", &R::UsePrivateAuth),
                      Field("FaceDetectionLevel", &R::FaceDetectionLevel),
                      Field("UseServerMatching", &R::UseServerMatching),
                      Field("UseFullAccess", &R::UseFullAccess),
                      Field("MatchTimeout", &R::MatchTimeout),
                      Field("AuthTimeout", &R::AuthTimeout),
                      Field("NumOperators", &R::NumOperators),
                      ReservedField("Reserved3", &R::Reserved3),
                      Field("Operators", &R::Operators),
                      ReservedField("Reserved4", &R::Reserved4)};
  }
  bool operator==(const VL2AuthConfigEx&) const = default;
};

// Display settings (76 bytes, mask 0x400). HomeFormation, ShortcutHome and
// TNAIcons have no client field: the gateway writes them as zeros.
struct VL2DisplayConfig {
  // The members up to TNAIcons take 44 bytes; the screen saver flag and its reserved bytes fill
  // the last 32.
  static constexpr std::size_t kSize = 76;
  std::uint32_t Language = 0;
  std::uint8_t Background = 0;
  std::uint8_t Volume = 0;
  std::uint8_t Theme = 0;
  std::uint8_t DateFormat = 0;
  // The three timeouts are two-byte values at bytes 8, 10 and 12, with single bytes on both sides,
  // so members cannot be regrouped by type without changing the layout.
  std::uint16_t MenuTimeout = 0;
  std::uint16_t MsgTimeout = 0;
  std::uint16_t BacklightTimeout = 0;
  std::uint8_t DisplayDateTime = 0;
  std::uint8_t UseVoice = 0;
  std::uint8_t TimeFormat = 0;
  // Has to stay a member even though it is written as zero: without it UseUserPhrase would move
  // from byte 18 to 17, and everything after it would shift too.
  std::uint8_t HomeFormation = 0;
  std::uint8_t UseUserPhrase = 0;
  std::uint8_t QueryUserPhrase = 0;
  std::array<std::uint8_t, 8> ShortcutHome{};
  std::array<std::uint8_t, 16> TNAIcons{};
  std::uint8_t UseScreenSaver = 0;
  std::array<std::uint8_t, 31> Reserved2{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DisplayConfig;
    return FieldList{Field("Language", &R::Language),
                      Field("Background", &R::Background),
                      Field("Volume", &R::Volume),
                      Field("Theme", &R::Theme),
                      Field("DateFormat", &R::DateFormat),
                      Field("MenuTimeout", &R::MenuTimeout),
                      Field("MsgTimeout", &R::MsgTimeout),
                      Field("BacklightTimeout", &R::BacklightTimeout),
                      Field("DisplayDateTime", &R::DisplayDateTime),
                      Field("UseVoice", &R::UseVoice),
                      Field("TimeFormat", &R::TimeFormat),
                      Field("HomeFormation", &R::HomeFormation),
                      Field("UseUserPhrase", &R::UseUserPhrase),
                      Field("QueryUserPhrase", &R::QueryUserPhrase),
                      Field("ShortcutHome", &R::ShortcutHome),
                      Field("TNAIcons", &R::TNAIcons),
                      Field("UseScreenSaver", &R::UseScreenSaver),
                      ReservedField("Reserved2", &R::Reserved2)};
  }
  bool operator==(const VL2DisplayConfig&) const = default;
};

// System settings (808 bytes, mask 0x2). Every byte is kept as read, so a
// read-modify-write of the time zone hands the rest back unchanged.
struct VL2SystemConfig {
  // 768 + 4 + 8 + 4 + 4 + 4 + 16 bytes, taking the single-byte members in groups.
  static constexpr std::size_t kSize = 808;
  // Holds its place and its content: it puts TimeZone at byte 768, and a record written back after
  // a change must return these bytes as they were read.
  std::array<std::uint8_t, 768> NotUsed{};
  // Signed, so that zones on either side of zero can be held.
  std::int32_t TimeZone = 0;
  std::uint8_t SyncTime = 0;
  std::uint8_t ServerSync = 0;
  std::uint8_t DeviceLocked = 0;
  std::uint8_t UseInterphone = 0;
  std::uint8_t UseUSBConnection = 0;
  std::uint8_t KeyEncrypted = 0;
  std::uint8_t UseJobCode = 0;
  std::uint8_t UseAlphanumericID = 0;
  std::uint32_t CameraFrequency = 0;
  std::uint8_t SecureTamper = 0;
  std::uint8_t TamperOn = 0;
  // Brings UseCardOperationMask to byte 788, a multiple of four, after the two tamper bytes at 784
  // and 785.
  std::array<std::uint8_t, 2> Reserved{};
  std::uint32_t UseCardOperationMask = 0;
  std::array<std::uint8_t, 16> Reserved2{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2SystemConfig;
    return FieldList{ReservedField("NotUsed", &R::NotUsed),
                      Field("TimeZone", &R::TimeZone),
                      Field("SyncTime", &R::SyncTime),
                      Field("ServerSync", &R::ServerSync),
                      Field("DeviceLocked", &R::DeviceLocked),
                      Field("UseInterphone", &R::UseInterphone),
                      Field("UseUSBConnection", &R::UseUSBConnection),
                      Field("KeyEncrypted", &R::KeyEncrypted),
                      Field("UseJobCode", &R::UseJobCode),
                      Field("UseAlphanumericID", &R::UseAlphanumericID),
                      Field("CameraFrequency", &R::CameraFrequency),
                      Field("SecureTamper", &R::SecureTamper),
                      Field("TamperOn", &R::TamperOn),
                      ReservedField("Reserved", &R::Reserved),
                      Field("UseCardOperationMask", &R::UseCardOperationMask),
                      ReservedField("Reserved2", &R::Reserved2)};
  }
  // Covers the NotUsed block as well, so two records with the same named settings can still
  // compare unequal.
  bool operator==(const VL2SystemConfig&) const = default;
};

// A moment of the year by week: month 0..11, ordinal 0..9 or -1 for the
// last, weekday 0 (Sunday)..6, and the time of day (8 bytes).
struct VL2WeekTime {
  // 2 bytes for the year and 6 single bytes. Month 2, Ordinal -1, Weekday 0 and Hour 2 with the
  // rest of the time zero mean the last Sunday of March at 02:00:00.
  static constexpr std::size_t kSize = 8;
  std::uint16_t Year = 0;
  std::uint8_t Month = 0;
  // Must stay signed: -1 is the byte 0xFF on the wire, which an unsigned member would give back as
  // 255, and a test for the last week would then fail.
  std::int8_t Ordinal = 0;
  std::uint8_t Weekday = 0;
  std::uint8_t Hour = 0;
  std::uint8_t Minute = 0;
  std::uint8_t Second = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2WeekTime;
    return FieldList{Field("Year", &R::Year),         Field("Month", &R::Month),   Field("Ordinal", &R::Ordinal),
                      Field("Weekday", &R::Weekday),   Field("Hour", &R::Hour),     Field("Minute", &R::Minute),
                      Field("Second", &R::Second)};
  }
  bool operator==(const VL2WeekTime&) const = default;
};

// One daylight-saving period and its offset (24 bytes).
struct VL2DSTSchedule {
  // Two week times of 8 bytes, 4 for the offset and 4 reserved.
  static constexpr std::size_t kSize = 24;
  VL2WeekTime StartTime{};
  VL2WeekTime EndTime{};
  // Signed like the time zone, so an offset can go in either direction.
  std::int32_t TimeOffset = 0;
  std::array<std::uint8_t, 4> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DSTSchedule;
    return FieldList{Field("StartTime", &R::StartTime), Field("EndTime", &R::EndTime),
                      Field("TimeOffset", &R::TimeOffset), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2DSTSchedule&) const = default;
};

// Fixes the length of the array in VL2DSTConfig, and with it the record size: another schedule
// would add 24 bytes.
inline constexpr std::size_t kMaxDSTSchedules = 2;

// Daylight-saving configuration (80 bytes, mask 0x40000000): up to two
// schedules, the used ones counted by NumSchedules.
struct VL2DSTConfig {
  // 1 + 31 + 2 * 24 bytes; the schedules start at bytes 32 and 56.
  static constexpr std::size_t kSize = 80;
  // Valid from 0 to kMaxDSTSchedules. Unused schedules still occupy their bytes, so check this
  // count before reading an entry; a zeroed one is not marked as empty in any other way.
  std::uint8_t NumSchedules = 0;
  std::array<std::uint8_t, 31> Reserved{};
  std::array<VL2DSTSchedule, kMaxDSTSchedules> Schedules{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DSTConfig;
    return FieldList{Field("NumSchedules", &R::NumSchedules), ReservedField("Reserved", &R::Reserved),
                      Field("Schedules", &R::Schedules)};
  }
  bool operator==(const VL2DSTConfig&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using SettingsRecords = util::record::List<VL2Operator, VL2AuthConfig, VL2AuthConfigEx, VL2DisplayConfig,
                                           VL2SystemConfig, VL2WeekTime, VL2DSTSchedule, VL2DSTConfig>;

}  // namespace relvane::proto::command::config::data
