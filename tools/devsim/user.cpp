/*
 * Plays the user database of a simulated device: it takes frames apart into sections by mask bit,
 * keeps them per user id and builds frames again on request. InstallUser connects the commands to
 * the UserStore in the device's slot; writes pass through ReadFrame and Recount, and frames go out
 * through WriteFrame. ReadFrame insists on a header section because the later steps take the id
 * and the counts from it. Requests are parsed before mu_ is taken, so a malformed one leaves the
 * users untouched.
 */
#include "tools/devsim/user.h"

#include <algorithm>
#include <set>

#include "proto/command/user/user.h"
#include "proto/packet/cmd/cmd.h"
#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

namespace {

namespace code = proto::packet::cmd;
namespace rec = util::record;
namespace data = proto::command::user::data;
using proto::packet::PayloadHeader;
using util::conv::ByteReader;
using util::conv::ByteWriter;

// The sections a keep flag of the update mask holds on to.
constexpr std::pair<std::uint8_t, std::uint32_t> kKeeps[] = {
    {1, data::kMaskPhrase},  {2, data::kMaskJob},     {4, data::kMaskName},
    {8, data::kMaskPhoto},   {16, data::kMaskPIN},    {32, data::kMaskCard},
    {64, data::kMaskFinger}, {128, data::kMaskFace},  {128, data::kMaskFaceEx},
};

// One frame at the reader: its sections, checked by the gateway's own
// decoder first (a frame it cannot read is refused here too).
std::optional<UserStore::Sections> ReadFrame(ByteReader& r) {
  PayloadHeader main;
  if (!data::ReadHeader(r, main)) return std::nullopt;
  {
    // The check runs on a copy of the reader, so r still stands at the start of the frame's body
    // for the Raw call below.
    ByteReader check(r);
    data::VL2UserInfo u;
    if (!u.Unmarshall(check, main.Size)) return std::nullopt;
  }
  auto frame = r.Raw(main.Size);
  if (!frame) return std::nullopt;
  ByteReader sr(*frame);
  UserStore::Sections s;
  while (!sr.Empty()) {
    PayloadHeader sub;
    if (!data::ReadHeader(sr, sub)) return std::nullopt;
    auto body = sr.Raw(sub.Size);
    if (!body) return std::nullopt;
    s[sub.Mask] = Bytes(body->begin(), body->end());
  }
  // Without the header there is no user id to file the frame under.
  if (!s.contains(data::kMaskHdr)) return std::nullopt;
  return s;
}

// A user's key: the bytes of its id field before the first zero byte, as a
// device compares them ("u1" and "u1 " are two users).
std::string KeyOf(const data::VL2UserHdr& h) { return std::string(h.UserID.Held()); }

data::VL2UserHdr HeaderOf(const UserStore::Sections& s) {
  auto it = s.find(data::kMaskHdr);
  if (it == s.end()) return {};
  return rec::Decode<data::VL2UserHdr>(it->second).value_or(data::VL2UserHdr{});
}

std::size_t CountOf(const UserStore::Sections& s, std::uint32_t mask, std::size_t size) {
  auto it = s.find(mask);
  // Sections hold fixed-size records back to back, so the length gives the count: three records'
  // worth of bytes give 3, and an incomplete tail is not counted.
  return it == s.end() ? 0 : it->second.size() / size;
}

// The header with the counts of the sections stored.
void Recount(UserStore::Sections& s) {
  auto h = HeaderOf(s);
  // The sender's counts are overwritten, because Store may have dropped sections or carried old
  // ones over since the header was built. Faces are the sum of two section kinds.
  h.NumOfCard = static_cast<std::uint8_t>(CountOf(s, data::kMaskCard, data::VL2CSNCard::kSize));
  h.NumOfFinger = static_cast<std::uint8_t>(CountOf(s, data::kMaskFinger, data::VL2Fingerprint::kSize));
  h.NumOfFace = static_cast<std::uint8_t>(CountOf(s, data::kMaskFace, data::VL2Face::kSize) +
                                          CountOf(s, data::kMaskFaceEx, data::VL2FaceEx::kSize));
  s[data::kMaskHdr] = rec::Encode(h);
}

void WriteFrame(ByteWriter& w, const UserStore::Sections& s, std::uint32_t mask) {
  PayloadHeader main{};
  // The main header precedes the sections and needs their total, hence a first pass. Each section
  // adds an 8-byte sub header to its length, so sections of 20 and 30 bytes give 66. The second
  // loop must use the same filter, or the size would not match what follows. The header section
  // passes any mask, so mask 0 yields it alone.
  for (const auto& [bit, body] : s) {
    if (bit != data::kMaskHdr && !(bit & mask)) continue;
    main.Mask |= bit;
    main.Size += static_cast<std::uint32_t>(PayloadHeader::kSize + body.size());
  }
  data::WriteHeader(w, main);
  for (const auto& [bit, body] : s) {
    if (bit != data::kMaskHdr && !(bit & mask)) continue;
    data::WriteHeader(w, PayloadHeader{bit, static_cast<std::uint32_t>(body.size())});
    w.Raw(body);
  }
}

std::optional<std::vector<std::string>> IDList(const Request& req) {
  ByteReader r(req.payload);
  PayloadHeader h;
  if (!data::ReadHeader(r, h) || h.Size != req.header.Param1 * data::kUserIDSize) return std::nullopt;
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < req.header.Param1; ++i) {
    data::VL2_USER_ID id;
    if (!r.Array(id)) return std::nullopt;
    // Held cuts the id as KeyOf does, so these strings can be looked up as keys of the store.
    ids.emplace_back(id.Held());
  }
  return ids;
}

}  // namespace

