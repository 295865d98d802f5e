#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/convert/cap/cap.h"
#include "gateway/service/device/impl/convert.h"
#include "gateway/service/device/impl/device.h"
#include "proto/command/config/config.h"

namespace relvane::gateway::service::device::impl {

namespace {

namespace cap = convert::cap;

using proto::command::maintenance::data::VL2DeviceCapabilities;

constexpr std::uint32_t kKendaAFP = 34;

bool dualID(const std::optional<proto::packet::VL2Handshake>& handshake) {
  return handshake && handshake->DualIDSupported == 1;
}

// The slave's type from its parent's RS-485 records: the standard record
// when the read gave one, else the extended one; channels and entries in
// order, never beyond the record's capacity whatever the counts say.
template <typename Record>
std::optional<std::uint32_t> findInRecord(const Record& rec, std::uint32_t id) {
  for (const auto& ch : util::record::Used(rec.Channels, rec.NumOfChannels)) {
    for (const auto& slave : util::record::Used(ch.SlaveDevices, ch.NumOfDevice)) {
      if (slave.DeviceID == id) return slave.Type;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> findRS485Slave(const proto::command::config::RS485Configs& cfg, std::uint32_t id) {
  if (cfg.First) return findInRecord(*cfg.First, id);
  if (cfg.Second) return findInRecord(*cfg.Second, id);
  return std::nullopt;
}

}  // namespace

grpc::Status DefaultDeviceImpl::GetInfo(const qnex::device::GetInfoRequest& req,
                                        qnex::device::GetInfoResponse* resp) {
  auto record = devices.Get(req.deviceid(), configCmdHandler, &proto::command::config::ConfigHandler::GetFactoryConfig);
  if (!record) return record.error();
  *resp->mutable_info() = convertToInfo(*record);
  return grpc::Status::OK;
}

grpc::Status DefaultDeviceImpl::GetCapability(const qnex::device::GetCapabilityRequest& req,
                                              qnex::device::GetCapabilityResponse* resp) {
  auto record = devices.Get(req.deviceid(), deviceCmdHandler, &proto::command::maintenance::DeviceHandler::GetCapability);
  if (!record) return record.error();
  *resp->mutable_devicecapability() = convertToCapability(*record);
  return grpc::Status::OK;
}

grpc::Status DefaultDeviceImpl::GetCapabilityInfo(const qnex::device::GetCapabilityInfoRequest& req,
                                                  qnex::device::GetCapabilityInfoResponse* resp) {
  const std::uint32_t id = req.deviceid();
  const auto notFound = grpc::Status(grpc::StatusCode::NOT_FOUND, "Cannot find info");
  // Looked up once: the identity, the parent's records and the capability
  // question all go to this one link.
  auto conn = devices.Lookup(id);
  if (!conn) return notFound;
  auto info = devMgr.GetInfo(*conn);
  if (!info) return notFound;
  std::uint32_t type = 0;
  const std::optional<proto::packet::VL2Handshake> handshake = info->Handshake;
  if (info->Info.ID == id) {
    type = std::to_underlying(info->Info.Type);
  } else {
    // Reached through its parent's link: an RS-485 slave, whose type the
    // parent's records give; the handshake is the parent's.
    auto rs485 = configCmdHandler.GetRS485Config(*conn, info->Info.ID);
    if (!rs485) return grpc::Status(grpc::StatusCode::NOT_FOUND, rs485.error().Text());
    auto slaveType = findRS485Slave(*rs485, id);
    if (!slaveType) return notFound;
    type = *slaveType;
  }

  auto record = deviceCmdHandler.GetCapability(*conn, id);
  // A device without the command answers from the table; a link that has
  // ended, or a call that has, answers nothing.
  if (!record && ((*conn)->IsClosed() || StatusCodeOf(record.error()) != grpc::StatusCode::INTERNAL))
    return DeviceCall::Internal(record.error());

  if (!record || type == kKendaAFP) {
    // The table knows the API's type numbers; one beyond them has no row.
    const auto apiType = Narrow<std::int32_t>("device type", type);
    auto row = apiType ? cap::GetCapability(*apiType) : std::nullopt;
    if (!row) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          fmt::format("Device Type {} is not supported",
                                      apiType ? cap::ApiTypeName(*apiType) : std::to_string(type)));
    }
    row->set_type(static_cast<qnex::device::Type>(type));
    row->set_alphanumericidsupported(dualID(handshake));
    *resp->mutable_capinfo() = std::move(*row);
    return grpc::Status::OK;
  }
  *resp->mutable_capinfo() = convertToCapabilityInfo(*record, type, dualID(handshake));
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::device::impl
