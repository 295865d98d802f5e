/*
 * Issues X.509 certificates, writes certificates and private keys as PEM and reads both back, on
 * top of OpenSSL. The creating functions fill a Request and hand it to Build, which makes a new
 * key, fills in the certificate, adds the extensions and signs last; Logged then wraps and logs a
 * failure. A CA is signed with its own new key, a leaf with the caller's CA key and under the CA's
 * subject as issuer. Reading goes through NextBlock, which yields PEM blocks one at a time from a
 * memory BIO. OpenSSL's error queue outlives each call, so Build and the two readers clear it
 * first to keep stale entries out of their messages.
 */
#include "util/cert/cert.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>

#include <openssl/decoder.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "util/conv/quote.h"
#include "util/conv/text.h"
#include "util/log/log.h"

namespace relvane::util::cert {

using err::Error;
using err::Errorf;
using err::Fail;
using err::Result;
using err::Status;

namespace {

constexpr int kKeyBits = 2048;

// The characters of an ASN.1 PrintableString, plus '*' which many decoders
// accept there; any other text is encoded as a UTF8String.
bool IsPrintable(unsigned char b) {
  // The range from '\'' to ')' covers the apostrophe and both parentheses, the one from '+' to '/'
  // covers + , - . and /. Characters such as '@', '&' and '_' fall outside and make the text a
  // UTF8String.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || (b >= '\'' && b <= ')') ||
         (b >= '+' && b <= '/') || b == ' ' || b == ':' || b == '=' || b == '?' || b == '*';
}

// Decodes each sequence in full instead of just matching byte patterns, because overlong forms,
// surrogates and values above U+10FFFF have well-formed lead and continuation bytes. Empty text is
// valid.
bool IsValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n and must lie inside the text. A lone 0xC3 at the
    // end has n = 1 and size i + 1, so it is refused before s[i + 1] is read.
    if (i + static_cast<std::size_t>(n) >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest value it may encode; less is an overlong form. The bytes C0 80
    // decode to 0 with n = 1 and are refused here.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

// Picks the narrowest type that fits. The first character outside the printable set decides for
// UTF8String, and the whole value is then validated at once. An empty value has no such character
// and becomes a PrintableString.
Result<int> StringType(std::string_view value) {
  for (unsigned char b : value) {
    if (!IsPrintable(b)) {
      if (!IsValidUTF8(value)) return Fail(Errorf("subject text is not valid UTF-8: \"{}\"", conv::Quote(value)));
      return V_ASN1_UTF8STRING;
    }
  }
  return V_ASN1_PRINTABLESTRING;
}

// C, ST, L, O and OU are always present (possibly empty), CN only when set.
Result<X509NamePtr> BuildName(const PKIName& s) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return Fail(Error(OpenSSLError()));
  // This order is the order of the encoded name: each entry is appended (position -1) as a
  // component of its own (set 0). Reordering changes the DER, and with it byte comparisons such as
  // the one through NameDER.
  const std::array<std::pair<int, const std::string*>, 6> parts{{
      {NID_countryName, &s.country},
      {NID_stateOrProvinceName, &s.province},
      {NID_localityName, &s.city},
      {NID_organizationName, &s.organization},
      {NID_organizationalUnitName, &s.organizationUnit},
      {NID_commonName, &s.commonName},
  }};
  for (const auto& [nid, value] : parts) {
    if (nid == NID_commonName && value->empty()) continue;
    // A name with a zero byte verifies as the text before it.
    if (auto ok = conv::NoZeroByte(OBJ_nid2ln(nid), *value); !ok) return Fail(ok.error());
    auto type = StringType(*value);
    if (!type) return Fail(type.error());
    // A plain string type (not an MBSTRING_* one) keeps OpenSSL from applying
    // its length table, which would refuse an empty country.
    if (X509_NAME_add_entry_by_NID(name.get(), nid, *type, reinterpret_cast<const unsigned char*>(value->data()),
                                   static_cast<int>(value->size()), -1, 0) != 1)
      return Fail(Error(OpenSSLError()));
  }
  return name;
}

// Clearing the top bit leaves 0 to 2^63 - 1, and the bound excludes just the last of these. The
// loop therefore repeats for a single value out of 2^63, and the others stay equally likely, which
// a modulo would not ensure.
Result<std::uint64_t> DrawSerial() {
  for (;;) {
    unsigned char buf[8];
    if (RAND_bytes(buf, sizeof buf) != 1) return Fail(Error(OpenSSLError()));
    std::uint64_t v = 0;
    for (unsigned char b : buf) v = (v << 8) | b;
    v &= 0x7FFFFFFFFFFFFFFFULL;
    if (v < kSerialBound) return v;
  }
}

Status CheckIA5(std::string_view s) {
  for (unsigned char b : s)
    if (b >= 0x80) return Fail(Errorf("\"{}\" cannot be encoded as an IA5String", conv::QuoteAddress(s)));
  return err::Ok();
}

Status AddIA5Name(GENERAL_NAMES* names, int type, const std::string& value) {
  // A zero byte is below 0x80 and would pass CheckIA5, so it needs a check of its own.
  if (auto ok = conv::NoZeroByte("Name", value); !ok) return ok;
  if (auto ok = CheckIA5(value); !ok) return ok;
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!ia5 || ASN1_STRING_set(ia5, value.data(), static_cast<int>(value.size())) != 1) {
    // The string may be null here, when the allocation itself failed; the free function accepts
    // that.
    ASN1_IA5STRING_free(ia5);
    return Fail(Error(OpenSSLError()));
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_IA5STRING_free(ia5);
    return Fail(Error(OpenSSLError()));
  }
  // Ownership moves in two steps: from here gn owns the string, and after a successful push the
  // list owns gn. Each error path therefore frees just the outermost object still held; freeing
  // ia5 as well after this line would free it twice.
  GENERAL_NAME_set0_value(gn, type, ia5);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return Fail(Error(OpenSSLError()));
  }
  return err::Ok();
}

