#include "gateway/service/device/impl/convert.h"

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "util/conv/text.h"

namespace relvane::gateway::service::device::impl {

namespace {

constexpr std::size_t kMACAddr = 4;
constexpr std::size_t kModelName = 12;
constexpr std::size_t kBoardVer = 44;
constexpr std::size_t kKernelVer = 48;
constexpr std::size_t kVLCoreVer = 52;
constexpr std::size_t kFirmwareVer = 56;
constexpr std::size_t kKernelRev = 60;
constexpr std::size_t kVLCoreRev = 92;
constexpr std::size_t kFirmwareRev = 124;
constexpr std::size_t kTextSize = 32;

using Image = decltype(proto::command::config::data::VL2FactoryConfig::Image);

std::string text(const Image& image, std::size_t off) {
  return util::conv::TrimBufToString(util::conv::ByteSpan(image.data() + off, kTextSize));
}

std::string version(const Image& image, std::size_t off) {
  return fmt::format("{}.{}.{}", image[off], image[off + 1], image[off + 2]);
}

std::string versionWithRev(const Image& image, std::size_t ver, std::size_t rev) {
  return fmt::format("{} {}", version(image, ver), text(image, rev));
}

}  // namespace

qnex::device::FactoryInfo convertToInfo(const proto::command::config::data::VL2FactoryConfig& record) {
  const auto& image = record.Image;
  qnex::device::FactoryInfo info;
  info.set_modelname(text(image, kModelName));
  info.set_firmwareversion(versionWithRev(image, kFirmwareVer, kFirmwareRev));
  info.set_kernelversion(versionWithRev(image, kKernelVer, kKernelRev));
  info.set_vlcoreversion(versionWithRev(image, kVLCoreVer, kVLCoreRev));
  info.set_boardversion(version(image, kBoardVer));
  info.set_macaddr(fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", image[kMACAddr], image[kMACAddr + 1],
                               image[kMACAddr + 2], image[kMACAddr + 3], image[kMACAddr + 4], image[kMACAddr + 5]));
  return info;
}

}  // namespace relvane::gateway::service::device::impl
