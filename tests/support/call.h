#pragma once

// One unary call through a client stub with a deadline, and messages written
// in the protobuf text form:
//
//   auto req = FromText<qnex::door::LockRequest>("deviceID: 1001 doorIDs: [1, 2] doorFlag: 4");
//   qnex::door::LockResponse resp;
//   auto st = Call(*stub, &qnex::door::Door::Stub::Lock, req, &resp);

#include <string>
#include <string_view>

#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tests/support/gateway.h"

namespace relvane::test {

// The message the text describes; a text that does not parse fails the test.
template <typename M>
M FromText(std::string_view text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &m)) << text;
  return m;
}

// The message in the text form, for a failure's output.
template <typename M>
std::string ToText(const M& m) {
  std::string s;
  google::protobuf::TextFormat::PrintToString(m, &s);
  return s;
}

template <typename Stub, typename Req, typename Resp>
grpc::Status Call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                  Resp* resp) {
  auto ctx = Ctx();
  return (stub.*method)(ctx.get(), req, resp);
}

// The same when only the status matters.
template <typename Stub, typename Req, typename Resp>
grpc::Status Call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
  Resp resp;
  return Call(stub, method, req, &resp);
}

}  // namespace relvane::test
