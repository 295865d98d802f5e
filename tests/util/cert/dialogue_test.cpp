#include "util/cert/dialogue.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace relvane::util::cert {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- parts of the dialogue ----

TEST(CertDialogue, Validators) {
  struct Case {
    Validator validate;
    std::string answer;
    bool ok;
    std::string printed;
  } cases[] = {
      {ValidateCountry, "AT", true, ""},
      {ValidateCountry, "at", true, ""},
      {ValidateCountry, "AUT", false, "Error: country code should be 2 letters\n"},
      {ValidateCountry, "A", false, "Error: country code should be 2 letters\n"},
      {ValidateCountry, "A1", false, "Error: the letters should be English alphabet: 1\n"},
      {ValidateCountry, "é", false, "Error: the letters should be English alphabet: é\n"},
      {ValidateYears, "1", true, ""},
      {ValidateYears, "100", true, ""},
      {ValidateYears, "+7", true, ""},
      {ValidateYears, "0", false, "Error: expiry years should be between 1 and 100: 0\n"},
      {ValidateYears, "101", false, "Error: expiry years should be between 1 and 100: 101\n"},
      {ValidateYears, "-5", false, "Error: expiry years should be between 1 and 100: -5\n"},
      {ValidateYears, "ten", false, "Error: expiry years should be an integer: parsing \"ten\": invalid syntax\n"},
      {ValidateYears, " 5", false, "Error: expiry years should be an integer: parsing \" 5\": invalid syntax\n"},
      {ValidateYears, "99999999999999999999", false,
       "Error: expiry years should be an integer: parsing \"99999999999999999999\": value out of range\n"},
      {ValidateBool, " Y ", true, ""},
      {ValidateBool, "n", true, ""},
      {ValidateBool, "Yes", false, "Error: it should be 'y' or 'n': yes\n"},
      {ValidateIPv4, " 10.0.0.1 ", true, ""},
      {ValidateIPv4, "255.255.255.255", true, ""},
      {ValidateIPv4, "256.1.1.1", false, "Invalid IPv4 address: 256.1.1.1\n"},
      {ValidateIPv4, "01.2.3.4", false, "Invalid IPv4 address: 01.2.3.4\n"},
      {ValidateIPv4, "1.2.3", false, "Invalid IPv4 address: 1.2.3\n"},
      {ValidateID, "gw", true, ""},
      {ValidateID, "  ", false, "ID should not be empty\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(c.validate(c.answer, out), c.ok) << c.answer;
    EXPECT_EQ(out.str(), c.printed) << c.answer;
  }
}

TEST(CertDialogue, CountryDetection) {
  struct Case {
    const char* lc_all;
    const char* lang;
    const char* want;
  } cases[] = {
      {"", "de_AT.UTF-8", "AT"}, {"fr_CH.UTF-8", "de_AT.UTF-8", "CH"}, {"", "en-GB", "GB"},
      {"C.UTF-8", "de_AT", ""},  {"", "C", ""},
  };
  for (const auto& c : cases) {
    auto got = DetectCountry(c.lc_all, c.lang);
    ASSERT_TRUE(got) << c.lc_all << "|" << c.lang;
    EXPECT_EQ(*got, c.want) << c.lc_all << "|" << c.lang;
  }
  auto none = DetectCountry("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Could not detect Language");

  ApplyCountry("AT");
  EXPECT_EQ(Prompts()[kCountry].prompt, "Country Name (2 letter code) [AT]");
  EXPECT_EQ(Prompts()[kCountry].def, "AT");
  ApplyCountry("");
  EXPECT_EQ(Prompts()[kCountry].prompt, "Country Name (2 letter code) []");
}

TEST(CertDialogue, LineReader) {
  std::istringstream in("a\r\n\nlast");
  LineReader r(in);
  EXPECT_EQ(*r.ReadLine(), "a");
  EXPECT_EQ(*r.ReadLine(), "");
  EXPECT_EQ(*r.ReadLine(), "last");
  EXPECT_EQ(r.ReadLine().error().Text(), "EOF");

  std::istringstream big(std::string(LineReader::kMaxLine, 'x') + "\n" + std::string(LineReader::kMaxLine + 1, 'y') +
                         "\nafter\n");
  LineReader rb(big);
  EXPECT_EQ(rb.ReadLine()->size(), LineReader::kMaxLine);
  EXPECT_EQ(rb.ReadLine().error().Text(), "line too long");
  EXPECT_FALSE(rb.ReadLine());  // nothing more is read after a read error
}

// ---- whole dialogues ----

class CertDialogueRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/relvane-dialogue-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    config_ = CertConfig::Defaults();
    config_.Dir = templ;
    ApplyCountry("AT");
  }
  void TearDown() override { fs::remove_all(config_.Dir); }

  // Runs a dialogue on the answers; returns its success and keeps the output.
  bool Run(bool ca_and_server, const std::string& answers) {
    std::istringstream in(answers);
    std::ostringstream out;
    LineReader reader(in);
    auto result = ca_and_server ? CreateCertCLI(config_, reader, out) : CreateServerCertCLI(config_, reader, out);
    output_ = out.str();
    if (!result) error_ = result.error().Text();
    return result.has_value();
  }

  X509Ptr Load(const std::string& name) {
    auto x = DecodePEM(ReadFile(config_.Path(name)));
    EXPECT_TRUE(x) << name;
    return x ? std::move(*x) : X509Ptr();
  }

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

  static std::string Field(X509* x, int nid) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), nid, buf, sizeof buf);
    return buf;
  }

  CertConfig config_;
  std::string output_;
  std::string error_;
};

