#pragma once

// Shared by the targets that play the packets a device link delivers.

#include <algorithm>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "proto/socket/io/io.h"

namespace relvane::fuzz {

// A link never connected nor registered: replies to keep-alives fail to
// send, which the receive loop only logs.
inline const proto::socket::connection::ConnPtr& UnlinkedConn() {
  static auto c = proto::socket::connection::Conn::NewTCP(asio::ip::tcp::socket(proto::socket::io::GetIoContext()));
  return c;
}

// The input's next packet: 36 header bytes, a u16 payload length and the
// payload, cut short at the input's end. None once the input is used up.
inline std::optional<proto::packet::SimplePacket> NextPacket(util::conv::ByteReader& in) {
  auto raw = in.Raw(proto::packet::kHeaderSize);
  auto length = in.U16();
  if (!raw || !length) return std::nullopt;
  auto h = proto::packet::PacketHeader::Get(raw->data());
  auto body = *in.Raw(std::min<std::size_t>(*length, in.Remaining()));
  return proto::packet::SimplePacket(h, proto::packet::Payload(util::conv::Bytes(body.begin(), body.end())));
}

}  // namespace relvane::fuzz