// An IPv4 address is encoded as 4 octets (also when written as an
// IPv4-mapped IPv6 address), any other as 16.
Status AddIPName(GENERAL_NAMES* names, const std::string& text) {
  unsigned char buf[16];
  int len;
  // inet_pton would read the text only up to a zero byte.
  if (auto ok = conv::NoZeroByte("IP address", text); !ok) return ok;
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, kMapped, sizeof kMapped) == 0) {
      std::memmove(buf, buf + 12, 4);
      len = 4;
    } else {
      len = 16;
    }
  } else {
    return Fail(Errorf("Invalid IP address: {}", conv::QuoteAddress(text)));
  }
  ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
  if (!oct || ASN1_OCTET_STRING_set(oct, buf, len) != 1) {
    ASN1_OCTET_STRING_free(oct);
    return Fail(Error(OpenSSLError()));
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_OCTET_STRING_free(oct);
    return Fail(Error(OpenSSLError()));
  }
  // As in AddIA5Name, gn owns the octets from here on, and the list owns gn once it is pushed.
  GENERAL_NAME_set0_value(gn, GEN_IPADD, oct);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return Fail(Error(OpenSSLError()));
  }
  return err::Ok();
}

// Encodes the value into the certificate, so the caller keeps ownership of it and may free it
// afterwards. X509V3_ADD_DEFAULT fails when the extension is already present, so each kind can be
// added once.
Status AddExt(X509* x, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1)
    return Fail(Error(OpenSSLError()));
  return err::Ok();
}

