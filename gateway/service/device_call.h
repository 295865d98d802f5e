#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <grpcpp/support/status.h>

#include "proto/device/manager.h"
#include "proto/err/err.h"
#include "util/err/error.h"
#include "gateway/service/multi.h"
#include "util/log/log.h"

// The device side of an RPC body: find the device, run one command, map the
// outcome to a status. Every service implementation holds one DeviceCall next
// to its device manager and writes each device RPC as one call of it:
//
//   // single device: NotFound when it has no connection, Internal with the
//   // command's text when the command fails
//   return call.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::Reboot);
//   // many devices: "Not found" entries, the fan-out's device errors, the
//   // "%d successes, %d failures" status with its detail, "No device found"
//   return call.Multi(req, resp, deviceCmdHandler, &DeviceHandler::RebootMulti);
//
// A call is bound to the link it looks its device up on: each form looks the
// device up once and runs every step on that link, and a body that runs
// several steps itself looks up once (Lookup) and passes the link on, also
// to its questions about the device (Supports). A link that ends on the way
// fails the call's next step for that device; nothing of the call goes to a
// newer link of the same id.
//
// The handler forms call handler.method(conn, deviceID, args...) and
// handler.method(conns, args...); the callable forms take anything else.
// The handler forms call the method here rather than through std::invoke, so
// an argument that the method's parameter cannot hold is converted in this
// file, where the service layer's conversion warnings see it, and not in a
// system header where they would be silent.
namespace relvane::gateway::service {

// The values of a repeated scalar field, for commands that take a span.
template <typename T>
std::span<const T> SpanOf(const google::protobuf::RepeatedField<T>& field) {
  return std::span<const T>(field.data(), static_cast<std::size_t>(field.size()));
}

class DeviceCall {
 public:
  using Conn = proto::device::Conn;
  using ConnTable = proto::device::ConnTable;
  using DeviceErrors = std::vector<proto::err::DeviceError>;

  // `notFound`: the text of the NotFound status of a single-device call whose
  // device has no connection; empty for the device manager's own text
  // ("Cannot get connection").
  explicit DeviceCall(proto::device::DeviceManager& devMgr, std::string notFound = {})
      : devMgr_(devMgr), notFound_(std::move(notFound)) {}

  // The device's connection (its parent's for a slave device), or NotFound.
  std::expected<Conn, grpc::Status> Lookup(std::uint32_t deviceID) const {
    auto conn = devMgr_.GetConn(deviceID);
    if (!conn) return std::unexpected(NotFound(conn.error()));
    return std::move(*conn);
  }

  // Runs command(conn) on the device: OK, NotFound, or Internal with the
  // text of the command's error.
  template <typename Command>
    requires std::is_invocable_r_v<util::err::Status, Command&, const Conn&>
  grpc::Status Run(std::uint32_t deviceID, Command&& command) const {
    auto conn = Lookup(deviceID);
    if (!conn) return conn.error();
    if (util::err::Status st = command(*conn); !st) return Internal(st.error());
    return grpc::Status::OK;
  }

  // handler.method(conn, deviceID, args...).
  template <typename Handler, typename Method, typename... Args>
  grpc::Status Run(std::uint32_t deviceID, Handler& handler, Method method, Args&&... args) const {
    return Run(deviceID, [&](const Conn& conn) -> util::err::Status {
      return (handler.*method)(conn, deviceID, std::forward<Args>(args)...);
    });
  }

  // The value-returning form: command(conn) gives a Result<T>; the value, or
  // the status to answer (NotFound, or Internal with the command's text).
  template <typename Command, typename R = std::invoke_result_t<Command&, const Conn&>>
  std::expected<typename R::value_type, grpc::Status> Get(std::uint32_t deviceID, Command&& command) const {
    auto conn = Lookup(deviceID);
    if (!conn) return std::unexpected(conn.error());
    R value = command(*conn);
    if (!value) return std::unexpected(Internal(value.error()));
    return std::move(*value);
  }

  // handler.method(conn, deviceID, args...) giving a Result<T>.
  template <typename Handler, typename Method, typename... Args>
  auto Get(std::uint32_t deviceID, Handler& handler, Method method, Args&&... args) const {
    return Get(deviceID, [&](const Conn& conn) {
      return (handler.*method)(conn, deviceID, std::forward<Args>(args)...);
    });
  }

