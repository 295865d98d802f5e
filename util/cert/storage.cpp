#include "util/cert/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "util/log/log.h"

namespace relvane::util::cert {

using err::Error;
using err::Errorf;
using err::Fail;
using err::Result;
using err::Status;

CertConfig CertConfig::Defaults() {
  CertConfig c;
  c.Dir = "cert";
  c.CACert = "ca.crt";
  c.CAKey = "ca_key.pem";
  c.ServerCert = "server.crt";
  c.ServerKey = "server_key.pem";
  c.MasterCACert = "master_ca.crt";
  c.GatewayCert = "gateway.crt";
  c.GatewayKey = "gateway_key.pem";
  return c;
}

std::string CertConfig::Path(const std::string& file) const { return JoinPath(Dir, file); }

Result<CertFiles> CertConfig::GetCA() const { return GetCertificate(Path(CACert), Path(CAKey)); }
Result<CertFiles> CertConfig::GetGatewayCertificate() const {
  return GetCertificate(Path(GatewayCert), Path(GatewayKey));
}
Result<std::string> CertConfig::GetMasterCA() const {
  auto files = GetCertificate(Path(MasterCACert), "");
  if (!files) return Fail(files.error());
  return std::move(files->cert);
}
Result<CertFiles> CertConfig::GetServerCertificate() const {
  return GetCertificate(Path(ServerCert), Path(ServerKey));
}
Status CertConfig::SetCA(const std::string& cert, const std::string& key) const {
  return SetCertificate(cert, Path(CACert), key, Path(CAKey));
}
Status CertConfig::SetGatewayCertificate(const std::string& cert, const std::string& key) const {
  return SetCertificate(cert, Path(GatewayCert), key, Path(GatewayKey));
}
Status CertConfig::SetMasterCA(const std::string& cert) const { return SetCertificate(cert, Path(MasterCACert), "", ""); }
Status CertConfig::SetServerCertificate(const std::string& cert, const std::string& key) const {
  return SetCertificate(cert, Path(ServerCert), key, Path(ServerKey));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (!dir.empty() && !name.empty())
    joined = std::string(dir) + "/" + std::string(name);
  else
    joined = std::string(dir.empty() ? name : dir);
  if (joined.empty()) return "";

  const bool rooted = joined.front() == '/';
  std::vector<std::string> parts;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  std::size_t i = 0;
  while (i < joined.size()) {
    std::size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string elem = joined.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
        ++dotdots;
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

Error SysError(const char* op, const std::string& path, int e) {
  return Errorf("{} {}: {}", op, path, std::strerror(e));
}

// A file written under a temporary name next to its final path.
class TempFile {
 public:
  ~TempFile() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  Status Write(const std::string& path, const std::string& text, mode_t mode) {
    std::string dir = ".";
    if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string templ = JoinPath(dir, "." + base + ".XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) return Fail(SysError("open", path, errno));
    tmp_ = buf.data();
    path_ = path;
    int e = 0;
    if (::fchmod(fd, mode) != 0) e = errno;
    std::size_t off = 0;
    while (e == 0 && off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        e = errno;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) return Fail(SysError("write", path, e));
    return err::Ok();
  }

  Status Commit() {
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Fail(SysError("rename", path_, errno));
    tmp_.clear();
    return err::Ok();
  }

 private:
  std::string tmp_;
  std::string path_;
};

Status Logged(const char* message, Error cause) {
  Error e = err::Wrap(message, std::move(cause));
  log::Error(e.Text());
  return Fail(std::move(e));
}

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Status SetCertificate(const std::string& cert, const std::string& cert_path, const std::string& key,
                      const std::string& key_path) {
  std::lock_guard lock(WriteMutex());
  TempFile cert_file;
  if (auto ok = cert_file.Write(cert_path, cert, 0644); !ok) return Logged("Cannot set the certificate", ok.error());
  TempFile key_file;
  if (!key_path.empty()) {
    if (auto ok = key_file.Write(key_path, key, 0600); !ok) return Logged("Cannot set the key", ok.error());
  }
  // Both files are complete on disk before either replaces the old one; only
  // the two renames remain, which do not fail for files in a writable
  // directory.
  if (auto ok = cert_file.Commit(); !ok) return Logged("Cannot set the certificate", ok.error());
  if (!key_path.empty()) {
    if (auto ok = key_file.Commit(); !ok) return Logged("Cannot set the key", ok.error());
  }
  return err::Ok();
}

Result<CertFiles> GetCertificate(const std::string& cert_path, const std::string& key_path) {
  CertFiles files;
  auto cert = ReadWhole(cert_path);
  if (!cert) return Fail("Cannot read the certificate", cert.error());
  files.cert = std::move(*cert);
  if (!key_path.empty()) {
    auto key = ReadWhole(key_path);
    if (!key) return Fail("Cannot read the key", key.error());
    files.key = std::move(*key);
  }
  return files;
}

}  // namespace relvane::util::cert