// Subject key identifier, RFC 5280 method 1: SHA-1 of the subject public
// key's bit string.
Result<Asn1OctetPtr> SubjectKeyId(X509* x) {
  // Reads the key out of the certificate, so X509_set_pubkey must have run before. The pointer
  // refers to memory inside the certificate and must not be freed.
  const unsigned char* pk = nullptr;
  int pklen = 0;
  if (X509_PUBKEY_get0_param(nullptr, &pk, &pklen, nullptr, X509_get_X509_PUBKEY(x)) != 1)
    return Fail(Error(OpenSSLError()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (EVP_Digest(pk, static_cast<std::size_t>(pklen), md, &mdlen, EVP_sha1(), nullptr) != 1)
    return Fail(Error(OpenSSLError()));
  Asn1OctetPtr oct(ASN1_OCTET_STRING_new());
  if (!oct || ASN1_OCTET_STRING_set(oct.get(), md, static_cast<int>(mdlen)) != 1) return Fail(Error(OpenSSLError()));
  return oct;
}

// Gives the encoded name as a string so that two names can be compared byte for byte. OpenSSL
// allocates the buffer because der starts out null, hence the copy and the free.
std::string NameDER(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(name, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

enum class Profile { CA, Leaf };

// What Build needs for one certificate. The pointers are borrowed and must stay valid until Build
// returns. A null ip_addrs means no addresses; the CA fields stay null for the CA profile and are
// required for a leaf.
struct Request {
  Profile profile;
  const PKIName* subject;
  int years;
  std::vector<std::pair<int, std::string>> ia5_names;  // DNS names or e-mail entries, in order
  const std::vector<std::string>* ip_addrs = nullptr;
  X509* ca_cert = nullptr;
  EVP_PKEY* ca_key = nullptr;
};

// The end date, the subject and the serial come first, so a year out of range or unusable subject
// text fails before the costly RSA key generation.
Result<Created> Build(const Request& req) {
  ClearOpenSSLErrors();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto not_after = AddYears(now, req.years);
  if (!not_after) return Fail(not_after.error());

  auto name = BuildName(*req.subject);
  if (!name) return Fail(name.error());

  auto serial = DrawSerial();
  if (!serial) return Fail(serial.error());

  KeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return Fail("Cannot generate the key", Error(OpenSSLError()));

  X509Ptr x(X509_new());
  if (!x) return Fail(Error(OpenSSLError()));
  // Version 3 is required for the extensions added below. The subject is copied and the public key
  // gets its own reference, so name and key remain usable here; the key is handed to the caller at
  // the end.
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), *serial) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(now)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(*not_after)) ||
      X509_set_subject_name(x.get(), name->get()) != 1 || X509_set_pubkey(x.get(), key.get()) != 1)
    return Fail(Error(OpenSSLError()));

  const bool is_ca = req.profile == Profile::CA;
  // For a CA the new key signs its own certificate. For a leaf the new key is merely certified,
  // and the signature comes from the caller's CA key.
  EVP_PKEY* signer = is_ca ? key.get() : req.ca_key;
  if (!signer) return Fail(Error("no CA key given"));
  if (is_ca) {
    if (X509_set_issuer_name(x.get(), name->get()) != 1) return Fail(Error(OpenSSLError()));
  } else {
    if (!req.ca_cert) return Fail(Error("no CA certificate given"));
    // Copied from the CA certificate itself, since verifiers find the issuer by matching this name
    // against the CA's subject.
    if (X509_set_issuer_name(x.get(), X509_get_subject_name(req.ca_cert)) != 1) return Fail(Error(OpenSSLError()));
  }

  // Extensions in a fixed order: key usage, extended key usage, basic
  // constraints, key identifiers, alternative names.
  Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digital signature
      (is_ca && ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) != 1))   // certificate signing
    return Fail(Error(OpenSSLError()));
  if (auto ok = AddExt(x.get(), NID_key_usage, usage.get(), true); !ok) return Fail(ok.error());

  ExtKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj returns entries of OpenSSL's built-in table, so the list holds them without a
  // copy. Both purposes are listed, so the same certificate can serve either end of a TLS
  // connection.
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) <= 0 ||
      sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0)
    return Fail(Error(OpenSSLError()));
  if (auto ok = AddExt(x.get(), NID_ext_key_usage, eku.get(), false); !ok) return Fail(ok.error());

  if (is_ca) {
    BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
    if (!bc) return Fail(Error(OpenSSLError()));
    // 0xFF is the DER encoding of true. The path length stays unset, which puts no limit on the
    // CAs below this one.
    bc->ca = 0xFF;
    if (auto ok = AddExt(x.get(), NID_basic_constraints, bc.get(), true); !ok) return Fail(ok.error());
    auto ski = SubjectKeyId(x.get());
    if (!ski) return Fail(ski.error());
    if (auto ok = AddExt(x.get(), NID_subject_key_identifier, ski->get(), false); !ok) return Fail(ok.error());
  } else {
    // The authority key identifier names the CA's key. A certificate whose
    // subject equals the CA's would pass for self-signed with TLS verifiers
    // that go by names and key identifiers; it also gets a subject key
    // identifier of its own, which tells the two apart.
    const ASN1_OCTET_STRING* ca_ski = X509_get0_subject_key_id(req.ca_cert);
    // A CA certificate without a subject key identifier offers nothing to refer to, and the leaf
    // then gets neither identifier.
    if (ca_ski) {
      if (NameDER(name->get()) == NameDER(X509_get_subject_name(req.ca_cert))) {
        auto ski = SubjectKeyId(x.get());
        if (!ski) return Fail(ski.error());
        if (auto ok = AddExt(x.get(), NID_subject_key_identifier, ski->get(), false); !ok) return Fail(ok.error());
      }
      AuthorityKeyIdPtr aki(AUTHORITY_KEYID_new());
      if (!aki) return Fail(Error(OpenSSLError()));
      // ca_ski still belongs to the CA certificate, while aki frees its keyid when it goes away,
      // so aki needs a copy of its own.
      aki->keyid = ASN1_OCTET_STRING_dup(ca_ski);
      if (!aki->keyid) return Fail(Error(OpenSSLError()));
      if (auto ok = AddExt(x.get(), NID_authority_key_identifier, aki.get(), false); !ok) return Fail(ok.error());
    }
  }

  GeneralNamesPtr sans(sk_GENERAL_NAME_new_null());
  if (!sans) return Fail(Error(OpenSSLError()));
  // Entries keep the order of the request, with the IP addresses after the DNS or e-mail names.
  // The tenant and gateway certificates tell their entries apart by that order.
  for (const auto& [type, value] : req.ia5_names)
    if (auto ok = AddIA5Name(sans.get(), type, value); !ok) return Fail(ok.error());
  if (req.ip_addrs)
    for (const auto& ip : *req.ip_addrs)
      if (auto ok = AddIPName(sans.get(), ip); !ok) return Fail(ok.error());
  // The standard does not allow an empty list of alternative names, so the extension is left out
  // when there are none, as for a CA.
  if (sk_GENERAL_NAME_num(sans.get()) > 0)
    if (auto ok = AddExt(x.get(), NID_subject_alt_name, sans.get(), false); !ok) return Fail(ok.error());

  // Must come after the last change to the certificate, because the signature covers the subject,
  // the dates and the extensions. The call returns the signature's size, so zero or less means
  // failure.
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return Fail("Cannot sign the certificate", Error(OpenSSLError()));

  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) return Fail(Error(OpenSSLError()));
  Created out{std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)), std::move(key)};
  OPENSSL_free(der);
  return out;
}

