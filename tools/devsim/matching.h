#pragma once

// Server-side matching from the device's side: a simulated device sends the
// verify, identify, anti-passback and user-phrase requests and reads the
// gateway's answers from its request log (an answer is logged like any
// packet and never answered).
//
//   auto seq = devsim::SendVerifyCard(dev, 1, cardBytes);
//   ... the client answers through the gateway ...
//   auto answer = devsim::WaitMatchAnswer(dev, devsim::cmd::kServerVerify, *seq);
//   EXPECT_EQ(answer->Code(), -301);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/command/user/data/user.h"
#include "tools/devsim/device.h"

namespace relvane::tools::devsim {

// Each returns the request's sequence number.
util::err::Result<std::uint16_t> SendVerifyCard(Device& dev, std::uint8_t cardType, ByteSpan card);
// The identifier ends with a zero byte.
util::err::Result<std::uint16_t> SendVerifyUser(Device& dev, std::string_view userID, std::uint8_t cardType = 0);
util::err::Result<std::uint16_t> SendIdentify(Device& dev, std::uint32_t templateFormat, ByteSpan tmpl);
// The first identifier fills a 32-byte field; a second one makes it a dual
// request and follows with a closing zero byte.
util::err::Result<std::uint16_t> SendAPBCheck(Device& dev, std::string_view first,
                                              std::optional<std::string_view> second = std::nullopt);
util::err::Result<std::uint16_t> SendPhraseQuery(Device& dev, std::string_view userID);

// An answer of the gateway as the device received it.
struct MatchAnswer {
  Request packet;
  // The result code as the device reads it: a negative code c travels as 65536 + c.
  std::int32_t Code() const;
  // The user a verify or identify answer carries (Param1 1): the one frame of
  // its payload, decoded by the shared user decoder.
  std::optional<proto::command::user::data::VL2UserInfo> User() const;
  std::string Phrase() const { return std::string(packet.payload.begin(), packet.payload.end()); }
};

// The answer to the request of that command and sequence number.
std::optional<MatchAnswer> WaitMatchAnswer(const Device& dev, std::uint16_t command, std::uint16_t seq,
                                           std::chrono::milliseconds timeout = 5s);
// True when any such answer was received (without waiting).
bool HasMatchAnswer(const Device& dev, std::uint16_t command, std::uint16_t seq);

}  // namespace relvane::tools::devsim
