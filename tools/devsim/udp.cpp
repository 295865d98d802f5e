/*
 * Answers UDP search and IP configuration requests on one socket for a list of shared device
 * states. Socket work runs on one strand: Receive waits for a datagram, OnDatagram logs it and
 * asks Answer once per device, and Receive is armed again only after the replies went out. Bind,
 * Close and SendTo dispatch to that strand and block on a future, so the runtime's context must be
 * running. Devices, faults and the request log are shared with calling threads under mu.
 */
#include "tools/devsim/udp.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include <asio.hpp>

#include "proto/command/config/data/records.h"
#include "proto/command/connectionless/connectionless.h"
#include "util/log/log.h"

namespace relvane::tools::devsim {

using asio::ip::udp;

namespace {

using proto::command::config::data::VL2IPConfig;
using proto::command::config::data::VL2IPConfigExt;
using proto::command::connectionless::VL2UdpDeviceInfo;
using proto::packet::PayloadHeader;

// The device's own idea of the IP kind's masks (its kinds table is its own,
// see state.cpp); the record layouts are the shared ones.
constexpr std::uint32_t kIPMask = 0x4;
constexpr std::uint32_t kIPExtMask = 0x400000;

// A stored record's bytes at its full size: zeros for what was never written.
Bytes RecordOr(const DeviceState& st, std::uint32_t mask, std::size_t size) {
  // Config gives none for a removed record, which then reads as zeros here. The resize also cuts a
  // stored record that is longer than size.
  auto r = st.Config(ConfigSpace::kNormal, mask);
  Bytes b = r ? *r : Bytes{};
  b.resize(size, 0);
  return b;
}

}  // namespace

Bytes SearchRecord(const DeviceState& st) {
  // Full size, so the decode cannot fail.
  const auto ip = *util::record::Decode<VL2IPConfig>(RecordOr(st, kIPMask, VL2IPConfig::kSize));
  VL2UdpDeviceInfo info;
  info.DeviceID = st.ID();
  info.DeviceType = static_cast<std::uint16_t>(st.Type());
  info.UseDhcp = ip.UseDHCP;
  info.ConnectionMode = ip.ConnectionMode;
  info.DeviceAddr = ip.IPAddr;
  info.DevicePort = ip.Port;
  info.Flag = st.SearchFlags();
  info.ConnectedIP = st.ConnectedIP();
  return util::record::Encode(info);
}

Bytes UdpDatagram(Header header, ByteSpan payload) {
  header.PayloadSize = static_cast<std::uint32_t>(payload.size());
  Bytes out(kUdpDatagramSize, 0);
  header.Put(out.data());
  if (!payload.empty()) {
    std::memcpy(out.data() + kHeaderSize, payload.data(), std::min(payload.size(), kUdpDatagramSize - kHeaderSize));
  }
  return out;
}

struct UdpResponder::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& ctx) : strand(asio::make_strand(ctx)), sock(strand) {}

  // Has to stay declared before sock, which is constructed from it.
  asio::strand<asio::io_context::executor_type> strand;
  udp::socket sock;
  // buf and from belong to the one pending receive and to the OnDatagram call that follows it.
  // They are touched only on the strand and need no lock.
  std::array<std::uint8_t, 2048> buf{};
  udp::endpoint from;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<DeviceState>> devices;
  // Keyed by int so that -1, which no 16-bit command can equal, can hold the fault for all
  // commands.
  std::map<int, UdpFault> faults;
  std::vector<UdpRequest> log;

  void Receive() {
    // The handler's self keeps Impl alive while a receive is pending, even after the UdpResponder
    // is gone.
    sock.async_receive_from(asio::buffer(buf), from,
                            asio::bind_executor(strand, [self = shared_from_this()](const asio::error_code& ec,
                                                                                     std::size_t n) {
                              // Closing the socket ends the loop here. Other receive errors are
                              // passed over and the socket is read again, so one failed receive
                              // does not silence the responder.
                              if (ec == asio::error::operation_aborted || !self->sock.is_open()) return;
                              if (!ec) self->OnDatagram(n);
                              self->Receive();
                            }));
  }

  std::optional<UdpFault> Fault(std::uint16_t command) {
    std::lock_guard lk(mu);
    auto it = faults.find(command);
    if (it == faults.end()) it = faults.find(-1);
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }

  void OnDatagram(std::size_t n) {
    if (n < kHeaderSize) return;
    UdpRequest req;
    req.header = Header::Get(buf.data());
    // PayloadSize separates the payload from the padding after it, bounded by what arrived: with
    // 900 bytes behind the header and a PayloadSize of 444 the payload is 444 bytes, with only 100
    // behind it the payload is 100.
    std::size_t size = std::min<std::size_t>(req.header.PayloadSize, n - kHeaderSize);
    req.payload.assign(buf.data() + kHeaderSize, buf.data() + kHeaderSize + size);
    req.fromAddress = from.address().to_string();
    req.fromPort = from.port();
    std::vector<std::shared_ptr<DeviceState>> devs;
    {
      std::lock_guard lk(mu);
      log.push_back(req);
      devs = devices;
    }
    // Waiters wake before the request is answered: when WaitFor returns, the records of a set
    // request may not be stored yet.
    cv.notify_all();

    auto fault = Fault(req.header.Command);
    // Returning before Answer means that a silenced set request changes nothing, whereas a fault
    // code is put on the reply after Answer has already stored the records.
    if (fault && fault->noReply) return;
    for (const auto& st : devs) {
      auto reply = Answer(req, *st);
      if (!reply) continue;
      if (fault && fault->code) reply->first.Code = *fault->code;
      auto dg = std::make_shared<Bytes>(UdpDatagram(reply->first, reply->second));
      int times = fault && fault->duplicate ? 2 : 1;
      for (int i = 0; i < times; ++i) {
        asio::error_code ec;
        sock.send_to(asio::buffer(*dg), from, 0, ec);
        if (ec) util::log::WithField("err", ec.message()).Warn("Simulated device cannot send a UDP reply");
      }
    }
  }

  // The reply of one device, or none when the request is not for it.
  std::optional<std::pair<Header, Bytes>> Answer(const UdpRequest& req, DeviceState& st) {
    Header h = MakeHeader(st.ID(), req.header.Command, req.header.SequenceNO);
    switch (req.header.Command) {
      case cmd::kUdpDiscover:
        // DeviceID is not compared here: each added device answers a search, so three devices send
        // three replies.
        return std::make_pair(h, SearchRecord(st));
      case cmd::kUdpGetConfig: {
        if (req.header.DeviceID != st.ID()) return std::nullopt;
        // Two blocks, each a main header, a sub header and the record.
        util::conv::ByteWriter w;
        auto block = [&](std::uint32_t mask, std::uint32_t size) {
          // The main header's size covers the sub header too: 8 + 108 = 116 for the 0x4 record,
          // while the sub header says 108.
          util::record::EncodeTo(w, PayloadHeader{mask, static_cast<std::uint32_t>(PayloadHeader::kSize + size)});
          util::record::EncodeTo(w, PayloadHeader{mask, size});
          w.Raw(RecordOr(st, mask, size));
        };
        block(kIPMask, VL2IPConfig::kSize);
        block(kIPExtMask, VL2IPConfigExt::kSize);
        return std::make_pair(h, w.Take());
      }
      case cmd::kUdpSetConfig: {
        if (req.header.DeviceID != st.ID()) return std::nullopt;
        // Main header, then {0x4, 108} and the record, {0x400000, 304} and the record.
        util::conv::ByteReader r(req.payload);
        bool ok = r.Skip(8).has_value();
        std::vector<std::pair<std::uint32_t, Bytes>> recs;
        while (ok && !r.Empty()) {
          PayloadHeader sub;
          // A zero size is taken as the end of the list, as is a rest that holds no full header;
          // neither is an error once a record has been read.
          if (!util::record::DecodeFrom(r, sub) || sub.Size == 0) break;
          auto data = r.Raw(sub.Size);
          auto want = ConfigRecordSize(ConfigSpace::kNormal, sub.Mask);
          if (!data || (sub.Mask != kIPMask && sub.Mask != kIPExtMask) || !want || *want != sub.Size) {
            ok = false;
            break;
          }
          // Records are only collected here and stored after the whole list has passed, so a bad
          // second record leaves the first one unwritten too.
          recs.emplace_back(sub.Mask, Bytes(data->begin(), data->end()));
        }
        if (!ok || recs.empty()) {
          h.Code = kCodeInvalidParam;
          return std::make_pair(h, Bytes{});
        }
        for (auto& [mask, data] : recs) st.SetConfig(ConfigSpace::kNormal, mask, std::move(data));
        return std::make_pair(h, Bytes{});
      }
      default:
        return std::nullopt;
    }
  }
};

