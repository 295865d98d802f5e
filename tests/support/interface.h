#pragma once

// The gateway's RPC interface as the tests sweep it: every unary call of the
// services, found in the interface itself (so a call added later is covered
// too), and one call of any of them through a generic stub.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace relvane::test {

// The unary calls of every service of the interface that `keep` accepts, in
// the order of the files and their declarations.
std::vector<const google::protobuf::MethodDescriptor*> UnaryCalls(
    const std::function<bool(const google::protobuf::MethodDescriptor*)>& keep);

// One call of `method` with `req` and this deadline; with `cancelAfter`, the
// client cancels it when it has not ended by then.
grpc::Status RawUnaryCall(grpc::GenericStub& stub, const google::protobuf::MethodDescriptor* method,
                          const google::protobuf::Message& req, std::chrono::system_clock::time_point deadline,
                          std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt);

}  // namespace relvane::test