// Passes a success through untouched. A failure gets the message put in front, is logged and is
// returned in that wrapped form, so the creating functions have already logged what they return.
Result<Created> Logged(Result<Created> r, const char* message) {
  if (r) return r;
  Error e = err::Wrap(message, r.error());
  log::Error(e.Text());
  return Fail(std::move(e));
}

}  // namespace

Result<std::int64_t> AddYears(std::int64_t start, int years) {
  time_t t = static_cast<time_t>(start);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return Fail(Error("time out of range"));
  // tm_year counts from 1900. For 29 February 2024 and one year this is 124 + 1900 + 1 = 2025;
  // timegm then turns the missing 29 February 2025 into 1 March. The sum is made in 64 bits so
  // that a huge count of years cannot overflow before the range check.
  const std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900 + years;
  if (year < 0 || year > 9999) return Fail(Errorf("the year {} is out of range", year));
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_isdst = 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

Result<Created> CreateCA(const PKIName& subject, int years) {
  return Logged(Build({Profile::CA, &subject, years, {}, nullptr, nullptr, nullptr}), "Cannot create CA certificate");
}

namespace {

// inet_pton stops at a zero byte, so the caller has to rule one out first, as CheckServerNames
// does.
bool IsIPText(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// Labels of letters, digits and hyphens, 1 to 63 characters, neither first
// nor last a hyphen, 253 characters at most in all; the first label may be
// the wildcard "*".
bool IsDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool first = true;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // The wildcard needs a dot after it and must be the first label: "*.example.com" passes, while
    // "*" alone and "a.*.com" go through the character check and fail on '*'.
    const bool wildcard = first && label == "*" && dot != std::string_view::npos;
    if (!wildcard) {
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      // The unsigned type matters: passing isalnum a negative char is undefined behaviour.
      for (unsigned char c : label)
        if (!std::isalnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    // For "example.com." the rest is empty after the final dot, and the next pass refuses the
    // empty label. A trailing dot is therefore not accepted.
    name.remove_prefix(dot + 1);
    first = false;
  }
}

Status CheckServerNames(const PKIName& subject, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addrs) {
  // The subject is checked before the names, and the first failure is returned. The labels are the
  // field names of PKIName, whereas BuildName would report the same fault under OpenSSL's names.
  const std::array<std::pair<const char*, const std::string*>, 6> parts{{
      {"country", &subject.country},
      {"province", &subject.province},
      {"city", &subject.city},
      {"organization", &subject.organization},
      {"organizationUnit", &subject.organizationUnit},
      {"commonName", &subject.commonName},
  }};
  for (const auto& [what, value] : parts)
    if (auto ok = conv::NoZeroByte(what, *value); !ok) return ok;
  for (const auto& d : dns_names) {
    // IsDNSName would refuse a zero byte too; checking for it first gives the more precise
    // message.
    if (auto ok = conv::NoZeroByte("DNS name", d); !ok) return ok;
    if (!IsDNSName(d)) return Fail(Errorf("Invalid DNS name: {}", conv::QuoteAddress(d)));
  }
  for (const auto& ip : ip_addrs) {
    if (auto ok = conv::NoZeroByte("IP address", ip); !ok) return ok;
    if (!IsIPText(ip)) return Fail(Errorf("Invalid IP address: {}", conv::QuoteAddress(ip)));
  }
  return err::Ok();
}

Result<Created> CreateServerCertificate(const PKIName& subject, const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addrs, int years, X509* ca_cert,
                                        EVP_PKEY* ca_key) {
  // Checked ahead of Build, so that a bad name is refused before a key is generated. AddIA5Name
  // would accept any ASCII text as a DNS name.
  if (auto ok = CheckServerNames(subject, dns_names, ip_addrs); !ok)
    return Logged(Fail(ok.error()), "Cannot create server certificate");
  Request req{Profile::Leaf, &subject, years, {}, &ip_addrs, ca_cert, ca_key};
  for (const auto& d : dns_names) req.ia5_names.emplace_back(GEN_DNS, d);
  return Logged(Build(req), "Cannot create server certificate");
}

Result<Created> CreateTenantCertificate(const PKIName& subject, const std::string& tenant_id, int years,
                                        X509* ca_cert, EVP_PKEY* ca_key) {
  // The fixed text comes first and marks the kind of certificate, the tenant's id follows. Both
  // are stored as e-mail entries although neither has to be an address; AddIA5Name requires just
  // ASCII without zero bytes.
  Request req{Profile::Leaf, &subject, years, {{GEN_EMAIL, "Tenant Certificate"}, {GEN_EMAIL, tenant_id}},
              nullptr, ca_cert, ca_key};
  return Logged(Build(req), "Cannot create tenant certificate");
}

Result<Created> CreateGatewayCertificate(const PKIName& subject, const std::string& id, const std::string& gateway_id,
                                         int years, X509* ca_cert, EVP_PKEY* ca_key) {
  // The same scheme as for a tenant, with two ids after the marker: id second, gateway_id third.
  // Swapping them would change what a reader going by position finds.
  Request req{Profile::Leaf,
              &subject,
              years,
              {{GEN_EMAIL, "Gateway Certificate"}, {GEN_EMAIL, id}, {GEN_EMAIL, gateway_id}},
              nullptr,
              ca_cert,
              ca_key};
  return Logged(Build(req), "Cannot create gateway certificate");
}

namespace {
// The data pointer refers to the BIO's own buffer, so the text is copied out before the caller's
// BIO is freed.
Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len < 0) return Fail(Error(OpenSSLError()));
  return std::string(data, static_cast<std::size_t>(len));
}

// The BIO reads straight from the given text without copying it, so the text must outlive the BIO.
BioPtr ReadBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// One PEM block read from a memory BIO.
struct Block {
  std::string type;
  std::string data;
};

// Returns false at the end of the input and for a malformed block alike, and leaves out untouched
// then. Running out of blocks leaves a "no start line" entry in OpenSSL's queue, which is cleared
// because it is the normal end of a search.
bool NextBlock(BIO* bio, Block* out) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ClearOpenSSLErrors();
    return false;
  }
  out->type = name;
  out->data.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}
}  // namespace

