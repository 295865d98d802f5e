/*
 * Issues server, tenant and gateway certificates signed by the stored CA, and installs certificate
 * and key pairs supplied by a client. Issuing loads and decodes the CA on each call, creates the
 * certificate, encodes both parts as PEM and only then fills the response. Installing first proves
 * that the two texts belong together, then hands them to the storage. The storage pointer is the
 * only shared state; it is guarded by a mutex, and each operation works on its own reference.
 * Failures are logged and turned into gRPC statuses by two small helpers.
 */
#include "gateway/service/cert/impl/cert_impl.h"

#include <openssl/pem.h>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "util/cert/cert.h"
#include "util/log/log.h"

namespace relvane::gateway::service::cert::impl {

namespace ucert = util::cert;
using util::err::Error;

namespace {

// The initializer is positional, so its order must follow the field order of ucert::PKIName;
// swapping two strings would still compile.
ucert::PKIName toName(const qnex::cert::PKIName& n) {
  return {n.country(), n.province(), n.city(), n.organization(), n.organizationunit(), n.commonname()};
}

// Logs the error once and sends the client the same text, so callers need not log again.
grpc::Status Failed(grpc::StatusCode code, const Error& e) {
  util::log::Error(e.Text());
  return grpc::Status(code, e.Text());
}

grpc::Status Internal(const char* message, const Error& cause) {
  return Failed(grpc::StatusCode::INTERNAL, util::err::Wrap(message, cause));
}

// The stored CA, decoded; on failure the RPC status to answer.
struct StoredCA {
  // Filled only when status is OK; check status before using the certificate or key.
  ucert::CertAndKey ca;
  // A default grpc::Status is OK, so LoadCA sets it only on failure.
  grpc::Status status;
};

// Takes the storage by reference to the caller's shared_ptr and returns a decoded CA that owns its
// objects. A missing storage, unreadable files and undecodable contents all answer INTERNAL, since
// the request is not to blame.
StoredCA LoadCA(const std::shared_ptr<const ucert::CertStorage>& storage) {
  StoredCA out;
  if (!storage) {
    out.status = Internal("Cannot get CA certificate data", Error("no certificate storage"));
    return out;
  }
  auto files = storage->GetCA();
  if (!files) {
    out.status = Internal("Cannot get CA certificate data", files.error());
    return out;
  }
  auto ca = ucert::ConvertToCertificate(files->cert, files->key);
  if (!ca) {
    out.status = Internal("Cannot get CA certificate", ca.error());
    return out;
  }
  out.ca = std::move(*ca);
  return out;
}

// The PEM texts of a new certificate and its key.
util::err::Result<std::pair<std::string, std::string>> PemTexts(const ucert::Created& created) {
  // The key is encoded first because that step can fail; the certificate is then encoded from its
  // DER form.
  auto key = ucert::EncodePrivateKeyPEM(created.key.get());
  if (!key) return util::err::Fail(key.error());
  return std::make_pair(ucert::EncodeCertificatePEM(created.der), std::move(*key));
}

// Gives OpenSSL a zero-length passphrase. Without a callback its default one would prompt on the
// terminal and could block the RPC on an encrypted key.
int NoPassword(char*, int, int, void*) { return 0; }

// Checks that the texts hold a certificate and a private key that belongs to
// it, as the TLS loaders that read the files later will need.
grpc::Status CheckPair(const std::string& cert_text, const std::string& key_text, const char* what) {
  auto cert = ucert::DecodePEM(cert_text);
  if (!cert)
    return Failed(grpc::StatusCode::INVALID_ARGUMENT, util::err::Wrap(fmt::format("Invalid {} certificate", what),
                                                                       cert.error()));
  // Empties OpenSSL's per-thread error queue so that the text reported below comes from this key
  // and not from an earlier operation.
  ucert::ClearOpenSSLErrors();
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to use strlen, so a
  // size such as 2147483648 is refused where int has 32 bits.
  auto keySize = service::Narrow<int>(fmt::format("{} key size", what), key_text.size());
  if (!keySize) return Failed(grpc::StatusCode::INVALID_ARGUMENT, keySize.error());
  // The BIO reads key_text in place without copying, so the string must outlive it.
  ucert::BioPtr bio(BIO_new_mem_buf(key_text.data(), *keySize));
  // A failed BIO allocation also leaves key null and takes the same error path as an unreadable
  // key.
  ucert::KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  if (!key)
    return Failed(grpc::StatusCode::INVALID_ARGUMENT,
                  util::err::Wrap(fmt::format("Invalid {} key", what), Error(ucert::OpenSSLError())));
  // Compares the public key in the certificate with the private key. A mismatch queues OpenSSL
  // errors, which are cleared because the answer has its own fixed text.
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    ucert::ClearOpenSSLErrors();
    return Failed(grpc::StatusCode::INVALID_ARGUMENT,
                  Error(fmt::format("The {} key does not match the certificate", what)));
  }
  return grpc::Status::OK;
}

}  // namespace

void DefaultCertImpl::SetStorage(std::shared_ptr<const ucert::CertStorage> storage) {
  std::lock_guard lock(mu_);
  storage_ = std::move(storage);
}

