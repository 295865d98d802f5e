#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/command/card/data/card.h"
#include "proto/command/event/data/tna.h"
#include "proto/command/face/data/face.h"
#include "proto/command/finger/data/finger.h"
#include "proto/packet/header.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"
#include "util/record/record.h"

// The user records of a device and the user frame that carries one user on
// the link: a main header (mask of the sections present, size of what
// follows), then each section as a sub-header (its bit, its body's size) and
// its body.
namespace relvane::proto::command::user::data {

using card::data::VL2CSNCard;
using event::data::VL2Job;
using face::data::VL2Face;
using face::data::VL2FaceEx;
using finger::data::VL2Fingerprint;

inline constexpr std::size_t kUserIDSize = 32;
using VL2_USER_ID = util::record::FixedText<kUserIDSize>;
using VL2_ACCESS_GROUP_ID = std::uint32_t;

// The section bits of a user, as the info mask of a read names them.
enum InfoMask : std::uint32_t {
  kMaskHdr = 0x1,
  kMaskSetting = 0x2,
  kMaskName = 0x4,
  kMaskPhoto = 0x8,
  kMaskPIN = 0x10,
  kMaskCard = 0x20,
  kMaskFinger = 0x40,
  kMaskFace = 0x80,
  kMaskAccessGroup = 0x100,
  kMaskJob = 0x200,
  kMaskPhrase = 0x400,
  kMaskFaceEx = 0x800,
  kMaskSettingEx = 0x1000,
  kMaskAll = 0xFFFF,
};

// The keep flags of the header's InfoMask in an enrolment or update: the
// device keeps the section it holds instead of the one sent.
enum KeepFlag : std::uint8_t {
  kKeepPhrase = 0x1,
  kKeepJob = 0x2,
  kKeepName = 0x4,
  kKeepPhoto = 0x8,
  kKeepPIN = 0x10,
  kKeepCard = 0x20,
  kKeepFinger = 0x40,
  kKeepFace = 0x80,  // both kinds of face
};

inline constexpr std::size_t kNameSize = 192;
inline constexpr std::size_t kPINSize = 32;

// The user's header section. FormatVersion, Flag, Version and FaceChecksum
// belong to the device: zero in what the gateway builds, never reported.
// InfoMask carries the keep flags of an enrolment or update.
struct VL2UserHdr {
  static constexpr std::size_t kSize = 48;
  VL2_USER_ID UserID{};
  std::uint8_t FormatVersion = 0;
  std::uint8_t Flag = 0;
  std::uint16_t Version = 0;
  std::uint8_t NumOfCard = 0;
  std::uint8_t NumOfFinger = 0;
  std::uint8_t NumOfFace = 0;
  std::uint8_t InfoMask = 0;
  std::uint32_t AuthGroupID = 0;
  std::uint32_t FaceChecksum = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2UserHdr;
    return FieldList{Field("UserID", &R::UserID),          Field("FormatVersion", &R::FormatVersion),
                      Field("Flag", &R::Flag),              Field("Version", &R::Version),
                      Field("NumOfCard", &R::NumOfCard),    Field("NumOfFinger", &R::NumOfFinger),
                      Field("NumOfFace", &R::NumOfFace),    Field("InfoMask", &R::InfoMask),
                      Field("AuthGroupID", &R::AuthGroupID), Field("FaceChecksum", &R::FaceChecksum)};
  }
  bool operator==(const VL2UserHdr&) const = default;
};

// Validity period (passed through as it is) and authentication modes; a
// mode of 255 means the device's default.
struct VL2UserSetting {
  static constexpr std::size_t kSize = 12;
  std::uint32_t StartTime = 0;
  std::uint32_t EndTime = 0;
  std::uint8_t BiometricAuthMode = 0;
  std::uint8_t CardAuthMode = 0;
  std::uint8_t IDAuthMode = 0;
  std::uint8_t SecurityLevel = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2UserSetting;
    return FieldList{Field("StartTime", &R::StartTime),       Field("EndTime", &R::EndTime),
                      Field("BiometricAuthMode", &R::BiometricAuthMode), Field("CardAuthMode", &R::CardAuthMode),
                      Field("IDAuthMode", &R::IDAuthMode),     Field("SecurityLevel", &R::SecurityLevel)};
  }
  bool operator==(const VL2UserSetting&) const = default;
};

// The authentication modes of devices with extended faces.
struct VL2UserSettingEx {
  static constexpr std::size_t kSize = 32;
  std::uint8_t FaceAuthMode = 0;
  std::uint8_t FingerAuthMode = 0;
  std::uint8_t CardAuthMode = 0;
  std::uint8_t IDAuthMode = 0;
  std::array<std::uint8_t, 28> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2UserSettingEx;
    return FieldList{Field("FaceAuthMode", &R::FaceAuthMode), Field("FingerAuthMode", &R::FingerAuthMode),
                      Field("CardAuthMode", &R::CardAuthMode), Field("IDAuthMode", &R::IDAuthMode),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2UserSettingEx&) const = default;
};

// The user's photo: Size bytes of Data are used. A person's picture never
// prints.
struct VL2UserPhoto {
  static constexpr std::size_t kSize = 16388;
  static constexpr std::size_t kMaxData = 16384;
  std::uint32_t Size = 0;
  std::array<std::uint8_t, kMaxData> Data{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2UserPhoto;
    return FieldList{Field("Size", &R::Size), SecretField("Data", &R::Data)};
  }
  bool operator==(const VL2UserPhoto&) const = default;
};