TEST_F(CertDialogueRun, CAAndServerWithDefaults) {
  ASSERT_TRUE(Run(true, std::string(20, '\n'))) << error_;
  EXPECT_EQ(output_,
            "(1) Create the Root CA\n"
            ">>> Country Name (2 letter code) [AT]: "
            ">>> State or Province Name (full name) []: "
            ">>> Locality Name (eg, city) []: "
            ">>> Organization Name (eg, company) []: "
            ">>> Organizational Unit Name (eg, section) []: "
            ">>> CA certificate will expire after n years [10]: "
            "(2) Create the server certificate\n"
            ">>> Do you want to use the same information as root CA? [Y/n]: "
            ">>> Common Name (e.g. server FQDN or YOUR name) []: "
            ">>> More DNS names? [y/N]: "
            ">>> More IPv4 address? [y/N]: "
            ">>> Certificate will expire after n years [5]: ");
  EXPECT_EQ(Entries(), (std::vector<std::string>{".current", ".set-*", "ca.crt", "ca_key.pem", "server.crt", "server_key.pem"}));
  X509Ptr ca = Load("ca.crt");
  X509Ptr server = Load("server.crt");
  EXPECT_EQ(Field(ca.get(), NID_countryName), "AT");
  EXPECT_EQ(Field(server.get(), NID_countryName), "AT");
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(ca.get())), 1);
  // 10 and 5 years.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get())), 1);
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3653);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(server.get()), X509_get0_notAfter(server.get())), 1);
  EXPECT_GE(days, 1826);
  EXPECT_LE(days, 1827);

  struct stat st{};
  ASSERT_EQ(::stat(config_.Path("ca_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config_.Path("server_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ReadFile(config_.Path("server_key.pem")).starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST_F(CertDialogueRun, RefusedAnswersAreAskedAgainWithoutThePrompt) {
  const std::string answers =
      "AUT\nde\n"            // country refused, then accepted
      "Wien\n\nOrg\n\n"      // ST, L, O, OU
      "0\n101\n+7\n"         // CA years: two refusals, then 7
      "n\n"                  // a new subject for the server
      "FR\n\n\nOther\n\n"    // server subject
      "gw.example\n"         // CN
      " Y \n a.example \nb..example\nb.example\n \n"  // DNS names (trimmed), one refused, blank ends
      "y\n256.1.1.1\n 10.0.0.1 \n\n"      // one refused address, one accepted
      "3\n";
  ASSERT_TRUE(Run(true, answers)) << error_;
  EXPECT_NE(output_.find(">>> Country Name (2 letter code) [AT]: Error: country code should be 2 letters\n"
                         ">>> Please input again\n"
                         ">>> State or Province Name (full name) []: "),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("Error: expiry years should be between 1 and 100: 0\n>>> Please input again\n"
                         "Error: expiry years should be between 1 and 100: 101\n>>> Please input again\n"
                         "(2) Create the server certificate\n"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find(">>> DNS Name (eg, gateway.example.com) []: Invalid DNS name: b..example\n"
                         ">>> Please input again\n"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find(">>> IPv4 Address (eg, 8.8.8.8) []: Invalid IPv4 address: 256.1.1.1\n>>> Please input again\n"
                         ">>> IPv4 Address (eg, 8.8.8.8) []: "),
            std::string::npos)
      << output_;

  X509Ptr ca = Load("ca.crt");
  X509Ptr server = Load("server.crt");
  EXPECT_EQ(Field(ca.get(), NID_countryName), "de");
  EXPECT_EQ(Field(ca.get(), NID_stateOrProvinceName), "Wien");
  EXPECT_EQ(Field(server.get(), NID_countryName), "FR");
  EXPECT_EQ(Field(server.get(), NID_organizationName), "Other");
  EXPECT_EQ(Field(server.get(), NID_commonName), "gw.example");
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get())), 1);
  EXPECT_GE(days, 7 * 365);
  EXPECT_LE(days, 7 * 365 + 2);

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(server.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
    std::string data(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
    got.push_back(type == GEN_IPADD ? fmt::format("IP:{}.{}.{}.{}", (unsigned char)data[0], (unsigned char)data[1],
                                                  (unsigned char)data[2], (unsigned char)data[3])
                                    : "DNS:" + data);
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(got, (std::vector<std::string>{"DNS:a.example", "DNS:b.example", "IP:10.0.0.1"}));
}

TEST_F(CertDialogueRun, SameSubjectAsTheCAPlusCommonName) {
  ASSERT_TRUE(Run(true, "AT\nVienna\nWien\nOrg\nIT\n\n\nserver.local\n\n\n\n")) << error_;
  X509Ptr server = Load("server.crt");
  EXPECT_EQ(Field(server.get(), NID_stateOrProvinceName), "Vienna");
  EXPECT_EQ(Field(server.get(), NID_localityName), "Wien");
  EXPECT_EQ(Field(server.get(), NID_organizationName), "Org");
  EXPECT_EQ(Field(server.get(), NID_organizationalUnitName), "IT");
  EXPECT_EQ(Field(server.get(), NID_commonName), "server.local");
}

TEST_F(CertDialogueRun, EndOfInputWritesNothing) {
  // Answers stop in the middle of each part of the dialogue; earlier files stay.
  ASSERT_TRUE(SetCertificate("old ca", config_.Path("ca.crt"), "old key", config_.Path("ca_key.pem")));
  for (const std::string& answers : {std::string(""), std::string(3, '\n'), std::string(9, '\n'),
                                     std::string("\n\n\n\n\n\n\n\ny\nname\n")}) {
    EXPECT_FALSE(Run(true, answers)) << answers.size();
    EXPECT_EQ(error_, "The input ended before every question was answered; no file was written");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"ca.crt", "ca_key.pem"}));
    EXPECT_EQ(ReadFile(config_.Path("ca.crt")), "old ca");
  }
  // A line that is too long is a read error and ends the dialogue as well.
  EXPECT_FALSE(Run(true, std::string(70000, 'x') + "\n" + std::string(20, '\n')));
  EXPECT_EQ(error_, "Cannot scan user input: line too long");
  EXPECT_EQ(ReadFile(config_.Path("ca.crt")), "old ca");
}

TEST_F(CertDialogueRun, ServerOnlyWithoutStoredCA) {
  EXPECT_FALSE(Run(false, std::string(20, '\n')));
  EXPECT_EQ(output_, "Create the server certificate\n");
  EXPECT_EQ(error_, "Cannot read the certificate: open " + config_.Path("ca.crt") + ": No such file or directory");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(CertDialogueRun, ServerOnlyWithBrokenStoredKey) {
  ASSERT_TRUE(Run(true, std::string(20, '\n'))) << error_;
  ASSERT_TRUE(SetCertificate(ReadFile(config_.Path("ca.crt")), config_.Path("ca.crt"), ReadFile(config_.Path("ca.crt")),
                             config_.Path("ca_key.pem")));
  EXPECT_FALSE(Run(false, std::string(20, '\n')));
  EXPECT_EQ(error_, "Invalid key block type: CERTIFICATE");
  EXPECT_EQ(output_, "Create the server certificate\n");
}

TEST_F(CertDialogueRun, ServerOnlySignedByTheStoredCA) {
  ASSERT_TRUE(Run(true, std::string(20, '\n'))) << error_;
  const std::string ca_before = ReadFile(config_.Path("ca.crt"));
  const std::string server_before = ReadFile(config_.Path("server.crt"));
  ASSERT_TRUE(Run(false, "\n\n\nOrg2\n\nsrv2\n\ny\n127.0.0.1\n\n2\n")) << error_;
  EXPECT_EQ(output_,
            "Create the server certificate\n"
            ">>> Country Name (2 letter code) [AT]: "
            ">>> State or Province Name (full name) []: "
            ">>> Locality Name (eg, city) []: "
            ">>> Organization Name (eg, company) []: "
            ">>> Organizational Unit Name (eg, section) []: "
            ">>> Common Name (e.g. server FQDN or YOUR name) []: "
            ">>> More DNS names? [y/N]: "
            ">>> More IPv4 address? [y/N]: "
            ">>> IPv4 Address (eg, 8.8.8.8) []: "
            ">>> IPv4 Address (eg, 8.8.8.8) []: "
            ">>> Certificate will expire after n years [5]: ");
  EXPECT_EQ(ReadFile(config_.Path("ca.crt")), ca_before);
  EXPECT_NE(ReadFile(config_.Path("server.crt")), server_before);
  X509Ptr ca = Load("ca.crt");
  X509Ptr server = Load("server.crt");
  EXPECT_EQ(Field(server.get(), NID_organizationName), "Org2");
  EXPECT_EQ(Field(server.get(), NID_commonName), "srv2");
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(ca.get())), 1);
  // The subject differs from the CA's: the authority key identifier names the CA's key.
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(server.get());
  ASSERT_TRUE(aki);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(ca.get())), 0);
}

