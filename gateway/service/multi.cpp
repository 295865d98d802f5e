#include "gateway/service/multi.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "google/rpc/status.pb.h"

namespace relvane::gateway::service {

namespace {

// The status details travel in one trailer, and a client on gRPC's default
// settings refuses a trailer block above 8 KiB: the whole call then fails
// with RESOURCE_EXHAUSTED and the client learns nothing. The details keep
// this much and leave room for the status line, the message and the rest.
constexpr std::size_t kDetailsBudget = 7 * 1024;

std::size_t VarintSize(std::size_t n) {
  std::size_t size = 1;
  for (; n >= 0x80; n >>= 7) ++size;
  return size;
}

// The serialized status with the entries of `multi`, or nothing.
std::optional<std::string> Details(const std::string& message, const qnex::err::MultiErrorResponse& multi) {
  google::rpc::Status status;
  status.set_code(std::to_underlying(grpc::StatusCode::INTERNAL));
  status.set_message(message);
  std::string details;
  if (!status.add_details()->PackFrom(multi) || !status.SerializeToString(&details)) return std::nullopt;
  return details;
}

}  // namespace

grpc::Status MakeMultiError(std::size_t requested, const ErrorResponses& responses) {
  if (responses.empty()) return grpc::Status::OK;
  const auto failures = static_cast<std::size_t>(responses.size());
  // Every entry counts as a failure, so requested >= failures whenever the
  // entries come from the request; keep the arithmetic signed all the same.
  const auto successes = static_cast<long long>(requested) - static_cast<long long>(failures);
  std::string message = fmt::format("{} successes, {} failures", successes, failures);

  // The entries that fit the budget go in, in order. The envelope (the
  // message twice at most, the type name, the length prefixes) is counted
  // with the longest message it can carry.
  const std::string longest = fmt::format("{}; {} of them are not listed", message, failures);
  const std::size_t envelope = 2 * longest.size() + 128;
  std::size_t used = envelope;
  int kept = 0;
  for (const auto& entry : responses) {
    const std::size_t size = entry.ByteSizeLong();
    const std::size_t add = 1 + VarintSize(size) + size;
    if (used + add > kDetailsBudget) break;
    used += add;
    ++kept;
  }
  if (kept < responses.size()) {
    message = fmt::format("{}; {} of them are not listed", message, static_cast<std::size_t>(responses.size() - kept));
  }

  qnex::err::MultiErrorResponse multi;
  multi.mutable_deviceerrors()->Reserve(kept);
  for (int i = 0; i < kept; ++i) *multi.add_deviceerrors() = responses[i];
  auto details = Details(message, multi);
  if (!details) return grpc::Status(grpc::StatusCode::INTERNAL, message);
  return grpc::Status(grpc::StatusCode::INTERNAL, message, std::move(*details));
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
