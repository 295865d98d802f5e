// The user replies a device sends back: user frames one after the other
// (main header, then sections of declared sizes), the 64-byte entries of the
// user list and the statistic record.
//
// Input: a mode byte, then the joined reply payload.
//   0  user frames (decoded, and kept as the device sent them for a setter
//   that writes them back); 1  the list; 2  the statistic.

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "proto/command/user/user.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace relvane;
namespace user = proto::command::user;
namespace data = proto::command::user::data;
using proto::packet::PayloadHeader;
using util::conv::ByteReader;
using util::conv::ByteSpan;

// The frames' main sizes walk the payload to its end exactly.
bool FramesCover(ByteSpan payload, std::size_t users) {
  ByteReader r(payload);
  std::size_t n = 0;
  while (!r.Empty()) {
    PayloadHeader h;
    if (!data::ReadHeader(r, h) || !r.Skip(h.Size)) return false;
    ++n;
  }
  return n == users;
}

// A user written back as the gateway writes users: counts from the lists.
util::conv::Bytes Rewrite(data::VL2UserInfo& u) {
  u.Hdr.NumOfCard = static_cast<std::uint8_t>(u.CardData.size());
  u.Hdr.NumOfFinger = static_cast<std::uint8_t>(u.FingerData.size());
  u.Hdr.NumOfFace = static_cast<std::uint8_t>(u.FaceData.size() + u.FaceExData.size());
  util::conv::ByteWriter w;
  util::conv::ByteWriter body;
  auto main = u.Marshall(body);
  data::WriteHeader(w, main);
  w.Raw(body.Data());
  FUZZ_CHECK(main.Size == body.Size(), "a main header that does not describe its sections");
  return w.Take();
}

void Frames(ByteSpan payload) {
  auto users = user::DecodeUserInfo(payload);
  if (!users) {
    const auto text = users.error().Text();
    FUZZ_CHECK(text.rfind("Invalid main header: ", 0) == 0 || text.rfind("Invalid user info: ", 0) == 0,
               "user frames: another failure text");
    return;
  }
  FUZZ_CHECK(FramesCover(payload, users->size()), "user frames: the users do not match the main sizes");
  for (auto& u : *users) {
    // Lists too long for the one-byte counts cannot be written back as they are.
    if (u.CardData.size() > 255 || u.FingerData.size() > 255 || u.FaceData.size() + u.FaceExData.size() > 255)
      continue;
    (void)fmt::format("{:+} {:+}", u.Hdr, u.Setting);
    // The first write settles what the device may send loosely (a name with
    // blanks around it or over its width, a PIN of another size, zero access
    // groups); from the second on, writing what was read changes nothing.
    auto once = Rewrite(u);
    auto first = user::DecodeUserInfo(once);
    FUZZ_CHECK(first && first->size() == 1, "a user written back does not read");
    auto twice = Rewrite((*first)[0]);
    auto second = user::DecodeUserInfo(twice);
    FUZZ_CHECK(second && second->size() == 1, "a user written back twice does not read");
    FUZZ_CHECK(Rewrite((*second)[0]) == twice, "a user written back reads otherwise");
  }
}

// Frames kept as sent: written back unchanged they are the bytes read; with
// a part put in, the others stay as they were.
void HeldFrames(ByteSpan payload) {
  auto frames = user::DecodeUserFrames(payload);
  if (!frames) {
    const auto text = frames.error().Text();
    FUZZ_CHECK(text.rfind("Invalid main header: ", 0) == 0 || text.rfind("Invalid user info: ", 0) == 0,
               "held frames: another failure text");
    return;
  }
  FUZZ_CHECK(FramesCover(payload, frames->size()), "held frames: the frames do not match the main sizes");
  util::conv::ByteWriter w;
  for (const auto& f : *frames) f.Write(w);
  FUZZ_CHECK(util::conv::Bytes(payload.begin(), payload.end()) == w.Data(), "held frames: written back otherwise");
  for (auto& f : *frames) {
    const auto before = f.Sections;
    f.Put(data::kMaskAccessGroup, util::conv::Bytes{9, 0, 0, 0});
    auto h = f.Hdr;
    h.NumOfCard = 1;
    f.SetHeader(h);
    util::conv::ByteWriter one;
    f.Write(one);
    auto back = user::DecodeUserFrames(one.Data());
    FUZZ_CHECK(back && back->size() == 1, "held frames: a changed frame does not read");
    const auto& after = (*back)[0];
    FUZZ_CHECK(after.Hdr.NumOfCard == 1, "held frames: the header change is lost");
    auto others = [](const std::vector<std::pair<std::uint32_t, util::conv::Bytes>>& sections) {
      std::vector<std::pair<std::uint32_t, util::conv::Bytes>> out;
      for (const auto& s : sections)
        if (s.first != data::kMaskAccessGroup && s.first != data::kMaskHdr) out.push_back(s);
      return out;
    };
    FUZZ_CHECK(others(after.Sections) == others(before), "held frames: another section changed");
  }
}

void List(ByteSpan payload) {
  auto hdrs = user::DecodeUserList(payload);
  const bool whole = payload.size() % data::UserListPayload::kSize == 0;
  FUZZ_CHECK(hdrs.has_value() == whole, "user list: a partial entry accepted or a whole one refused");
  if (hdrs) FUZZ_CHECK(hdrs->size() == payload.size() / data::UserListPayload::kSize, "user list: entries lost");
}

void Statistic(ByteSpan payload) {
  auto s = user::DecodeUserStatistic(payload);
  FUZZ_CHECK(s.has_value() == (payload.size() >= data::VL2UserStatistic::kSize), "statistic: wrong size rule");
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan payload(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Frames(payload);
      HeldFrames(payload);
      break;
    case 1:
      List(payload);
      break;
    default:
      Statistic(payload);
      break;
  }
  return 0;
}