UdpResponder::UdpResponder(Runtime& runtime) : impl_(std::make_shared<Impl>(runtime.Context())) {}

UdpResponder::~UdpResponder() { Close(); }

util::err::Result<std::uint16_t> UdpResponder::Bind(const std::string& address, std::uint16_t port) {
  std::promise<util::err::Result<std::uint16_t>> done;
  auto fut = done.get_future();
  // Capturing done by reference works because the caller blocks on fut until the handler has set
  // it. Each path through the handler must therefore set it exactly once; Close and SendTo rely on
  // the same rule.
  asio::dispatch(impl_->strand, [impl = impl_, &done, address, port] {
    asio::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) {
      done.set_value(util::err::Fail(util::err::Errorf("Invalid address {}: {}", address, ec.message())));
      return;
    }
    udp::endpoint ep(addr, port);
    impl->sock.open(ep.protocol(), ec);
    if (!ec) impl->sock.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) impl->sock.bind(ep, ec);
    if (ec) {
      asio::error_code ignored;
      // Closed again so that a failed Bind can be retried, since open fails on a socket that is
      // already open.
      impl->sock.close(ignored);
      done.set_value(util::err::Fail(util::err::Errorf("Cannot bind UDP {}:{}: {}", address, port, ec.message())));
      return;
    }
    done.set_value(impl->sock.local_endpoint(ec).port());
    impl->Receive();
  });
  return fut.get();
}

