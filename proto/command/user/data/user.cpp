#include "proto/command/user/data/user.h"

#include "util/conv/text.h"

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
    case kMaskName:
      u.Name = util::conv::TrimBufToString(body);
      return {};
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
    // A label: its one conversion, which gives a converted name back as it is.
    s.Add(kMaskName, kNameSize, [&] {
      util::record::FixedText<kNameSize> field;
      field.Assign(util::conv::FieldText("name", Name, kNameSize, util::conv::FieldKind::kLabel).value_or(""));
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

Status VL2UserInfo::Unmarshall(ByteReader& in, std::uint32_t total) {
  auto frame = in.Raw(total);
  if (!frame) return Fail("Cannot unmarshall user info", frame.error());
  ByteReader r(*frame);
  while (!r.Empty()) {
    PayloadHeader sub;
    if (auto st = ReadHeader(r, sub); !st) return Fail("Cannot unmarshall user info", st.error());
    auto body = r.Raw(sub.Size);
    if (!body) return Fail("Cannot unmarshall user info", body.error());
    if (auto st = ReadSection(*this, sub.Mask, *body); !st) return Fail("Cannot unmarshall user info", st.error());
  }
  return {};
}

}  // namespace relvane::proto::command::user::data
