#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/support/status.h>

#include "service/cert/cert.impl.pb.h"
#include "service/gateway/gateway.pb.h"
#include "service/tenant/tenant.pb.h"
#include "util/cert/storage.h"

namespace relvane::gateway::service::cert::impl {

// The certificate operations: the calls of qnex.cert.Cert, and the
// certificates the gateway and tenant services issue.
class CertImpl : public qnex::cert::CertImpl {
 public:
  virtual grpc::Status CreateGatewayCertificate(const std::string& id,
                                                const ::qnex::gateway::CreateCertificateRequest& req,
                                                ::qnex::gateway::CreateCertificateResponse* resp) = 0;
  virtual grpc::Status CreateTenantCertificate(const ::qnex::tenant::CreateCertificateRequest& req,
                                               ::qnex::tenant::CreateCertificateResponse* resp) = 0;
};

// Issues certificates from the stored CA and installs certificate/key pairs
// through its storage. Touches no device.
class DefaultCertImpl final : public CertImpl {
 public:
  DefaultCertImpl() = default;
  explicit DefaultCertImpl(std::shared_ptr<const util::cert::CertStorage> storage) : storage_(std::move(storage)) {}

  void SetStorage(std::shared_ptr<const util::cert::CertStorage> storage);

  QNEX_CERT_CERT_OVERRIDES
  grpc::Status CreateGatewayCertificate(const std::string& id, const ::qnex::gateway::CreateCertificateRequest& req,
                                        ::qnex::gateway::CreateCertificateResponse* resp) override;
  grpc::Status CreateTenantCertificate(const ::qnex::tenant::CreateCertificateRequest& req,
                                       ::qnex::tenant::CreateCertificateResponse* resp) override;

 private:
  std::shared_ptr<const util::cert::CertStorage> Storage() const;

  mutable std::mutex mu_;
  std::shared_ptr<const util::cert::CertStorage> storage_;
};

// The process-wide instance; registration sets its storage to the
// configuration's `cert` section.
DefaultCertImpl& GetCertImpl();

}  // namespace relvane::gateway::service::cert::impl
