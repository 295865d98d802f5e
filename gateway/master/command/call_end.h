#pragma once

// A call's end as the call itself tells it: the status that comes from the
// master (or from the transport, when the connection is gone), the moment it
// comes, whatever the call's owner is doing.
//
// The RPC library hands a call's status to the interceptors of its channel
// as soon as it has it, before the call's owner is told (an owner that holds
// its call open learns of the end only when it lets go). A command stream
// that reads nothing for a while (its commands fill the budget) holds its
// call: it learns its end here. The state of the channel says nothing of
// one call: a master that sends GOAWAY (a maximum connection age, a graceful
// restart) takes the channel out of READY while the streams open on the old
// connection go on.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

namespace relvane::gateway::master::command {

class CallEnds : public std::enable_shared_from_this<CallEnds> {
 public:
  using Told = std::function<void(const grpc::Status&)>;

  // The interceptors to create the channel with (of a CallEnds made with
  // make_shared); the channel owns them, and they share this.
  std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> Interceptors();

  // Tells the end of the call made with `ctx` to `told` (from a thread of
  // the RPC library; it must not block). Watched before the call is made.
  void Watch(const grpc::ClientContext* ctx, Told told);
  // No more: once it has returned, `told` does not run any more.
  void Forget(const grpc::ClientContext* ctx);

  // Whether a call made with `ctx` is watched (the interceptors are made for
  // those alone), and its end.
  bool Watched(const grpc::ClientContext* ctx);
  void Tell(const grpc::ClientContext* ctx, const grpc::Status& status);

 private:
  std::mutex mu_;
  std::unordered_map<const grpc::ClientContext*, Told> watched_;
};

}  // namespace relvane::gateway::master::command
