/*
 * Turns one device's search reply into the API's message, field by field and with no failure path:
 * the type and connection mode numbers are cast as they stand.
 */
#include "gateway/service/connect/impl/convert.h"

#include <fmt/format.h>

#include "util/conv/text.h"

namespace relvane::gateway::service::connect::impl {

qnex::connect::SearchDeviceInfo convertSearchInfo(const proto::command::connectionless::VL2UdpDeviceInfo& info) {
  qnex::connect::SearchDeviceInfo out;
  out.set_deviceid(info.DeviceID);
  out.set_type(static_cast<qnex::device::Type>(info.DeviceType));
  // Only 1 counts as DHCP in use; 0, 2 or 255 would give false.
  out.set_usedhcp(info.UseDhcp == 1);
  out.set_connectionmode(static_cast<qnex::connect::ConnectionMode>(info.ConnectionMode));
  out.set_ipaddr(util::conv::TrimBufToString(util::conv::ByteSpan(info.DeviceAddr.data(), info.DeviceAddr.size())));
  out.set_port(info.DevicePort);
  out.set_usessl(info.IsSSLEnabled());
  out.set_serveraddr(
      fmt::format("{}.{}.{}.{}", info.ConnectedIP[0], info.ConnectedIP[1], info.ConnectedIP[2], info.ConnectedIP[3]));
  return out;
}

}  // namespace relvane::gateway::service::connect::impl
