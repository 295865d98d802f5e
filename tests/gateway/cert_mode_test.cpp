#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "util/cert/cert.h"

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

  ModeRun Run(bool ca_and_server, const std::string& config, const std::string& input,
              std::optional<std::string> lang, std::optional<std::string> lc_all = std::nullopt) {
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

}  // namespace
}  // namespace relvane::gateway
