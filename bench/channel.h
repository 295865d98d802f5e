#pragma once

// The load tools' side of gRPC: a TLS channel to the gateway under test,
// trusting only the CA that the run created.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

namespace relvane::bench {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A channel to localhost:port, taking messages of any size. With `own` it
// has a connection of its own: gRPC otherwise lets channels with the same
// target and arguments share one.
inline std::shared_ptr<grpc::Channel> GatewayChannel(int port, const std::string& ca, bool own) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ReadAll(ca);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  if (own) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(fmt::format("localhost:{}", port), grpc::SslCredentials(ssl), args);
}

}  // namespace relvane::bench
