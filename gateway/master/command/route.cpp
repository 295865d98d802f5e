/*
 * Carries out one RPC method for a master's command by protobuf reflection, without knowing the
 * request or response type at compile time. Handle takes the command through Unpack, Call and
 * Pack: the reply started by Unpack is the one Pack completes, unless unpacking already put a
 * response in it. For multi-device methods, field 1 of the request takes the device ids and field
 * 1 of the response gives the per-device errors. A RowOperation does not change after
 * construction, so the steps keep their state in the messages passed between them.
 */
#include "gateway/master/command/route.h"

#include <memory>

#include <google/protobuf/reflection.h>

#include "gateway/master/response/response.h"
#include "gateway/service/payload.h"
#include "util/limits/limits.h"

namespace relvane::gateway::master::command {

namespace {

namespace pb = google::protobuf;

std::unique_ptr<pb::Message> newMessage(const pb::Descriptor* type) {
  // The type must be one compiled into the program: the generated factory returns null for other
  // descriptors. New makes a separate message, while the prototype stays with the factory.
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Field 1 `deviceIDs` of a multi-device request, and field 1 `deviceErrors`
// of its response.
const pb::FieldDescriptor* deviceIDsField(const pb::Descriptor* type) {
  const auto* f = type->FindFieldByNumber(1);
  // Call writes this field through a typed uint32 reference, which needs exactly this type, so a
  // matching field number is not enough.
  if (f == nullptr || !f->is_repeated() || f->type() != pb::FieldDescriptor::TYPE_UINT32) return nullptr;
  return f;
}
const pb::FieldDescriptor* deviceErrorsField(const pb::Descriptor* type) {
  const auto* f = type->FindFieldByNumber(1);
  // message_type() is null for a scalar field, so that case fails the comparison too.
  if (f == nullptr || !f->is_repeated() || f->message_type() != qnex::err::ErrorResponse::descriptor()) return nullptr;
  return f;
}

}  // namespace

bool IsMulti(const pb::MethodDescriptor& method) {
  std::string_view name = method.name();
  // The suffix alone does not decide: a method ending in "Multi" whose request has a single uint32
  // as field 1 is handled as a plain one.
  return name.ends_with("Multi") && deviceIDsField(method.input_type()) != nullptr &&
         deviceErrorsField(method.output_type()) != nullptr;
}

// Only a pointer to the descriptor is kept, so it must outlive the operation.
RowOperation::RowOperation(const pb::MethodDescriptor& method, ImplCall call, std::string errorText)
    : method_(&method), multi_(IsMulti(method)), call_(std::move(call)), text_(std::move(errorText)) {}

CommandResponse RowOperation::Unpack(const CommandRequest& cmd, std::shared_ptr<pb::Message>* req) const {
  *req = newMessage(method_->input_type());
  return GetCommandResponse(cmd, req->get());
}

std::unique_ptr<pb::Message> RowOperation::NewResponse() const { return newMessage(method_->output_type()); }

grpc::Status RowOperation::Call(const std::shared_ptr<pb::Message>& req, std::span<const std::uint32_t> ids,
                                pb::Message* resp) const {
  if (multi_) {
    auto list = req->GetReflection()->GetMutableRepeatedFieldRef<std::uint32_t>(
        req.get(), deviceIDsField(method_->input_type()));
    // The old list goes first, so `ids` must not view the request's own list. A request naming 7
    // and 8, called with ids {3}, ends up naming only 3.
    list.Clear();
    for (auto id : ids) list.Add(id);
  }
  // Kept from here on unchanged: a link may read it after the call.
  service::KeepCallRequest(req);
  return call_(*req, resp);
}

void RowOperation::Pack(const grpc::Status& st, const pb::Message& resp,
                        const pb::RepeatedPtrField<qnex::err::ErrorResponse>& deviceErrors,
                        CommandResponse* reply) const {
  // `deviceErrors` counts only for a failed multi-device call; on success the response goes out as
  // it stands.
  if (st.ok()) {
    *reply->mutable_response() = GetResponse(&resp);
  } else if (multi_) {
    *reply->mutable_response() = GetErrorResponseMulti(kCodeInternal, text_, StatusText(st), deviceErrors);
  } else {
    *reply->mutable_response() = GetErrorResponse(kCodeInternal, text_, StatusText(st));
  }
}

pb::RepeatedPtrField<qnex::err::ErrorResponse> RowOperation::DeviceErrors(const pb::Message& resp) {
  pb::RepeatedPtrField<qnex::err::ErrorResponse> errors;
  const auto* field = deviceErrorsField(resp.GetDescriptor());
  if (field == nullptr) return errors;
  const auto* refl = resp.GetReflection();
  const int n = refl->FieldSize(resp, field);
  errors.Reserve(n);
  // Deep copies, so the list stays valid after `resp` is cleared or destroyed.
  for (int i = 0; i < n; ++i) errors.Add()->CopyFrom(refl->GetRepeatedMessage(resp, field, i));
  return errors;
}

void RowOperation::ClearDeviceErrors(pb::Message* resp) {
  if (const auto* field = deviceErrorsField(resp->GetDescriptor())) resp->GetReflection()->ClearField(resp, field);
}

CommandResponse RowOperation::Handle(const CommandRequest& cmd) const {
  std::shared_ptr<pb::Message> req;
  auto reply = Unpack(cmd, &req);
  // A response set this early settles the command, and the implementation is not called.
  if (reply.has_response()) return reply;
  auto resp = NewResponse();
  grpc::Status st;
  // The count is of ids as sent, repeats included; a list of exactly kMaxDeviceIDs still goes
  // through.
  if (multi_ && cmd.deviceids_size() > util::limits::kMaxDeviceIDs) {
    // Refused as the implementation refuses it, without a copy of the list.
    st = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, util::limits::TooManyDeviceIDs(cmd.deviceids_size()));
  } else {
    // The command's list decides, even when it is empty: devices named
    // inside the wrapped request play no part.
    st = Call(req, std::span<const std::uint32_t>(cmd.deviceids().data(), static_cast<std::size_t>(cmd.deviceids_size())),
              resp.get());
  }
  // The per-device errors the implementation listed (none when it refused
  // the request before looking any device up).
  Pack(st, *resp, multi_ && !st.ok() ? DeviceErrors(*resp) : pb::RepeatedPtrField<qnex::err::ErrorResponse>(),
       &reply);
  return reply;
}

Route RowRoute(std::shared_ptr<const RowOperation> op) {
  // The route shares ownership of the operation, so it stays alive as long as any copy of the
  // route.
  return [op = std::move(op)](const CommandRequest& cmd) { return op->Handle(cmd); };
}

Route RowRoute(const pb::MethodDescriptor& m, ImplCall call, std::string errorText) {
  return RowRoute(std::make_shared<const RowOperation>(m, std::move(call), std::move(errorText)));
}

}  // namespace relvane::gateway::master::command
