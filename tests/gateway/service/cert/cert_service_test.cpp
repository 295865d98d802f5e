#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "gateway/service/cert/cert.h"
#include "gateway/service/cert/impl/cert_impl.h"
#include "util/cert/cert.h"
#include "util/cert/dialogue.h"

namespace relvane::gateway::service::cert {
namespace {

namespace fs = std::filesystem;
namespace ucert = util::cert;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CertService : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/relvane-certsvc-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    config_ = ucert::CertConfig::Defaults();
    config_.Dir = templ;
    impl_.SetStorage(std::make_shared<ucert::CertConfig>(config_));
  }
  void TearDown() override { fs::remove_all(config_.Dir); }

  void MakeCA() { ASSERT_TRUE(ucert::CreateLocalCertificates(config_)); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // The set directory's name is random.
    for (const auto& e : fs::directory_iterator(config_.Dir)) {
      std::string n = e.path().filename();
      names.push_back(n.starts_with(".set-") ? ".set-*" : n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static ::qnex::cert::CreateServerCertificateRequest ServerRequest() {
    ::qnex::cert::CreateServerCertificateRequest req;
    req.mutable_subject()->set_country("AT");
    req.mutable_subject()->set_organization("Client");
    req.mutable_subject()->set_commonname("svc.example");
    req.add_domainnames("svc.example");
    req.add_domainnames("alt.example");
    req.add_ipaddrs("192.168.1.10");
    req.set_expireafteryears(2);
    return req;
  }

  ucert::CertConfig config_;
  impl::DefaultCertImpl impl_;
};

TEST_F(CertService, CreateServerCertificateIssuesFromTheStoredCA) {
  MakeCA();
  const auto before = Entries();
  ::qnex::cert::CreateServerCertificateResponse resp;
  auto st = impl_.CreateServerCertificate(ServerRequest(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.servercert().starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(resp.serverkey().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(Entries(), before);  // nothing stored

  auto pair = ucert::ConvertToCertificate(resp.servercert(), resp.serverkey());
  ASSERT_TRUE(pair) << pair.error().Text();
  auto ca = ucert::DecodePEM(ReadFile(config_.Path("ca.crt")));
  ASSERT_TRUE(ca);
  X509* x = pair->cert.get();
  EXPECT_EQ(X509_check_private_key(x, pair->key.get()), 1);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(ca->get())), 1);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(x), X509_get0_subject_key_id(ca->get())), 0);
  EXPECT_EQ(X509_check_host(x, "alt.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "192.168.1.10", 0), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "svc.example");
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_GE(days, 730);
  EXPECT_LE(days, 731);

  // A second call gives another serial and another key.
  ::qnex::cert::CreateServerCertificateResponse again;
  ASSERT_TRUE(impl_.CreateServerCertificate(ServerRequest(), &again).ok());
  EXPECT_NE(again.serverkey(), resp.serverkey());
  auto second = ucert::DecodePEM(again.servercert());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(second->get()), X509_get0_serialNumber(x)), 0);

  // A request without a subject reads as an all-empty subject.
  ::qnex::cert::CreateServerCertificateRequest bare;
  bare.set_expireafteryears(1);
  ::qnex::cert::CreateServerCertificateResponse bare_resp;
  ASSERT_TRUE(impl_.CreateServerCertificate(bare, &bare_resp).ok());
  auto bare_cert = ucert::DecodePEM(bare_resp.servercert());
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(bare_cert->get())), 5);
}

