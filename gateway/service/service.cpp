#include "gateway/service/service.h"

#include <memory>

#include "gateway/service/admin/admin.h"
#include "gateway/service/cert/cert.h"
#include "gateway/service/connect/connect.h"
#include "gateway/service/connect/impl/connect.h"
#include "gateway/service/device/device.h"
#include "gateway/service/device/impl/device.h"

namespace relvane::gateway::service {

namespace {

template <typename Adapter>
Adapter& adapter() {
  static Adapter instance;
  return instance;
}

}  // namespace

void Init(grpc::ServerBuilder& builder, const util::cert::CertConfig& certs) {
  // The order is fixed: admin, cert, connect, device, then the services of
  // the other domains as they join.
  builder.RegisterService(&adapter<admin::adminServer>());
  static std::unique_ptr<cert::certServer> certServer = cert::NewCertServer(certs);
  builder.RegisterService(certServer.get());
  auto& connectServer = adapter<connect::connectServer>();
  connectServer.Init(&connect::impl::GetConnectImpl());
  builder.RegisterService(&connectServer);
  auto& deviceServer = adapter<device::deviceServer>();
  deviceServer.Init(&device::impl::GetDeviceImpl());
  builder.RegisterService(&deviceServer);
}

}  // namespace relvane::gateway::service
