/*
 * Sends the matching requests a device makes and finds the gateway's answers in the device's
 * request log. Each send function returns the sequence number, which the caller passes on with the
 * same command to wait for the answer or to test for it.
 */
#include "tools/devsim/matching.h"

#include <algorithm>

#include "proto/command/user/user.h"

namespace relvane::tools::devsim {

namespace {

constexpr std::size_t kUserIDField = 32;

Bytes Text(std::string_view s, bool zero) {
  Bytes b(s.begin(), s.end());
  if (zero) b.push_back(0);
  return b;
}

// The response flag is needed as well, since the log also holds the gateway's own requests.
bool IsAnswer(const Request& r, std::uint16_t command, std::uint16_t seq) {
  return r.header.IsResponse() && r.header.Command == command && r.header.SequenceNO == seq;
}

}  // namespace

util::err::Result<std::uint16_t> SendVerifyCard(Device& dev, std::uint8_t cardType, ByteSpan card) {
  return dev.SendRequest(cmd::kServerVerify, 0, cardType, card);
}

util::err::Result<std::uint16_t> SendVerifyUser(Device& dev, std::string_view userID, std::uint8_t cardType) {
  return dev.SendRequest(cmd::kServerVerify, 1, cardType, Text(userID, true));
}

util::err::Result<std::uint16_t> SendIdentify(Device& dev, std::uint32_t templateFormat, ByteSpan tmpl) {
  return dev.SendRequest(cmd::kServerIdentify, templateFormat, 0, tmpl);
}

util::err::Result<std::uint16_t> SendAPBCheck(Device& dev, std::string_view first,
                                              std::optional<std::string_view> second) {
  // The field starts zeroed, so "1001" is followed by 28 zeros; an identifier of 32 or more
  // characters fills it with no closing zero.
  Bytes data(kUserIDField, 0);
  std::copy_n(first.begin(), std::min(first.size(), kUserIDField), data.begin());
  if (second) {
    // A second identifier "77" makes the payload 32 + 2 + 1 = 35 bytes.
    auto s = Text(*second, true);
    data.insert(data.end(), s.begin(), s.end());
  }
  return dev.SendRequest(cmd::kCheckAPBViolation, 0, second ? 1 : 0, data);
}

util::err::Result<std::uint16_t> SendPhraseQuery(Device& dev, std::string_view userID) {
  return dev.SendRequest(cmd::kQueryUserPhrase, 0, 0, Text(userID, true));
}

// The cast restores the sign: 65235 reads as -301.
std::int32_t MatchAnswer::Code() const { return static_cast<std::int16_t>(packet.header.Code); }

std::optional<proto::command::user::data::VL2UserInfo> MatchAnswer::User() const {
  if (packet.header.Param1 != 1) return std::nullopt;
  auto users = proto::command::user::DecodeUserInfo(packet.payload);
  // A payload that fails to decode or holds other than one user counts as no user.
  if (!users || users->size() != 1) return std::nullopt;
  return std::move(users->front());
}

std::optional<MatchAnswer> WaitMatchAnswer(const Device& dev, std::uint16_t command, std::uint16_t seq,
                                           std::chrono::milliseconds timeout) {
  auto r = dev.WaitFor([&](const Request& req) { return IsAnswer(req, command, seq); }, timeout);
  if (!r) return std::nullopt;
  return MatchAnswer{*r};
}

bool HasMatchAnswer(const Device& dev, std::uint16_t command, std::uint16_t seq) {
  auto all = dev.Requests(command);
  return std::any_of(all.begin(), all.end(), [&](const Request& r) { return IsAnswer(r, command, seq); });
}

}  // namespace relvane::tools::devsim
