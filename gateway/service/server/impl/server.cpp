/*
 * Streams the devices' matching requests to a subscribed client and sends the client's answers
 * back. Subscribe wraps the handler's queue in a stream source, from which requests are taken one
 * at a time until the queue closes. The Handle methods differ in the request type, the user and
 * the final send, and all go through Answer. An answer is matched to its request by type, device
 * id and sequence number, and the command handler keeps the record of what is still outstanding.
 */
#include "gateway/service/server/impl/server.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "gateway/service/checked.h"
#include "gateway/service/convert/user.h"
#include "gateway/service/invalid.h"
#include "gateway/service/server/impl/convert.h"
#include "util/log/log.h"

namespace relvane::gateway::service::server::impl {

namespace srv = proto::command::server;
using proto::command::user::data::VL2UserInfo;
using srv::RequestType;

ServerImpl& GetServerImpl() {
  static DefaultServerImpl instance(proto::device::GetManager(), srv::GetServerHandler());
  return instance;
}

namespace {

// The one subscription's queue. The queue calls the stream back when a
// request arrives; every way out gives the subscription up, so a client that
// has gone does not hold it and refuse every new subscriber.
class requestSource final : public RequestSource {
 public:
  requestSource(srv::ServerHandler& cmdHandler, srv::QueuePtr queue)
      : cmdHandler(cmdHandler), queue(std::move(queue)) {}

  Next Take(qnex::server::ServerRequest& msg, bool& more, std::function<void()> wake) override {
    srv::VL2ServerRequest entry;
    // The callback is handed over in the same call that looks for an entry; with two separate
    // calls, a request arriving between them could go unnoticed. kTimeout means nothing is there
    // yet and the stream waits to be woken.
    switch (queue->TakeOrNotify(entry, std::move(wake))) {
      case srv::RequestQueue::Wait::kTimeout: return Next::kWait;
      case srv::RequestQueue::Wait::kClosed: return Next::kEnd;
      case srv::RequestQueue::Wait::kValue: break;
    }
    msg = convertToServerRequest(entry);
    // One queue entry makes exactly one message, so nothing of it is left to send.
    more = false;
    return Next::kMessage;
  }
  grpc::Status Ended() override {
    util::log::Warn("Subscription is stopped");
    // A stopped subscription is a regular end, so the client sees OK and not an error.
    return grpc::Status::OK;
  }
  grpc::Status Cancelled() override {
    util::log::Info("The client has ended the server request stream");
    return grpc::Status(grpc::StatusCode::CANCELLED, "The client has cancelled the subscription");
  }
  grpc::Status WriteFailed() override {
    auto e = util::err::Wrap("Cannot send the server request", util::err::Error("the stream is closed"));
    util::log::Error(e.Text());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.Text());
  }
  void Release() override {
    // The callback is dropped first so that the queue cannot wake a stream that is being torn
    // down. Passing the queue to Unsubscribe tells the handler which subscription is meant, where
    // the client's own Unsubscribe call names none.
    queue->ForgetNotify();
    cmdHandler.Unsubscribe(queue);
  }

 private:
  srv::ServerHandler& cmdHandler;
  srv::QueuePtr queue;
};

}  // namespace

grpc::Status DefaultServerImpl::Subscribe(const qnex::server::SubscribeRequest& req,
                                          std::unique_ptr<RequestSource>* source) {
  auto queue = cmdHandler.Subscribe(req.queuesize());
  // On failure the source is left unset, so there is nothing to release.
  if (!queue) {
    util::log::Error("Cannot subscribe to the server request channel: " + queue.error().Text());
    return grpc::Status(grpc::StatusCode::INTERNAL, queue.error().Text());
  }
  util::log::Info("Start handling server requests");
  *source = std::make_unique<requestSource>(cmdHandler, std::move(*queue));
  return grpc::Status::OK;
}

grpc::Status DefaultServerImpl::Unsubscribe(const qnex::server::UnsubscribeRequest&, qnex::server::UnsubscribeResponse*) {
  cmdHandler.Unsubscribe();
  return grpc::Status::OK;
}

