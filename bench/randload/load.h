#pragma once

// Random calls over every RPC of the gateway's interface, for load runs and
// the short end-to-end run of the test suite.
//
// The services come from the gateway's own registration table and their
// methods from the protobuf descriptors of the generated code, so every RPC
// is covered without a line per service. Each request is a random message of
// the method's input type: numbers at the edges of their types, texts and
// bytes of hostile sizes (the 32-byte bounds, kilobytes, and now and then
// megabytes), long lists, nested messages; device-id fields mostly name the
// devices of the run. Every call has a deadline of 1 ms to 10 s (log-uniform)
// and a share of them is cancelled before it; server streams are read for a
// while and then cancelled.
//
// Traffic: address fields take loopback addresses or texts that are no
// address, but what a gateway does with a random request is its own; run the
// gateway in a private network namespace (bench/randload.sh does).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

namespace relvane::bench::randload {

// Every RPC the gateway serves, by the descriptors of its services.
std::vector<const google::protobuf::MethodDescriptor*> GatewayMethods();

struct Options {
  // The callers take these channels in turn.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  // Ids that device-id fields take most of the time.
  std::vector<std::uint32_t> devices;
  int callers = 24;
  std::chrono::milliseconds minDeadline{1};
  std::chrono::milliseconds maxDeadline{10000};
  // Share of the calls cancelled by the client before their deadline.
  double cancelShare = 0.2;
  // Share of the calls whose request carries megabytes, and their bound.
  double largeShare = 0.03;
  std::size_t maxRequestBytes = 16u << 20;
  std::uint64_t seed = 1;
  // Full method names ("/qnex.connect.Connect/SearchDevice") left out.
  std::vector<std::string> skip;
};

// What the calls got so far.
struct Totals {
  std::uint64_t calls = 0;
  std::uint64_t streams = 0;
  std::uint64_t requestBytes = 0;
  std::array<std::uint64_t, 17> byCode{};
  // The longest status message a call got, and the method that got it.
  std::size_t longestMessage = 0;
  std::string longestMessageMethod;
  // The latest a call ended after its own deadline, in ms.
  std::int64_t worstOverrunMs = 0;
  std::string worstOverrunMethod;
  // Methods called at least once, of all.
  std::size_t methodsCalled = 0;
  std::size_t methods = 0;
};

class Load {
 public:
  explicit Load(Options options);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void Start();
  // Lets every caller end its call in progress (at its deadline at the
  // latest) and joins them.
  void Stop();
  Totals Snapshot() const;

 private:
  struct Caller;
  void Run(int index);
  void Note(const std::string& method, const grpc::Status& status, std::int64_t overrunMs);

  Options options_;
  std::vector<const google::protobuf::MethodDescriptor*> methods_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> streams_{0};
  std::atomic<std::uint64_t> requestBytes_{0};
  mutable std::mutex mu_;
  Totals totals_;
  std::map<std::string, std::uint64_t> perMethod_;
};

// A unary call through the generic stub with a text-free request built by
// `fill` on the method's input type: for the run's own calls (accept filter,
// probes). Blocks until the call ends.
grpc::Status CallMethod(grpc::Channel& channel, const google::protobuf::MethodDescriptor& method,
                        const std::function<void(google::protobuf::Message&)>& fill,
                        std::chrono::milliseconds deadline);

// The method of this full service name and method name, or null.
const google::protobuf::MethodDescriptor* FindMethod(const std::string& service, const std::string& method);

}  // namespace relvane::bench::randload
