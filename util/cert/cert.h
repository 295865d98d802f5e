#pragma once

// X.509 certificates of the gateway: the self-signed root CA, server
// certificates for TLS, and certificates that identify a tenant or a gateway.
// Each is created with a new 2048-bit RSA key and signed with SHA-256/RSA.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/cert/ossl.h"
#include "util/err/error.h"

namespace relvane::util::cert {

// The subject of a certificate, as a client gives it.
struct PKIName {
  std::string country;
  std::string province;
  std::string city;
  std::string organization;
  std::string organizationUnit;
  std::string commonName;
};

// A new certificate (DER bytes) and its new private key.
struct Created {
  std::string der;
  KeyPtr key;
};

// The largest serial number is one below this bound.
inline constexpr std::uint64_t kSerialBound = 9223372036854775807ULL;  // 2^63 - 1

// The names a server certificate is issued for: every DNS name a host name
// of letters, digits and hyphens in labels of 1 to 63 characters, 253 at
// most in all, the first label possibly "*"; every address an IPv4 address
// in dotted-decimal form or an IPv6 address. None may hold a zero byte (a
// name that verifies as the text before it), nor may the subject. The first
// that fails: "DNS name holds a zero byte: <name>" (\0 for the zero byte),
// "Invalid DNS name: <name>", "IP address holds a zero byte: <address>",
// "Invalid IP address: <address>", "<field> holds a zero byte: <text>".
bool IsDNSName(std::string_view name);
err::Status CheckServerNames(const PKIName& subject, const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addrs);

err::Result<Created> CreateCA(const PKIName& subject, int years);
// Refuses, as CheckServerNames does, names it cannot issue for.
err::Result<Created> CreateServerCertificate(const PKIName& subject, const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_addrs, int years, X509* ca_cert,
                                             EVP_PKEY* ca_key);
err::Result<Created> CreateTenantCertificate(const PKIName& subject, const std::string& tenant_id, int years,
                                             X509* ca_cert, EVP_PKEY* ca_key);
err::Result<Created> CreateGatewayCertificate(const PKIName& subject, const std::string& id,
                                              const std::string& gateway_id, int years, X509* ca_cert,
                                              EVP_PKEY* ca_key);

// The end of validity: the same month, day and time of day `years` calendar
// years after `start` (UTC); a day that does not exist in the target year
// rolls over into the next month. Fails when the result leaves years 0..9999.
err::Result<std::int64_t> AddYears(std::int64_t start, int years);

// PEM forms: a "CERTIFICATE" block of the DER bytes; a "PRIVATE KEY" block
// holding the PKCS #8 encoding of the key.
std::string EncodeCertificatePEM(std::string_view der);
err::Result<std::string> EncodeCertificatePEM(X509* cert);
err::Result<std::string> EncodePrivateKeyPEM(EVP_PKEY* key);

// The first "CERTIFICATE" block of the text, parsed; blocks of other types
// are skipped.
err::Result<X509Ptr> DecodePEM(std::string_view text);

// The first PEM block of the bytes, parsed as an RSA private key ("PRIVATE
// KEY" as PKCS #8 or "RSA PRIVATE KEY" as PKCS #1). `logged` is set when the
// failure has already been logged here.
err::Result<KeyPtr> ReadPrivateKey(std::string_view bytes, bool* logged = nullptr);

struct CertAndKey {
  X509Ptr cert;
  KeyPtr key;
};
// DecodePEM of the certificate bytes, then ReadPrivateKey of the key bytes.
err::Result<CertAndKey> ConvertToCertificate(std::string_view cert_bytes, std::string_view key_bytes,
                                             bool* logged = nullptr);

}  // namespace relvane::util::cert
