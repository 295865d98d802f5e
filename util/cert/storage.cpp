#include "util/cert/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::util::cert {

using err::Error;
using err::Errorf;
using err::Fail;
using err::Result;
using err::Status;
using err::Wrap;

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
  return UpdateCertificateSet(*this, {.ca = CertFiles{cert, key}, .server = std::nullopt});
}
Status CertConfig::SetServerCertificate(const std::string& cert, const std::string& key) const {
  return UpdateCertificateSet(*this, {.ca = std::nullopt, .server = CertFiles{cert, key}});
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

// Reads the file at `path`; errors name `shown` and leave errno in `*code`.
Result<std::string> ReadWhole(const std::string& path, const std::string& shown, int* code = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (code) *code = errno;
    return Fail(SysError("open", shown, errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      if (code) *code = e;
      return Fail(SysError("read", shown, e));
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


namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrent = ".current";
constexpr std::string_view kSetPrefix = ".set-";
constexpr std::size_t kSuffixLength = 6;  // of temporary names, as mkstemp makes them

std::atomic<void (*)(int)> g_step_hook{nullptr};

// Counts the changes of one update for the test hook.
class Steps {
 public:
  void operator()() {
    if (auto hook = g_step_hook.load()) hook(++n_);
  }

 private:
  int n_ = 0;
};

std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string out;
  for (std::size_t i = 0; i < kSuffixLength; ++i) out.push_back(kChars[gen() % (sizeof kChars - 1)]);
  return out;
}

bool IsTemporaryName(std::string_view name, std::string_view base) {
  if (name.size() != 1 + base.size() + 1 + kSuffixLength) return false;
  if (name.front() != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
  for (char c : name.substr(2 + base.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (e != 0) return Fail(SysError("sync", dir, e));
  return err::Ok();
}

// The target of a symbolic link, or nothing.
std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// An exclusive lock on the directory, between processes and between threads
// (each holder opens the directory anew). Released when the object goes.
class DirLock {
 public:
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The errno of a failure, 0 on success.
  int Acquire(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return errno;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  int fd_ = -1;
};

// One of the four files of a set.
struct Member {
  std::string_view file;  // its name inside a set directory
  std::string path;       // the public path readers open
  bool key = false;
};

std::array<Member, 4> Members(const CertConfig& c) {
  return {{{"ca.crt", c.Path(c.CACert), false},
           {"ca_key.pem", c.Path(c.CAKey), true},
           {"server.crt", c.Path(c.ServerCert), false},
           {"server_key.pem", c.Path(c.ServerKey), true}}};
}

using Contents = std::array<std::optional<std::string>, 4>;

// What the public link of a member holds: the way from its directory to the
// member's file under ".current", relative so the directory can move.
std::string LinkTarget(const std::string& dir, const Member& m) {
  std::error_code ec;
  fs::path target = (fs::absolute(dir, ec) / kCurrent / m.file).lexically_normal();
  fs::path from = fs::absolute(ParentOf(m.path), ec).lexically_normal();
  return target.lexically_relative(from).string();
}

bool IsOurLink(const std::string& dir, const Member& m) {
  auto target = ReadLink(m.path);
  return target && *target == LinkTarget(dir, m);
}

// The set directory ".current" names, when it is one.
std::optional<std::string> CurrentSet(const std::string& dir) {
  auto target = ReadLink(JoinPath(dir, std::string(kCurrent)));
  if (!target || !target->starts_with(kSetPrefix) || target->find('/') != std::string::npos) return std::nullopt;
  struct stat st{};
  if (::stat(JoinPath(dir, *target).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return target;
}

// A new symbolic link under a temporary name in the directory of `path`,
// renamed over `path`; the directory is synced.
Status PlaceLink(const std::string& target, const std::string& path, Steps& step) {
  const std::string parent = ParentOf(path);
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    // One format call rather than a chain of string additions: g++ 12 warns
    // (-Wstringop-overflow) on the inlined chain in a release build, wrongly.
    tmp = JoinPath(parent, fmt::format(".{}.{}", BaseOf(path), RandomSuffix()));
    if (::symlink(target.c_str(), tmp.c_str()) == 0) break;
    if (errno != EEXIST || attempt > 100) return Fail(SysError("link", path, errno));
  }
  step();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", path, e));
  }
  step();
  return SyncDir(parent);
}

// Writes one file of a new set, synced, with its mode.
Status WriteNew(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  int e = ::fchmod(fd, mode) == 0 ? 0 : errno;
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

// A complete set directory with the given files; its name. A failure removes
// what was written and names the message to wrap the error with.
struct SetFailure {
  const char* message;
  Error cause;
};

std::expected<std::string, SetFailure> WriteSet(const std::string& dir, const std::array<Member, 4>& members,
                                                const Contents& contents, Steps& step) {
  std::string templ = JoinPath(dir, std::string(kSetPrefix) + "XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr)
    return std::unexpected(SetFailure{"Cannot set the certificate", SysError("create", templ, errno)});
  step();
  auto fail = [&](const char* message, Error cause) {
    std::error_code ec;
    fs::remove_all(templ, ec);
    return std::unexpected(SetFailure{message, std::move(cause)});
  };
  // Certificates stay readable by others, as clients need the CA; keys do
  // not, by their own mode.
  if (::chmod(templ.c_str(), 0755) != 0) return fail("Cannot set the certificate", SysError("chmod", templ, errno));
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!contents[i]) continue;
    const Member& m = members[i];
    if (auto ok = WriteNew(JoinPath(templ, std::string(m.file)), *contents[i], m.key ? 0600 : 0644); !ok)
      return fail(m.key ? "Cannot set the key" : "Cannot set the certificate", ok.error());
    step();
  }
  if (auto ok = SyncDir(templ); !ok) return fail("Cannot set the certificate", ok.error());
  step();
  return BaseOf(templ);
}

// Points ".current" at the set: one rename, then the directory is synced.
Status SwitchTo(const std::string& dir, const std::string& set, Steps& step) {
  return PlaceLink(set, JoinPath(dir, std::string(kCurrent)), step);
}

// Removes every set directory but `keep`; the number removed.
int RemoveOtherSets(const std::string& dir, const std::optional<std::string>& keep) {
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kSetPrefix) && !(keep && name == *keep)) doomed.push_back(entry.path());
  }
  int removed = 0;
  for (const auto& p : doomed) {
    std::error_code rec;
    if (fs::remove_all(p, rec) > 0) ++removed;
  }
  return removed;
}

Status UpdateLocked(const std::string& dir, const std::array<Member, 4>& members, const Contents& next,
                    Steps& step) {
  // What readers see now, through the public paths.
  Contents now;
  for (std::size_t i = 0; i < members.size(); ++i) {
    int code = 0;
    auto text = ReadWhole(members[i].path, members[i].path, &code);
    if (text) {
      now[i] = std::move(*text);
    } else if (code != ENOENT) {
      return Fail(Wrap("Cannot set the certificate", text.error()));
    }
  }

  // Bring the directory to the linked layout first, every file keeping its
  // content: a set of today's files, then links in place of plain files.
  // A directory without any of the files has nothing to keep.
  bool linked = CurrentSet(dir).has_value();
  bool any = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    any = any || now[i].has_value();
    if (now[i] && !IsOurLink(dir, members[i])) linked = false;
  }
  if (any && !linked) {
    auto set = WriteSet(dir, members, now, step);
    if (!set) return Fail(Wrap(set.error().message, set.error().cause));
    if (auto ok = SwitchTo(dir, *set, step); !ok) return Fail(Wrap("Cannot set the certificate", ok.error()));
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!now[i] || IsOurLink(dir, members[i])) continue;
      if (auto ok = PlaceLink(LinkTarget(dir, members[i]), members[i].path, step); !ok)
        return Fail(Wrap("Cannot set the certificate", ok.error()));
    }
    RemoveOtherSets(dir, *set);
  }

  // Links of members that are new to the set point at nothing until the
  // switch, which makes all of them appear at once.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!next[i] || IsOurLink(dir, members[i])) continue;
    if (auto ok = PlaceLink(LinkTarget(dir, members[i]), members[i].path, step); !ok)
      return Fail(Wrap("Cannot set the certificate", ok.error()));
  }
  auto set = WriteSet(dir, members, next, step);
  if (!set) return Fail(Wrap(set.error().message, set.error().cause));
  if (auto ok = SwitchTo(dir, *set, step); !ok) return Fail(Wrap("Cannot set the certificate", ok.error()));
  RemoveOtherSets(dir, *set);
  step();
  return err::Ok();
}

}  // namespace