std::vector<FrameSections> SectionsOf(ByteSpan payload) {
  std::vector<FrameSections> out;
  ByteReader r(payload);
  PayloadHeader main;
  // More lenient than ReadFrame: reading stops at the first frame that does not fit, and what was
  // collected until then is returned. A section that overruns its frame is left out, but its user
  // stays in the list.
  while (data::ReadHeader(r, main)) {
    auto frame = r.Raw(main.Size);
    if (!frame) break;
    auto& user = out.emplace_back();
    ByteReader sr(*frame);
    PayloadHeader sub;
    while (data::ReadHeader(sr, sub) && sr.Skip(sub.Size)) user.emplace_back(sub.Mask, sub.Size);
  }
  return out;
}

util::err::Status UserStore::Put(ByteSpan frame) {
  ByteReader r(frame);
  auto s = ReadFrame(r);
  if (!s) return util::err::Fail("Invalid user frame");
  Recount(*s);
  std::lock_guard lk(mu_);
  // std::move is only a cast, so the key is still read from the full sections before the
  // assignment empties them. An existing user is replaced whole; keep flags play no part here.
  users_[KeyOf(HeaderOf(*s))] = std::move(*s);
  return {};
}

std::vector<std::string> UserStore::IDs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : users_) ids.push_back(id);
  return ids;
}

std::optional<UserStore::Sections> UserStore::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> UserStore::Section(const std::string& id, std::uint32_t mask) const {
  auto s = Get(id);
  if (!s || !s->contains(mask)) return std::nullopt;
  return s->at(mask);
}

std::optional<data::VL2UserInfo> UserStore::Decode(const std::string& id) const {
  auto s = Get(id);
  if (!s) return std::nullopt;
  ByteWriter w;
  WriteFrame(w, *s, data::kMaskAll);
  ByteReader r(w.Data());
  PayloadHeader main;
  if (!data::ReadHeader(r, main)) return std::nullopt;
  data::VL2UserInfo u;
  if (!u.Unmarshall(r, main.Size)) return std::nullopt;
  return u;
}

std::size_t UserStore::Size() const {
  std::lock_guard lk(mu_);
  return users_.size();
}

void UserStore::Clear() {
  std::lock_guard lk(mu_);
  users_.clear();
}

std::uint16_t UserStore::Store(std::uint32_t count, ByteSpan payload, Mode mode) {
  ByteReader r(payload);
  std::vector<Sections> frames;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto s = ReadFrame(r);
    if (!s) return kCodeInvalidParam;
    frames.push_back(std::move(*s));
  }
  // Bytes left over after count frames refuse the request, and nothing has been stored up to this
  // point.
  if (!r.Empty()) return kCodeInvalidParam;
  std::lock_guard lk(mu_);
  // The existence rules are tested for the whole batch under the same lock as the writes: if one
  // of five users to enroll exists, none of the five is stored.
  for (const auto& f : frames) {
    const auto id = KeyOf(HeaderOf(f));
    const bool exists = users_.contains(id);
    if (mode == Mode::kEnroll && exists) return kCodeUserExists;
    if (mode == Mode::kUpdate && !exists) return kCodeUserNotFound;
  }
  for (auto& f : frames) {
    const auto hdr = HeaderOf(f);
    const auto id = KeyOf(hdr);
    if (auto it = users_.find(id); it != users_.end()) {
      for (auto [keep, mask] : kKeeps) {
        // A kept section is dropped from the new frame even if the stored user has none to take
        // its place. InfoMask 20 (16 + 4) keeps PIN and name; 128 matches two entries and keeps
        // both face kinds. Sections neither sent nor kept are lost, since f replaces the user. For
        // a new user the flags have no effect.
        if (!(hdr.InfoMask & keep)) continue;
        f.erase(mask);
        if (auto old = it->second.find(mask); old != it->second.end()) f[mask] = old->second;
      }
    }
    Recount(f);
    users_[id] = std::move(f);
  }
  return kCodeSuccess;
}

