#pragma once

#include <grpcpp/grpcpp.h>

// The server side of a stream a service writes to its client, as the
// service implementations see it, and its one form over a gRPC writer.
namespace relvane::gateway::service {

template <typename Msg>
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // False when the message could not be sent (the client has gone).
  virtual bool Write(const Msg& msg) = 0;
  // True once the client has cancelled the stream or gone away.
  virtual bool Cancelled() = 0;
  // Tells the client that the subscription is in place (the stream's
  // headers), before the first message.
  virtual void Started() {}
};

template <typename Msg>
class WriterStream final : public MessageStream<Msg> {
 public:
  WriterStream(grpc::ServerContext* ctx, grpc::ServerWriter<Msg>* writer) : ctx_(ctx), writer_(writer) {}
  bool Write(const Msg& msg) override { return writer_->Write(msg); }
  bool Cancelled() override { return ctx_->IsCancelled(); }
  void Started() override { writer_->SendInitialMetadata(); }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerWriter<Msg>* writer_;
};

}  // namespace relvane::gateway::service
