#include "gateway/master/command/route.h"

#include <memory>

#include <google/protobuf/reflection.h>

#include "gateway/master/response/response.h"
#include "util/limits/limits.h"

namespace relvane::gateway::master::command {

namespace {

namespace pb = google::protobuf;

std::unique_ptr<pb::Message> newMessage(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Field 1 `deviceIDs` of a multi-device request, and field 1 `deviceErrors`
// of its response.
const pb::FieldDescriptor* deviceIDsField(const pb::Descriptor* type) {
  const auto* f = type->FindFieldByNumber(1);
  if (f == nullptr || !f->is_repeated() || f->type() != pb::FieldDescriptor::TYPE_UINT32) return nullptr;
  return f;
}
const pb::FieldDescriptor* deviceErrorsField(const pb::Descriptor* type) {
  const auto* f = type->FindFieldByNumber(1);
  if (f == nullptr || !f->is_repeated() || f->message_type() != qnex::err::ErrorResponse::descriptor()) return nullptr;
  return f;
}

}  // namespace

bool IsMulti(const pb::MethodDescriptor& method) {
  std::string_view name = method.name();
  return name.ends_with("Multi") && deviceIDsField(method.input_type()) != nullptr &&
         deviceErrorsField(method.output_type()) != nullptr;
}

Route RowRoute(const pb::MethodDescriptor& m, ImplCall call, std::string errorText) {
  const pb::MethodDescriptor* method = &m;
  const bool multi = IsMulti(m);
  return [method, multi, call = std::move(call), text = std::move(errorText)](const CommandRequest& cmd) {
    auto req = newMessage(method->input_type());
    auto reply = GetCommandResponse(cmd, req.get());
    if (reply.has_response()) return reply;
    auto resp = newMessage(method->output_type());
    grpc::Status st;
    if (multi && cmd.deviceids_size() > util::limits::kMaxDeviceIDs) {
      // Refused as the implementation refuses it, without a copy of the list.
      st = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, util::limits::TooManyDeviceIDs(cmd.deviceids_size()));
    } else {
      if (multi) {
        // The command's list decides, even when it is empty: devices named
        // inside the wrapped request play no part.
        const auto* ids = deviceIDsField(method->input_type());
        const auto* refl = req->GetReflection();
        refl->ClearField(req.get(), ids);
        for (auto id : cmd.deviceids()) refl->AddUInt32(req.get(), ids, id);
      }
      st = call(*req, resp.get());
    }
    if (st.ok()) {
      *reply.mutable_response() = GetResponse(resp.get());
    } else if (multi) {
      // The per-device errors the implementation listed (none when it
      // refused the request before looking any device up).
      pb::RepeatedPtrField<qnex::err::ErrorResponse> errors;
      const auto* field = deviceErrorsField(method->output_type());
      const auto* refl = resp->GetReflection();
      for (int i = 0; i < refl->FieldSize(*resp, field); ++i) {
        errors.Add()->CopyFrom(refl->GetRepeatedMessage(*resp, field, i));
      }
      *reply.mutable_response() = GetErrorResponseMulti(kCodeInternal, text, StatusText(st), errors);
    } else {
      *reply.mutable_response() = GetErrorResponse(kCodeInternal, text, StatusText(st));
    }
    return reply;
  };
}

}  // namespace relvane::gateway::master::command