void SetCertificateSetStepHook(void (*hook)(int step)) { g_step_hook.store(hook); }

Status UpdateCertificateSet(const CertConfig& config, const CertSetUpdate& update) {
  const auto members = Members(config);
  const std::string dir = config.Dir.empty() ? "." : config.Dir;
  DirLock lock;
  if (int e = lock.Acquire(dir); e != 0) {
    const Member& first = update.ca ? members[0] : members[2];
    return Logged("Cannot set the certificate", SysError("open", first.path, e));
  }
  Contents next;
  std::array<const std::string*, 4> given{};
  if (update.ca) given[0] = &update.ca->cert, given[1] = &update.ca->key;
  if (update.server) given[2] = &update.server->cert, given[3] = &update.server->key;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (given[i]) {
      next[i] = *given[i];
      continue;
    }
    int code = 0;
    auto text = ReadWhole(members[i].path, members[i].path, &code);
    if (text) {
      next[i] = std::move(*text);
    } else if (code != ENOENT) {
      return Logged(members[i].key ? "Cannot set the key" : "Cannot set the certificate", text.error());
    }
  }
  Steps step;
  if (auto ok = UpdateLocked(dir, members, next, step); !ok) {
    log::Error(ok.error().Text());
    return ok;
  }
  return err::Ok();
}

