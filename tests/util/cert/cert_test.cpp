#include "util/cert/cert.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include "util/cert/storage.h"

namespace relvane::util::cert {
namespace {

namespace fs = std::filesystem;

PKIName Name(std::string c, std::string st, std::string l, std::string o, std::string ou, std::string cn) {
  PKIName n;
  n.country = c;
  n.province = st;
  n.city = l;
  n.organization = o;
  n.organizationUnit = ou;
  n.commonName = cn;
  return n;
}

X509Ptr Parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(x);
  return x;
}

// (short name, value, ASN.1 string type) of each subject attribute in order.
struct Attr {
  std::string sn;
  std::string value;
  int type;
  bool operator==(const Attr&) const = default;
};
std::vector<Attr> Subject(X509* x) {
  std::vector<Attr> out;
  X509_NAME* name = X509_get_subject_name(x);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    out.push_back({OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                   std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<std::size_t>(ASN1_STRING_length(s))),
                   ASN1_STRING_type(s)});
  }
  return out;
}

std::vector<int> ExtensionOrder(X509* x) {
  std::vector<int> nids;
  for (int i = 0; i < X509_get_ext_count(x); ++i) nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, i))));
  return nids;
}

bool Critical(X509* x, int nid) {
  int idx = X509_get_ext_by_NID(x, nid, -1);
  EXPECT_GE(idx, 0) << OBJ_nid2sn(nid);
  return idx >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, idx)) == 1;
}

// Alternative names as "DNS:x", "email:x" or "IP:<hex octets>", in order.
std::vector<std::string> SANs(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string data(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
    if (type == GEN_DNS) out.push_back("DNS:" + data);
    else if (type == GEN_EMAIL) out.push_back("email:" + data);
    else if (type == GEN_IPADD) {
      std::string hex = "IP:";
      for (unsigned char c : data) hex += fmt::format("{:02x}", c);
      out.push_back(hex);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string Octets(const ASN1_OCTET_STRING* s) {
  return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)))
           : std::string();
}

std::string Sha1OfPublicKey(X509* x) {
  const unsigned char* pk = nullptr;
  int len = 0;
  X509_PUBKEY_get0_param(nullptr, &pk, &len, nullptr, X509_get_X509_PUBKEY(x));
  unsigned char md[20];
  unsigned int mdlen = 0;
  EVP_Digest(pk, static_cast<std::size_t>(len), md, &mdlen, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), mdlen);
}

std::int64_t ToUnix(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<std::int64_t>(timegm(&tm));
}

std::uint64_t Serial(X509* x) {
  std::uint64_t v = 0;
  EXPECT_EQ(ASN1_INTEGER_get_uint64(&v, X509_get0_serialNumber(x)), 1);
  return v;
}

// Key, signature and the fields every profile shares.
void ExpectCommon(X509* x, std::int64_t before, int years) {
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_LT(Serial(x), kSerialBound);
  const std::int64_t nb = ToUnix(X509_get0_notBefore(x));
  EXPECT_GE(nb, before);
  EXPECT_LE(nb, static_cast<std::int64_t>(std::time(nullptr)));
  EXPECT_EQ(ToUnix(X509_get0_notAfter(x)), *AddYears(nb, years));

  // Both usages, client authentication first.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_FALSE(Critical(x, NID_ext_key_usage));
  EXPECT_TRUE(Critical(x, NID_key_usage));
}

struct CA {
  X509Ptr cert;
  KeyPtr key;
};

CA MakeCA(const PKIName& name, int years = 10) {
  auto created = CreateCA(name, years);
  EXPECT_TRUE(created) << created.error().Text();
  return {Parse(created->der), std::move(created->key)};
}

