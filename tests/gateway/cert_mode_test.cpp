#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "util/cert/cert.h"
#include "util/cert/storage.h"

namespace relvane::gateway {
namespace {

namespace fs = std::filesystem;
using util::cert::DecodePEM;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ModeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the gateway binary in a certificate mode with the given standard
// input, working directory and locale variables.
class CertMode : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/relvane-certmode-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With `kill_after`, the process gets SIGKILL after that time unless it has
  // ended before; its status is then -1.
  ModeRun Run(bool ca_and_server, const std::string& config, const std::string& input,
              std::optional<std::string> lang, std::optional<std::string> lc_all = std::nullopt,
              std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    const std::string in_path = dir_ + "/.stdin", out_path = dir_ + "/.stdout", err_path = dir_ + "/.stderr";
    std::ofstream(in_path) << input;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (!v.starts_with("LANG=") && !v.starts_with("LC_ALL=")) env_text.push_back(v);
    }
    if (lang) env_text.push_back("LANG=" + *lang);
    if (lc_all) env_text.push_back("LC_ALL=" + *lc_all);
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string bin = RELVANE_BINARY, mode = ca_and_server ? "-c" : "-cs", flag = "-f", path = config;
    char* argv[] = {bin.data(), mode.data(), flag.data(), path.data(), nullptr};

    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto redirect = [](const std::string& file, int fd, int flags) {
        int f = ::open(file.c_str(), flags, 0600);
        if (f < 0 || ::dup2(f, fd) < 0) ::_exit(99);
        ::close(f);
      };
      redirect(in_path, 0, O_RDONLY);
      redirect(out_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
      redirect(err_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
      if (::chdir(dir_.c_str()) != 0) ::_exit(98);
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(97);
    }
    ModeRun run;
    int status = 0;
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    fs::remove(in_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return run;
  }

  std::string dir_;
};

TEST_F(CertMode, DefaultsWithTheLocaleCountryAndACertDirRelativeToTheConfig) {
  fs::create_directories(dir_ + "/conf/certs");
  std::ofstream(dir_ + "/conf/gw.json") << R"({"CERT": {"Dir": "certs", "ca_cert": "ca.crt", "ca_key": "ca_key.pem",
      "server_cert": "server.crt", "server_key": "server_key.pem"}, "log": {"level": 3}})";
  auto run = Run(true, "conf/gw.json", std::string(20, '\n'), "de_AT.UTF-8", "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("(1) Create the Root CA\n>>> Country Name (2 letter code) [AT]: ")) << run.out;
  auto ca = DecodePEM(ReadFile(dir_ + "/conf/certs/ca.crt"));
  ASSERT_TRUE(ca);
  char c[8] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca->get()), NID_countryName, c, sizeof c);
  EXPECT_STREQ(c, "AT");
  EXPECT_TRUE(fs::exists(dir_ + "/conf/certs/server_key.pem"));
  EXPECT_EQ(run.err.find("Cannot detect the country"), std::string::npos);

  // The server certificate alone, signed by the CA just stored.
  const std::string server_before = ReadFile(dir_ + "/conf/certs/server.crt");
  auto cs = Run(false, dir_ + "/conf/gw.json", std::string(20, '\n'), "fr_CH.UTF-8");
  EXPECT_EQ(cs.status, 0) << cs.err;
  EXPECT_TRUE(cs.out.starts_with("Create the server certificate\n>>> Country Name (2 letter code) [CH]: ")) << cs.out;
  EXPECT_NE(ReadFile(dir_ + "/conf/certs/server.crt"), server_before);
}

TEST_F(CertMode, WithoutLocaleAndWithoutConfigFile) {
  // No configuration file: the defaults apply, "cert" under the working directory.
  fs::create_directory(dir_ + "/cert");
  auto run = Run(true, "missing.json", std::string(20, '\n'), std::nullopt);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Cannot detect the country: Could not detect Language"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Cannot read the gateway config file"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.starts_with("(1) Create the Root CA\n>>> Country Name (2 letter code) []: ")) << run.out;
  EXPECT_TRUE(fs::exists(dir_ + "/cert/ca.crt"));
  EXPECT_TRUE(fs::exists(dir_ + "/cert/server.crt"));
}

TEST_F(CertMode, FailuresEndWithANonZeroStatus) {
  fs::create_directory(dir_ + "/cert");
  // End of input: nothing is written.
  auto eof = Run(true, "missing.json", "\n\n", "en_US.UTF-8");
  EXPECT_EQ(eof.status, 1);
  EXPECT_NE(eof.err.find("The input ended before every question was answered; no file was written"),
            std::string::npos)
      << eof.err;
  EXPECT_TRUE(fs::is_empty(dir_ + "/cert"));

  // A refused answer followed by the end of input.
  auto refused = Run(true, "missing.json", "USA\n", "en_US.UTF-8");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("Error: country code should be 2 letters\n>>> Please input again\n"), std::string::npos)
      << refused.out;
  EXPECT_TRUE(fs::is_empty(dir_ + "/cert"));

  // -cs without a stored CA asks nothing.
  auto cs = Run(false, "missing.json", std::string(20, '\n'), "en_US.UTF-8");
  EXPECT_EQ(cs.status, 1);
  EXPECT_EQ(cs.out, "Create the server certificate\n");
  EXPECT_NE(cs.err.find("Cannot read the certificate: open cert/ca.crt: No such file or directory"), std::string::npos)
      << cs.err;

  // A certificate directory that does not exist.
  fs::remove(dir_ + "/cert");
  auto nodir = Run(true, "missing.json", std::string(20, '\n'), "en_US.UTF-8");
  EXPECT_EQ(nodir.status, 1);
  EXPECT_NE(nodir.err.find("Cannot set the certificate: open cert/ca.crt: No such file or directory"),
            std::string::npos)
      << nodir.err;
}