Result<int> CleanCertificateDirectory(const CertConfig& config) {
  const std::string dir = config.Dir.empty() ? "." : config.Dir;
  DirLock lock;
  if (int e = lock.Acquire(dir); e != 0) {
    if (e == ENOENT) return 0;
    return Fail(SysError("open", dir, e));
  }
  int removed = RemoveOtherSets(dir, CurrentSet(dir));
  std::vector<std::string> synced = {dir};
  auto unlinkTemporaries = [&](const std::string& path) {
    const std::string parent = ParentOf(path);
    const std::string base = BaseOf(path);
    DIR* d = ::opendir(parent.c_str());
    if (d == nullptr) return;
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
      if (IsTemporaryName(e->d_name, base)) doomed.push_back(JoinPath(parent, e->d_name));
    }
    ::closedir(d);
    for (const auto& p : doomed) {
      if (::unlink(p.c_str()) == 0) ++removed;
    }
    if (!doomed.empty()) synced.push_back(parent);
  };
  unlinkTemporaries(JoinPath(dir, std::string(kCurrent)));
  for (const std::string* name : {&config.CACert, &config.CAKey, &config.ServerCert, &config.ServerKey,
                                  &config.MasterCACert, &config.GatewayCert, &config.GatewayKey}) {
    if (!name->empty()) unlinkTemporaries(config.Path(*name));
  }
  // A link placed for a file that a set never received.
  for (const Member& m : Members(config)) {
    struct stat st{};
    if (IsOurLink(dir, m) && ::stat(m.path.c_str(), &st) != 0 && errno == ENOENT && ::unlink(m.path.c_str()) == 0) {
      ++removed;
      synced.push_back(ParentOf(m.path));
    }
  }
  if (removed > 0) {
    for (const auto& d : synced) (void)SyncDir(d);
    log::Info(fmt::format("Removed {} leftovers of an interrupted certificate update in {}", removed, dir));
  }
  return removed;
}

Status CertConfig::SetGatewayCertificate(const std::string& cert, const std::string& key) const {
  // Under the directory's lock, so that no clean-up takes the files for
  // leftovers while they are written.
  DirLock lock;
  (void)lock.Acquire(Dir.empty() ? "." : Dir);
  return SetCertificate(cert, Path(GatewayCert), key, Path(GatewayKey));
}

Status CertConfig::SetMasterCA(const std::string& cert) const {
  DirLock lock;
  (void)lock.Acquire(Dir.empty() ? "." : Dir);
  return SetCertificate(cert, Path(MasterCACert), "", "");
}

namespace {

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

}  // namespace

Result<CertFiles> GetCertificate(const std::string& cert_path, const std::string& key_path) {
  // Both paths are resolved before either is read, so a certificate and a key
  // read while another process switches sets come from the same set; a set
  // removed in between is read again from the new one.
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == 2;
    const std::string cert_file = Resolved(cert_path);
    const std::string key_file = key_path.empty() ? "" : Resolved(key_path);
    CertFiles files;
    int code = 0;
    auto cert = ReadWhole(cert_file, cert_path, &code);
    if (!cert) {
      if (!last && code == ENOENT && cert_file != cert_path) continue;
      return Fail("Cannot read the certificate", cert.error());
    }
    files.cert = std::move(*cert);
    if (!key_path.empty()) {
      auto key = ReadWhole(key_file, key_path, &code);
      if (!key) {
        if (!last && code == ENOENT && key_file != key_path) continue;
        return Fail("Cannot read the key", key.error());
      }
      files.key = std::move(*key);
    }
    return files;
  }
}

}  // namespace relvane::util::cert
