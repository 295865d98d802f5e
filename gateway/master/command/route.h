#pragma once

// The generic master operation. A domain adapter is a table of rows, one per
// RPC method the master may invoke, holding only what the interface cannot
// tell: the text its failures begin with. The route key (the method's
// request message), whether the operation acts on several devices (its name
// ends in "Multi") and the implementation method (the same name) all come
// from the service's descriptor and its generated call table.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "service/err/err.pb.h"
#include "service/master/master.pb.h"

namespace relvane::gateway::master::command {

using qnex::master::CommandRequest;
using qnex::master::CommandResponse;

// A routed operation: the command in, the complete reply out.
using Route = std::function<CommandResponse(const CommandRequest&)>;

// One implementation operation on type-erased messages.
using ImplCall = std::function<grpc::Status(const google::protobuf::Message&, google::protobuf::Message*)>;

// One operation of a domain adapter.
struct Row {
  std::string_view method;     // the RPC method, e.g. "GetLog"
  std::string_view errorText;  // what its error replies begin with
};

// A method answered by code of its own instead of a row (the stream relays).
struct OwnRoute {
  std::string_view method;
  Route route;
};

// A domain adapter: its service, its implementation's operations by method
// name, its rows and the methods it answers itself.
struct Domain {
  std::string_view service;  // full name, e.g. "qnex.event.Event"
  std::function<ImplCall(std::string_view method)> resolve;
  std::vector<Row> rows;
  std::vector<OwnRoute> own;
};

// The domain of the service whose generated call table is `Calls`, bound to
// the process-wide implementation `impl` (which outlives every route), with
// the rows of every table given.
template <typename Calls, typename Impl>
Domain MakeDomain(Impl& impl, std::initializer_list<std::span<const Row>> tables, std::vector<OwnRoute> own = {}) {
  auto resolve = [&impl](std::string_view method) -> ImplCall {
    for (const auto& e : Calls::kEntries) {
      if (method == e.method) {
        auto call = e.call;
        return [&impl, call](const google::protobuf::Message& req, google::protobuf::Message* resp) {
          return call(impl, req, resp);
        };
      }
    }
    return nullptr;
  };
  std::vector<Row> rows;
  for (auto t : tables) rows.insert(rows.end(), t.begin(), t.end());
  return Domain{Calls::kServiceName, std::move(resolve), std::move(rows), std::move(own)};
}

// True for the operations that act on the command's device list.
bool IsMulti(const google::protobuf::MethodDescriptor& method);

// The generic operation of one row: unpack the wrapped request into a fresh
// message of the method's request type, put the command's device list in
// place of the request's own (multi-device operations), call the
// implementation and pack its response, or its error with the row's text
// (code 13) and, for multi-device operations, the per-device errors.
class RowOperation {
 public:
  RowOperation(const google::protobuf::MethodDescriptor& method, ImplCall call, std::string errorText);

  bool Multi() const { return multi_; }

  // The whole command, as above.
  CommandResponse Handle(const CommandRequest& cmd) const;

  // The steps of Handle, for running a multi-device command in parts.
  // The reply head with the request unpacked into `req`, as
  // GetCommandResponse gives them.
  CommandResponse Unpack(const CommandRequest& cmd, std::shared_ptr<google::protobuf::Message>* req) const;
  // A fresh response message.
  std::unique_ptr<google::protobuf::Message> NewResponse() const;
  // The implementation's call with `ids` in place of the request's device
  // list. The request is kept as the current call's (see
  // gateway/service/payload.h): what the call sends its devices views its
  // bytes, holding it, instead of copying them.
  grpc::Status Call(const std::shared_ptr<google::protobuf::Message>& req, std::span<const std::uint32_t> ids,
                    google::protobuf::Message* resp) const;
  // The reply to the call's outcome: the response, or the error (with
  // `deviceErrors`, for a multi-device operation).
  void Pack(const grpc::Status& st, const google::protobuf::Message& resp,
            const google::protobuf::RepeatedPtrField<qnex::err::ErrorResponse>& deviceErrors,
            CommandResponse* reply) const;
  // The per-device errors of a multi-device response, and the response
  // without them.
  static google::protobuf::RepeatedPtrField<qnex::err::ErrorResponse> DeviceErrors(
      const google::protobuf::Message& resp);
  static void ClearDeviceErrors(google::protobuf::Message* resp);

 private:
  const google::protobuf::MethodDescriptor* method_;
  bool multi_;
  ImplCall call_;
  std::string text_;
};

// The route of a row's operation.
Route RowRoute(std::shared_ptr<const RowOperation> op);
Route RowRoute(const google::protobuf::MethodDescriptor& method, ImplCall call, std::string errorText);

}  // namespace relvane::gateway::master::command
