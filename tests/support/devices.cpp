/*
 * Connects simulated devices to a running gateway and observes the outcome as a client does,
 * through the gateway's own RPCs. The list-based waits poll, so they see only the state at each
 * poll, while StatusWatcher reads the status stream on a separate thread and keeps each change it
 * reads. That thread and its callers share the changes and the end of the stream under one mutex
 * and condition variable. Set-up helpers throw on failure, whereas waits report it in their
 * result.
 */
#include "tests/support/devices.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace relvane::test {

using namespace std::chrono_literals;

tools::devsim::Options DeviceOptions(const Gateway& gw, std::uint32_t id, std::uint32_t type, bool tls) {
  tools::devsim::Options o;
  o.id = id;
  o.type = type;
  if (tls) {
    o.transport = tools::devsim::Transport::kTLS;
    o.caFile = gw.CertDir() + "/ca.crt";
  }
  return o;
}

std::unique_ptr<tools::devsim::Device> ConnectDevice(const Gateway& gw, std::uint32_t id, std::uint32_t type,
                                                     bool tls) {
  auto dev = std::make_unique<tools::devsim::Device>(DeviceOptions(gw, id, type, tls));
  // Gateway::Start picks the ports, so the gateway has to be started before a device connects.
  auto st = dev->Connect("127.0.0.1", tls ? gw.DeviceSSLPort() : gw.DevicePort());
  if (!st) throw std::runtime_error("device cannot connect: " + st.error().Text());
  if (!dev->WaitHandshake(10s)) throw std::runtime_error("device saw no handshake");
  return dev;
}

void AllowAll(const Gateway& gw) {
  qnex::connect::SetAcceptFilterRequest req;
  req.mutable_filter()->set_allowall(true);
  qnex::connect::SetAcceptFilterResponse resp;
  auto ctx = Ctx();
  auto st = gw.Connect()->SetAcceptFilter(ctx.get(), req, &resp);
  if (!st.ok()) throw std::runtime_error("SetAcceptFilter: " + st.error_message());
}

std::optional<qnex::connect::DeviceInfo> FindDevice(const Gateway& gw, std::uint32_t id) {
  qnex::connect::GetDeviceListResponse resp;
  auto ctx = Ctx();
  if (!gw.Connect()->GetDeviceList(ctx.get(), {}, &resp).ok()) return std::nullopt;
  for (const auto& d : resp.deviceinfos())
    if (d.deviceid() == id) return d;
  return std::nullopt;
}

bool WaitStatus(const Gateway& gw, std::uint32_t id, qnex::connect::Status status, std::chrono::milliseconds timeout) {
  // A failed list call counts as "not there yet", so polling goes on until the timeout.
  return Eventually(
      [&] {
        auto d = FindDevice(gw, id);
        return d && d->status() == status;
      },
      timeout);
}

::testing::AssertionResult WaitConnected(const Gateway& gw,
                                         std::initializer_list<const tools::devsim::Device*> devices,
                                         std::chrono::milliseconds timeout) {
  for (const auto* d : devices) {
    const bool tls = d->GetOptions().transport == tools::devsim::Transport::kTLS;
    // The timeout applies to each device in turn: three devices at 10 s each can take close to 30
    // s.
    if (!WaitStatus(gw, d->ID(), tls ? qnex::connect::TLS_CONNECTED : qnex::connect::TCP_CONNECTED, timeout))
      return ::testing::AssertionFailure() << "device " << d->ID() << " is not listed as "
                                           << (tls ? "TLS_CONNECTED" : "TCP_CONNECTED");
  }
  return ::testing::AssertionSuccess();
}

bool WaitGone(const Gateway& gw, std::uint32_t id, std::chrono::milliseconds timeout) {
  return Eventually([&] { return !FindDevice(gw, id).has_value(); }, timeout);
}

// Declaration order matters: the reader is destroyed before the context and the stub its call was
// made with.
struct StatusWatcher::Impl {
  std::unique_ptr<qnex::connect::Connect::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<qnex::connect::StatusChange>> reader;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<qnex::connect::StatusChange> changes;
  bool ended = false;
  grpc::Status final;
};

StatusWatcher::StatusWatcher(const Gateway& gw, std::int32_t queueSize) : impl_(std::make_unique<Impl>()) {
  impl_->stub = gw.Connect();
  qnex::connect::SubscribeStatusRequest req;
  req.set_queuesize(queueSize);
  // The deadline has to be set before the call starts. It also bounds the reader thread, whose
  // Read would otherwise block as long as the stream stays silent.
  impl_->ctx.set_deadline(std::chrono::system_clock::now() + 10min);
  impl_->reader = impl_->stub->SubscribeStatus(&impl_->ctx, req);
  // The gateway sends the stream's headers once it has subscribed.
  impl_->reader->WaitForInitialMetadata();
  // The thread holds the raw Impl, which stays valid because the destructor joins the thread
  // before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] {
    qnex::connect::StatusChange change;
    while (impl->reader->Read(&change)) {
      std::lock_guard lock(impl->mu);
      impl->changes.push_back(change);
      impl->cv.notify_all();
    }
    // Finish can block, so it runs before the lock is taken. The status and the flag then change
    // together, and a waiter that sees ended also sees the final status.
    auto st = impl->reader->Finish();
    std::lock_guard lock(impl->mu);
    impl->final = st;
    impl->ended = true;
    impl->cv.notify_all();
  });
}

StatusWatcher::~StatusWatcher() { Cancel(); }

std::vector<qnex::connect::StatusChange> StatusWatcher::Changes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->changes;
}

bool StatusWatcher::WaitFor(std::uint32_t id, qnex::connect::Status status, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Changes already collected count too, so a second wait for the same id and status returns at
  // once.
  return impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& c : impl_->changes)
      if (c.deviceid() == id && c.status() == status) return true;
    return false;
  });
}

std::optional<grpc::Status> StatusWatcher::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; })) return std::nullopt;
  return impl_->final;
}

grpc::Status StatusWatcher::Cancel() {
  // The joinable check lets the destructor call this again after an explicit Cancel. TryCancel
  // makes a blocked Read return false, which lets the join finish.
  if (impl_->thread.joinable()) {
    impl_->ctx.TryCancel();
    impl_->thread.join();
  }
  std::lock_guard lock(impl_->mu);
  return impl_->final;
}

}  // namespace relvane::test