TEST(CertCreate, RootCAProfile) {
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  auto created = CreateCA(Name("AT", "Wien", "Wien", "Org", "Unit", ""), 10);
  ASSERT_TRUE(created) << created.error().Text();
  X509Ptr x = Parse(created->der);
  ExpectCommon(x.get(), before, 10);

  EXPECT_EQ(Subject(x.get()), (std::vector<Attr>{{"C", "AT", V_ASN1_PRINTABLESTRING},
                                                 {"ST", "Wien", V_ASN1_PRINTABLESTRING},
                                                 {"L", "Wien", V_ASN1_PRINTABLESTRING},
                                                 {"O", "Org", V_ASN1_PRINTABLESTRING},
                                                 {"OU", "Unit", V_ASN1_PRINTABLESTRING}}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(ExtensionOrder(x.get()), (std::vector<int>{NID_key_usage, NID_ext_key_usage, NID_basic_constraints,
                                                       NID_subject_key_identifier}));
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));

  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_TRUE(bc);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_TRUE(Critical(x.get(), NID_basic_constraints));

  EXPECT_EQ(Octets(X509_get0_subject_key_id(x.get())), Sha1OfPublicKey(x.get()));
  EXPECT_EQ(X509_get0_authority_key_id(x.get()), nullptr);
  EXPECT_TRUE(SANs(x.get()).empty());

  // Self-signed with the key that comes back.
  EXPECT_EQ(X509_verify(x.get(), created->key.get()), 1);
  EXPECT_EQ(X509_check_private_key(x.get(), created->key.get()), 1);
}

TEST(CertCreate, EmptyCommonNameKeepsTheFiveEmptyAttributes) {
  auto created = CreateCA(Name("", "", "", "", "", ""), 1);
  ASSERT_TRUE(created) << created.error().Text();
  X509Ptr x = Parse(created->der);
  EXPECT_EQ(Subject(x.get()), (std::vector<Attr>{{"C", "", V_ASN1_PRINTABLESTRING},
                                                 {"ST", "", V_ASN1_PRINTABLESTRING},
                                                 {"L", "", V_ASN1_PRINTABLESTRING},
                                                 {"O", "", V_ASN1_PRINTABLESTRING},
                                                 {"OU", "", V_ASN1_PRINTABLESTRING}}));
}

TEST(CertCreate, NonPrintableTextIsUTF8AndCommonNameComesLast) {
  auto created = CreateCA(Name("AT", "Kärnten", "a&b", "O", "", "Gateway CA"), 1);
  ASSERT_TRUE(created) << created.error().Text();
  X509Ptr x = Parse(created->der);
  EXPECT_EQ(Subject(x.get()), (std::vector<Attr>{{"C", "AT", V_ASN1_PRINTABLESTRING},
                                                 {"ST", "Kärnten", V_ASN1_UTF8STRING},
                                                 {"L", "a&b", V_ASN1_UTF8STRING},
                                                 {"O", "O", V_ASN1_PRINTABLESTRING},
                                                 {"OU", "", V_ASN1_PRINTABLESTRING},
                                                 {"CN", "Gateway CA", V_ASN1_PRINTABLESTRING}}));
}

TEST(CertCreate, ServerProfileSignedByTheCA) {
  CA ca = MakeCA(Name("AT", "", "", "Org", "", ""));
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  auto created = CreateServerCertificate(Name("AT", "", "", "Org", "", "gw.local"), {"gw.local", "*.gw.local"},
                                         {"10.0.0.1", "::1", "::ffff:1.2.3.4"}, 5, ca.cert.get(), ca.key.get());
  ASSERT_TRUE(created) << created.error().Text();
  X509Ptr x = Parse(created->der);
  ExpectCommon(x.get(), before, 5);

  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(ca.cert.get())), 0);
  EXPECT_EQ(ExtensionOrder(x.get()), (std::vector<int>{NID_key_usage, NID_ext_key_usage,
                                                       NID_authority_key_identifier, NID_subject_alt_name}));
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get0_subject_key_id(x.get()), nullptr);
  EXPECT_EQ(Octets(X509_get0_authority_key_id(x.get())), Octets(X509_get0_subject_key_id(ca.cert.get())));
  EXPECT_FALSE(Critical(x.get(), NID_subject_alt_name));
  EXPECT_EQ(SANs(x.get()), (std::vector<std::string>{"DNS:gw.local", "DNS:*.gw.local", "IP:0a000001",
                                                     "IP:00000000000000000000000000000001", "IP:01020304"}));
  EXPECT_EQ(X509_verify(x.get(), ca.key.get()), 1);
  EXPECT_EQ(X509_check_private_key(x.get(), created->key.get()), 1);

  // The chain verifies against the CA as the only trust anchor.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, x.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
}