// The stored set as a reader finds it: the four files, checked to belong
// together.
struct StoredSet {
  std::string ca, ca_key, server, server_key;
  bool operator==(const StoredSet&) const = default;
};

StoredSet CheckedSet(const std::string& dir) {
  StoredSet s{ReadFile(dir + "/ca.crt"), ReadFile(dir + "/ca_key.pem"), ReadFile(dir + "/server.crt"),
              ReadFile(dir + "/server_key.pem")};
  auto ca = util::cert::ConvertToCertificate(s.ca, s.ca_key);
  auto server = util::cert::ConvertToCertificate(s.server, s.server_key);
  EXPECT_TRUE(ca && server);
  if (!ca || !server) return s;
  EXPECT_EQ(X509_check_private_key(ca->cert.get(), ca->key.get()), 1) << "CA key of another certificate";
  EXPECT_EQ(X509_check_private_key(server->cert.get(), server->key.get()), 1) << "server key of another certificate";
  EXPECT_EQ(X509_verify(server->cert.get(), X509_get0_pubkey(ca->cert.get())), 1) << "server not signed by the CA";
  for (const char* key : {"/ca_key.pem", "/server_key.pem"}) {
    struct stat st{};
    EXPECT_EQ(::stat((dir + key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  return s;
}

std::vector<std::string> CertEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename();
    names.push_back(n.starts_with(".set-") ? ".set-*" : n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// `relvane -c` killed at random moments of its run: the stored CA, server
// certificate and keys are always one whole set, the old or the new one, and
// the next start removes whatever the killed run left.
TEST_F(CertMode, KilledAtRandomMomentsLeavesOneWholeSet) {
  fs::create_directories(dir_ + "/cert");
  std::ofstream(dir_ + "/gw.json") << R"({"cert": {"dir": "cert", "ca_cert": "ca.crt", "ca_key": "ca_key.pem",
      "server_cert": "server.crt", "server_key": "server_key.pem"}, "log": {"level": 3}})";
  const std::string answers = "\n\n\n\n\n\n\nlocalhost\ny\nlocalhost\n\ny\n127.0.0.1\n\n\n";
  const std::string cert_dir = dir_ + "/cert";
  const std::vector<std::string> layout = {".current", ".set-*", "ca.crt", "ca_key.pem", "server.crt",
                                           "server_key.pem"};

  const auto t0 = std::chrono::steady_clock::now();
  auto first = Run(true, "gw.json", answers, "en_US.UTF-8");
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(first.status, 0) << first.err;
  StoredSet before = CheckedSet(cert_dir);

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // Mostly in the later part of a run, where the files are written, and a
  // little past its length, so that some runs finish.
  std::uniform_int_distribution<std::int64_t> delay(whole.count() / 4, whole.count() * 6 / 5);
  util::cert::CertConfig certs = util::cert::CertConfig::Defaults();
  certs.Dir = cert_dir;
  int runs = 0, killed = 0, kept_old = 0, took_new = 0;
  // 60 runs, or fewer when the machine is so slow that they would not end in
  // a few minutes.
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (; runs < 60 && std::chrono::steady_clock::now() < budget && !HasFailure(); ++runs) {
    SCOPED_TRACE("run " + std::to_string(runs) + ", seed " + std::to_string(seed));
    auto run = Run(true, "gw.json", answers, "en_US.UTF-8", std::nullopt, std::chrono::microseconds(delay(rng)));
    if (run.status == -1) ++killed;
    const StoredSet after = CheckedSet(cert_dir);
    if (after == before) {
      ++kept_old;
    } else {
      ++took_new;
      EXPECT_NE(after.ca, before.ca);
      EXPECT_NE(after.server, before.server);
      EXPECT_NE(after.server_key, before.server_key);
    }
    // What the next start does first.
    ASSERT_TRUE(util::cert::CleanCertificateDirectory(certs));
    EXPECT_EQ(CheckedSet(cert_dir), after);
    EXPECT_EQ(CertEntries(cert_dir), layout);
    before = after;
  }
  std::cout << "relvane -c killed in " << killed << " of " << runs << " runs (a whole run " << whole.count() / 1000
            << " ms): " << kept_old << " kept the old set, " << took_new << " hold a new one\n";
  EXPECT_GT(killed, 0);

  // A killed run followed by a real start: -cs without answers cleans up,
  // then writes nothing.
  Run(true, "gw.json", answers, "en_US.UTF-8", std::nullopt, std::chrono::microseconds(delay(rng)));
  const StoredSet last = CheckedSet(cert_dir);
  auto next = Run(false, "gw.json", "", "en_US.UTF-8");
  EXPECT_EQ(next.status, 1) << next.err;
  EXPECT_EQ(CheckedSet(cert_dir), last);
  EXPECT_EQ(CertEntries(cert_dir), layout);
}

}  // namespace
}  // namespace relvane::gateway
