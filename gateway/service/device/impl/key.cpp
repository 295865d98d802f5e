#include <cstdint>

#include "gateway/service/device/impl/device.h"
#include "util/crypto/crypto.h"

namespace relvane::gateway::service::device::impl {

grpc::Status DefaultDeviceImpl::GetHashKey(const qnex::device::GetHashKeyRequest& req,
                                           qnex::device::GetHashKeyResponse* resp) {
  auto conn = devMgr.GetConn(req.deviceid());
  if (!conn) return grpc::Status(grpc::StatusCode::NOT_FOUND, conn.error().Text());
  auto key = deviceCmdHandler.GetHashKey(*conn, req.deviceid());
  if (!key) return grpc::Status(grpc::StatusCode::INTERNAL, key.error().Text());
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
  auto conn = devMgr.GetConn(req.deviceid());
  if (!conn) return grpc::Status(grpc::StatusCode::NOT_FOUND, conn.error().Text());
  util::err::Status st;
  if (req.setdefault()) {
    const auto builtIn = util::crypto::GetPINHashKey();
    st = deviceCmdHandler.SetHashKey(*conn, req.deviceid(), util::conv::ByteSpan(builtIn.data(), builtIn.size()));
  } else {
    const auto& key = req.hashkey();
    st = deviceCmdHandler.SetHashKey(
        *conn, req.deviceid(),
        util::conv::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }
  if (!st) return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::device::impl