TEST(CertCreate, ServerWithTheCAsSubjectIsNotTakenForSelfSigned) {
  const PKIName name = Name("AT", "", "", "", "", "");
  CA ca = MakeCA(name);
  auto created = CreateServerCertificate(name, {}, {}, 5, ca.cert.get(), ca.key.get());
  ASSERT_TRUE(created) << created.error().Text();
  X509Ptr x = Parse(created->der);
  EXPECT_EQ(ExtensionOrder(x.get()), (std::vector<int>{NID_key_usage, NID_ext_key_usage, NID_subject_key_identifier,
                                                       NID_authority_key_identifier}));
  EXPECT_EQ(Octets(X509_get0_subject_key_id(x.get())), Sha1OfPublicKey(x.get()));
  EXPECT_EQ(Octets(X509_get0_authority_key_id(x.get())), Octets(X509_get0_subject_key_id(ca.cert.get())));
  EXPECT_EQ(X509_self_signed(x.get(), 0), 0);
  EXPECT_EQ(X509_verify(x.get(), ca.key.get()), 1);
}

TEST(CertCreate, TenantAndGatewayProfiles) {
  CA ca = MakeCA(Name("AT", "", "", "CA", "", ""));
  auto tenant = CreateTenantCertificate(Name("DE", "", "", "T", "", "t"), "tenant-1", 2, ca.cert.get(), ca.key.get());
  ASSERT_TRUE(tenant) << tenant.error().Text();
  X509Ptr t = Parse(tenant->der);
  ExpectCommon(t.get(), 0, 2);
  EXPECT_EQ(SANs(t.get()), (std::vector<std::string>{"email:Tenant Certificate", "email:tenant-1"}));
  EXPECT_EQ(Octets(X509_get0_authority_key_id(t.get())), Octets(X509_get0_subject_key_id(ca.cert.get())));
  EXPECT_EQ(X509_get_key_usage(t.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));

  auto gw = CreateGatewayCertificate(Name("DE", "", "", "G", "", ""), "ident", "gw-7", 3, ca.cert.get(), ca.key.get());
  ASSERT_TRUE(gw) << gw.error().Text();
  X509Ptr g = Parse(gw->der);
  ExpectCommon(g.get(), 0, 3);
  EXPECT_EQ(SANs(g.get()), (std::vector<std::string>{"email:Gateway Certificate", "email:ident", "email:gw-7"}));
  EXPECT_EQ(X509_get_ext_by_NID(g.get(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_verify(g.get(), ca.key.get()), 1);
}

TEST(CertCreate, SerialsAndKeysDiffer) {
  CA ca = MakeCA(Name("AT", "", "", "", "", ""));
  std::set<std::uint64_t> serials;
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    auto c = CreateServerCertificate(Name("AT", "", "", "", "", "x"), {}, {}, 1, ca.cert.get(), ca.key.get());
    ASSERT_TRUE(c);
    X509Ptr x = Parse(c->der);
    serials.insert(Serial(x.get()));
    keys.insert(*EncodePrivateKeyPEM(c->key.get()));
  }
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_EQ(keys.size(), 3u);
}

TEST(CertCreate, Failures) {
  CA ca = MakeCA(Name("AT", "", "", "", "", ""));
  auto bad_ip = CreateServerCertificate(Name("AT", "", "", "", "", "x"), {}, {"10.0.0.256"}, 1, ca.cert.get(), ca.key.get());
  ASSERT_FALSE(bad_ip);
  EXPECT_EQ(bad_ip.error().Text(), "Cannot create server certificate: Invalid IP address: 10.0.0.256");

  auto bad_dns = CreateServerCertificate(Name("AT", "", "", "", "", "x"), {"bäd"}, {}, 1, ca.cert.get(), ca.key.get());
  ASSERT_FALSE(bad_dns);
  EXPECT_EQ(bad_dns.error().Text(), "Cannot create server certificate: Invalid DNS name: bäd");

  auto far = CreateCA(Name("AT", "", "", "", "", ""), 9000);
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().Text().starts_with("Cannot create CA certificate: the year ")) << far.error().Text();

  auto tenant = CreateTenantCertificate(Name("AT", "", "", "", "", ""), "t", 1, ca.cert.get(), nullptr);
  ASSERT_FALSE(tenant);
  EXPECT_TRUE(tenant.error().Text().starts_with("Cannot create tenant certificate: ")) << tenant.error().Text();
  auto gw = CreateGatewayCertificate(Name("AT", "", "", "", "", ""), "", "g", 1, nullptr, ca.key.get());
  ASSERT_FALSE(gw);
  EXPECT_TRUE(gw.error().Text().starts_with("Cannot create gateway certificate: ")) << gw.error().Text();
}

