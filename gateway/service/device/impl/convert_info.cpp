/*
 * Turns a device's factory record into the API message without contacting the device or failing
 * itself; the version texts go through two local helpers, one built on the other.
 */
#include "gateway/service/device/impl/convert.h"

#include <string>

#include <fmt/format.h>

namespace relvane::gateway::service::device::impl {

namespace {

using proto::command::config::data::VL2Version;

std::string version(const VL2Version& v) { return fmt::format("{}.{}.{}", v.Major, v.Minor, v.Ext); }

// Version 1, 4, 2 with revision "b7" gives "1.4.2 b7"; an empty revision still leaves the trailing
// blank.
std::string versionWithRev(const VL2Version& v, const util::record::FixedText<32>& rev) {
  return fmt::format("{} {}", version(v), rev.Text());
}

}  // namespace

qnex::device::FactoryInfo convertToInfo(const proto::command::config::data::VL2FactoryConfig& record) {
  qnex::device::FactoryInfo info;
  info.set_modelname(record.ModelName.Text());
  info.set_firmwareversion(versionWithRev(record.FirmwareVer, record.FirmwareRev));
  info.set_kernelversion(versionWithRev(record.KernelVer, record.KernelRev));
  info.set_vlcoreversion(versionWithRev(record.VLCoreVer, record.VLCoreRev));
  // The board version is sent without a revision, so no blank follows its numbers.
  info.set_boardversion(version(record.BoardVer));
  const auto& mac = record.MACAddr;
  // Zero padding keeps each byte two digits wide: 10 becomes "0A", not "A".
  info.set_macaddr(
      fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]));
  return info;
}

}  // namespace relvane::gateway::service::device::impl
