// Per-packet cost of the packet codec on a plain TCP link, next to the bare
// cipher calls it is built on.
//
//   Raw/VelorinEncrypt, Raw/VelorinDecrypt  one call of the link's packet cipher
//                                           over the payload bytes
//   Raw/EVPEncrypt, Raw/EVPDecrypt          the same AES-256-CBC work straight
//                                           through OpenSSL EVP (IV reset, one
//                                           update, padding off)
//   Packet/Encode                           what a link's writer does per
//                                           packet: divide to the device's
//                                           maximum, encrypt the header tail and
//                                           the payload of every fragment into
//                                           the piece it writes (64 KiB)
//   Packet/Decode                           what the reader does per packet:
//                                           header, tail decryption, payload
//                                           copy out of the read buffer,
//                                           payload decryption

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "proto/packet/packet.h"
#include "proto/packet/wire.h"
#include "util/crypto/crypto.h"

namespace relvane::bench {
namespace {

using proto::packet::Bytes;
using proto::packet::PacketHeader;
using proto::packet::Payload;
using proto::packet::SimplePacket;
using util::crypto::DefaultVelorinCrypto;

// The device maximum the encode benchmarks divide to.
constexpr std::uint32_t kMaxPacketSize = 4096;

std::size_t Aligned(std::size_t n) { return (n + 15) / 16 * 16; }

void CodecSizes(benchmark::internal::Benchmark* b) {
  // A keep-alive-sized payload, a typical record, one packet filling the
  // device maximum, and a payload that is divided into 17 fragments.
  for (int n : {64, 1024, 4048, 65536}) b->Arg(n);
}

void RawVelorinEncrypt(benchmark::State& state) {
  auto& cipher = TestCipher();
  Bytes src = RandomBytes(static_cast<std::size_t>(state.range(0)));
  Bytes dst(Aligned(src.size()));
  for (auto _ : state) {
    auto st = cipher.Encrypt(dst, src);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(RawVelorinEncrypt)->Name("Raw/VelorinEncrypt")->Apply(CodecSizes);

void RawVelorinDecrypt(benchmark::State& state) {
  auto& cipher = TestCipher();
  Bytes src = RandomBytes(Aligned(static_cast<std::size_t>(state.range(0))));
  Bytes dst(src.size());
  for (auto _ : state) {
    auto st = cipher.Decrypt(dst, src);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(RawVelorinDecrypt)->Name("Raw/VelorinDecrypt")->Apply(CodecSizes);

void RawEVP(benchmark::State& state, bool encrypt) {
  EvpCbc evp(encrypt);
  Bytes src = RandomBytes(Aligned(static_cast<std::size_t>(state.range(0))));
  Bytes dst(src.size());
  for (auto _ : state) {
    evp.Run(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
void RawEVPEncrypt(benchmark::State& state) { RawEVP(state, true); }
void RawEVPDecrypt(benchmark::State& state) { RawEVP(state, false); }
BENCHMARK(RawEVPEncrypt)->Name("Raw/EVPEncrypt")->Apply(CodecSizes);
BENCHMARK(RawEVPDecrypt)->Name("Raw/EVPDecrypt")->Apply(CodecSizes);

void PacketEncode(benchmark::State& state) {
  // The writer's cipher is shared with the link; the benchmark's lives for
  // the process.
  const std::shared_ptr<const util::crypto::VelorinCrypto> cipher(std::shared_ptr<void>(), &TestCipher());
  auto buffer = std::make_shared<const Bytes>(RandomBytes(static_cast<std::size_t>(state.range(0))));
  Bytes piece(64 * 1024);
  std::size_t frags = 0;
  for (auto _ : state) {
    // As the send path does it: the request shares the caller's payload, and
    // the writer makes its fragments, divided to the device maximum, into
    // the piece it hands to the socket, which takes it all.
    auto p = SimplePacket::New(1, 0, proto::packet::cmd::VL2_CMD_GET_LOG, 0, 0, Payload(buffer));
    auto w = proto::packet::WireCursor::Make(p, kMaxPacketSize, cipher);
    if (!w) throw std::runtime_error(w.error().Text());
    frags = w->Fragments();
    while (!w->Done()) {
      auto r = w->Offer(piece, [](util::conv::ByteSpan b) -> util::err::Result<std::size_t> {
        benchmark::DoNotOptimize(b.data());
        return b.size();
      });
      if (!r) throw std::runtime_error(r.error().Text());
    }
  }
  state.counters["fragments"] = static_cast<double>(frags);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(PacketEncode)->Name("Packet/Encode")->Apply(CodecSizes);

void PacketDecode(benchmark::State& state) {
  auto& cipher = TestCipher();
  // One encrypted packet as it arrives (no division: this is the receiving
  // side, which takes whatever size the device sends).
  auto p = SimplePacket::New(1, 0, proto::packet::cmd::VL2_CMD_GET_LOG, 0, 0,
                             Payload(RandomBytes(static_cast<std::size_t>(state.range(0)))));
  p.Header.Flag |= proto::packet::kFlagResponse;
  Bytes wire;
  if (auto st = p.AppendWire(wire, &cipher); !st) throw std::runtime_error(st.error().Text());
  for (auto _ : state) {
    // As the link's reader does it with bytes in its read buffer.
    PacketHeader hdr = PacketHeader::Get(wire.data());
    if (hdr.IsEncrypted()) (void)hdr.DecryptTail(cipher);
    Bytes payload(hdr.AlignedPaylodaSize());
    std::memcpy(payload.data(), wire.data() + proto::packet::kHeaderSize, payload.size());
    SimplePacket got;
    got.Header = hdr;
    got.DummyPayload = Payload(std::move(payload));
    got.DecryptPayload(cipher);
    auto data = got.Data();
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(PacketDecode)->Name("Packet/Decode")->Apply(CodecSizes);

}  // namespace
}  // namespace relvane::bench