// A certificate is issued only for the names it was asked for: a name with a
// zero byte would verify as the text before it, and anything that is no host
// name or address would be signed as it is.
TEST(CertCreate, NamesAreHostNamesAndAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> dns, ips;
    std::string commonName;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"names and addresses", {"gw.example.test", "*.example.test", "localhost", "a-1.b2"}, {"10.0.0.1", "::1"}, "gw",
       ""},
      {"a label of 63 characters", {std::string(63, 'a') + ".test"}, {}, "", ""},
      {"a label of 64 characters", {std::string(64, 'a') + ".test"}, {}, "", "Invalid DNS name: "},
      {"a zero byte in a DNS name", {std::string("gw\0.evil", 8)}, {}, "", "DNS name holds a zero byte: gw\\0.evil"},
      {"a zero byte after an address", {}, {std::string("10.0.0.1\0evil", 13)}, "",
       "IP address holds a zero byte: 10.0.0.1\\0evil"},
      {"a zero byte in the common name", {}, {}, std::string("gw\0x", 4), "commonName holds a zero byte: gw\\0x"},
      {"white space around a name", {" gw.example.test"}, {}, "", "Invalid DNS name:  gw.example.test"},
      {"an empty name", {""}, {}, "", "Invalid DNS name: "},
      {"an empty label", {"gw..test"}, {}, "", "Invalid DNS name: gw..test"},
      {"a trailing dot", {"gw.test."}, {}, "", "Invalid DNS name: gw.test."},
      {"a hyphen at a label's end", {"gw-.test"}, {}, "", "Invalid DNS name: gw-.test"},
      {"a wildcard inside", {"gw.*.test"}, {}, "", "Invalid DNS name: gw.*.test"},
      {"a wildcard alone", {"*"}, {}, "", "Invalid DNS name: *"},
      {"an underscore", {"gw_1.test"}, {}, "", "Invalid DNS name: gw_1.test"},
      {"an address with a port", {}, {"10.0.0.1:80"}, "", "Invalid IP address: 10.0.0.1:80"},
  };
  CA ca = MakeCA(Name("AT", "", "", "", "", ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto subject = Name("AT", "", "", "", "", c.commonName);
    auto st = CheckServerNames(subject, c.dns, c.ips);
    auto created = CreateServerCertificate(subject, c.dns, c.ips, 1, ca.cert.get(), ca.key.get());
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(created) << created.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Text(), "Cannot create server certificate: " + st.error().Text());
  }
}

TEST(CertCreate, ZeroAndNegativeYears) {
  CA ca = MakeCA(Name("AT", "", "", "", "", ""));
  auto zero = CreateServerCertificate(Name("AT", "", "", "", "", "z"), {}, {}, 0, ca.cert.get(), ca.key.get());
  ASSERT_TRUE(zero);
  X509Ptr z = Parse(zero->der);
  EXPECT_EQ(ToUnix(X509_get0_notAfter(z.get())), ToUnix(X509_get0_notBefore(z.get())));
  auto past = CreateServerCertificate(Name("AT", "", "", "", "", "p"), {}, {}, -1, ca.cert.get(), ca.key.get());
  ASSERT_TRUE(past);
  X509Ptr p = Parse(past->der);
  EXPECT_LT(ToUnix(X509_get0_notAfter(p.get())), ToUnix(X509_get0_notBefore(p.get())));
}

std::int64_t Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm));
}

