#include "proto/command/user/data/user.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace relvane::proto::command::user::data {

namespace {

namespace rec = util::record;
using packet::PayloadHeader;
using util::conv::ByteReader;
using util::conv::ByteWriter;
using util::err::Fail;
using util::err::Status;

constexpr std::uint32_t kSubHeader = PayloadHeader::kSize;

// Writes one section and accounts for it in the main header.
class Sections {
 public:
  explicit Sections(ByteWriter& out) : out_(out) {}

  template <typename Body>
  void Add(std::uint32_t mask, std::size_t size, Body&& body) {
    WriteHeader(out_, PayloadHeader{mask, static_cast<std::uint32_t>(size)});
    body();
    main_.Mask |= mask;
    main_.Size += static_cast<std::uint32_t>(size) + kSubHeader;
  }
  template <rec::Record R>
  void AddRecord(std::uint32_t mask, const R& r) {
    Add(mask, R::kSize, [&] { rec::EncodeTo(out_, r); });
  }
  template <rec::Record R>
  void AddList(std::uint32_t mask, const std::vector<R>& items) {
    Add(mask, items.size() * R::kSize, [&] { rec::EncodeItems<R>(out_, items); });
  }
  PayloadHeader Main() const { return main_; }

 private:
  ByteWriter& out_;
  PayloadHeader main_{};
};

// One fixed section: the record from the start of the body; a body shorter
// than the record is malformed, bytes after it are not the record's.
template <rec::Record R>
Status ReadRecord(util::conv::ByteSpan body, R& out) {
  ByteReader r(body);
  return rec::DecodeFrom(r, out);
}

// A list section: every whole record of the body.
template <rec::Record R>
Status ReadList(util::conv::ByteSpan body, std::vector<R>& out) {
  ByteReader r(body);
  const std::size_t n = body.size() / R::kSize;
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& item = out.emplace_back();
    if (auto st = rec::DecodeFrom(r, item); !st) return st;
  }
  return {};
}

Status ReadSection(VL2UserInfo& u, std::uint32_t mask, util::conv::ByteSpan body) {
  switch (mask) {
    case kMaskHdr:
      return ReadRecord(body, u.Hdr);
    case kMaskSetting:
      return ReadRecord(body, u.Setting);
    case kMaskSettingEx: {
      VL2UserSettingEx s;
      if (auto st = ReadRecord(body, s); !st) return st;
      u.SettingEx = s;
      return {};
    }
    case kMaskPhoto: {
      auto photo = std::make_unique<VL2UserPhoto>();
      if (auto st = ReadRecord(body, *photo); !st) return st;
      u.Photo = std::move(photo);
      return {};
    }
    case kMaskJob: {
      VL2Job job;
      if (auto st = ReadRecord(body, job); !st) return st;
      u.JobData = job;
      return {};
    }
    case kMaskName: {
      // The bytes as the device holds them: a name read and written back
      // must reach the device unchanged, whatever its bytes.
      const std::string_view all(reinterpret_cast<const char*>(body.data()), body.size());
      u.Name = std::string(all.substr(0, all.find('\0')));
      return {};
    }
    case kMaskPIN:
      u.PIN.assign(body.begin(), body.end());
      return {};
    case kMaskCard:
      return ReadList(body, u.CardData);
    case kMaskFinger:
      return ReadList(body, u.FingerData);
    case kMaskFace:
      return ReadList(body, u.FaceData);
    case kMaskFaceEx:
      return ReadList(body, u.FaceExData);
    case kMaskAccessGroup:
    {
      ByteReader r(body);
      while (r.Remaining() >= 4) {
        if (auto id = r.U32(); *id != 0) u.AccessGroupID.push_back(*id);
      }
      return {};
    }
    case kMaskPhrase:
      u.Phrase = util::conv::Bytes(body.begin(), body.end());
      return {};
    default:  // what this side does not know
      return {};
  }
}

}  // namespace

void WriteHeader(ByteWriter& w, const PayloadHeader& h) { util::record::EncodeTo(w, h); }

Status ReadHeader(ByteReader& r, PayloadHeader& h) { return util::record::DecodeFrom(r, h); }

