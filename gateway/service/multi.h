#pragma once

// Per-device errors of calls that name several devices.
//
// A multi-device call answers one entry per device that was not connected
// (code 5, "Not found") or whose command failed (code 13, the error's text).
// Any entry ends the call with status Internal "%d successes, %d failures"
// carrying the entries as a qnex.err.MultiErrorResponse detail; a call where no
// requested device is connected sends nothing and ends with NotFound
// "No device found".

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/support/status.h>

#include "service/err/err.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service {

inline constexpr const char* kNotFoundText = "Not found";
inline constexpr const char* kNoDeviceFoundText = "No device found";

using ErrorResponses = google::protobuf::RepeatedPtrField<qnex::err::ErrorResponse>;

// The status code of a failure: INTERNAL for a plain one (a device that
// failed, did not answer or whose link broke), the code of its kind for the
// few that have one (a busy device, a caller that left).
inline grpc::StatusCode StatusCodeOf(const util::err::Error& e) {
  switch (e.GetCode()) {
    case util::err::Code::kCancelled:
      return grpc::StatusCode::CANCELLED;
    case util::err::Code::kDeadlineExceeded:
      return grpc::StatusCode::DEADLINE_EXCEEDED;
    case util::err::Code::kResourceExhausted:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case util::err::Code::kUnavailable:
      return grpc::StatusCode::UNAVAILABLE;
    case util::err::Code::kFailure:
    case util::err::Code::kDeviceError:
      break;
  }
  return grpc::StatusCode::INTERNAL;
}

// A device error entry of the fan-out: the device and the error of its command.
template <typename E>
concept DeviceErrorLike = requires(const E& e) {
  { e.DeviceID } -> std::convertible_to<std::uint32_t>;
  { e.Error.Text() } -> std::convertible_to<std::string>;
};

// The device ids of a request, each once, in the order of their first
// mention: a device named twice is one device, written once and counted once.
template <typename Ids>
std::vector<std::uint32_t> DeviceIDs(const Ids& ids) {
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// Appends one entry {id, 5, "Not found"} per id, in the order given.
template <typename Ids>
void AddNotFound(ErrorResponses* responses, const Ids& ids) {
  for (std::uint32_t id : ids) {
    auto* entry = responses->Add();
    entry->set_deviceid(id);
    entry->set_code(std::to_underlying(grpc::StatusCode::NOT_FOUND));
    entry->set_msg(kNotFoundText);
  }
}

// Appends one entry {DeviceID, 13, error text} per device error, in the order
// given, behind the entries already present (a failure of a kind of its own,
// such as a busy device, has that kind's code instead of 13).
template <typename Errors>
  requires DeviceErrorLike<typename Errors::value_type>
void GetDeviceErrors(ErrorResponses* responses, const Errors& errors) {
  for (const auto& e : errors) {
    auto* entry = responses->Add();
    entry->set_deviceid(e.DeviceID);
    if constexpr (std::is_same_v<std::decay_t<decltype(e.Error)>, util::err::Error>) {
      entry->set_code(std::to_underlying(StatusCodeOf(e.Error)));
    } else {
      entry->set_code(std::to_underlying(grpc::StatusCode::INTERNAL));
    }
    entry->set_msg(e.Error.Text());
  }
}

// OK when there are no entries; otherwise Internal "%d successes, %d failures"
// with the entries as the MultiErrorResponse detail. `requested` counts the
// devices of the request, each once (see DeviceIDs). The detail holds the
// entries, in order, that fit in about 7 KiB, so the trailer stays within a
// default client's 8 KiB; when some are left out the message goes on with
// "; %d of them are not listed". `responses` itself, the response's list
// where the response has one, keeps every entry.
grpc::Status MakeMultiError(std::size_t requested, const ErrorResponses& responses);

// NotFound "No device found", without detail.
grpc::Status NoDeviceFound();

// The MultiErrorResponse detail of a status, if it carries one.
std::optional<qnex::err::MultiErrorResponse> GetMultiError(const grpc::Status& status);

// The standard multi-device sequence around one fan-out.
//
// `requested` are the ids of the request; `conns` the connected ones (a table
// keyed by id) and `missing` the ids that are not connected, in request order,
// as the device manager's look-up gives them. `run(conns)` runs the command on
// every connection and returns the device errors. The entries end up in
// `responses`, which the caller's response owns, so a direct caller sees them
// even when the returned status is an error.
template <typename Ids, typename Conns, typename Missing, typename Run>
grpc::Status RunMulti(const Ids& requested, const Conns& conns, const Missing& missing, ErrorResponses* responses,
                      Run&& run) {
  const auto devices = DeviceIDs(requested);
  if (conns.empty()) {
    AddNotFound(responses, devices);
    return NoDeviceFound();
  }
  AddNotFound(responses, DeviceIDs(missing));
  GetDeviceErrors(responses, std::forward<Run>(run)(conns));
  return MakeMultiError(devices.size(), *responses);
}

}  // namespace relvane::gateway::service