TEST(CertCreate, CalendarYears) {
  struct Case {
    std::int64_t start;
    int years;
    std::int64_t want;
  } cases[] = {
      {Utc(2024, 2, 29, 12, 30, 5), 10, Utc(2034, 3, 1, 12, 30, 5)},
      {Utc(2024, 2, 29), 4, Utc(2028, 2, 29)},
      {Utc(2023, 9, 4, 15, 55, 58), 5, Utc(2028, 9, 4, 15, 55, 58)},
      {Utc(2023, 9, 4), 0, Utc(2023, 9, 4)},
      {Utc(2023, 9, 4), -3, Utc(2020, 9, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(*AddYears(c.start, c.years), c.want) << c.start << " + " << c.years;
  EXPECT_FALSE(AddYears(Utc(2023, 1, 1), 8000));
}

// ---- PEM ----

std::string PemOf(const char* type, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string Pkcs1Pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

TEST(CertPem, EncodeAndDecode) {
  auto created = CreateCA(Name("AT", "", "", "", "", ""), 1);
  ASSERT_TRUE(created);
  const std::string cert_pem = EncodeCertificatePEM(created->der);
  EXPECT_TRUE(cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto key_pem = EncodePrivateKeyPEM(created->key.get());
  ASSERT_TRUE(key_pem);
  EXPECT_TRUE(key_pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // A key block before the certificate block is skipped.
  auto cert = DecodePEM(*key_pem + cert_pem);
  ASSERT_TRUE(cert) << cert.error().Text();
  unsigned char* der = nullptr;
  int len = i2d_X509(cert->get(), &der);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)), created->der);
  OPENSSL_free(der);

  auto pair = ConvertToCertificate(cert_pem, *key_pem);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(X509_check_private_key(pair->cert.get(), pair->key.get()), 1);

  // PKCS #1 keys are accepted as well.
  const std::string pkcs1 = Pkcs1Pem(created->key.get());
  ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pkcs1;
  auto key1 = ReadPrivateKey(pkcs1);
  ASSERT_TRUE(key1) << key1.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(key1->get(), created->key.get()), 1);
}

TEST(CertPem, DecodeFailures) {
  auto none = DecodePEM("no pem here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Cannot find the certificate block");

  auto created = CreateCA(Name("AT", "", "", "", "", ""), 1);
  auto only_key = DecodePEM(*EncodePrivateKeyPEM(created->key.get()));
  ASSERT_FALSE(only_key);
  EXPECT_EQ(only_key.error().Text(), "Cannot find the certificate block");

  auto broken = DecodePEM(PemOf("CERTIFICATE", "not DER"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("Cannot parse the certificate: ")) << broken.error().Text();
}

TEST(CertPem, ReadPrivateKeyFailures) {
  auto created = CreateCA(Name("AT", "", "", "", "", ""), 1);
  ASSERT_TRUE(created);

  KeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  const std::string ec_pem(data, static_cast<std::size_t>(len));

  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the whole text, or a prefix when it ends in ": "
    bool logged;
  } cases[] = {
      {"no block", "garbage", "Invalid key block", false},
      {"EC key", ec_pem, "The private key is not a RSA key", false},
      {"certificate first", EncodeCertificatePEM(created->der) + *EncodePrivateKeyPEM(created->key.get()),
       "Invalid key block type: CERTIFICATE", true},
      // A parse error is the decoder's own text, not wrapped.
      {"bad PKCS #8", PemOf("PRIVATE KEY", "xx"), "", true},
      {"bad PKCS #1", PemOf("RSA PRIVATE KEY", "xx"), "", false},
  };
  for (const auto& c : cases) {
    bool logged = !c.logged;
    auto key = ReadPrivateKey(c.input, &logged);
    ASSERT_FALSE(key) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(key.error().Text().empty()) << c.name;
      EXPECT_EQ(key.error().Text().find("Cannot parse"), std::string::npos) << c.name << ": " << key.error().Text();
      EXPECT_FALSE(key.error().Cause()) << c.name << ": " << key.error().Text();
    } else {
      EXPECT_EQ(key.error().Text(), c.want) << c.name;
    }
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

// ---- files ----

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/relvane-cert-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

using CertFilesTest = TempDir;

TEST_F(CertFilesTest, SetAndGet) {
  const std::string cert = dir_ + "/a.crt", key = dir_ + "/a_key.pem";
  ASSERT_TRUE(SetCertificate("CERT", cert, "KEY", key));
  EXPECT_EQ(Read(cert), "CERT");
  EXPECT_EQ(Read(key), "KEY");
  EXPECT_EQ(Mode(cert), 0644u);
  EXPECT_EQ(Mode(key), 0600u);

  // Overwriting replaces both and leaves no temporary file behind.
  ASSERT_TRUE(SetCertificate("CERT2", cert, "KEY2", key));
  EXPECT_EQ(Read(cert), "CERT2");
  EXPECT_EQ(Read(key), "KEY2");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.crt", "a_key.pem"}));

  auto both = GetCertificate(cert, key);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->cert, "CERT2");
  EXPECT_EQ(both->key, "KEY2");

  // Without a key path only the certificate is written and read.
  ASSERT_TRUE(SetCertificate("MASTER", dir_ + "/m.crt", "ignored", ""));
  auto only = GetCertificate(dir_ + "/m.crt", "");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->cert, "MASTER");
  EXPECT_EQ(only->key, "");
}

TEST_F(CertFilesTest, Failures) {
  auto missing_dir = SetCertificate("C", dir_ + "/nodir/a.crt", "K", dir_ + "/nodir/a_key.pem");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Text(),
            "Cannot set the certificate: open " + dir_ + "/nodir/a.crt: No such file or directory");

  // A key that cannot be written leaves the old pair as it was.
  ASSERT_TRUE(SetCertificate("OLD", dir_ + "/a.crt", "OLDKEY", dir_ + "/a_key.pem"));
  auto bad_key = SetCertificate("NEW", dir_ + "/a.crt", "NEWKEY", dir_ + "/nodir/a_key.pem");
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().Text().starts_with("Cannot set the key: open " + dir_ + "/nodir/a_key.pem: "));
  EXPECT_EQ(Read(dir_ + "/a.crt"), "OLD");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.crt", "a_key.pem"}));

  auto no_cert = GetCertificate(dir_ + "/none.crt", dir_ + "/a_key.pem");
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().Text(), "Cannot read the certificate: open " + dir_ + "/none.crt: No such file or directory");
  auto no_key = GetCertificate(dir_ + "/a.crt", dir_ + "/none.pem");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text(), "Cannot read the key: open " + dir_ + "/none.pem: No such file or directory");
}

