#include "gateway/service/multi.h"

#include <utility>

#include <fmt/format.h>

#include "google/rpc/status.pb.h"

namespace relvane::gateway::service {

grpc::Status MakeMultiError(std::size_t requested, const ErrorResponses& responses) {
  if (responses.empty()) return grpc::Status::OK;
  const auto failures = static_cast<std::size_t>(responses.size());
  // Every entry counts as a failure, so requested >= failures whenever the
  // entries come from the request; keep the arithmetic signed all the same.
  const auto successes = static_cast<long long>(requested) - static_cast<long long>(failures);
  std::string message = fmt::format("{} successes, {} failures", successes, failures);

  qnex::err::MultiErrorResponse multi;
  *multi.mutable_deviceerrors() = responses;
  google::rpc::Status status;
  status.set_code(std::to_underlying(grpc::StatusCode::INTERNAL));
  status.set_message(message);
  std::string details;
  if (!status.add_details()->PackFrom(multi) || !status.SerializeToString(&details)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, message);
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, message, details);
}

grpc::Status NoDeviceFound() { return grpc::Status(grpc::StatusCode::NOT_FOUND, kNoDeviceFoundText); }

std::optional<qnex::err::MultiErrorResponse> GetMultiError(const grpc::Status& status) {
  if (status.error_details().empty()) return std::nullopt;
  google::rpc::Status decoded;
  if (!decoded.ParseFromString(status.error_details())) return std::nullopt;
  for (const auto& any : decoded.details()) {
    qnex::err::MultiErrorResponse multi;
    if (any.Is<qnex::err::MultiErrorResponse>() && any.UnpackTo(&multi)) return multi;
  }
  return std::nullopt;
}

}  // namespace relvane::gateway::service
