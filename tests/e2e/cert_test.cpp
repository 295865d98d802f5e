// The certificate service through the running gateway: issuing from the
// stored CA, installing a pair, and the installed pair serving after a
// restart.

#include <filesystem>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "service/cert/cert.grpc.pb.h"
#include "tests/support/gateway.h"
#include "util/cert/cert.h"

namespace relvane::test {
namespace {

namespace ucert = util::cert;

qnex::cert::CreateServerCertificateRequest LocalhostRequest() {
  qnex::cert::CreateServerCertificateRequest req;
  req.mutable_subject()->set_country("AT");
  req.mutable_subject()->set_organization("e2e");
  req.mutable_subject()->set_commonname("localhost");
  req.add_domainnames("localhost");
  req.add_ipaddrs("127.0.0.1");
  req.set_expireafteryears(1);
  return req;
}

// The certificate the RPC server presented on a GetInfo call.
std::string ServedCertificate(const Gateway& gw) {
  auto admin = gw.Admin();
  qnex::admin::GetInfoResponse resp;
  auto ctx = Ctx();
  auto st = admin->GetInfo(ctx.get(), {}, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  auto auth = ctx->auth_context();
  if (!auth) return "";
  auto values = auth->FindPropertyValues("x509_pem_cert");
  return values.empty() ? "" : std::string(values.front().data(), values.front().size());
}

TEST(CertServiceE2E, IssuesInstallsAndServesAfterRestart) {
  // A relative certificate directory is taken from the configuration file's
  // own directory.
  GatewayOptions options;
  options.config_patch = {{"cert", {{"dir", "cert"}}}};
  Gateway gw(options);
  gw.Start();
  auto cert = qnex::cert::Cert::NewStub(gw.Channel());
  const std::string old_server = ReadFile(gw.CertDir() + "/server.crt");

  qnex::cert::CreateServerCertificateResponse a, b;
  {
    auto ctx = Ctx();
    auto st = cert->CreateServerCertificate(ctx.get(), LocalhostRequest(), &a);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  {
    auto ctx = Ctx();
    ASSERT_TRUE(cert->CreateServerCertificate(ctx.get(), LocalhostRequest(), &b).ok());
  }
  EXPECT_EQ(ReadFile(gw.CertDir() + "/server.crt"), old_server);  // issuing stores nothing
  auto issued = ucert::DecodePEM(a.servercert());
  auto ca = ucert::DecodePEM(gw.CACertPEM());
  ASSERT_TRUE(issued && ca);
  EXPECT_EQ(X509_verify(issued->get(), X509_get0_pubkey(ca->get())), 1);

  // A key of another certificate is refused and nothing is written.
  {
    qnex::cert::SetServerCertificateRequest req;
    req.set_servercert(a.servercert());
    req.set_serverkey(b.serverkey());
    qnex::cert::SetServerCertificateResponse resp;
    auto ctx = Ctx();
    auto st = cert->SetServerCertificate(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "The server key does not match the certificate");
    EXPECT_EQ(ReadFile(gw.CertDir() + "/server.crt"), old_server);
  }
  {
    qnex::cert::SetServerCertificateRequest req;
    req.set_servercert(a.servercert());
    req.set_serverkey(a.serverkey());
    qnex::cert::SetServerCertificateResponse resp;
    auto ctx = Ctx();
    auto st = cert->SetServerCertificate(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  {
    qnex::cert::SetGatewayCertificateRequest req;
    req.set_gatewaycert(b.servercert());
    req.set_gatewaykey(b.serverkey());
    qnex::cert::SetGatewayCertificateResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(cert->SetGatewayCertificate(ctx.get(), req, &resp).ok());
  }
  EXPECT_EQ(ReadFile(gw.CertDir() + "/server.crt"), a.servercert());
  EXPECT_EQ(ReadFile(gw.CertDir() + "/gateway.crt"), b.servercert());
  EXPECT_EQ(ReadFile(gw.CertDir() + "/gateway_key.pem"), b.serverkey());

  // The running server keeps what it loaded; the next start serves the new pair.
  EXPECT_EQ(ServedCertificate(gw), old_server);
  gw.Stop();
  gw.Start();
  EXPECT_EQ(ServedCertificate(gw), a.servercert());
}

TEST(CertServiceE2E, WithoutCAFiles) {
  Gateway gw;
  gw.Start();
  auto cert = qnex::cert::Cert::NewStub(gw.Channel());  // trusts the CA read now
  std::filesystem::remove(gw.CertDir() + "/ca.crt");
  qnex::cert::CreateServerCertificateResponse resp;
  auto ctx = Ctx();
  auto st = cert->CreateServerCertificate(ctx.get(), LocalhostRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Cannot get CA certificate data: Cannot read the certificate: open " + gw.CertDir() +
                                    "/ca.crt: No such file or directory");
}

}  // namespace
}  // namespace relvane::test