// ---- TLS with the created certificates ----

struct HandshakeResult {
  bool ok = false;
  long verify = -1;
  std::string error;
};

// A TLS handshake over a socket pair: the server presents the pair, the
// client trusts only the CA and checks the host name or address.
HandshakeResult Handshake(const std::string& ca_pem, const std::string& cert_pem, const std::string& key_pem,
                          const std::string& host, bool is_ip) {
  HandshakeResult result;
  std::signal(SIGPIPE, SIG_IGN);  // a peer that gives up closes the socket
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return result;

  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  auto cert = DecodePEM(cert_pem);
  auto key = ReadPrivateKey(key_pem);
  auto ca = DecodePEM(ca_pem);
  if (!cert || !key || !ca) return result;
  SSL_CTX_use_certificate(sctx, cert->get());
  SSL_CTX_use_PrivateKey(sctx, key->get());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), ca->get());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

  SSL* server = SSL_new(sctx);
  SSL_set_fd(server, fds[0]);
  std::thread t([&] {
    if (SSL_accept(server) == 1) {
      char c;
      SSL_read(server, &c, 1);
    }
    ::shutdown(fds[0], SHUT_RDWR);
  });

  SSL* client = SSL_new(cctx);
  SSL_set_fd(client, fds[1]);
  X509_VERIFY_PARAM* param = SSL_get0_param(client);
  if (is_ip)
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else if (!host.empty())
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  result.ok = SSL_connect(client) == 1;
  result.verify = SSL_get_verify_result(client);
  if (!result.ok) {
    result.error = X509_verify_cert_error_string(result.verify);
    ERR_clear_error();
  } else {
    SSL_write(client, "x", 1);
  }
  ::shutdown(fds[1], SHUT_RDWR);
  t.join();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  ::close(fds[0]);
  ::close(fds[1]);
  return result;
}

