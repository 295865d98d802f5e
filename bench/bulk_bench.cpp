// Throughput of a long multi-packet reply on a plain TCP link, measured
// through the gateway's own receive path, next to raw AES-256-CBC decryption.
//
// Bulk/ReceivePath/<max>: a real loopback TCP connection. The gateway end is a
// link of the connection table with its session cipher and its receive loop
// running on the I/O threads; the device end is a plain socket served by a
// thread that answers each request with 50 MiB split into encrypted fragments
// of at most <max> bytes (prepared once, only the sequence number is patched).
// One iteration is one exchange as a command handler runs it: the request goes
// out, the reader finds and decrypts every fragment, the command queue hands
// each to the waiting caller, which joins the payloads.
//
// Raw/EVPDecryptBulk: one OpenSSL EVP AES-256-CBC decryption over 50 MiB on
// one thread, the physical limit of that path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "proto/command/exchange/exchange.h"
#include "proto/handler/receive/receive.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "proto/socket/connection/connection.h"
#include "proto/socket/io/io.h"
#include "proto/socket/queue/queue.h"
#include "util/crypto/crypto.h"

namespace relvane::bench {
namespace {

using proto::packet::Bytes;
using proto::packet::PacketHeader;
using proto::packet::Payload;
using proto::packet::SimplePacket;
namespace cmd = proto::packet::cmd;
namespace conn = proto::socket::connection;

constexpr std::size_t kBulkSize = 50u << 20;
constexpr std::uint32_t kDeviceID = 0xB0B0;

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

const Bytes& Plain() {
  static const Bytes* b = new Bytes(RandomBytes(kBulkSize, 11));
  return *b;
}

// One gateway link and the simulated device at its other end. Made on first
// use and kept for the life of the process.
class BulkLink {
 public:
  explicit BulkLink(std::uint32_t maxPacket) {
    asio::ip::tcp::acceptor acc(proto::socket::io::GetIoContext(),
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(acc.local_endpoint().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect the device end");
    }
    conn_ = conn::Conn::NewTCP(acc.accept());

    auto& table = conn::GetConnectionHandler();
    auto key = table.AddNotSecured(conn_);
    if (!key) throw std::runtime_error(key.error().Text());
    if (auto r = device_.SetSalt(*key); !r) throw std::runtime_error(r.error().Text());
    (void)table.SetDeviceInfo(conn_, proto::packet::SystemInfo{kDeviceID, {}});
    (void)table.SetHandshake(conn_, proto::packet::VL2Handshake{});  // the device takes undivided requests

    // The reply: every fragment encrypted as the device sends it.
    const std::size_t frag = (maxPacket - proto::packet::kHeaderSize) / 16 * 16;
    auto buf = std::make_shared<const Bytes>(Plain());
    const std::size_t count = (kBulkSize + frag - 1) / frag;
    reply_.reserve(kBulkSize + count * (proto::packet::kHeaderSize + 16));
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t off = i * frag;
      std::size_t len = std::min(frag, kBulkSize - off);
      bool last = i + 1 == count;
      auto flag = static_cast<std::uint8_t>(proto::packet::kFlagResponse | (last ? 0 : proto::packet::kFlagMorePacket));
      SimplePacket p(PacketHeader::Make(kDeviceID, flag, 0, static_cast<std::uint16_t>(i),
                                        static_cast<std::uint16_t>(count), static_cast<std::uint32_t>(len), 0,
                                        cmd::VL2_CMD_GET_LOG, 0, 0),
                     Payload(buf, off, len));
      fragOffsets_.push_back(reply_.size());
      if (auto st = p.AppendWire(reply_, &device_); !st) throw std::runtime_error(st.error().Text());
    }
    fragments_ = count;

    proto::handler::receive::GetAsyncPacketHandler().Start(conn_, kDeviceID);
    std::thread([this] { Serve(); }).detach();
  }

  const conn::ConnPtr& Conn() const { return conn_; }
  std::size_t Fragments() const { return fragments_; }
  // The reply as the device writes it, and the gateway's cipher of the link.
  const Bytes& ReplyWire() const { return reply_; }
  std::shared_ptr<const util::crypto::VelorinCrypto> GatewayCipher() const {
    auto c = conn::GetConnectionHandler().GetCryptor(conn_);
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }

 private:
  // The device: answers keep-alives and every log request with the reply.
  void Serve() {
    std::uint8_t h[proto::packet::kHeaderSize];
    Bytes scratch;
    for (;;) {
      if (!ReadFull(fd_, h, sizeof h)) return;
      PacketHeader hdr = PacketHeader::Get(h);
      if (hdr.IsEncrypted()) (void)hdr.DecryptTail(device_);
      scratch.resize(hdr.AlignedPaylodaSize());
      if (!scratch.empty() && !ReadFull(fd_, scratch.data(), scratch.size())) return;
      if (hdr.Command == cmd::VL2_CMD_GET_LOG) {
        for (auto off : fragOffsets_) {
          reply_[off + 14] = static_cast<std::uint8_t>(hdr.SequenceNO & 0xFF);
          reply_[off + 15] = static_cast<std::uint8_t>(hdr.SequenceNO >> 8);
        }
        if (!WriteFull(fd_, reply_.data(), reply_.size())) return;
      } else if (hdr.Command == cmd::VL2_CMD_KEEP_ALIVE) {
        SimplePacket r(PacketHeader::Make(kDeviceID, proto::packet::kFlagResponse, hdr.SequenceNO, 0, 1, 0, 0,
                                          cmd::VL2_CMD_KEEP_ALIVE, 0, 0),
                       Payload());
        Bytes wire;
        (void)r.AppendWire(wire, &device_);
        if (!WriteFull(fd_, wire.data(), wire.size())) return;
      }
    }
  }

