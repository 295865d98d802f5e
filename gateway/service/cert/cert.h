#pragma once

#include <memory>

#include <grpcpp/impl/service_type.h>

#include "gateway/service/cert/impl/cert_impl.h"
#include "service/cert/cert.grpc.pb.h"
#include "util/cert/storage.h"

namespace relvane::gateway::service::cert {

// The RPC adapter of qnex.cert.Cert: forwards each call, without its context,
// to the implementation.
class certServer final : public ::qnex::cert::Cert::Service {
 public:
  certServer() = default;
  explicit certServer(impl::CertImpl* impl) : impl_(impl) {}

  void Init(impl::CertImpl* impl) { impl_ = impl; }

  grpc::Status CreateServerCertificate(grpc::ServerContext*, const ::qnex::cert::CreateServerCertificateRequest* req,
                                       ::qnex::cert::CreateServerCertificateResponse* resp) override;
  grpc::Status SetServerCertificate(grpc::ServerContext*, const ::qnex::cert::SetServerCertificateRequest* req,
                                    ::qnex::cert::SetServerCertificateResponse* resp) override;
  grpc::Status SetGatewayCertificate(grpc::ServerContext*, const ::qnex::cert::SetGatewayCertificateRequest* req,
                                     ::qnex::cert::SetGatewayCertificateResponse* resp) override;

 private:
  impl::CertImpl* impl_ = nullptr;
};

// Registration's entry: sets the process-wide implementation's storage to the
// configuration's `cert` section (directory already resolved) and returns an
// adapter bound to it.
std::unique_ptr<certServer> NewCertServer(const util::cert::CertConfig& cert_section);

}  // namespace relvane::gateway::service::cert