Bytes UserStore::Frames(const std::vector<std::string>& ids, std::uint32_t mask) const {
  std::lock_guard lk(mu_);
  ByteWriter w;
  // An empty list selects every user. A get request reaches this with Param1 0 and a header of
  // Size 0; one without any payload gets List instead.
  if (ids.empty()) {
    for (const auto& [_, s] : users_) WriteFrame(w, s, mask);
  } else {
    // Each user once, in the order first asked for.
    std::set<std::string> sent;
    for (const auto& id : ids) {
      auto it = users_.find(id);
      if (it != users_.end() && sent.insert(id).second) WriteFrame(w, it->second, mask);
    }
  }
  return w.Take();
}

Bytes UserStore::List() const {
  std::lock_guard lk(mu_);
  ByteWriter w;
  for (const auto& [_, s] : users_) {
    data::UserListPayload entry;
    entry.UserHdr = HeaderOf(s);
    // A frame of the header alone, as its headers tell.
    ByteWriter hw;
    // The main size covers the sub header and the record, the sub size the record alone. The 16
    // bytes written are then split into the entry's two 8-byte fields.
    data::WriteHeader(hw, {data::kMaskHdr, static_cast<std::uint32_t>(PayloadHeader::kSize + data::VL2UserHdr::kSize)});
    data::WriteHeader(hw, {data::kMaskHdr, static_cast<std::uint32_t>(data::VL2UserHdr::kSize)});
    std::copy_n(hw.Data().begin(), 8, entry.MainHdr.begin());
    std::copy_n(hw.Data().begin() + 8, 8, entry.SubHdr.begin());
    rec::EncodeTo(w, entry);
  }
  return w.Take();
}

std::size_t UserStore::Delete(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& id : ids) n += users_.erase(id);
  return n;
}

data::VL2UserStatistic UserStore::Statistic() const {
  std::lock_guard lk(mu_);
  data::VL2UserStatistic st;
  st.NumUsers = static_cast<std::uint32_t>(users_.size());
  for (const auto& [_, s] : users_) {
    st.NumCards += static_cast<std::uint32_t>(CountOf(s, data::kMaskCard, data::VL2CSNCard::kSize));
    st.NumFingerprints += static_cast<std::uint32_t>(CountOf(s, data::kMaskFinger, data::VL2Fingerprint::kSize));
    st.NumFaces += static_cast<std::uint32_t>(CountOf(s, data::kMaskFace, data::VL2Face::kSize) +
                                              CountOf(s, data::kMaskFaceEx, data::VL2FaceEx::kSize));
    // Counted by presence: a user whose name section is empty still adds one.
    st.NumNames += s.contains(data::kMaskName) ? 1 : 0;
    st.NumImages += s.contains(data::kMaskPhoto) ? 1 : 0;
    st.NumPhrases += s.contains(data::kMaskPhrase) ? 1 : 0;
  }
  return st;
}

void InstallUser(HandlerTable& t) {
  auto& h = t.handlers;
  h[code::VL2_CMD_GET_USER] = [](const Request& req, DeviceState& st) {
    auto users = st.Slot<UserStore>();
    if (req.payload.empty()) return Reply::WithPayload(users->List());
    auto ids = IDList(req);
    if (!ids) return Reply::Error(kCodeInvalidParam);
    return Reply::WithPayload(users->Frames(*ids, req.header.Param2));
  };
  h[code::VL2_CMD_SET_USER] = [](const Request& req, DeviceState& st) {
    auto mode = req.header.Code == 1 ? UserStore::Mode::kOverwrite : UserStore::Mode::kEnroll;
    return Reply::Error(st.Slot<UserStore>()->Store(req.header.Param1, req.payload, mode));
  };
  h[proto::command::user::kUpdateUser] = [](const Request& req, DeviceState& st) {
    return Reply::Error(st.Slot<UserStore>()->Store(req.header.Param1, req.payload, UserStore::Mode::kUpdate));
  };
  h[code::VL2_CMD_DEL_USER] = [](const Request& req, DeviceState& st) {
    auto users = st.Slot<UserStore>();
    // Code 1 empties the store without reading the payload. In the other form, ids that match no
    // user are ignored and the reply is the same.
    if (req.header.Code == 1) {
      users->Clear();
      return Reply{};
    }
    auto ids = IDList(req);
    if (!ids) return Reply::Error(kCodeInvalidParam);
    users->Delete(*ids);
    return Reply{};
  };
  h[proto::command::user::kGetUserStatistic] = [](const Request&, DeviceState& st) {
    return Reply::WithPayload(rec::Encode(st.Slot<UserStore>()->Statistic()));
  };
}

}  // namespace relvane::tools::devsim
