// The CA and the server certificate with their keys, replaced as one set:
// the linked layout, taking over plain files, clean-up of leftovers, and an
// update killed after each of its changes on disk.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/cert/storage.h"

namespace relvane::util::cert {
namespace {

namespace fs = std::filesystem;

using Quad = std::array<std::string, 4>;  // CA, CA key, server, server key; "" for no file

class CertSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/relvane-certset-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    config_ = CertConfig::Defaults();
    config_.Dir = templ;
  }
  void TearDown() override {
    SetCertificateSetStepHook(nullptr);
    fs::remove_all(config_.Dir);
  }

  std::string PathOf(const std::string& name) const { return config_.Path(name); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // What a reader of the public paths sees.
  Quad Seen() const {
    return {Read(PathOf("ca.crt")), Read(PathOf("ca_key.pem")), Read(PathOf("server.crt")),
            Read(PathOf("server_key.pem"))};
  }

  void WritePlain(const Quad& q) const {
    const char* names[] = {"ca.crt", "ca_key.pem", "server.crt", "server_key.pem"};
    for (std::size_t i = 0; i < 4; ++i) {
      if (q[i].empty()) continue;
      std::ofstream(PathOf(names[i]), std::ios::binary) << q[i];
      fs::permissions(PathOf(names[i]), i % 2 ? fs::perms::owner_read | fs::perms::owner_write
                                              : fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    }
  }

  // Every entry, set directories shown as ".set-*".
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config_.Dir)) {
      std::string n = e.path().filename();
      names.push_back(n.starts_with(".set-") ? ".set-*" : n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static unsigned Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  CertConfig config_;
};

const std::vector<std::string> kLinkedSet = {".current", ".set-*", "ca.crt", "ca_key.pem", "server.crt",
                                             "server_key.pem"};

TEST_F(CertSetTest, LinkedLayoutKeysAndModes) {
  ASSERT_TRUE(UpdateCertificateSet(config_, {.ca = CertFiles{"CA1", "CAKEY1"}, .server = CertFiles{"S1", "SKEY1"}}));
  EXPECT_EQ(Seen(), (Quad{"CA1", "CAKEY1", "S1", "SKEY1"}));
  EXPECT_EQ(Entries(), kLinkedSet);
  EXPECT_EQ(fs::read_symlink(PathOf("ca.crt")), ".current/ca.crt");
  EXPECT_EQ(fs::read_symlink(PathOf("server_key.pem")), ".current/server_key.pem");
  EXPECT_EQ(Mode(PathOf("ca.crt")), 0644u);
  EXPECT_EQ(Mode(PathOf("ca_key.pem")), 0600u);
  EXPECT_EQ(Mode(PathOf("server.crt")), 0644u);
  EXPECT_EQ(Mode(PathOf("server_key.pem")), 0600u);
  EXPECT_EQ(Mode(PathOf(".current")), 0755u);

  // The server pair alone: the CA stays, the old set directory goes.
  ASSERT_TRUE(config_.SetServerCertificate("S2", "SKEY2"));
  EXPECT_EQ(Seen(), (Quad{"CA1", "CAKEY1", "S2", "SKEY2"}));
  ASSERT_TRUE(config_.SetCA("CA3", "CAKEY3"));
  EXPECT_EQ(Seen(), (Quad{"CA3", "CAKEY3", "S2", "SKEY2"}));
  EXPECT_EQ(Entries(), kLinkedSet);
  auto got = config_.GetServerCertificate();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cert, "S2");
  EXPECT_EQ(got->key, "SKEY2");
  // Nothing was left to clean.
  EXPECT_EQ(CleanCertificateDirectory(config_).value_or(-1), 0);
}

TEST_F(CertSetTest, PlainFilesAndConfiguredNamesAreTakenOver) {
  // Files of an older layout, one of them under a name of its own in a
  // subdirectory; a server pair without a CA.
  fs::create_directories(config_.Dir + "/tls");
  config_.ServerCert = "tls/gw.crt";
  WritePlain({"", "", "", "SKEY0"});
  std::ofstream(PathOf("tls/gw.crt")) << "S0";
  ASSERT_TRUE(config_.SetCA("CA1", "CAKEY1"));
  EXPECT_EQ(Read(PathOf("tls/gw.crt")), "S0");
  EXPECT_EQ(Read(PathOf("server_key.pem")), "SKEY0");
  EXPECT_EQ(Read(PathOf("ca.crt")), "CA1");
  EXPECT_EQ(fs::read_symlink(PathOf("tls/gw.crt")), "../.current/server.crt");
  EXPECT_TRUE(fs::is_symlink(PathOf("server_key.pem")));

  // A file put in place of a link by hand is taken over as it is.
  fs::remove(PathOf("ca.crt"));
  std::ofstream(PathOf("ca.crt")) << "CA-BY-HAND";
  ASSERT_TRUE(config_.SetServerCertificate("S1", "SKEY1"));
  EXPECT_EQ(Read(PathOf("ca.crt")), "CA-BY-HAND");
  EXPECT_TRUE(fs::is_symlink(PathOf("ca.crt")));
  EXPECT_EQ(Read(PathOf("tls/gw.crt")), "S1");
}

TEST_F(CertSetTest, Failures) {
  CertConfig missing = config_;
  missing.Dir = config_.Dir + "/none";
  auto st = UpdateCertificateSet(missing, {.ca = CertFiles{"C", "K"}, .server = std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot set the certificate: open " + missing.Dir + "/ca.crt: No such file or directory");
  EXPECT_EQ(CleanCertificateDirectory(missing).value_or(-1), 0);

  // A directory that cannot take new entries keeps the old set.
  ASSERT_TRUE(UpdateCertificateSet(config_, {.ca = CertFiles{"CA1", "K1"}, .server = CertFiles{"S1", "SK1"}}));
  if (::geteuid() != 0) {
    fs::permissions(config_.Dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = config_.SetServerCertificate("S2", "SK2");
    fs::permissions(config_.Dir, fs::perms::owner_all);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with("Cannot set the certificate: create " + config_.Dir + "/.set-"))
        << refused.error().Text();
    EXPECT_EQ(Seen(), (Quad{"CA1", "K1", "S1", "SK1"}));
    EXPECT_EQ(Entries(), kLinkedSet);
  }
}

TEST_F(CertSetTest, CleanUpRemovesOnlyLeftovers) {
  ASSERT_TRUE(UpdateCertificateSet(config_, {.ca = CertFiles{"CA1", "K1"}, .server = CertFiles{"S1", "SK1"}}));
  ASSERT_TRUE(config_.SetGatewayCertificate("G", "GK"));
  const auto before = Entries();
  // A set that was never switched in, temporary files of every kind, and a
  // link whose file no set holds; files of others stay.
  fs::create_directory(config_.Dir + "/.set-Ab12Cd");
  std::ofstream(config_.Dir + "/.set-Ab12Cd/ca.crt") << "half";
  std::ofstream(config_.Dir + "/.server_key.pem.Zz9Yy8") << "half";
  std::ofstream(config_.Dir + "/.gateway.crt.q1w2e3") << "half";
  fs::create_symlink(".set-Ab12Cd", config_.Dir + "/..current.R4t5Y6");
  fs::create_symlink(".current/ca.crt", config_.Dir + "/.ca.crt.abcdef");
  fs::create_symlink(".current/server.crt", config_.Dir + "/.server.crt.ABCDEF");
  std::ofstream(config_.Dir + "/notes.txt") << "mine";
  std::ofstream(config_.Dir + "/.ca.crt.toolongname") << "mine";
  CertConfig extra = config_;
  extra.MasterCACert = "master_ca.crt";
  auto removed = CleanCertificateDirectory(extra);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 6);
  auto want = before;
  want.insert(want.end(), {".ca.crt.toolongname", "notes.txt"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(), want);
  EXPECT_EQ(Seen(), (Quad{"CA1", "K1", "S1", "SK1"}));

  // A link placed for a member whose set was never switched in.
  CertConfig fresh = CertConfig::Defaults();
  fresh.Dir = config_.Dir + "/fresh";
  fs::create_directory(fresh.Dir);
  fs::create_symlink(".current/ca.crt", fresh.Dir + "/ca.crt");
  EXPECT_EQ(CleanCertificateDirectory(fresh).value_or(-1), 1);
  EXPECT_TRUE(fs::is_empty(fresh.Dir));
}

// The update is killed right after its n-th change on disk, for every n: a
// reader sees the old set or the new one, and the next clean-up leaves the
// layout as a finished update would, without any temporary entry.
class Interrupted {
 public:
  static int stop_at;
  static void Hook(int step) {
    if (step == stop_at) ::raise(SIGKILL);
  }
};
int Interrupted::stop_at = 0;

TEST_F(CertSetTest, KilledAfterEveryChange) {
  struct Start {
    std::string name;
    Quad files;
    bool linked;  // written by an update, not as plain files
  };
  const Quad fresh{"CA-NEW", "CAKEY-NEW", "S-NEW", "SKEY-NEW"};
  const std::vector<Start> starts = {
      {"empty directory", {"", "", "", ""}, false},
      {"plain files", {"CA-OLD", "CAKEY-OLD", "S-OLD", "SKEY-OLD"}, false},
      {"plain server pair only", {"", "", "S-OLD", "SKEY-OLD"}, false},
      {"linked set", {"CA-OLD", "CAKEY-OLD", "S-OLD", "SKEY-OLD"}, true},
  };
  for (const auto& start : starts) {
    int completed_at = 0;
    for (int n = 1; completed_at == 0 && n < 100; ++n) {
      SCOPED_TRACE(start.name + ", killed after change " + std::to_string(n));
      fs::remove_all(config_.Dir);
      fs::create_directory(config_.Dir);
      if (start.linked) {
        ASSERT_TRUE(UpdateCertificateSet(config_, {.ca = CertFiles{start.files[0], start.files[1]},
                                                   .server = CertFiles{start.files[2], start.files[3]}}));
      } else {
        WritePlain(start.files);
      }

      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        Interrupted::stop_at = n;
        SetCertificateSetStepHook(&Interrupted::Hook);
        auto st = UpdateCertificateSet(config_, {.ca = CertFiles{fresh[0], fresh[1]}, .server = CertFiles{fresh[2], fresh[3]}});
        ::_exit(st ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        completed_at = n;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      }

      const Quad seen = Seen();
      EXPECT_TRUE(seen == start.files || seen == fresh) << seen[0] << " " << seen[1] << " " << seen[2] << " " << seen[3];
      auto cleaned = CleanCertificateDirectory(config_);
      ASSERT_TRUE(cleaned);
      EXPECT_EQ(Seen(), seen);
      if (completed_at) {
        EXPECT_EQ(*cleaned, 0);
      }
      const auto entries = Entries();
      if (seen == fresh || start.linked) {
        EXPECT_EQ(entries, kLinkedSet);
      } else {
        // Killed before the first switch: plain files may already have been
        // replaced by links into a set of the same contents, nothing else.
        for (const auto& e : entries)
          EXPECT_TRUE(e == ".current" || e == ".set-*" || e == "ca.crt" || e == "ca_key.pem" || e == "server.crt" ||
                      e == "server_key.pem")
              << e;
        EXPECT_EQ(std::count(entries.begin(), entries.end(), ".set-*"),
                  std::count(entries.begin(), entries.end(), ".current"));
        EXPECT_LE(std::count(entries.begin(), entries.end(), ".set-*"), 1);
      }
      // A finished update from here reaches the new set.
      ASSERT_TRUE(UpdateCertificateSet(config_, {.ca = CertFiles{fresh[0], fresh[1]}, .server = CertFiles{fresh[2], fresh[3]}}));
      EXPECT_EQ(Seen(), fresh);
      EXPECT_EQ(Entries(), kLinkedSet);
    }
    EXPECT_GT(completed_at, 3) << start.name;
  }
}

}  // namespace
}  // namespace relvane::util::cert
