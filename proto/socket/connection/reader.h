#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/crypto/crypto.h"
#include "util/err/error.h"
#include "util/log/log.h"

namespace relvane::proto::socket::connection {

// The reading side of a device link without its socket: the carry-over
// buffer, the start-code scan, the header, the payload and its decryption.
// The link reads from its socket into the span ReadSpace gives, reports the
// count with Commit, and takes whole packets out with Next. No byte read past
// a packet is ever lost: it stays buffered for the next one.
//
// Not thread-safe: the link uses it on its strand only. Next may run while a
// read into the last ReadSpace is in flight; it never moves or shrinks that
// span.
class StreamReader {
 public:
  using LogFn = std::function<util::log::Entry()>;
  using CipherFn = std::function<std::shared_ptr<const util::crypto::VelorinCrypto>()>;

  // log gives the entry the reader's lines are written with; cipher the
  // link's packet cipher at the moment of the call (none: packets are taken
  // as they come).
  StreamReader(LogFn log, CipherFn cipher) : log_(std::move(log)), cipher_(std::move(cipher)) {}

  // Where the next read goes: the rest of the payload being received, or the
  // free space behind the buffered bytes (moved to the front first; the
  // buffer starts small and grows only while reads keep filling it).
  std::span<std::uint8_t> ReadSpace();
  // n bytes were read into the span ReadSpace gave last.
  void Commit(std::size_t n);

  // The next whole packet from the bytes read; none when more bytes are
  // needed; an error when the packet cannot be accepted (the link must then
  // be dropped).
  util::err::Result<std::optional<packet::SimplePacket>> Next();

  // How far the packet being read has come, for the texts of read errors.
  enum class Stage : std::uint8_t { StartCode, Header, Payload };
  Stage GetStage() const;
  // Bytes read and not yet used.
  std::size_t Buffered() const { return rend_ - rbeg_; }

 private:
  LogFn log_;
  CipherFn cipher_;
  // Carry-over buffer: bytes [rbeg_, rend_) of rbuf_ are read and not yet
  // used.
  util::conv::Bytes rbuf_;
  std::size_t rbeg_ = 0;
  std::size_t rend_ = 0;
  // The last read filled its whole span (the buffer may grow).
  bool readFilled_ = false;
  // The span ReadSpace gave last is the payload's.
  bool intoPayload_ = false;
  bool startFound_ = false;
  bool hdrReady_ = false;
  packet::PacketHeader hdr_;
  packet::PayloadBuffer payload_;
  std::size_t payloadFilled_ = 0;
};

}  // namespace relvane::proto::socket::connection