  // A Multi call: command(conns) runs on the connected devices of
  // req.deviceIDs and returns the device errors; the entries go into
  // resp->deviceErrors (filled even when the status is not OK).
  template <typename Req, typename Resp, typename Command>
    requires std::is_invocable_r_v<DeviceErrors, Command&, const ConnTable&>
  grpc::Status Multi(const Req& req, Resp* resp, Command&& command) const {
    const auto ids = DeviceIDs(req.deviceids());
    auto [conns, missing] = devMgr_.GetConns(ids);
    return service::RunMulti(ids, conns, missing, resp->mutable_deviceerrors(), command);
  }

  // handler.method(conns, args...).
  template <typename Req, typename Resp, typename Handler, typename Method, typename... Args>
  grpc::Status Multi(const Req& req, Resp* resp, Handler& handler, Method method, Args&&... args) const {
    return Multi(req, resp, [&](const ConnTable& conns) -> DeviceErrors {
      return (handler.*method)(conns, std::forward<Args>(args)...);
    });
  }

  // Whether the device on the call's link has a feature of its capability
  // record (DeviceManager::Supports; false, the plain forms, also when it
  // answered without a record): the answer, or the status of the question
  // that got no answer (never read as "not supported").
  using Feature = proto::device::DeviceManager::Feature;
  std::expected<bool, grpc::Status> Supports(const Conn& conn, std::uint32_t deviceID, Feature feature) const {
    auto yes = devMgr_.Supports(conn, deviceID, feature);
    if (!yes) return std::unexpected(Internal(yes.error()));
    return *yes;
  }

  // The devices of a call that sends one kind of record to some and another
  // kind to the rest, looked up once: each device's test reads the link its
  // record then goes to.
  struct Split {
    ConnTable yes;                         // the links that pass the test
    ConnTable no;                          // the others
    std::vector<std::uint32_t> missing;    // ids without a link, in request order
    std::vector<std::uint32_t> noRecord;   // devices that answered without a capability record, in request order
    DeviceErrors failed;                   // devices whose test failed, in request order
  };
  // test(conn, id) gives a bool, or a Result<FeatureAnswer> whose error
  // fails the device.
  template <typename Test>
  Split SplitBy(const std::vector<std::uint32_t>& ids, Test&& test) const {
    using FeatureAnswer = proto::device::DeviceManager::FeatureAnswer;
    Split out;
    auto [conns, missing] = devMgr_.GetConns(ids);
    out.missing = std::move(missing);
    for (auto id : ids) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      auto conn = std::move(it->second);
      conns.erase(it);  // an id given twice is tested once
      auto pass = test(conn, id);
      if constexpr (std::is_same_v<decltype(pass), bool>) {
        (pass ? out.yes : out.no).emplace(id, std::move(conn));
      } else if (!pass) {
        out.failed.push_back({id, pass.error()});
      } else if (*pass == FeatureAnswer::kNoRecord) {
        out.noRecord.push_back(id);
      } else {
        (*pass == FeatureAnswer::kYes ? out.yes : out.no).emplace(id, std::move(conn));
      }
    }
    return out;
  }
  // By a feature of each device's capability record: a device that answers
  // the question without a record is in neither group.
  Split SplitBy(const std::vector<std::uint32_t>& ids, Feature feature) const {
    return SplitBy(ids, [&](const Conn& conn, std::uint32_t id) { return devMgr_.TestFeature(conn, id, feature); });
  }
  // R8 face terminals (on their own links) and the rest.
  Split SplitR8(const std::vector<std::uint32_t>& ids) const {
    return SplitBy(ids, [&](const Conn& conn, std::uint32_t id) { return devMgr_.IsR8(conn, id); });
  }

  // The status of a command run on the call's link: OK, or Internal with its
  // text (the code of its kind where it has one).
  static grpc::Status StatusOf(const util::err::Status& st) { return st ? grpc::Status::OK : Internal(st.error()); }

  // The statuses of the single-device forms, for bodies that run several
  // commands themselves. Internal is INTERNAL for a plain failure, and the
  // code of its kind for a failure that has one (StatusCodeOf).
  grpc::Status NotFound(const util::err::Error& lookup) const {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, notFound_.empty() ? lookup.Text() : notFound_);
  }
  static grpc::Status Internal(const util::err::Error& e) { return grpc::Status(StatusCodeOf(e), e.Text()); }
  // A request refused before any device is contacted: the check's text,
  // logged at error level.
  static grpc::Status InvalidArgument(const util::err::Error& e) {
    util::log::Error(e.Text());
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.Text());
  }

 private:
  proto::device::DeviceManager& devMgr_;
  std::string notFound_;
};

}  // namespace relvane::gateway::service
