#pragma once

// Certificate and key files in the certificate directory.

#include <optional>
#include <string>
#include <string_view>

#include "util/err/error.h"

namespace relvane::util::cert {

struct CertFiles {
  std::string cert;
  std::string key;
};

// Where certificates and keys are kept; operations read or write the files
// again on every call.
class CertStorage {
 public:
  virtual ~CertStorage() = default;
  virtual err::Result<CertFiles> GetCA() const = 0;
  virtual err::Result<CertFiles> GetGatewayCertificate() const = 0;
  virtual err::Result<std::string> GetMasterCA() const = 0;
  virtual err::Result<CertFiles> GetServerCertificate() const = 0;
  virtual err::Status SetCA(const std::string& cert, const std::string& key) const = 0;
  virtual err::Status SetGatewayCertificate(const std::string& cert, const std::string& key) const = 0;
  virtual err::Status SetMasterCA(const std::string& cert) const = 0;
  virtual err::Status SetServerCertificate(const std::string& cert, const std::string& key) const = 0;
};

// The `cert` section of the gateway configuration: a directory and the file
// names in it. Every path is `Dir` joined with the file name.
struct CertConfig final : CertStorage {
  std::string Dir;
  std::string CACert;
  std::string CAKey;
  std::string ServerCert;
  std::string ServerKey;
  std::string MasterCACert;
  std::string GatewayCert;
  std::string GatewayKey;

  // The section's defaults ("cert", "ca.crt", "ca_key.pem", ...).
  static CertConfig Defaults();

  std::string Path(const std::string& file) const;

  err::Result<CertFiles> GetCA() const override;
  err::Result<CertFiles> GetGatewayCertificate() const override;
  err::Result<std::string> GetMasterCA() const override;
  err::Result<CertFiles> GetServerCertificate() const override;
  err::Status SetCA(const std::string& cert, const std::string& key) const override;
  err::Status SetGatewayCertificate(const std::string& cert, const std::string& key) const override;
  err::Status SetMasterCA(const std::string& cert) const override;
  err::Status SetServerCertificate(const std::string& cert, const std::string& key) const override;
};

// The CA and the server certificate, with their keys, are one set: the server
// certificate is signed by that CA, and clients trust the CA to reach the
// server. In the directory each of the four public paths is a symbolic link
// into ".current", itself a link to the set directory ".set-XXXXXX" that holds
// the files. A new set is written to a new directory and takes over by one
// rename of ".current", so readers of the public paths see the old set or the
// new one, never a mix, even when the writer is killed half-way.
struct CertSetUpdate {
  std::optional<CertFiles> ca;
  std::optional<CertFiles> server;
};

// Replaces the members the update gives, keeps the others as they are.
// Public paths that are still plain files (an older layout, or files put
// there by hand) are first taken over unchanged into a set. Writers of this
// and other processes are serialised by a lock on the directory. A failure
// is logged and wraps "Cannot set the certificate" or, for a key file,
// "Cannot set the key".
err::Status UpdateCertificateSet(const CertConfig& config, const CertSetUpdate& update);

// Removes what an interrupted update left in the directory: set directories
// that ".current" does not name, temporary files and links, and public links
// whose target was never switched in. Returns how many entries were removed;
// a directory that does not exist has nothing to clean.
err::Result<int> CleanCertificateDirectory(const CertConfig& config);

// For tests of interrupted updates: called with 1, 2, ... after each change
// an update makes on disk; nullptr (the default) calls nothing.
void SetCertificateSetStepHook(void (*hook)(int step));

// Joins a directory and a file name with one separator and cleans the result
// of "." and ".." elements and doubled separators; the name always lands
// under the directory, even when it begins with "/".
std::string JoinPath(std::string_view dir, std::string_view name);

// Writes the certificate text (mode 0644) and, when key_path is not empty,
// the key text (mode 0600). Both go to temporary files in their directories
// first and are renamed into place only when both are written, so a failure
// or a crash never leaves a half-written file or a new certificate beside an
// old key. Writers of the same process are serialised.
err::Status SetCertificate(const std::string& cert, const std::string& cert_path, const std::string& key,
                           const std::string& key_path);

// Reads the certificate file and, when key_path is not empty, the key file.
err::Result<CertFiles> GetCertificate(const std::string& cert_path, const std::string& key_path);

}  // namespace relvane::util::cert