TEST_F(CertDialogueRun, TlsClientAcceptsTheLocalCertificates) {
  ASSERT_TRUE(CreateLocalCertificates(config_));
  const std::string ca = ReadFile(config_.Path("ca.crt"));
  const std::string cert = ReadFile(config_.Path("server.crt"));
  const std::string key = ReadFile(config_.Path("server_key.pem"));
  for (const auto& [host, ip] : {std::pair<std::string, bool>{"localhost", false}, {"127.0.0.1", true}}) {
    auto r = Handshake(ca, cert, key, host, ip);
    EXPECT_TRUE(r.ok) << host << ": " << r.error;
    EXPECT_EQ(r.verify, X509_V_OK) << host;
  }
  auto wrong = Handshake(ca, cert, key, "other.example", false);
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.verify, X509_V_ERR_HOSTNAME_MISMATCH);

  // A CA of another run is not trusted.
  CertConfig other = config_;
  other.Dir = config_.Dir + "/other";
  fs::create_directory(other.Dir);
  ASSERT_TRUE(CreateLocalCertificates(other));
  auto foreign = Handshake(ReadFile(other.Path("ca.crt")), cert, key, "localhost", false);
  EXPECT_FALSE(foreign.ok);
}

TEST_F(CertDialogueRun, TlsClientAcceptsTheDefaultDialogueChain) {
  // With every default the server certificate carries the CA's subject and no
  // names; the chain still verifies against the CA.
  ASSERT_TRUE(Run(true, std::string(20, '\n'))) << error_;
  auto r = Handshake(ReadFile(config_.Path("ca.crt")), ReadFile(config_.Path("server.crt")),
                     ReadFile(config_.Path("server_key.pem")), "", false);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.verify, X509_V_OK);
}

}  // namespace
}  // namespace relvane::util::cert
