/*
 * Appends log data to one file and moves that file aside under a timestamped name when the next
 * write would push it past the limit. Write opens the file on first use, rotates if needed, then
 * loops until the whole buffer is out. Rotate closes the descriptor, lets OpenNew rename the
 * current file and create an empty one, then prunes old backups. An fd_ of -1 means nothing is
 * open, and size_ follows the open file's length so that the limit needs no stat per write. No
 * lock is taken here, so calls to Write on one writer must be serialised.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "util/log/output.h"

namespace relvane::util::log {
namespace {

constexpr std::int64_t kDefaultMaxBytes = std::int64_t{100} * 1024 * 1024;
constexpr std::size_t kStampLength = 23;  // 2006-01-02T15-04-05.000

err::Error SysError(std::string_view op, const std::string& path, int code) {
  return err::Error(fmt::format("{} {}: {}", op, path, std::strerror(code)));
}

struct NameParts {
  std::string dir;     // "." when the name has no directory
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // the last dot and what follows, or empty
};

// The directory is cut off first, so a dot in it is not taken for an extension. "/var/log/gw.log"
// gives "/var/log", "gw-" and ".log"; "/gw.log" keeps "/" as its directory.
NameParts Split(const std::string& filename) {
  std::string_view name = filename;
  std::string_view dir = ".";
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) {
    dir = slash == 0 ? name.substr(0, 1) : name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  std::string_view ext;
  if (auto dot = name.find_last_of('.'); dot != std::string_view::npos) {
    ext = name.substr(dot);
    name = name.substr(0, dot);
  }
  return NameParts{std::string(dir), fmt::format("{}-", name), std::string(ext)};
}

// Zero padding keeps the stamp of a four-digit year at kStampLength characters, the only length
// ParseStamp accepts.
std::string Stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Parses the UTC stamp of a rotated file's name; false when it is not one.
bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point* out) {
  if (s.size() != kStampLength) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  // A 'd' in the shape takes a digit and any other character must match itself, so num below can
  // subtract '0' unchecked.
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  *out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string filename, std::int64_t max_bytes, std::int32_t max_days,
                                       std::int32_t max_backups)
    : filename_(std::move(filename)),
      max_bytes_(max_bytes > 0 ? max_bytes : kDefaultMaxBytes),
      max_days_(max_days),
      max_backups_(max_backups) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::BackupName(const std::string& filename, std::chrono::system_clock::time_point t) {
  NameParts p = Split(filename);
  std::string base = p.prefix + Stamp(t) + p.ext;
  return filename.find('/') == std::string::npos ? base : p.dir + "/" + base;
}

err::Status RotatingFileWriter::Write(std::string_view data) {
  auto len = static_cast<std::int64_t>(data.size());
  // Data longer than the limit would not fit even in an empty file, so it is refused before a file
  // is opened or rotated.
  if (len > max_bytes_) {
    return err::Fail(fmt::format("write length {} exceeds maximum file size {}", len, max_bytes_));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
  }
  // A file may reach the limit exactly: with a limit of 100 and 60 bytes present, 40 more fit and
  // 41 cause a rotation.
  if (size_ + len > max_bytes_) {
    if (auto st = Rotate(); !st) return st;
  }
  const char* p = data.data();
  std::size_t left = data.size();
  // One call may take only part of the data. size_ grows by what was really written, so it stays
  // right even when a later pass fails.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err::Fail(SysError("write", filename_, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += n;
  }
  return err::Ok();
}

err::Status RotatingFileWriter::OpenExistingOrNew(std::size_t write_len) {
  struct stat st{};
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return err::Fail(SysError("stat", filename_, errno));
  }
  // A file left by an earlier run counts with its present size. Rotate then has no descriptor to
  // close and goes straight on to the rename.
  if (st.st_size + static_cast<std::int64_t>(write_len) > max_bytes_) return Rotate();
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // cannot append: start a new file
  fd_ = fd;
  size_ = st.st_size;
  return err::Ok();
}

err::Status RotatingFileWriter::OpenNew() {
  struct stat st{};
  if (::stat(filename_.c_str(), &st) == 0) {
    // Two rotations within one millisecond must not overwrite a backup.
    auto when = std::chrono::system_clock::now();
    std::string backup = BackupName(filename_, when);
    for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(filename_, when);
    }
    // The rename must come before the open below, which has no O_TRUNC and would carry on in the
    // old file while size_ says 0.
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return err::Fail(fmt::format("can't rename log file: {}", std::strerror(errno)));
    }
  }
  int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return err::Fail(fmt::format("can't open new logfile: {}", SysError("open", filename_, errno).Text()));
  fd_ = fd;
  size_ = 0;
  return err::Ok();
}

err::Status RotatingFileWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Reset before OpenNew so that, if it fails, the destructor does not close the descriptor
    // twice and the next Write opens the file again.
    fd_ = -1;
  }
  if (auto st = OpenNew(); !st) return st;
  RemoveOldBackups();
  return err::Ok();
}

void RotatingFileWriter::RemoveOldBackups() {
  if (max_backups_ <= 0 && max_days_ <= 0) return;
  NameParts p = Split(filename_);
  DIR* d = ::opendir(p.dir.c_str());
  if (d == nullptr) return;
  struct Backup {
    std::string name;
    std::chrono::system_clock::time_point time;
  };
  std::vector<Backup> backups;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // At least one character must lie between prefix and extension; otherwise the two could
    // overlap and the length given to substr would wrap around.
    if (name.size() <= p.prefix.size() + p.ext.size()) continue;
    if (!name.starts_with(p.prefix) || !name.ends_with(p.ext)) continue;
    std::string_view stamp = name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.ext.size());
    Backup b{std::string(name), {}};
    // A name whose middle part is not a stamp is left out, so a neighbour such as gw-old.log is
    // not deleted.
    if (ParseStamp(stamp, &b.time)) backups.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  std::vector<std::string> remove;
  if (max_backups_ > 0 && backups.size() > static_cast<std::size_t>(max_backups_)) {
    for (std::size_t i = static_cast<std::size_t>(max_backups_); i < backups.size(); ++i) {
      remove.push_back(backups[i].name);
    }
    // Names already marked are dropped so that the age pass does not list them twice. With
    // max_backups_ at 3 and five backups, newest first, entries 3 and 4 go.
    backups.resize(static_cast<std::size_t>(max_backups_));
  }
  // Ages beyond about 270 years cannot be reached: no limit then.
  if (max_days_ > 0 && max_days_ < 100'000) {
    auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * max_days_;
    for (const auto& b : backups) {
      if (b.time < cutoff) remove.push_back(b.name);
    }
  }
  // A failed unlink is ignored; a backup that stays is considered again at the next rotation.
  for (const auto& name : remove) ::unlink((p.dir + "/" + name).c_str());
}

}  // namespace relvane::util::log