PayloadHeader VL2UserInfo::Marshall(ByteWriter& out) const {
  Sections s(out);
  s.AddRecord(kMaskHdr, Hdr);
  s.AddRecord(kMaskSetting, Setting);
  if (!Name.empty()) {
    // The bytes the field holds: a client's name came in through its label
    // conversion, a device's name as the device held it.
    s.Add(kMaskName, kNameSize, [&] {
      util::record::FixedText<kNameSize> field;
      field.Assign(Name);
      out.Array(field);
    });
  }
  if (Photo && Photo->Size != 0) s.AddRecord(kMaskPhoto, *Photo);
  if (!PIN.empty()) s.Add(kMaskPIN, kPINSize, [&] { out.Fixed(PIN, kPINSize); });
  if (Hdr.NumOfCard != 0 && !CardData.empty()) s.AddList(kMaskCard, CardData);
  if (Hdr.NumOfFinger != 0 && !FingerData.empty()) s.AddList(kMaskFinger, FingerData);
  if (Hdr.NumOfFace != 0 && !FaceData.empty()) s.AddList(kMaskFace, FaceData);
  if (JobData) s.AddRecord(kMaskJob, *JobData);
  if (!AccessGroupID.empty()) {
    s.Add(kMaskAccessGroup, AccessGroupID.size() * 4, [&] {
      for (auto id : AccessGroupID) out.U32(id);
    });
  }
  if (Phrase) s.Add(kMaskPhrase, Phrase->size(), [&] { out.Raw(*Phrase); });
  if (SettingEx) s.AddRecord(kMaskSettingEx, *SettingEx);
  if (Hdr.NumOfFace != 0 && !FaceExData.empty()) s.AddList(kMaskFaceEx, FaceExData);
  return s.Main();
}

namespace {

// Hands each section of one user's frame of `total` bytes to
// each(mask, body), in the order the frame holds them.
template <typename Each>
Status ForEachSection(ByteReader& in, std::uint32_t total, Each&& each) {
  auto frame = in.Raw(total);
  if (!frame) return Fail("Cannot unmarshall user info", frame.error());
  ByteReader r(*frame);
  while (!r.Empty()) {
    PayloadHeader sub;
    if (auto st = ReadHeader(r, sub); !st) return Fail("Cannot unmarshall user info", st.error());
    auto body = r.Raw(sub.Size);
    if (!body) return Fail("Cannot unmarshall user info", body.error());
    if (auto st = each(sub.Mask, *body); !st) return Fail("Cannot unmarshall user info", st.error());
  }
  return {};
}

}  // namespace

Status VL2UserInfo::Unmarshall(ByteReader& in, std::uint32_t total) {
  return ForEachSection(in, total,
                        [this](std::uint32_t mask, util::conv::ByteSpan body) { return ReadSection(*this, mask, body); });
}

namespace {

// Where this side's own frames place each section (Marshall's order); a
// section of a bit not listed comes after them all.
constexpr std::uint32_t kSectionOrder[] = {kMaskHdr,    kMaskSetting,     kMaskName,   kMaskPhoto, kMaskPIN,
                                           kMaskCard,   kMaskFinger,      kMaskFace,   kMaskJob,   kMaskAccessGroup,
                                           kMaskPhrase, kMaskSettingEx,   kMaskFaceEx};

std::size_t RankOf(std::uint32_t bit) {
  for (std::size_t i = 0; i < std::size(kSectionOrder); ++i)
    if (kSectionOrder[i] == bit) return i;
  return std::size(kSectionOrder);
}

}  // namespace

Status UserFrame::Read(ByteReader& in, std::uint32_t mask, std::uint32_t total) {
  Mask = mask;
  return ForEachSection(in, total, [this](std::uint32_t bit, util::conv::ByteSpan body) -> Status {
    // The first header section is the one matched and changed.
    if (bit == kMaskHdr && Find(kMaskHdr) == nullptr) {
      if (auto st = ReadRecord(body, Hdr); !st) return st;
    }
    Sections.emplace_back(bit, util::conv::Bytes(body.begin(), body.end()));
    return {};
  });
}

const util::conv::Bytes* UserFrame::Find(std::uint32_t bit) const {
  for (const auto& [b, body] : Sections)
    if (b == bit) return &body;
  return nullptr;
}

void UserFrame::Put(std::uint32_t bit, util::conv::Bytes body) {
  for (auto& [b, old] : Sections) {
    if (b == bit) {
      old = std::move(body);
      return;
    }
  }
  const std::size_t rank = RankOf(bit);
  auto at = std::find_if(Sections.begin(), Sections.end(), [&](const auto& s) { return RankOf(s.first) > rank; });
  Sections.emplace(at, bit, std::move(body));
  Mask |= bit;
}

void UserFrame::Remove(std::uint32_t bit) {
  std::erase_if(Sections, [&](const auto& s) { return s.first == bit; });
  Mask &= ~bit;
}

void UserFrame::SetHeader(const VL2UserHdr& hdr) {
  Hdr = hdr;
  util::conv::Bytes record = rec::Encode(hdr);
  for (auto& [b, body] : Sections) {
    if (b != kMaskHdr) continue;
    // Read refused a header section shorter than the record.
    if (body.size() < record.size()) body.resize(record.size());
    std::copy(record.begin(), record.end(), body.begin());
    return;
  }
  Put(kMaskHdr, std::move(record));
}

void UserFrame::Write(ByteWriter& out) const {
  std::uint32_t size = 0;
  for (const auto& [b, body] : Sections) size += kSubHeader + static_cast<std::uint32_t>(body.size());
  WriteHeader(out, PayloadHeader{Mask, size});
  for (const auto& [b, body] : Sections) {
    WriteHeader(out, PayloadHeader{b, static_cast<std::uint32_t>(body.size())});
    out.Raw(body);
  }
}

}  // namespace relvane::proto::command::user::data
