/*
 * Checks how log entries become lines and where those lines go. The LogTest cases change the
 * level, configuration and sink that the whole process shares, so the fixture puts a capturing
 * sink in place before each case and restores the earlier state after it. Cases about files point
 * the logger at a temporary directory and read the result back from disk. The RotatingFileWriter
 * cases need no fixture: they drive a writer of their own and judge it by the names and contents
 * it leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "util/log/log.h"
#include "util/log/output.h"

namespace relvane::util::log {
namespace {

namespace fs = std::filesystem;

using test::CaptureSink;

// Logger state belongs to the process, so a case that changes it without this fixture would leak
// its level or sink into the cases that run after it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<CaptureSink>();
    previous_ = SetSink(capture_);
  }
  void TearDown() override {
    // The order matters: SetConfig can itself change where lines go, as the file cases show, so
    // the earlier sink is put back last.
    SetConfig(LogConfig{.Level = 6});  // the start-up state: trace with positions
    SetSink(previous_);
  }
  std::string Output() { return capture_->Text(); }

  std::shared_ptr<CaptureSink> capture_;
  std::shared_ptr<spdlog::sinks::sink> previous_;
};

// True when s has the shape: '#' stands for one digit, other bytes for themselves.
bool Shaped(std::string_view s, std::string_view shape) {
  // With the lengths equal, shape[i] below stays in range for each i. A string that merely begins
  // with the shape is refused too.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '#' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// Builds a moment from local wall-clock time, because the formatter prints local time and the
// expected lines must hold in whatever zone the test runs.
std::chrono::system_clock::time_point LocalTime(int y, int mon, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so December 2023 becomes 123 and 11.
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving time applies on that date; 0
  // would claim that it does not.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// The date is printed as year, day, month. The 25th of December makes a swap visible, since 25
// cannot be a month. Fields are ordered by byte value, so the capital T of TCP (0x54) comes before
// the small c of cmd (0x63).
TEST(LogFormat, BuildsTheLineInOrder) {
  const auto t = LocalTime(2023, 12, 25, 14, 3, 7, 120);
  const auto loc = std::source_location::current();
  // The position follows the message even when that ends in its own line break. It then stands on
  // a second line, with its leading space and the space before the newline kept.
  const std::string file_pos = fmt::format(" (log_test.cpp:{}) \n", loc.line());
  struct Case {
    const char* name;
    Level level;
    Fields fields;
    std::string message;
    bool show_file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain info", Level::Info, {}, "hello", false, "[INFO] 2023-25-12 14:03:07.120 hello\n"},
      {"fields sorted by byte order",
       Level::Warn,
       {{"hdr", "h"}, {"cmd", "c"}, {"TCP", "0x1f"}},
       "m",
       false,
       "[WARN] 2023-25-12 14:03:07.120 [TCP:0x1f] [cmd:c] [hdr:h] m\n"},
      {"position at the end", Level::Debug, {}, "x", true, "[DEBU] 2023-25-12 14:03:07.120 x" + file_pos},
      {"message with its own line break", Level::Error, {}, "Cannot start the device server: boom\n", true,
       "[ERRO] 2023-25-12 14:03:07.120 Cannot start the device server: boom\n" + file_pos},
      {"trace tag", Level::Trace, {{"k", ""}}, "", false, "[TRAC] 2023-25-12 14:03:07.120 [k:] \n"},
      {"panic and fatal tags", Level::Panic, {}, "p", false, "[PANI] 2023-25-12 14:03:07.120 p\n"},
      {"fatal", Level::Fatal, {}, "f", false, "[FATA] 2023-25-12 14:03:07.120 f\n"},
  };
  for (const auto& c : cases) {
    Formatter f;
    f.ShowFile = c.show_file;
    EXPECT_EQ(f.Format(c.level, t, c.fields, c.message, loc), c.want) << c.name;
  }
}

// Levels above 5 act like 5. A negative level also writes each tag but leaves the positions out,
// so the two ends of the table differ only in that. GetConfig gives back the number as it was set,
// 9 or -1, not a clamped one.
TEST_F(LogTest, LevelTableDecidesWhatIsWrittenAndPositions) {
  struct Case {
    LogLevel level;
    std::vector<std::string> written;  // tags
    bool positions;
  };
  const std::vector<Case> cases = {
      {0, {}, false},
      {1, {"ERRO"}, false},
      {2, {"ERRO", "WARN"}, false},
      {3, {"ERRO", "WARN", "INFO"}, false},
      {4, {"ERRO", "WARN", "INFO", "DEBU"}, true},
      {5, {"ERRO", "WARN", "INFO", "DEBU", "TRAC"}, true},
      {9, {"ERRO", "WARN", "INFO", "DEBU", "TRAC"}, true},
      {-1, {"ERRO", "WARN", "INFO", "DEBU", "TRAC"}, false},
  };
  for (const auto& c : cases) {
    // A fresh sink for each level keeps the lines of the earlier levels out of the comparison.
    auto sink = std::make_shared<CaptureSink>();
    SetSink(sink);
    SetLogLevel(c.level);
    Error("e");
    Warn("w");
    Info("i");
    Debug("d");
    Trace("t");
    const std::string out = sink->Text();
    std::string tags;
    // Takes the four letters after the first bracket of a line, then jumps to the line's end, so
    // that a bracket further along the same line is not read as a tag. At level 2 the result is
    // "ERRO,WARN,".
    for (std::size_t p = 0; (p = out.find('[', p)) != std::string::npos; p = out.find('\n', p)) {
      tags += out.substr(p + 1, 4) + ",";
    }
    std::string want;
    for (const auto& w : c.written) want += w + ",";
    EXPECT_EQ(tags, want) << "level " << c.level;
    EXPECT_EQ(out.find("(log_test.cpp:") != std::string::npos, c.positions) << "level " << c.level << "\n" << out;
    EXPECT_EQ(GetConfig().Level, c.level);
  }
}

// A value whose rendering is counted, to show that dropped entries are never
// formatted.
struct Counted {
  // A pointer, so that copies made on the way to the formatter still count in the test's own
  // variable, which has to outlive them.
  int* renders;
};

}  // namespace
}  // namespace relvane::util::log

// A specialization of a fmt template cannot be declared inside the test's namespace, so that is
// closed here and opened again below. The base class supplies only the parsing of the format
// specification; format ignores it and writes a fixed word.
template <>
struct fmt::formatter<relvane::util::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const relvane::util::log::Counted& c, format_context& ctx) const {
    ++*c.renders;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace relvane::util::log {
namespace {
// A record with the two print forms of records.
struct Pair {
  int ID;
  const char* Kind;
};
}  // namespace
}  // namespace relvane::util::log

// The inherited with_names selects the form: {ID:5 Kind:TCP} with names, {5 TCP} without. Doubled
// braces in the format string print as single ones. The event field of an entry is expected in the
// form with names.
template <>
struct fmt::formatter<relvane::util::log::Pair> : relvane::util::conv::ValueFormatter {
  auto format(const relvane::util::log::Pair& p, format_context& ctx) const {
    if (with_names) return fmt::format_to(ctx.out(), "{{ID:{} Kind:{}}}", p.ID, p.Kind);
    return fmt::format_to(ctx.out(), "{{{} {}}}", p.ID, p.Kind);
  }
};

namespace relvane::util::log {
namespace {

// Level 3 drops debug and trace entries. The three ways of logging tried here, Printf, Println and
// an entry with fields, must each decide that before they render an argument, or the counter would
// move. The info line at the end proves that the counter works, and that an entry that is written
// renders its argument once.
TEST_F(LogTest, DroppedEntriesAreNotFormatted) {
  SetLogLevel(3);
  int renders = 0;
  Counted c{&renders};
  DebugLogger.Printf("{}", c);
  TraceLogger.Println(c, c);
  WithField("k", "v").Debugf("{}", c);
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(Output(), "");
  InfoLogger.Println(c, 1, "two");
  EXPECT_EQ(renders, 1);
  EXPECT_NE(Output().find(" counted 1 two\n"), std::string::npos) << Output();
}

// An entry keeps at most kMaxLogText bytes of its message and of each field,
// whatever a caller hands it: a line never grows with a request value.
TEST_F(LogTest, LongMessagesAndFieldsAreCutToTheirBound) {
  SetLogLevel(3);
  // The leading x shows that the beginning is what survives the cut. The whole message has 1 + 4 *
  // 1048576 = 4194305 bytes, the number the cut line reports.
  const std::string msg = "x" + std::string(4 << 20, 'm');
  WithField("big", std::string(1 << 20, 'f')).Error(msg);
  Error(std::string(kMaxLogText, 'k'));
  const std::string out = Output();
  const auto first = out.substr(0, out.find('\n') + 1);
  // Two texts at their bound, and 200 bytes for the tag, the time, the field's name and the two
  // notes about the cut.
  EXPECT_LT(first.size(), 2 * kMaxLogText + 200);
  EXPECT_NE(first.find("[big:" + std::string(kMaxLogText, 'f') + "... (1048576 bytes)] "), std::string::npos);
  EXPECT_NE(first.find(" x" + std::string(kMaxLogText - 1, 'm') + "... (4194305 bytes)\n"), std::string::npos);
  // A message of exactly the bound is written whole.
  EXPECT_NE(out.find(" " + std::string(kMaxLogText, 'k') + "\n"), std::string::npos);
}

TEST_F(LogTest, HelpersAndLevelLoggersReportTheCaller) {
  SetLogLevel(5);
  // The expected positions are offsets from this line, so the statements from here to the last
  // WithEvent call must keep their order, with no line, not even a comment, put between them. The
  // declaration of obj takes offset 3, which is why the expectations go from line + 2 to line + 4.
  const int line = __LINE__ + 1;
  ErrorLogger.Printf("n={}", 7);
  WarningLogger.Println("a", 2);
  WithField("cmd", "x").Infof("fmt {}", "y");
  int obj = 0;
  WithConnFields(&obj, ConnKind::TCP, {{"hdr", "h"}}).Debug("conn");
  WithConn(&obj, ConnKind::TLS).Trace("tls");
  WithConn(&obj, ConnKind::Other).Info("other");
  WithFields({}).Warn("none");
  WithEvent(42).Info("ev");
  WithEvent(Pair{5, "TCP"}).Info("rec");
  // The connection's field shows the address of the object, not its value, under a key chosen by
  // the kind: TCP, TLS, or Conn for the other kind.
  const std::string id = fmt::format("{}", fmt::ptr(&obj));
  const std::vector<std::string> want = {
      fmt::format("[ERRO] n=7 (log_test.cpp:{}) ", line),
      fmt::format("[WARN] a 2 (log_test.cpp:{}) ", line + 1),
      fmt::format("[INFO] [cmd:x] fmt y (log_test.cpp:{}) ", line + 2),
      fmt::format("[DEBU] [TCP:{}] [hdr:h] conn (log_test.cpp:{}) ", id, line + 4),
      fmt::format("[TRAC] [TLS:{}] tls (log_test.cpp:{}) ", id, line + 5),
      fmt::format("[INFO] [Conn:{}] other (log_test.cpp:{}) ", id, line + 6),
      fmt::format("[WARN] none (log_test.cpp:{}) ", line + 7),
      fmt::format("[INFO] [event:42] ev (log_test.cpp:{}) ", line + 8),
      fmt::format("[INFO] [event:{{ID:5 Kind:TCP}}] rec (log_test.cpp:{}) ", line + 9),
  };
  // Drop the timestamps: "[TAG] yyyy-dd-mm hh:mm:ss.mmm " is 31 bytes.
  std::vector<std::string> got;
  std::string out = Output();
  for (std::size_t p = 0; p < out.size();) {
    std::size_t e = out.find('\n', p);
    std::string l = out.substr(p, e - p);
    ASSERT_GE(l.size(), 31u) << l;
    EXPECT_TRUE(Shaped(l.substr(7, 24), "####-##-## ##:##:##.### ")) << l;
    // Keeps the 7 bytes of tag and space, and skips the 24 bytes of time that were checked by
    // shape just above.
    got.push_back(l.substr(0, 7) + l.substr(31));
    p = e + 1;
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(id.starts_with("0x"));
}

// Four threads write 200 lines each, so 800 whole lines must come out. Their order does not
// matter.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  SetLogLevel(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info(fmt::format("thread {} line {} {}", t, i, std::string(100, 'x')));
    });
  }
  for (auto& th : threads) th.join();
  std::string out = Output();
  int lines = 0;
  for (std::size_t p = 0; p < out.size(); ++lines) {
    std::size_t e = out.find('\n', p);
    ASSERT_NE(e, std::string::npos);
    const std::string l = out.substr(p, e - p);
    EXPECT_TRUE(l.starts_with("[INFO] ") && Shaped(l.substr(7, 24), "####-##-## ##:##:##.### ") &&
                l.substr(31).starts_with("thread ") && l.ends_with(" " + std::string(100, 'x')) &&
                l.size() < 31 + 30 + 100)
        << l;
    p = e + 1;
  }
  EXPECT_EQ(lines, 800);
}

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable, zero-terminated buffer, not a
    // constant.
    std::string tmpl = (fs::temp_directory_path() / "relvane-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // In the LogTest cases this runs before TearDown, when the logger may still have a file open in
  // the directory. POSIX allows removing an open file.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as empty, so a comparison with expected text fails instead of
// throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order. Once sorted, "gw-..." comes before "gw.log",
  // because '-' is 0x2D and '.' is 0x2E, so a backup precedes the live file.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LogTest, FileIsAppendedToAndCreatedWithMode0640) {
  TempDir dir;
  const fs::path file = dir.Path() / "gw.log";
  { std::ofstream(file) << "previous run\n"; }
  SetConfig(LogConfig{.Level = 3, .UseFile = true, .Filename = file.string(), .MaxSizeMB = 1});
  Info("new run");
  Debug("dropped");
  // The file is read while the logger is still set to it, so a line has to reach the file by the
  // time Info returns, not at some later flush.
  const std::string text = Slurp(file);
  EXPECT_TRUE(text.starts_with("previous run\n[INFO] ")) << text;
  EXPECT_TRUE(text.ends_with("new run\n")) << text;

  const fs::path fresh = dir.Path() / "fresh.log";
  // With no bits masked, stat shows exactly the mode the logger asked for. The mask belongs to the
  // process, so it is put back at once. No entry is written afterwards, so SetConfig itself has to
  // create the file.
  const mode_t old = ::umask(0);
  SetConfig(LogConfig{.Level = 3, .UseFile = true, .Filename = fresh.string()});
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(GetConfig().UseFile);
}

// The notice goes to standard output and has no line break at its end, though the entries then go
// to standard error. The missing directory is not created, and the configuration reports UseFile
// as false, the state in effect rather than the one requested.
TEST_F(LogTest, MissingDirectoryFallsBackToStandardError) {
  TempDir dir;
  const fs::path file = dir.Path() / "missing" / "gw.log";
  ::testing::internal::CaptureStdout();
  SetConfig(LogConfig{.Level = 3, .UseFile = true, .Filename = file.string()});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, fmt::format("Cannot create the logfile {}: open {}: No such file or directory. Use stderr instead",
                             file.string(), file.string()));
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_FALSE(GetConfig().UseFile);
}

constexpr std::string_view kBackup = "gw-####-##-##T##-##-##.###.log";

// The numbers after the file name are the size limit in bytes, the age limit in days and the
// number of backups to keep; 0 turns either of the last two off. 60 + 40 bytes fill the file
// exactly, and one more byte moves them to a backup. A write longer than the limit could fit in no
// file, so it fails and leaves the files as they are.
TEST(RotatingFileWriter, RotatesBySizeWithUtcStampedNames) {
  TempDir dir;
  const std::string file = (dir.Path() / "gw.log").string();
  const auto before = std::chrono::system_clock::now();
  {
    RotatingFileWriter w(file, 100, 0, 0);
    ASSERT_TRUE(w.Write(std::string(60, 'a')));
    ASSERT_TRUE(w.Write(std::string(40, 'b')));  // exactly full: no rotation
    ASSERT_TRUE(w.Write("c"));                   // would pass the size: rotates first
    auto big = w.Write(std::string(101, 'd'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Text(), "write length 101 exceeds maximum file size 100");
  }
  const auto after = std::chrono::system_clock::now();
  auto names = Names(dir.Path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "gw.log");
  const std::string& b = names[0];
  ASSERT_TRUE(Shaped(b, kBackup)) << b;
  EXPECT_EQ(Slurp(dir.Path() / names[0]), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(Slurp(file), "c");
  // The stamp is UTC and lies between the two clock readings.
  std::tm tm{};
  // The offsets follow "gw-2023-12-25T14-03-20.007.log": year at 3, month at 8, day at 11, hour at
  // 14, minute at 17, second at 20, milliseconds at 23.
  tm.tm_year = std::stoi(b.substr(3, 4)) - 1900;
  tm.tm_mon = std::stoi(b.substr(8, 2)) - 1;
  tm.tm_mday = std::stoi(b.substr(11, 2));
  tm.tm_hour = std::stoi(b.substr(14, 2));
  tm.tm_min = std::stoi(b.substr(17, 2));
  tm.tm_sec = std::stoi(b.substr(20, 2));
  auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(std::stoi(b.substr(23, 3)));
  // The stamp holds whole milliseconds, so the earlier reading is cut to them as well. Otherwise a
  // reading of .1232 s and a rotation at .1234 s, stamped .123, would seem to run backwards.
  EXPECT_GE(stamp, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
  EXPECT_LE(stamp, after);
}

// Only the last dot of the file name itself starts the extension: "a.b/gw.x.txt" keeps "gw.x"
// together, and the dot in the directory's name does not count.
TEST(RotatingFileWriter, BackupNameKeepsTheExtensionAfterTheStamp) {
  const auto t = std::chrono::system_clock::from_time_t(1703513000) + std::chrono::milliseconds(7);  // 2023-12-25 14:03:20 UTC
  EXPECT_EQ(RotatingFileWriter::BackupName("logs/sdk", t), "logs/sdk-2023-12-25T14-03-20.007");
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/gw.log", t), "/var/log/gw-2023-12-25T14-03-20.007.log");
  EXPECT_EQ(RotatingFileWriter::BackupName("a.b/gw.x.txt", t), "a.b/gw.x-2023-12-25T14-03-20.007.txt");
}

// A writer counts the bytes it finds when it opens the file. 90 + 10 just fits in 100; the second
// writer starts at 100, so its single byte rotates first.
TEST(RotatingFileWriter, AppendsToAnExistingFileAndRotatesItWhenFull) {
  TempDir dir;
  const std::string file = (dir.Path() / "gw.log").string();
  { std::ofstream(file) << std::string(90, 'o'); }
  {
    RotatingFileWriter w(file, 100, 0, 0);
    ASSERT_TRUE(w.Write(std::string(10, 'n')));
  }
  EXPECT_EQ(Slurp(file), std::string(90, 'o') + std::string(10, 'n'));
  {
    RotatingFileWriter w(file, 100, 0, 0);
    ASSERT_TRUE(w.Write("x"));
  }
  EXPECT_EQ(Slurp(file), "x");
  EXPECT_EQ(Names(dir.Path()).size(), 2u);
}

TEST(RotatingFileWriter, RemovesBackupsBeyondCountAndAge) {
  TempDir dir;
  const std::string file = (dir.Path() / "gw.log").string();
  // These files are created now, whatever their names say. That old10 and old20 still go shows
  // that age is read from the stamp in the name, not from the file's modification time.
  auto touch = [&](const std::string& name) { std::ofstream(dir.Path() / name) << "old"; };
  const auto now = std::chrono::system_clock::now();
  const auto days = [&](int d) { return now - std::chrono::hours(24) * d; };
  const std::string recent1 = fs::path(RotatingFileWriter::BackupName(file, days(1))).filename();
  const std::string recent2 = fs::path(RotatingFileWriter::BackupName(file, days(2))).filename();
  const std::string old10 = fs::path(RotatingFileWriter::BackupName(file, days(10))).filename();
  const std::string old20 = fs::path(RotatingFileWriter::BackupName(file, days(20))).filename();
  for (const auto& n : {recent1, recent2, old10, old20}) touch(n);
  touch("gw-not-a-stamp.log");
  touch("other-2020-01-01T00-00-00.000.log");

  {
    // Age limit only: files older than 5 days go.
    RotatingFileWriter w(file, 10, 5, 0);
    ASSERT_TRUE(w.Write(std::string(10, 'a')));
    ASSERT_TRUE(w.Write("b"));  // rotation
  }
  auto names = Names(dir.Path());
  EXPECT_EQ(std::count(names.begin(), names.end(), old10), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), old20), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), recent1), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "gw-not-a-stamp.log"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "other-2020-01-01T00-00-00.000.log"), 1);
  ASSERT_EQ(names.size(), 6u);  // gw.log, the new backup, two recent, two foreign

  {
    // Count limit: only the newest backup stays.
    RotatingFileWriter w(file, 10, 0, 1);
    ASSERT_TRUE(w.Write(std::string(10, 'c')));  // rotation of "b"
  }
  // The rotation of "b" made the newest backup, so the one holding the ten a and both recent ones
  // go. The live file, that backup and the two files with foreign names make four.
  names = Names(dir.Path());
  EXPECT_EQ(std::count(names.begin(), names.end(), recent1), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), recent2), 0);
  int backups = 0;
  for (const auto& n : names) backups += Shaped(n, kBackup) ? 1 : 0;
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(names.size(), 4u);
}

TEST_F(LogTest, ConfiguredFileRotatesAtItsSizeInMegabytes) {
  TempDir dir;
  const fs::path file = dir.Path() / "sdk";
  SetConfig(LogConfig{.Level = 3, .UseFile = true, .Filename = file.string(), .MaxSizeMB = 1});
  const std::string chunk(1000, 'z');
  // Written whole, a line takes 31 + 1000 + 1 = 1032 bytes, so 1016 lines (1048512 bytes) fit in
  // 1048576. The other 84 go to a new file, which makes exactly one rotation.
  for (int i = 0; i < 1100; ++i) Info(chunk);
  auto names = Names(dir.Path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "sdk");
  EXPECT_TRUE(Shaped(names[1], "sdk-####-##-##T##-##-##.###")) << names[1];
  EXPECT_LE(fs::file_size(dir.Path() / names[1]), 1024u * 1024u);
  EXPECT_GT(fs::file_size(dir.Path() / names[1]), 1024u * 1024u - 1100u);
}

}  // namespace
}  // namespace relvane::util::log