  int fd_ = -1;
  conn::ConnPtr conn_;
  util::crypto::DefaultVelorinCrypto device_;
  Bytes reply_;
  std::vector<std::size_t> fragOffsets_;
  std::size_t fragments_ = 0;
};

BulkLink& LinkFor(std::uint32_t maxPacket) {
  static std::mutex mu;
  static auto* links = new std::map<std::uint32_t, BulkLink*>();
  std::lock_guard lock(mu);
  auto& l = (*links)[maxPacket];
  if (l == nullptr) l = new BulkLink(maxPacket);  // kept for the life of the process
  return *l;
}

void BulkReceivePath(benchmark::State& state) {
  auto& link = LinkFor(static_cast<std::uint32_t>(state.range(0)));
  auto& handler = proto::command::exchange::GetAsyncCmdHandler();
  bool checked = false;
  for (auto _ : state) {
    auto req = SimplePacket::New(kDeviceID, 0, cmd::VL2_CMD_GET_LOG, 0, 0);
    auto r = handler.HandleData(link.Conn(), req, 10000);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    if (!checked) {
      checked = true;
      if (r->Data.size() != kBulkSize || std::memcmp(r->Data.data(), Plain().data(), kBulkSize) != 0) {
        state.SkipWithError("the joined reply differs from what the device sent");
        break;
      }
    }
    benchmark::DoNotOptimize(r->Data.data());
  }
  state.counters["fragments"] = static_cast<double>(link.Fragments());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkSize));
}
BENCHMARK(BulkReceivePath)
    ->Name("Bulk/ReceivePath")
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The same path without the socket and without the I/O threads: a thread of
// its own takes every fragment out of the device's reply bytes in memory the
// way the link's reader does (header, tail decryption, a payload buffer that
// is not zero-filled, the payload decrypted straight out of the read bytes
// into it) and hands it to the exchange's hand-off as the receive loop does,
// while the caller's thread runs the exchange's own collector on it
// (DefaultCmdPacketHandler::ReceiveAsyncPacketMultiUntil). What it leaves
// out: the socket read, the receive loop's look-up of the waiter, asio.
void BulkParseJoin(benchmark::State& state) {
  auto& link = LinkFor(static_cast<std::uint32_t>(state.range(0)));
  const Bytes& wire = link.ReplyWire();
  auto cipher = link.GatewayCipher();
  auto& packets = proto::command::exchange::GetCmdPacketHandler();
  for (auto _ : state) {
    auto handoff = std::make_shared<proto::socket::queue::ReplyHandoff>();
    std::thread reader([&] {
      std::size_t at = 0;
      while (at < wire.size()) {
        PacketHeader hdr = PacketHeader::Get(wire.data() + at);
        at += proto::packet::kHeaderSize;
        if (hdr.IsEncrypted()) (void)hdr.DecryptTail(*cipher);
        proto::packet::PayloadBuffer payload(hdr.AlignedPaylodaSize());
        (void)cipher->Decrypt(payload.Span(), proto::packet::ByteSpan(wire.data() + at, payload.size()));
        at += payload.size();
        handoff->Offer(SimplePacket(hdr, Payload(std::move(payload))));
      }
    });
    auto r = packets.ReceiveAsyncPacketMultiUntil(link.Conn(), handoff,
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(10), 10000);
    reader.join();
    if (!r || r->Data.size() != kBulkSize) {
      state.SkipWithError("the joined reply is incomplete");
      break;
    }
    benchmark::DoNotOptimize(r->Data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkSize));
}
BENCHMARK(BulkParseJoin)
    ->Name("Bulk/ParseJoin")
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The ceiling the socket sets: the same bytes through a loopback TCP
// connection into a reused 64 KiB buffer (the largest read of a link), nothing
// parsed.
void LoopbackCeiling(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket tx(io);
  tx.connect(acc.local_endpoint());
  asio::ip::tcp::socket rx = acc.accept();
  const Bytes& data = Plain();
  Bytes buf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::thread w([&] { asio::write(tx, asio::buffer(data)); });
    std::size_t got = 0;
    while (got < data.size()) got += rx.read_some(asio::buffer(buf));
    w.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkSize));
}
BENCHMARK(LoopbackCeiling)->Name("Raw/Loopback")->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void RawEVPDecryptBulk(benchmark::State& state) {
  EvpCbc evp(false);
  const Bytes& src = Plain();
  Bytes dst(src.size());
  for (auto _ : state) {
    evp.Run(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkSize));
}
BENCHMARK(RawEVPDecryptBulk)->Name("Raw/EVPDecryptBulk")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace relvane::bench