// The steps before TakeOutstanding change nothing, so a refusal there leaves the request open for
// another answer. After it, every failing path has to call ReturnOutstanding, or the request could
// no longer be answered; a new step placed there must do the same.
grpc::Status DefaultServerImpl::Answer(
    RequestType type, std::uint32_t deviceID, std::uint32_t seqNO, std::int32_t errCode,
    const qnex::user::UserInfo* user,
    const std::function<util::err::Status(const proto::device::Conn&, std::uint16_t, const VL2UserInfo*)>& respond) {
  // A code the answer's 16 bits cannot hold would reach the device as
  // another code, 65536 as success: refused before anything else.
  if (auto code = srv::AnswerCode(errCode); !code) {
    util::log::Error(code.error().Text());
    return Invalid(code.error());
  }
  auto conn = devices.Lookup(deviceID);
  if (!conn) return conn.error();
  // Stays empty when the answer names no user, and the sender then receives null.
  std::optional<VL2UserInfo> record;
  if (user) {
    if (auto st = convert::validateUser(*user); !st) return Invalid(st.error());
    auto converted = convert::convertToVL2Info(*user);
    if (!converted) return Invalid(converted.error());
    record = std::move(*converted);
  }
  // Only the client that was handed the request may answer it, and only once.
  // Taken before the send so two answers never both go out; an answer that
  // could not be sent puts the request back, to be answered again.
  if (auto st = cmdHandler.TakeOutstanding(type, deviceID, seqNO); !st) {
    util::log::Error(st.error().Text());
    return Invalid(st.error());
  }
  // Requests are numbered by the device in 16 bits: one that is outstanding
  // always fits the reply's field.
  const auto seq = Narrow<std::uint16_t>("seqNO", seqNO);
  if (!seq) {
    cmdHandler.ReturnOutstanding(type, deviceID, seqNO);
    return Invalid(seq.error());
  }
  // The pointer refers to the local record and is valid only during this call, so the sender must
  // not keep it. A failed send is reported as INTERNAL, which sets it apart from the refusals
  // above: the same answer may be sent again.
  if (auto st = respond(*conn, *seq, record ? &*record : nullptr); !st) {
    cmdHandler.ReturnOutstanding(type, deviceID, seqNO);
    return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  }
  return grpc::Status::OK;
}

grpc::Status DefaultServerImpl::HandleGlobalAPB(const qnex::server::HandleGlobalAPBRequest& req,
                                                qnex::server::HandleGlobalAPBResponse*) {
  // This answer carries a zone id and no user, so null is passed and the sender ignores its record
  // parameter.
  return Answer(RequestType::APB, req.deviceid(), req.seqno(), req.errcode(), nullptr,
                [&](const proto::device::Conn& conn, std::uint16_t seq, const VL2UserInfo*) {
                  return cmdHandler.RespondAPB(conn, req.deviceid(), seq, req.errcode(), req.zoneid());
                });
}

grpc::Status DefaultServerImpl::HandleIdentify(const qnex::server::HandleIdentifyRequest& req,
                                               qnex::server::HandleIdentifyResponse*) {
  // An absent user becomes null and skips the user checks. Passing req.user() regardless would
  // submit a default user to validation and send it to the device.
  return Answer(RequestType::Identify, req.deviceid(), req.seqno(), req.errcode(), req.has_user() ? &req.user() : nullptr,
                [&](const proto::device::Conn& conn, std::uint16_t seq, const VL2UserInfo* u) {
                  return cmdHandler.RespondIdentify(conn, req.deviceid(), seq, req.errcode(), u);
                });
}

grpc::Status DefaultServerImpl::HandleUserPhrase(const qnex::server::HandleUserPhraseRequest& req,
                                                 qnex::server::HandleUserPhraseResponse*) {
  return Answer(RequestType::UserPhrase, req.deviceid(), req.seqno(), req.errcode(), nullptr,
                [&](const proto::device::Conn& conn, std::uint16_t seq, const VL2UserInfo*) {
                  return cmdHandler.RespondUserPhrase(conn, req.deviceid(), seq, req.errcode(), req.userphrase());
                });
}

grpc::Status DefaultServerImpl::HandleVerify(const qnex::server::HandleVerifyRequest& req,
                                             qnex::server::HandleVerifyResponse*) {
  // Takes the same path as HandleIdentify, but the type passed here is part of what
  // TakeOutstanding is asked for, so it must agree with the Respond method called below.
  return Answer(RequestType::Verify, req.deviceid(), req.seqno(), req.errcode(), req.has_user() ? &req.user() : nullptr,
                [&](const proto::device::Conn& conn, std::uint16_t seq, const VL2UserInfo* u) {
                  return cmdHandler.RespondVerify(conn, req.deviceid(), seq, req.errcode(), u);
                });
}

}  // namespace relvane::gateway::service::server::impl
