#include <cstddef>
#include <cstdint>

#include "gateway/service/device/impl/device.h"
#include "util/crypto/crypto.h"

namespace relvane::gateway::service::device::impl {

grpc::Status DefaultDeviceImpl::GetHashKey(const qnex::device::GetHashKeyRequest& req,
                                           qnex::device::GetHashKeyResponse* resp) {
  auto key = devices.Get(req.deviceid(), deviceCmdHandler, &proto::command::maintenance::DeviceHandler::GetHashKey);
  if (!key) return key.error();
  // Only whether the key is the built-in one and a checksum leave the
  // gateway, never the key.
  const auto builtIn = util::crypto::GetPINHashKey();
  std::uint32_t checksum = 0;
  for (std::uint8_t b : *key) checksum += b;
  resp->set_isdefault(key->size() == builtIn.size() && std::equal(key->begin(), key->end(), builtIn.begin()));
  resp->set_checksum(checksum);
  return grpc::Status::OK;
}

grpc::Status DefaultDeviceImpl::SetHashKey(const qnex::device::SetHashKeyRequest& req,
                                           qnex::device::SetHashKeyResponse*) {
  const auto builtIn = util::crypto::GetPINHashKey();
  const auto& given = req.hashkey();
  // The device keeps 64 bytes of key: a longer key would be cut into another
  // key. Its bytes never appear in the text.
  constexpr std::size_t kHashKeySize = 64;
  if (!req.setdefault() && given.size() > kHashKeySize)
    return DeviceCall::InvalidArgument(
        util::err::Errorf("hashKey is too long: {} > {}", given.size(), kHashKeySize));
  const auto key = req.setdefault()
                       ? util::conv::ByteSpan(builtIn.data(), builtIn.size())
                       : util::conv::ByteSpan(reinterpret_cast<const std::uint8_t*>(given.data()), given.size());
  return devices.Run(req.deviceid(), deviceCmdHandler, &proto::command::maintenance::DeviceHandler::SetHashKey, key);
}

}  // namespace relvane::gateway::service::device::impl
