// The certificate service through the running gateway: issuing from the
// stored CA, installing a pair, and the installed pair serving after a
// restart; the client certificates the RPC port can require.

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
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

grpc::Status CallGetInfo(const std::shared_ptr<grpc::Channel>& channel) {
  auto admin = qnex::admin::Admin::NewStub(channel);
  qnex::admin::GetInfoResponse resp;
  auto ctx = Ctx(std::chrono::seconds(5));
  return admin->GetInfo(ctx.get(), {}, &resp);
}

grpc::Status CallCreateServerCertificate(const std::shared_ptr<grpc::Channel>& channel) {
  auto cert = qnex::cert::Cert::NewStub(channel);
  qnex::cert::CreateServerCertificateResponse resp;
  auto ctx = Ctx(std::chrono::seconds(20));
  return cert->CreateServerCertificate(ctx.get(), LocalhostRequest(), &resp);
}

constexpr std::string_view kOpenPortWarning = "accepts clients without a certificate from every address";

TEST(RPCClientCertificates, RequiredOnlyFromTheConfiguredCA) {
  const ClientPKI operator_pki = MakeClientPKI("operator");
  const ClientPKI stranger = MakeClientPKI("stranger");
  // A path relative to the configuration file, which lies in the gateway's
  // own directory: the CA file is written there once the directory exists.
  GatewayOptions options;
  options.config_patch = {{"rpc_server", {{"client_ca_cert", "clients/ca.crt"}}}};
  options.client_cert = operator_pki.cert;
  options.client_key = operator_pki.key;
  Gateway gw(options);
  std::filesystem::create_directories(gw.Dir().File("clients"));
  std::ofstream(gw.Dir().File("clients/ca.crt")) << operator_pki.ca;
  gw.Start();
  EXPECT_TRUE(gw.WaitForLog("The RPC server requires client certificates signed by a CA of " +
                            gw.Dir().File("clients/ca.crt")))
      << gw.Log();
  EXPECT_EQ(gw.Log().find(kOpenPortWarning), std::string::npos);

  // The operator's client is served, the issuing service included.
  auto st = CallGetInfo(gw.Channel());
  EXPECT_TRUE(st.ok()) << st.error_message();
  st = CallCreateServerCertificate(gw.Channel());
  EXPECT_TRUE(st.ok()) << st.error_message();

  // Without a certificate, with one of another CA, or with the gateway's own
  // server pair (signed by the gateway's CA, which was not chosen for
  // clients), nothing is served.
  const std::string server_cert = ReadFile(gw.CertDir() + "/server.crt");
  const std::string server_key = ReadFile(gw.CertDir() + "/server_key.pem");
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
  } refused[] = {
      {"no certificate", "", ""},
      {"another CA", stranger.cert, stranger.key},
      {"the gateway's CA", server_cert, server_key},
  };
  for (const auto& c : refused) {
    auto channel = gw.ChannelAs(c.cert, c.key);
    EXPECT_EQ(CallGetInfo(channel).error_code(), grpc::StatusCode::UNAVAILABLE) << c.name;
    EXPECT_EQ(CallCreateServerCertificate(channel).error_code(), grpc::StatusCode::UNAVAILABLE) << c.name;
  }
  EXPECT_TRUE(CallGetInfo(gw.Channel()).ok());
}

TEST(RPCClientCertificates, OffByDefaultWithAWarning) {
  Gateway gw;
  gw.Start();
  EXPECT_TRUE(gw.WaitForLog(std::string(kOpenPortWarning))) << gw.Log();
  EXPECT_TRUE(gw.WaitForLog("Set rpc_server.client_ca_cert to require client certificates"));
  // A client with a certificate of its own is served as well as one without.
  const ClientPKI any = MakeClientPKI("any");
  auto st = CallGetInfo(gw.ChannelAs(any.cert, any.key));
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(CallGetInfo(gw.ChannelAs("", "")).ok());
}

TEST(RPCClientCertificates, UnusableClientCAEndsTheStart) {
  struct Case {
    std::string name;
    std::string content;  // none: the file is missing
    std::string error;
  } cases[] = {
      {"missing file", "", ": No such file or directory"},
      {"no certificate in it", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       ": no PEM certificate found"},
  };
  for (const auto& c : cases) {
    GatewayOptions options;
    options.config_patch = {{"rpc_server", {{"client_ca_cert", "client_ca.pem"}}}};
    options.wait_until_serving = false;
    Gateway gw(options);
    if (!c.content.empty()) std::ofstream(gw.Dir().File("client_ca.pem")) << c.content;
    gw.Start();
    auto status = gw.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << c.name;
    const std::string want = "Cannot use rpc_server.client_ca_cert " + gw.Dir().File("client_ca.pem");
    const std::string log = gw.Log();
    auto at = log.find(want);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find(c.error, at), std::string::npos) << c.name << "\n" << log;
  }
}

}  // namespace
}  // namespace relvane::test