// Wraps the bytes without parsing them, so they need not form a certificate. A failure gives an
// empty string, unlike the overload below, which returns the error.
std::string EncodeCertificatePEM(std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0)
    return {};
  auto text = BioText(bio.get());
  return text ? *text : std::string();
}

Result<std::string> EncodeCertificatePEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(Error(OpenSSLError()));
  return BioText(bio.get());
}

Result<std::string> EncodePrivateKeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With a null cipher the key is written unencrypted, so the text needs the same protection as
  // the key itself.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(Error(OpenSSLError()));
  return BioText(bio.get());
}

Result<X509Ptr> DecodePEM(std::string_view text) {
  ClearOpenSSLErrors();
  BioPtr bio = ReadBio(text);
  if (!bio) return Fail(Error(OpenSSLError()));
  Block block;
  while (NextBlock(bio.get(), &block)) {
    // A private key or another block ahead of the certificate is passed over. The first
    // certificate block settles the result: if it does not parse, later ones are not tried.
    if (block.type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.data.size())));
    if (!cert) return Fail("Cannot parse the certificate", Error(OpenSSLError()));
    // d2i_X509 moves p past what it parsed. Anything short of the end of the block means extra
    // bytes after the certificate.
    if (p != reinterpret_cast<const unsigned char*>(block.data.data()) + block.data.size())
      return Fail("Cannot parse the certificate", Error("trailing data"));
    return cert;
  }
  return Fail("Cannot find the certificate block");
}

