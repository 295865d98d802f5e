/*
 * Connects the certificate RPCs to their implementation. Each handler drops the server context and
 * passes the request, response and returned status straight through, while the factory installs
 * the storage before handing out an adapter.
 */
#include "gateway/service/cert/cert.h"

namespace relvane::gateway::service::cert {

grpc::Status certServer::CreateServerCertificate(grpc::ServerContext*,
                                                 const ::qnex::cert::CreateServerCertificateRequest* req,
                                                 ::qnex::cert::CreateServerCertificateResponse* resp) {
  return impl_->CreateServerCertificate(*req, resp);
}

grpc::Status certServer::SetServerCertificate(grpc::ServerContext*, const ::qnex::cert::SetServerCertificateRequest* req,
                                              ::qnex::cert::SetServerCertificateResponse* resp) {
  return impl_->SetServerCertificate(*req, resp);
}

grpc::Status certServer::SetGatewayCertificate(grpc::ServerContext*,
                                               const ::qnex::cert::SetGatewayCertificateRequest* req,
                                               ::qnex::cert::SetGatewayCertificateResponse* resp) {
  return impl_->SetGatewayCertificate(*req, resp);
}

// Keeps its own copy of the section, so the argument need not outlive the call. The adapter points
// at the process-wide instance, so calling this again replaces the storage for earlier adapters
// too.
std::unique_ptr<certServer> NewCertServer(const util::cert::CertConfig& cert_section) {
  auto& impl = impl::GetCertImpl();
  impl.SetStorage(std::make_shared<util::cert::CertConfig>(cert_section));
  return std::make_unique<certServer>(&impl);
}

}  // namespace relvane::gateway::service::cert
