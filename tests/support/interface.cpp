/*
 * Finds the gateway's RPC methods through the protobuf descriptors linked into the test binary,
 * then calls one of them from a descriptor alone, without its generated stub. The directories
 * under the service source tree supply the names to look up in the descriptor pool. A descriptor
 * that UnaryCalls returns can be passed to RawUnaryCall, which builds the call path from it.
 */
#include "tests/support/interface.h"

#include <filesystem>
#include <string>

namespace relvane::test {

namespace pb = google::protobuf;

std::vector<const pb::MethodDescriptor*> UnaryCalls(const std::function<bool(const pb::MethodDescriptor*)>& keep) {
  std::vector<const pb::MethodDescriptor*> out;
  for (const auto& dir : std::filesystem::directory_iterator(std::string(RELVANE_SOURCE_DIR) + "/velorin/service")) {
    const auto name = dir.path().filename().string();
    const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName("service/" + name + "/" + name + ".proto");
    // A directory without a matching proto linked into this binary is skipped.
    if (file == nullptr) continue;
    for (int i = 0; i < file->service_count(); ++i) {
      for (int m = 0; m < file->service(i)->method_count(); ++m) {
        const auto* method = file->service(i)->method(m);
        if (method->client_streaming() || method->server_streaming() || !keep(method)) continue;
        out.push_back(method);
      }
    }
  }
  return out;
}

grpc::Status RawUnaryCall(grpc::GenericStub& stub, const pb::MethodDescriptor* method, const pb::Message& req,
                          std::chrono::system_clock::time_point deadline,
                          std::optional<std::chrono::milliseconds> cancelAfter) {
  grpc::Slice slice(req.SerializeAsString());
  grpc::ByteBuffer request(&slice, 1);
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  grpc::CompletionQueue cq;
  auto call =
      stub.PrepareUnaryCall(&ctx, "/" + method->service()->full_name() + "/" + method->name(), request, &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status st;
  call->Finish(&response, &st, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // GOT_EVENT means Finish has completed and st is filled; on a time-out its tag is still
  // outstanding.
  if (cancelAfter && cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + *cancelAfter) ==
                         grpc::CompletionQueue::GOT_EVENT) {
    return st;
  }
  if (cancelAfter) ctx.TryCancel();
  // Finish writes into the local response and st, so a cancelled call too must deliver its tag
  // before they go out of scope.
  if (!cq.Next(&tag, &ok)) return grpc::Status(grpc::StatusCode::INTERNAL, "the completion queue ended");
  return st;
}

}  // namespace relvane::test
