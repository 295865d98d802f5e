/*
 * Checks the gateway's command line at two levels: the parser and its help texts are called
 * directly, and the built program is started as a child process. A process test makes a TempDir,
 * passes its path to RunGateway and compares the returned RunResult with the expected exit status
 * and text. The child writes its output to files in that directory, which are read back after it
 * has ended, so one directory serves a whole table of cases as long as they run one after another.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway/cmdline.h"
#include "gateway/version.h"

extern char** environ;

namespace relvane::gateway {
namespace {

namespace fs = std::filesystem;

// The status is the exit code, or -1 when the child could not be started or was ended by a signal.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The {} is the end-of-stream iterator, so the whole file is read, byte for byte. A file that
// cannot be opened gives an empty string rather than an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the built gateway in dir with the arguments; standard input is empty.
RunResult RunGateway(const fs::path& dir, const std::vector<std::string>& args) {
  const std::string out = (dir / "stdout").string();
  const std::string err = (dir / "stderr").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child performs the file actions in the order they are added. The opens come before the
  // change of directory, so even a relative dir names the same output files here and in the
  // parent's Slurp calls.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Relative names such as the default config.json now start at dir. The path of the binary is
  // looked up after this step as well, so it must be absolute or be reachable from dir.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> argv_s = {RELVANE_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_s, which must not grow or change between here and
  // the spawn. The null pointer after them ends the list.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  RunResult r;
  int rc = posix_spawn(&pid, RELVANE_BINARY, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Nothing was started, so there is no child to wait for; the caller sees status -1 and two empty
  // texts.
  if (rc != 0) return r;
  int wstatus = 0;
  // A gateway that does not end within the limit is stopped: the test fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With WNOHANG the call returns 0 while the child still runs, which lets the loop watch the
  // deadline between short sleeps.
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child is still waited for, so that no zombie is left and wstatus records the
      // signal, which becomes status -1 below.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "relvane-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The binary prints the date its build wrote, the one this test was linked with.
const std::string kVersion = fmt::format("Q-NEX Device Gateway V1.6.0 {}\n", BuildDate);

TEST(CommandLine, BuildDateHasTheFixedForm) {
  // year-month-day_hour:minute:second, every field with its zeros
  const std::string_view form = "dddd-dd-dd_dd:dd:dd";
  ASSERT_EQ(BuildDate.size(), form.size()) << BuildDate;
  // The length was asserted first, so both indexes stay in range. Each d stands for one digit and
  // other characters must match themselves: index 10, for example, must be an underscore. Only the
  // form is checked, so a month of 99 would pass.
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = BuildDate[i] >= '0' && BuildDate[i] <= '9';
    EXPECT_TRUE(form[i] == 'd' ? digit : BuildDate[i] == form[i]) << BuildDate << " at " << i;
  }
}

TEST(CommandLine, OptionTableAgainstTheBinary) {
  TempDir dir;
  // The heading of the option list contains the program name, so the list is built with the same
  // path that RunGateway passes as argument zero.
  const std::string list = OptionList(RELVANE_BINARY);
  enum Stream { kOut, kErr };
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream stream;  // the stream with the text; the other stays empty
    std::string text;
  };
  // Version wins over help when both are set. A bad option ends parsing with status 2 even if -v
  // follows. Single letters are not bundled, so -vh is one unknown name. The option -h prints the
  // usage text on standard output, while --help prints the option list on standard error, also
  // with status 0.
  const std::vector<Case> cases = {
      {{"-v"}, 0, kOut, kVersion},
      {{"--v"}, 0, kOut, kVersion},
      {{"-v=true"}, 0, kOut, kVersion},
      {{"-v", "-h"}, 0, kOut, kVersion},
      {{"-h"}, 0, kOut, UsageText()},
      {{"-h", "-c"}, 0, kOut, UsageText()},
      {{"-v=false", "-h"}, 0, kOut, UsageText()},
      {{"-l", "x", "-v"}, 2, kErr, "invalid value \"x\" for flag -l: parse error\n" + list},
      {{"-x"}, 2, kErr, "flag provided but not defined: -x\n" + list},
      {{"-vh"}, 2, kErr, "flag provided but not defined: -vh\n" + list},
      {{"-v=maybe"}, 2, kErr, "invalid boolean value \"maybe\" for -v: parse error\n" + list},
      {{"-f"}, 2, kErr, "flag needs an argument: -f\n" + list},
      {{"---v"}, 2, kErr, "bad flag syntax: ---v\n" + list},
      {{"--help"}, 0, kErr, list},
      {{"-help", "-v"}, 0, kErr, list},
      {{"-f=a.json", "-g", "1.2.3.4:5", "-l", "0x3", "-v"}, 0, kOut, kVersion},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    RunResult r = RunGateway(dir.Path(), c.args);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(c.stream == kOut ? r.out : r.err, c.text) << name;
    EXPECT_EQ(c.stream == kOut ? r.err : r.out, "") << name;
  }
}

TEST(CommandLine, UsageTextHasTwentyOneLines) {
  const std::string u = UsageText();
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 21);
  EXPECT_TRUE(u.starts_with("Usage:\n\trelvane [option]... \n\nOptions:\n\t-f CONFIG_FILE_PATH\n"));
  EXPECT_NE(u.find("\t-c\n\t\tcreate the CA and server certificates for the gateway\n\t-cs\n"), std::string::npos);
  // The usage text leaves out -g, although the parser accepts it and the option list below shows
  // it.
  EXPECT_EQ(u.find("-g"), std::string::npos);
  EXPECT_TRUE(u.ends_with("\t-h\n\t\tshow this help\n\n"));
}

// Options are sorted by name. One-letter switches have their help on the same line, the others on
// a line of their own, and a default is shown for -f and -l but not for -g, whose default is
// empty.
TEST(CommandLine, OptionListNamesEveryOptionWithDefaults) {
  EXPECT_EQ(OptionList("relvane"),
            "Usage of relvane:\n"
            "  -c\tcreate new CA and server certificates\n"
            "  -cs\n    \tcreate new server certificates\n"
            "  -f string\n    \tgateway config file (default \"config.json\")\n"
            "  -g string\n    \tmaster gateway address in ipaddr:port format\n"
            "  -h\tshow help\n"
            "  -l int\n    \tlog level: 0 - no logging, 5 - most verbose, 3 - default (default -1)\n"
            "  -v\tshow version\n");
}

TEST(CommandLine, ParserValues) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // Numbers follow their prefix: 0b101 is 5, 010 is octal 8 and 0x1_0 is 16. A repeated option
  // keeps its last value, and -f takes the next argument even if it looks like an option. Fields
  // not named in the expected Options keep their defaults.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-f", "a.json", "--g=h:1", "-l=5"}, {.ConfigPath = "a.json", .MasterAddress = "h:1", .LogLevel = 5}},
      {{"-l", "-3"}, {.LogLevel = -3}},
      {{"-l", "0b101"}, {.LogLevel = 5}},
      {{"-l", "010"}, {.LogLevel = 8}},
      {{"-l", "0x1_0"}, {.LogLevel = 16}},
      {{"-l", "9223372036854775807"}, {.LogLevel = 9223372036854775807}},
      {{"-l", "1", "-l", "2"}, {.LogLevel = 2}},
      {{"-c", "-cs"}, {.CreateCA = true, .CreateServerCert = true}},
      {{"-c=0", "-cs=T"}, {.CreateServerCert = true}},
      {{"-f="}, {.ConfigPath = ""}},
      {{"-f", "-v"}, {.ConfigPath = "-v"}},
      // Parsing stops at the first argument that is not an option.
      {{"-v=F", "run", "-x"}, {}},
      {{"-", "-v"}, {}},
      {{"--", "-v"}, {}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    auto r = ParseCommandLine("relvane", c.args);
    ASSERT_EQ(r.Outcome, ParseOutcome::kOk) << name << r.ErrorOutput;
    EXPECT_EQ(r.Opts.ConfigPath, c.want.ConfigPath) << name;
    EXPECT_EQ(r.Opts.MasterAddress, c.want.MasterAddress) << name;
    EXPECT_EQ(r.Opts.LogLevel, c.want.LogLevel) << name;
    EXPECT_EQ(r.Opts.Version, c.want.Version) << name;
    EXPECT_EQ(r.Opts.Help, c.want.Help) << name;
    EXPECT_EQ(r.Opts.CreateCA, c.want.CreateCA) << name;
    EXPECT_EQ(r.Opts.CreateServerCert, c.want.CreateServerCert) << name;
  }
  // The first value is one above the largest 64-bit signed number. The others are malformed: 8 is
  // no octal digit, an underscore needs a base prefix, and the last three have no digits.
  for (const std::string bad : {"9223372036854775808", "08", "1_0", "0x", "", "+"}) {
    auto r = ParseCommandLine("relvane", {"-l", bad});
    EXPECT_EQ(r.Outcome, ParseOutcome::kError) << bad;
  }
  EXPECT_TRUE(ParseCommandLine("relvane", {"-l", "9223372036854775808"})
                  .ErrorOutput.starts_with("invalid value \"9223372036854775808\" for flag -l: value out of range\n"));
}

// Runs the gateway mode with a configuration whose certificate directory is
// empty, so start-up ends right after the start message.
TEST(CommandLine, StartMessageReportsTheLevelInForce) {
  TempDir dir;
  fs::create_directories(dir.Path() / "empty");
  {
    // The child finds this file through the default name config.json because it runs in dir. The
    // temporary stream is closed at the end of the statement, so the text is on disk before the
    // first run.
    std::ofstream(dir.Path() / "config.json")
        << R"({"cert": {"dir": "empty", "ca_cert": "ca.crt", "server_cert": "s.crt", "server_key": "s.pem"},
               "device_server": {"port": 0, "ssl_port": 0}, "rpc_server": {"port": 0},
               "log": {"level": 5}})";
  }
  const std::string start = fmt::format("{} {} is starting... (log level: ", kProduct, BuildDate);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: no start message
    bool position;
  };
  // The file's level 5 holds unless -l replaces it, and 9 is reported as given. Level 0 silences
  // the message, and a missing file falls back to level 3. At 5 and 9 the line goes on after the
  // level; at 3 it ends there.
  const std::vector<Case> cases = {
      {{}, start + "5) (", true},
      {{"-l", "3"}, start + "3)\n", false},
      {{"-l", "9"}, start + "9) (", true},
      {{"-l", "0"}, "", false},
      {{"-f", "missing.json"}, start + "3)\n", false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    RunResult r = RunGateway(dir.Path(), c.args);
    EXPECT_NE(r.status, 0) << name;  // no certificates: start-up fails
    EXPECT_EQ(r.out, "") << name;
    if (c.want.empty()) {
      EXPECT_EQ(r.err.find("is starting"), std::string::npos) << name << r.err;
    } else {
      EXPECT_NE(r.err.find(" " + c.want), std::string::npos) << name << r.err;
    }
  }
  RunResult missing = RunGateway(dir.Path(), {"-f", "missing.json"});
  EXPECT_NE(missing.err.find("[ERRO] "), std::string::npos);
  EXPECT_NE(missing.err.find(" Cannot read the config file: missing.json. The config is set to the default\n"),
            std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace relvane::gateway