TEST_F(CertService, CreateServerCertificateAcceptsAPkcs1CAKey) {
  MakeCA();
  auto key = ucert::ReadPrivateKey(ReadFile(config_.Path("ca_key.pem")));
  ASSERT_TRUE(key);
  ucert::BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::ofstream(config_.Path("ca_key.pem"), std::ios::trunc) << std::string(data, static_cast<std::size_t>(len));
  ::qnex::cert::CreateServerCertificateResponse resp;
  auto st = impl_.CreateServerCertificate(ServerRequest(), &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(CertService, CreateFailures) {
  ::qnex::cert::CreateServerCertificateResponse resp;
  auto no_ca = impl_.CreateServerCertificate(ServerRequest(), &resp);
  EXPECT_EQ(no_ca.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(no_ca.error_message(), "Cannot get CA certificate data: Cannot read the certificate: open " +
                                       config_.Path("ca.crt") + ": No such file or directory");

  MakeCA();
  const std::string ca_key = ReadFile(config_.Path("ca_key.pem"));
  std::ofstream(config_.Path("ca_key.pem"), std::ios::trunc) << ReadFile(config_.Path("ca.crt"));
  auto bad_key = impl_.CreateServerCertificate(ServerRequest(), &resp);
  EXPECT_EQ(bad_key.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad_key.error_message(), "Cannot get CA certificate: Invalid key block type: CERTIFICATE");
  std::ofstream(config_.Path("ca_key.pem"), std::ios::trunc) << ca_key;

  // A name the certificate cannot carry as given is the request's fault.
  auto req = ServerRequest();
  req.add_ipaddrs("not-an-address");
  auto bad_ip = impl_.CreateServerCertificate(req, &resp);
  EXPECT_EQ(bad_ip.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bad_ip.error_message(), "Invalid IP address: not-an-address");
  req = ServerRequest();
  req.add_ipaddrs(std::string("10.0.0.1\0evil", 13));
  auto zero_ip = impl_.CreateServerCertificate(req, &resp);
  EXPECT_EQ(zero_ip.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(zero_ip.error_message(), "IP address holds a zero byte: 10.0.0.1\\0evil");
  req = ServerRequest();
  req.add_domainnames(std::string("gw\0.evil", 8));
  auto zero_dns = impl_.CreateServerCertificate(req, &resp);
  EXPECT_EQ(zero_dns.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(zero_dns.error_message(), "DNS name holds a zero byte: gw\\0.evil");

  ::qnex::tenant::CreateCertificateRequest treq;
  treq.set_tenantid("tenänt");
  ::qnex::tenant::CreateCertificateResponse tresp;
  auto bad_tenant = impl_.CreateTenantCertificate(treq, &tresp);
  EXPECT_EQ(bad_tenant.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad_tenant.error_message(),
            "Cannot create the tenant certificate: Cannot create tenant certificate: \"tenänt\" cannot be encoded as "
            "an IA5String");

  ::qnex::gateway::CreateCertificateRequest greq;
  greq.set_gatewayid("gw");
  greq.set_expireafteryears(9000);
  ::qnex::gateway::CreateCertificateResponse gresp;
  auto bad_gw = impl_.CreateGatewayCertificate("id", greq, &gresp);
  EXPECT_EQ(bad_gw.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(bad_gw.error_message().starts_with(
      "Cannot create the gateway certificate: Cannot create gateway certificate: the year "))
      << bad_gw.error_message();
}

TEST_F(CertService, TenantAndGatewayCertificates) {
  MakeCA();
  ::qnex::tenant::CreateCertificateRequest treq;
  treq.set_tenantid("tenant-9");
  treq.mutable_subject()->set_commonname("t");
  treq.set_expireafteryears(1);
  ::qnex::tenant::CreateCertificateResponse tresp;
  ASSERT_TRUE(impl_.CreateTenantCertificate(treq, &tresp).ok());
  auto t = ucert::ConvertToCertificate(tresp.tenantcert(), tresp.tenantkey());
  ASSERT_TRUE(t);
  EXPECT_EQ(X509_check_email(t->cert.get(), "tenant-9", 0, 0), 1);

  ::qnex::gateway::CreateCertificateRequest greq;
  greq.set_gatewayid("gw-1");
  greq.set_expireafteryears(1);
  ::qnex::gateway::CreateCertificateResponse gresp;
  ASSERT_TRUE(impl_.CreateGatewayCertificate("ident", greq, &gresp).ok());
  auto g = ucert::ConvertToCertificate(gresp.gatewaycert(), gresp.gatewaykey());
  ASSERT_TRUE(g);
  EXPECT_EQ(X509_check_email(g->cert.get(), "gw-1", 0, 0), 1);
  EXPECT_EQ(X509_check_email(g->cert.get(), "ident", 0, 0), 1);
  EXPECT_EQ(X509_check_email(g->cert.get(), "Gateway Certificate", 0, 0), 1);
}

TEST_F(CertService, SetCertificatesChecksThePairBeforeWriting) {
  MakeCA();
  ::qnex::cert::CreateServerCertificateResponse a, b;
  ASSERT_TRUE(impl_.CreateServerCertificate(ServerRequest(), &a).ok());
  ASSERT_TRUE(impl_.CreateServerCertificate(ServerRequest(), &b).ok());
  const std::string server_before = ReadFile(config_.Path("server.crt"));

  struct Case {
    std::string cert;
    std::string key;
    std::string what;  // "server" or "gateway"
    grpc::StatusCode code;
    std::string message;  // whole text, or a prefix ending in ": "
  } cases[] = {
      {a.servercert(), b.serverkey(), "server", grpc::StatusCode::INVALID_ARGUMENT,
       "The server key does not match the certificate"},
      {"not pem", a.serverkey(), "server", grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid server certificate: Cannot find the certificate block"},
      {a.servercert(), "not pem", "server", grpc::StatusCode::INVALID_ARGUMENT, "Invalid server key: "},
      {a.servercert(), b.serverkey(), "gateway", grpc::StatusCode::INVALID_ARGUMENT,
       "The gateway key does not match the certificate"},
      {a.serverkey(), a.serverkey(), "gateway", grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid gateway certificate: Cannot find the certificate block"},
  };
  for (const auto& c : cases) {
    grpc::Status st;
    if (c.what == "server") {
      ::qnex::cert::SetServerCertificateRequest req;
      req.set_servercert(c.cert);
      req.set_serverkey(c.key);
      ::qnex::cert::SetServerCertificateResponse resp;
      st = impl_.SetServerCertificate(req, &resp);
    } else {
      ::qnex::cert::SetGatewayCertificateRequest req;
      req.set_gatewaycert(c.cert);
      req.set_gatewaykey(c.key);
      ::qnex::cert::SetGatewayCertificateResponse resp;
      st = impl_.SetGatewayCertificate(req, &resp);
    }
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    if (c.message.ends_with(": "))
      EXPECT_TRUE(st.error_message().starts_with(c.message)) << st.error_message();
    else
      EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_EQ(ReadFile(config_.Path("server.crt")), server_before);
  EXPECT_EQ(Entries(), (std::vector<std::string>{".current", ".set-*", "ca.crt", "ca_key.pem", "server.crt", "server_key.pem"}));

  // A matching pair is installed, the key readable by the owner only.
  ::qnex::cert::SetServerCertificateRequest sreq;
  sreq.set_servercert(a.servercert());
  sreq.set_serverkey(a.serverkey());
  ::qnex::cert::SetServerCertificateResponse sresp;
  ASSERT_TRUE(impl_.SetServerCertificate(sreq, &sresp).ok());
  EXPECT_EQ(ReadFile(config_.Path("server.crt")), a.servercert());
  EXPECT_EQ(ReadFile(config_.Path("server_key.pem")), a.serverkey());

  ::qnex::cert::SetGatewayCertificateRequest greq;
  greq.set_gatewaycert(b.servercert());
  greq.set_gatewaykey(b.serverkey());
  ::qnex::cert::SetGatewayCertificateResponse gresp;
  ASSERT_TRUE(impl_.SetGatewayCertificate(greq, &gresp).ok());
  EXPECT_EQ(ReadFile(config_.Path("gateway.crt")), b.servercert());
  EXPECT_EQ(ReadFile(config_.Path("gateway_key.pem")), b.serverkey());
  struct stat st{};
  ASSERT_EQ(::stat(config_.Path("gateway_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config_.Path("gateway.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A directory that cannot be written to fails after the check.
  ucert::CertConfig gone = config_;
  gone.Dir = config_.Dir + "/missing";
  impl_.SetStorage(std::make_shared<ucert::CertConfig>(gone));
  auto failed = impl_.SetServerCertificate(sreq, &sresp);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "Cannot set the server certificate: Cannot set the certificate: open " +
                                        gone.Path("server.crt") + ": No such file or directory");
  auto gfailed = impl_.SetGatewayCertificate(greq, &gresp);
  EXPECT_EQ(gfailed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(gfailed.error_message().starts_with("Cannot set the gateway certificate: Cannot set the certificate: "));
}

// The adapter over a real in-process channel: method paths, forwarding, status.
TEST_F(CertService, AdapterForwardsEveryCall) {
  MakeCA();
  certServer adapter(&impl_);
  grpc::ServerBuilder builder;
  builder.RegisterService(&adapter);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = ::qnex::cert::Cert::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  ::qnex::cert::CreateServerCertificateResponse created;
  {
    grpc::ClientContext ctx;
    auto st = stub->CreateServerCertificate(&ctx, ServerRequest(), &created);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    ::qnex::cert::SetServerCertificateRequest req;
    req.set_servercert(created.servercert());
    req.set_serverkey(created.serverkey());
    ::qnex::cert::SetServerCertificateResponse resp;
    ASSERT_TRUE(stub->SetServerCertificate(&ctx, req, &resp).ok());
    EXPECT_EQ(ReadFile(config_.Path("server.crt")), created.servercert());
  }
  {
    grpc::ClientContext ctx;
    ::qnex::cert::SetGatewayCertificateRequest req;
    req.set_gatewaycert(created.servercert());
    req.set_gatewaykey("x");
    ::qnex::cert::SetGatewayCertificateResponse resp;
    auto st = stub->SetGatewayCertificate(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(st.error_message().starts_with("Invalid gateway key: ")) << st.error_message();
  }
  EXPECT_EQ(std::string(::qnex::cert::Cert::service_full_name()), "qnex.cert.Cert");
  server->Shutdown();
}

}  // namespace
}  // namespace relvane::gateway::service::cert