// The answer of the statistic command.
struct VL2UserStatistic {
  static constexpr std::size_t kSize = 28;
  std::uint32_t NumUsers = 0;
  std::uint32_t NumCards = 0;
  std::uint32_t NumFingerprints = 0;
  std::uint32_t NumFaces = 0;
  std::uint32_t NumNames = 0;
  std::uint32_t NumImages = 0;
  std::uint32_t NumPhrases = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2UserStatistic;
    return FieldList{Field("NumUsers", &R::NumUsers),   Field("NumCards", &R::NumCards),
                      Field("NumFingerprints", &R::NumFingerprints), Field("NumFaces", &R::NumFaces),
                      Field("NumNames", &R::NumNames),   Field("NumImages", &R::NumImages),
                      Field("NumPhrases", &R::NumPhrases)};
  }
  bool operator==(const VL2UserStatistic&) const = default;
};

// One entry of the answer to the list request: a frame of the header alone.
// Its frame and section headers say nothing the gateway needs.
struct UserListPayload {
  static constexpr std::size_t kSize = 64;
  std::array<std::uint8_t, 8> MainHdr{};
  std::array<std::uint8_t, 8> SubHdr{};
  VL2UserHdr UserHdr{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = UserListPayload;
    return FieldList{ReservedField("MainHdr", &R::MainHdr), ReservedField("SubHdr", &R::SubHdr),
                      Field("UserHdr", &R::UserHdr)};
  }
  bool operator==(const UserListPayload&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using UserRecords = util::record::List<VL2UserHdr, VL2UserSetting, VL2UserSettingEx, VL2UserPhoto, VL2UserStatistic,
                                       UserListPayload>;

// The header of a user frame (the mask of its sections, the size of what
// follows) or of one section (its bit, its body's size); the same header
// opens the list of ids of a request.
void WriteHeader(util::conv::ByteWriter& w, const packet::PayloadHeader& h);
util::err::Status ReadHeader(util::conv::ByteReader& r, packet::PayloadHeader& h);

// A user in memory, section by section; a section is absent when its member
// is empty (or null). The header and the setting are always there.
struct VL2UserInfo {
  VL2UserHdr Hdr{};
  VL2UserSetting Setting{};
  // The bytes the name field holds before its first zero byte, as they are:
  // the text conversion happens where a client's name comes in (a label)
  // and where a device's name goes out to a client (valid UTF-8).
  std::string Name;
  std::unique_ptr<VL2UserPhoto> Photo;  // 16 KiB: only users that have one pay for it
  util::conv::Bytes PIN;
  std::vector<VL2CSNCard> CardData;
  std::vector<VL2Fingerprint> FingerData;
  std::vector<VL2Face> FaceData;
  std::optional<VL2Job> JobData;
  std::vector<VL2_ACCESS_GROUP_ID> AccessGroupID;
  std::vector<VL2FaceEx> FaceExData;
  std::optional<VL2UserSettingEx> SettingEx;
  // The phrase section's body as the device gave it. It is not decoded, but
  // a user read and enrolled again must keep it.
  std::optional<util::conv::Bytes> Phrase;

  // Appends the user's sections to `out` and returns the main header that
  // describes exactly the bytes appended (the caller writes it in front).
  // Header and setting always; name, photo (Size not 0), PIN, job codes,
  // access groups, the phrase and the extended setting when present (the
  // name as its bytes, at most 192); cards, fingers and
  // both face kinds when their list is not empty and their header count is
  // not 0. A list section's size is that of the list written, so a header
  // count that disagrees with its list never shifts the users after it.
  packet::PayloadHeader Marshall(util::conv::ByteWriter& out) const;

  // Reads the sections of one frame: `total` bytes (the main header's Size)
  // from the reader, which ends right after them. Each section is read
  // within exactly its declared size: a fixed section shorter than its record
  // fails, bytes over a record or after the last whole list entry are
  // skipped; a section or frame longer than the bytes left fails. Zero
  // access-group entries are left out; the phrase is kept as it is and
  // unknown sections are skipped. Fails with "Cannot unmarshall user info: ...".
  util::err::Status Unmarshall(util::conv::ByteReader& in, std::uint32_t total);
};

// A user as a device gave it, for a read-modify-write that must send back
// every section it does not set exactly as the device holds it: the main
// header's mask and every section (its bit and its body, known to this side
// or not) in the device's order. Only the header is decoded, for the id and
// the counts.
struct UserFrame {
  std::uint32_t Mask = 0;
  std::vector<std::pair<std::uint32_t, util::conv::Bytes>> Sections;
  // The header section's record (zero when the frame has none); SetHeader
  // changes it.
  VL2UserHdr Hdr{};

  // Reads one frame: `total` bytes (the main header's Size) from the reader,
  // which ends right after them. Fails with "Cannot unmarshall user info:
  // ..." for a section header or body past the frame, or a header section
  // shorter than its record.
  util::err::Status Read(util::conv::ByteReader& in, std::uint32_t mask, std::uint32_t total);
  // The body of the section of `bit`, or null.
  const util::conv::Bytes* Find(std::uint32_t bit) const;
  // The section of `bit` gets `body`; one the frame lacks is added where
  // this side's own frames place it (VL2UserInfo::Marshall's order).
  void Put(std::uint32_t bit, util::conv::Bytes body);
  void Remove(std::uint32_t bit);
  // The header record over the first bytes of the header section (bytes of
  // the section past the record stay as they are).
  void SetHeader(const VL2UserHdr& hdr);
  // The main header (the mask, the size of the sections) and the sections:
  // a frame read and written unchanged gives the same bytes.
  void Write(util::conv::ByteWriter& out) const;
};

}  // namespace relvane::proto::command::user::data