void UdpResponder::Close() {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::dispatch(impl_->strand, [impl = impl_, &done] {
    asio::error_code ec;
    // Makes a pending receive finish with operation_aborted, which stops the loop. Closing a
    // closed socket does nothing, so the destructor may follow an explicit Close.
    impl->sock.close(ec);
    done.set_value();
  });
  fut.wait();
}

void UdpResponder::Add(Device& device) { Add(device.SharedState()); }

void UdpResponder::Add(std::shared_ptr<DeviceState> state) {
  std::lock_guard lk(impl_->mu);
  impl_->devices.push_back(std::move(state));
}

void UdpResponder::SetFault(UdpFault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[-1] = fault;
}

void UdpResponder::SetFault(std::uint16_t command, UdpFault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[command] = fault;
}

void UdpResponder::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<UdpRequest> UdpResponder::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::optional<UdpRequest> UdpResponder::WaitFor(const std::function<bool(const UdpRequest&)>& pred,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  std::optional<UdpRequest> found;
  // The whole log is searched, so a request received before the call matches at once. pred runs
  // with mu held and must not call methods that lock it, such as Requests.
  impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& r : impl_->log) {
      if (pred(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

util::err::Status UdpResponder::SendTo(const std::string& address, std::uint16_t port, Bytes datagram) {
  std::promise<util::err::Status> done;
  auto fut = done.get_future();
  asio::dispatch(impl_->strand, [impl = impl_, &done, address, port, dg = std::move(datagram)] {
    asio::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (!ec) impl->sock.send_to(asio::buffer(dg), udp::endpoint(addr, port), 0, ec);
    if (ec) {
      done.set_value(util::err::Fail(util::err::Errorf("Cannot send UDP: {}", ec.message())));
    } else {
      done.set_value(util::err::Ok());
    }
  });
  return fut.get();
}

}  // namespace relvane::tools::devsim