Result<KeyPtr> ReadPrivateKey(std::string_view bytes, bool* logged) {
  if (logged) *logged = false;
  ClearOpenSSLErrors();
  BioPtr bio = ReadBio(bytes);
  if (!bio) return Fail(Error(OpenSSLError()));
  Block block;
  // Just the first block counts here: unlike DecodePEM, a certificate placed before the key is not
  // skipped but refused as a wrong block type.
  if (!NextBlock(bio.get(), &block)) return Fail("Invalid key block");
  const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
  const auto len = block.data.size();
  if (block.type == "RSA PRIVATE KEY") {
    EVP_PKEY* pkey = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
    std::size_t left = len;
    // A null ctx ends the test before the decoder is called, and the free functions on the way out
    // accept null.
    const bool ok = ctx && OSSL_DECODER_from_data(ctx, &p, &left) == 1 && pkey;
    OSSL_DECODER_CTX_free(ctx);
    if (!ok) {
      EVP_PKEY_free(pkey);
      return Fail(Error(OpenSSLError()));
    }
    return KeyPtr(pkey);
  }
  if (block.type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(len));
    // The key is built from info but does not depend on it afterwards, so info is freed on either
    // outcome.
    KeyPtr key(info ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) {
      Error cause(OpenSSLError());
      log::Error(fmt::format("Invalid private key: {}", cause));
      if (logged) *logged = true;
      return Fail(std::move(cause));
    }
    // PKCS #8 can hold keys of other algorithms, so an elliptic curve key parses without error and
    // is refused here. This failure is not logged, and logged stays false.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Fail("The private key is not a RSA key");
    return key;
  }
  // Reached for types such as "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY" or "CERTIFICATE".
  Error e = Errorf("Invalid key block type: {}", conv::Quote(block.type));
  log::Error(e.Text());
  if (logged) *logged = true;
  return Fail(std::move(e));
}

Result<CertAndKey> ConvertToCertificate(std::string_view cert_bytes, std::string_view key_bytes, bool* logged) {
  // Needed here as well, because a failing DecodePEM returns before ReadPrivateKey gets to reset
  // the flag.
  if (logged) *logged = false;
  auto cert = DecodePEM(cert_bytes);
  if (!cert) return Fail(cert.error());
  auto key = ReadPrivateKey(key_bytes, logged);
  if (!key) return Fail(key.error());
  return CertAndKey{std::move(*cert), std::move(*key)};
}

}  // namespace relvane::util::cert