std::shared_ptr<const ucert::CertStorage> DefaultCertImpl::Storage() const {
  std::lock_guard lock(mu_);
  // Returns a copy of the pointer made under the lock. A request already running keeps its storage
  // alive even if SetStorage replaces it meanwhile.
  return storage_;
}

grpc::Status DefaultCertImpl::CreateServerCertificate(const ::qnex::cert::CreateServerCertificateRequest& req,
                                                      ::qnex::cert::CreateServerCertificateResponse* resp) {
  const auto subject = toName(req.subject());
  const std::vector<std::string> dns(req.domainnames().begin(), req.domainnames().end());
  const std::vector<std::string> ips(req.ipaddrs().begin(), req.ipaddrs().end());
  // A name the certificate cannot carry as given is the request's fault.
  if (auto ok = ucert::CheckServerNames(subject, dns, ips); !ok)
    return Failed(grpc::StatusCode::INVALID_ARGUMENT, ok.error());
  auto stored = LoadCA(Storage());
  if (!stored.status.ok()) return stored.status;
  // The CA pointers are borrowed from stored, which must stay in scope until the call returns.
  auto created = ucert::CreateServerCertificate(subject, dns, ips, req.expireafteryears(), stored.ca.cert.get(),
                                                stored.ca.key.get());
  if (!created) return Internal("Cannot create certificate", created.error());
  auto texts = PemTexts(*created);
  if (!texts) return Internal("Cannot create certificate", texts.error());
  // Set only after both texts exist, so a failed call leaves the response without a certificate
  // lacking its key.
  resp->set_servercert(std::move(texts->first));
  resp->set_serverkey(std::move(texts->second));
  return grpc::Status::OK;
}

grpc::Status DefaultCertImpl::CreateTenantCertificate(const ::qnex::tenant::CreateCertificateRequest& req,
                                                      ::qnex::tenant::CreateCertificateResponse* resp) {
  auto stored = LoadCA(Storage());
  if (!stored.status.ok()) return stored.status;
  // There is no separate name check on this path, so any creation failure is answered as INTERNAL.
  auto created = ucert::CreateTenantCertificate(toName(req.subject()), req.tenantid(), req.expireafteryears(),
                                                stored.ca.cert.get(), stored.ca.key.get());
  if (!created) return Internal("Cannot create the tenant certificate", created.error());
  auto texts = PemTexts(*created);
  if (!texts) return Internal("Cannot create the tenant certificate", texts.error());
  resp->set_tenantcert(std::move(texts->first));
  resp->set_tenantkey(std::move(texts->second));
  return grpc::Status::OK;
}

grpc::Status DefaultCertImpl::CreateGatewayCertificate(const std::string& id,
                                                       const ::qnex::gateway::CreateCertificateRequest& req,
                                                       ::qnex::gateway::CreateCertificateResponse* resp) {
  auto stored = LoadCA(Storage());
  if (!stored.status.ok()) return stored.status;
  // The id comes from the caller rather than the request and is passed along with the request's
  // own gatewayid.
  auto created = ucert::CreateGatewayCertificate(toName(req.subject()), id, req.gatewayid(), req.expireafteryears(),
                                                 stored.ca.cert.get(), stored.ca.key.get());
  if (!created) return Internal("Cannot create the gateway certificate", created.error());
  auto texts = PemTexts(*created);
  if (!texts) return Internal("Cannot create the gateway certificate", texts.error());
  resp->set_gatewaycert(std::move(texts->first));
  resp->set_gatewaykey(std::move(texts->second));
  return grpc::Status::OK;
}

grpc::Status DefaultCertImpl::SetServerCertificate(const ::qnex::cert::SetServerCertificateRequest& req,
                                                   ::qnex::cert::SetServerCertificateResponse*) {
  // Checked before the storage is touched, so a mismatched pair leaves the installed files alone.
  if (auto st = CheckPair(req.servercert(), req.serverkey(), "server"); !st.ok()) return st;
  auto storage = Storage();
  if (!storage) return Internal("Cannot set the server certificate", Error("no certificate storage"));
  // Stores the client's texts as received; the objects decoded for the check are not re-encoded.
  if (auto ok = storage->SetServerCertificate(req.servercert(), req.serverkey()); !ok)
    return Internal("Cannot set the server certificate", ok.error());
  return grpc::Status::OK;
}

grpc::Status DefaultCertImpl::SetGatewayCertificate(const ::qnex::cert::SetGatewayCertificateRequest& req,
                                                    ::qnex::cert::SetGatewayCertificateResponse*) {
  // The same check as for the server pair; "gateway" only changes the wording of the errors.
  if (auto st = CheckPair(req.gatewaycert(), req.gatewaykey(), "gateway"); !st.ok()) return st;
  auto storage = Storage();
  if (!storage) return Internal("Cannot set the gateway certificate", Error("no certificate storage"));
  if (auto ok = storage->SetGatewayCertificate(req.gatewaycert(), req.gatewaykey()); !ok)
    return Internal("Cannot set the gateway certificate", ok.error());
  return grpc::Status::OK;
}

// The static is constructed once, on first use, even with concurrent callers. Until SetStorage is
// called, operations that reach the storage answer INTERNAL with "no certificate storage" as the
// cause.
DefaultCertImpl& GetCertImpl() {
  static DefaultCertImpl instance;
  return instance;
}

}  // namespace relvane::gateway::service::cert::impl
