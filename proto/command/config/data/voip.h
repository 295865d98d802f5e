/*
 * Lays out two generations of intercom settings that share one phone-book slot type and describe
 * themselves to util/record through Fields lists. Both embed the phone book as a full array, so a
 * record keeps its size however few slots are used, and a count field tells how many to read. The
 * two differ in field order, field set and count width, so settings have to be moved between them
 * field by field, never as a block of bytes.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/record/record.h"

// The VoIP intercom records: the legacy record with 32 phone-book slots and
// the extended one with 128 and the newer settings. The account password and
// the authorization code travel but are never printed.
namespace relvane::proto::command::config::data {

// One phone-book slot (208 bytes).
struct VL2UserPhoneItem {
  // Adds up as 32 + 144 + 32. Both configuration records embed this slot, so one more byte here
  // would add 32 bytes to the legacy record and 128 to the extended one.
  static constexpr std::size_t kSize = 208;
  util::record::FixedText<32> PhoneNumber{};
  util::record::FixedText<144> Description{};
  std::array<std::uint8_t, 32> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2UserPhoneItem;
    return FieldList{Field("PhoneNumber", &R::PhoneNumber), Field("Description", &R::Description),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2UserPhoneItem&) const = default;
};

// The outbound proxy of the extended record (260 bytes).
struct Proxy {
  static constexpr std::size_t kSize = 260;
  util::record::FixedText<256> URL{};
  std::uint16_t Port = 0;
  // Rounds 256 + 2 up to 260, a multiple of four.
  std::array<std::uint8_t, 2> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = Proxy;
    return FieldList{Field("URL", &R::URL), Field("Port", &R::Port), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const Proxy&) const = default;
};

// The legacy record (mask 0x40000, normal space).
struct VL2VoipConfig {
  // The fields before Phonebook take 332 bytes, the slots 32 * 208 = 6656 and the reserved tail
  // 32, which makes 7020.
  static constexpr std::size_t kSize = 7020;
  static constexpr std::size_t kMaxPhones = 32;
  util::record::FixedText<256> ServerURL{};
  std::uint16_t ServerPort = 0;
  util::record::FixedText<32> UserID{};
  // Must stay a SecretField in the list below, since that entry is what sets it apart from the
  // printable fields. Equality still compares it.
  util::record::FixedText<32> UserPW{};
  std::uint8_t ExitButton = 0;
  std::uint8_t DTMFMode = 0;
  std::uint8_t Use = 0;
  std::uint8_t Reserved = 0;
  // Comes before Reserved2 despite its number; the order in the record counts, not the name. It
  // brings NumPhoneBook to offset 328.
  std::array<std::uint8_t, 2> Reserved3{};
  // Can hold far more than the 32 slots, so a loop bounded by it must also stop at kMaxPhones.
  std::uint32_t NumPhoneBook = 0;  // used slots at the start of Phonebook
  std::array<VL2UserPhoneItem, kMaxPhones> Phonebook{};
  std::array<std::uint8_t, 32> Reserved2{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2VoipConfig;
    return FieldList{Field("ServerURL", &R::ServerURL),
                      Field("ServerPort", &R::ServerPort),
                      Field("UserID", &R::UserID),
                      SecretField("UserPW", &R::UserPW),
                      Field("ExitButton", &R::ExitButton),
                      Field("DTMFMode", &R::DTMFMode),
                      Field("Use", &R::Use),
                      ReservedField("Reserved", &R::Reserved),
                      ReservedField("Reserved3", &R::Reserved3),
                      Field("NumPhoneBook", &R::NumPhoneBook),
                      Field("Phonebook", &R::Phonebook),
                      ReservedField("Reserved2", &R::Reserved2)};
  }
  bool operator==(const VL2VoipConfig&) const = default;
};

// The extended record (mask 0x100, extended space).
struct VL2VoipConfigExt {
  // Adds up as 624 + 128 * 208 + 32. An object holds all of it by value, over 27 KB, so pass it by
  // reference.
  static constexpr std::size_t kSize = 27280;
  static constexpr std::size_t kMaxPhones = 128;
  std::uint8_t Enabled = 0;
  std::uint8_t UseOutboundProxy = 0;
  std::uint16_t RegistrationDuration = 0;
  util::record::FixedText<256> ServerURL{};
  std::uint16_t ServerPort = 0;
  std::uint8_t SpeakerVolume = 0;
  std::uint8_t MicVolume = 0;
  util::record::FixedText<32> UserID{};
  util::record::FixedText<32> UserPW{};
  util::record::FixedText<32> AuthorizationCode{};
  // Takes its 260 bytes whatever UseOutboundProxy holds, so ExitButton stays at offset 620.
  Proxy OutboundProxy;
  std::uint8_t ExitButton = 0;
  std::uint8_t DTMFMode = 0;
  // One byte here against four in the legacy record. A full book of 128 fits, but so do values up
  // to 255, so kMaxPhones has to limit reads.
  std::uint8_t NumPhoneBook = 0;  // used slots at the start of Phonebook
  std::uint8_t ShowExtensionNumber = 0;
  std::array<VL2UserPhoneItem, kMaxPhones> Phonebook{};
  std::array<std::uint8_t, 32> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2VoipConfigExt;
    return FieldList{Field("Enabled", &R::Enabled),
                      Field("UseOutboundProxy", &R::UseOutboundProxy),
                      Field("RegistrationDuration", &R::RegistrationDuration),
                      Field("ServerURL", &R::ServerURL),
                      Field("ServerPort", &R::ServerPort),
                      Field("SpeakerVolume", &R::SpeakerVolume),
                      Field("MicVolume", &R::MicVolume),
                      Field("UserID", &R::UserID),
                      SecretField("UserPW", &R::UserPW),
                      SecretField("AuthorizationCode", &R::AuthorizationCode),
                      Field("OutboundProxy", &R::OutboundProxy),
                      Field("ExitButton", &R::ExitButton),
                      Field("DTMFMode", &R::DTMFMode),
                      Field("NumPhoneBook", &R::NumPhoneBook),
                      Field("ShowExtensionNumber", &R::ShowExtensionNumber),
                      Field("Phonebook", &R::Phonebook),
                      ReservedField("Reserved", &R::Reserved)};
  }
  // Includes the slots past NumPhoneBook, so stale entries there make two records unequal.
  bool operator==(const VL2VoipConfigExt&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using VoipRecords = util::record::List<VL2UserPhoneItem, Proxy, VL2VoipConfig, VL2VoipConfigExt>;

}  // namespace relvane::proto::command::config::data
