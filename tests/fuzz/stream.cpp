// The stream reader of a device link: bytes arrive in arbitrary chunks, the
// reader scans for the start code, reads headers and payloads, decrypts them
// when the link has a cipher, and carries bytes read past a packet over to
// the next. Every run feeds one stream in chunks (and sometimes lets the
// reader look for a packet while a read is pending, as the link does) and
// compares what comes out with a plain reading of the whole stream.
//
// Input: a mode byte, 4 bytes that steer the chunk sizes, then the stream.
// Mode bit 0: the link has a cipher. Bit 1: the rest is a list of packets
// the target writes as an honest device would (so encrypted packets are
// well formed): [junk length % 9][junk][36 header bytes][u16 payload
// length][payload]...; otherwise the rest is the stream itself.

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "proto/packet/header.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/reader.h"
#include "proto/socket/limits.h"
#include "tests/fuzz/fuzz.h"
#include "util/crypto/crypto.h"

namespace {

using namespace relvane;
using proto::packet::PacketHeader;
using proto::packet::SimplePacket;
using util::conv::Bytes;

// Small enough that the limit is reached often; big enough for payloads
// that take several reads.
constexpr std::size_t kMaxPayload = 4096;

const util::crypto::VelorinCrypto& Cipher() {
  static auto c = [] {
    Bytes salt(32);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0x21 + i);
    return *util::crypto::NewVelorinCrypto(salt);
  }();
  return *c;
}

struct Seen {
  PacketHeader header;
  Bytes payload;
  bool operator==(const Seen&) const = default;
};

struct Outcome {
  std::vector<Seen> packets;
  bool failed = false;
};

// The whole stream read in one pass, sizes in 64 bits.
Outcome ReadPlainly(const Bytes& s, const util::crypto::VelorinCrypto* cipher) {
  static constexpr std::uint8_t kStart[4] = {0x7B, 0x7B, 0x3C, 0x3C};
  Outcome out;
  std::size_t pos = 0;
  for (;;) {
    auto it = std::search(s.begin() + static_cast<std::ptrdiff_t>(pos), s.end(), std::begin(kStart), std::end(kStart));
    if (it == s.end()) return out;
    pos = static_cast<std::size_t>(it - s.begin());
    if (s.size() - pos < proto::packet::kHeaderSize) return out;
    auto h = PacketHeader::Get(s.data() + pos);
    pos += proto::packet::kHeaderSize;
    if (h.IsEncrypted() && cipher) (void)h.DecryptTail(*cipher);
    std::uint64_t size = h.PayloadSize;
    if (h.IsEncrypted()) size = (size + 15) / 16 * 16;
    if (size > kMaxPayload) {
      out.failed = true;
      return out;
    }
    if (s.size() - pos < size) return out;
    Bytes payload(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    if (h.IsEncrypted() && h.PayloadSize != 0 && cipher) (void)cipher->DecryptInPlace(payload);
    out.packets.push_back({h, std::move(payload)});
  }
}

// A tiny generator for chunk sizes, so the fuzzer steers them through 4
// bytes instead of one byte per chunk.
struct Chunks {
  std::uint32_t state;
  std::uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

Outcome ReadInChunks(const Bytes& s, const util::crypto::VelorinCrypto* cipher, std::uint32_t seed) {
  proto::socket::connection::StreamReader reader(
      [] { return util::log::Entry(); },
      [cipher]() -> std::shared_ptr<const util::crypto::VelorinCrypto> {
        if (!cipher) return nullptr;
        return std::shared_ptr<const util::crypto::VelorinCrypto>(cipher, [](const util::crypto::VelorinCrypto*) {});
      });
  Chunks chunks{seed | 1};
  // The largest chunk of this run: from single bytes to large reads.
  const std::size_t widest = 1 + (seed >> 24) * 4;
  Outcome out;
  auto drain = [&] {
    for (;;) {
      auto p = reader.Next();
      if (!p) {
        out.failed = true;
        return false;
      }
      if (!p->has_value()) return true;
      const SimplePacket& pkt = **p;
      // Every byte the header announced is there.
      FUZZ_CHECK(pkt.DummyPayload.size() >= pkt.Header.PayloadSize, "packet shorter than announced");
      FUZZ_CHECK(pkt.DummyPayload.size() == pkt.Header.AlignedPaylodaSize(), "payload of another size");
      out.packets.push_back({pkt.Header, pkt.DummyPayload.ToBytes()});
    }
  };
  std::size_t at = 0;
  while (drain()) {
    if (at == s.size()) break;
    auto r = chunks.Next();
    std::size_t want = std::min<std::size_t>(1 + r % widest, s.size() - at);
    auto space = reader.ReadSpace();
    FUZZ_CHECK(!space.empty(), "no room to read into");
    // The link may look for a packet while this read is pending.
    if ((r >> 20) % 4 == 0 && !drain()) break;
    std::size_t n = std::min(want, space.size());
    std::memcpy(space.data(), s.data() + at, n);
    reader.Commit(n);
    at += n;
  }
  return out;
}

// Honest packets with junk between them, encrypted when asked.
Bytes WritePackets(util::conv::ByteReader& in, const util::crypto::VelorinCrypto* cipher) {
  Bytes s;
  while (!in.Empty()) {
    auto junk = in.Raw(std::min<std::size_t>(*in.U8() % 9, in.Remaining()));
    s.insert(s.end(), junk->begin(), junk->end());
    auto raw = in.Raw(proto::packet::kHeaderSize);
    auto length = in.U16();
    if (!raw || !length) break;
    auto h = PacketHeader::Get(raw->data());
    h.StartCode = proto::packet::kStartCode;
    auto body = *in.Raw(std::min<std::size_t>(*length, in.Remaining()));
    h.PayloadSize = static_cast<std::uint32_t>(body.size());
    SimplePacket p(h, proto::packet::Payload(Bytes(body.begin(), body.end())));
    FUZZ_CHECK(p.AppendWire(s, h.IsEncrypted() ? cipher : nullptr).has_value(), "cannot write a packet");
  }
  return s;
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  proto::socket::GetLinkLimits().MaxPayloadSize = kMaxPayload;
  util::conv::ByteReader in(util::conv::ByteSpan(data, size));
  auto mode = in.U8();
  auto seed = in.U32();
  if (!mode || !seed) return 0;
  const util::crypto::VelorinCrypto* cipher = (*mode & 1) ? &Cipher() : nullptr;
  Bytes stream;
  if (*mode & 2) {
    stream = WritePackets(in, cipher);
  } else {
    auto rest = in.Rest();
    stream.assign(rest.begin(), rest.end());
  }

  auto want = ReadPlainly(stream, cipher);
  auto got = ReadInChunks(stream, cipher, *seed);
  FUZZ_CHECK(got.failed == want.failed, "the reader and the plain reading disagree on refusing the stream");
  FUZZ_CHECK(got.packets == want.packets, "the reader and the plain reading give other packets");
  return 0;
}