TEST_F(CertFilesTest, StorageUsesTheConfiguredNames) {
  CertConfig c = CertConfig::Defaults();
  c.Dir = dir_;
  ASSERT_TRUE(c.SetCA("ca", "cakey"));
  ASSERT_TRUE(c.SetServerCertificate("srv", "srvkey"));
  ASSERT_TRUE(c.SetGatewayCertificate("gw", "gwkey"));
  ASSERT_TRUE(c.SetMasterCA("master"));
  // The CA and the server pair live in a set directory behind links.
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_TRUE(entries[1].starts_with(".set-")) << entries[1];
  entries[1] = ".set-*";
  EXPECT_EQ(entries, (std::vector<std::string>{".current", ".set-*", "ca.crt", "ca_key.pem", "gateway.crt",
                                               "gateway_key.pem", "master_ca.crt", "server.crt", "server_key.pem"}));
  EXPECT_EQ(c.GetCA()->key, "cakey");
  EXPECT_EQ(c.GetServerCertificate()->cert, "srv");
  EXPECT_EQ(c.GetGatewayCertificate()->key, "gwkey");
  EXPECT_EQ(*c.GetMasterCA(), "master");
}

TEST(CertPath, Join) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"cert", "ca.crt", "cert/ca.crt"},          {"/opt/gw/cert", "ca.crt", "/opt/gw/cert/ca.crt"},
      {"/opt/gw/cert", "/ca.crt", "/opt/gw/cert/ca.crt"}, {"/opt/gw//cert/", "./ca.crt", "/opt/gw/cert/ca.crt"},
      {"/opt/gw/cert", "../x/ca.crt", "/opt/gw/x/ca.crt"}, {"", "ca.crt", "ca.crt"},
      {"/opt/gw", "", "/opt/gw"},                  {"../a", "../b", "../b"},
      {"/", "../ca.crt", "/ca.crt"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace relvane::util::cert
