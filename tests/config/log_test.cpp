// Console and log messages: line formats, which classes reach which files,
// the 511-character cut, literal texts, and writelog's placement of files.
#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "config_test_util.h"

namespace {

using jextest::MatchesDigits;
using jextest::ReadFile;

// Reads a fixed-width run of digits at an offset in a log line; stoi throws if the run holds no
// number.
int Number(const std::string& line, size_t at, size_t length) {
  return std::stoi(line.substr(at, length));
}

in_addr Peer(const char* dotted) {
  in_addr addr{};
  // On a parse failure the address stays all zero.
  inet_pton(AF_INET, dotted, &addr);
  return addr;
}

// The fixture enables all four message classes and gives all three log files relative names. SetUp
// publishes these settings, and TearDown publishes defaults so later tests do not inherit them.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    // Relative log names land in dir_, beside this configuration path, which is where Log reads
    // them.
    jextest::SetCfgFile(s_, dir_.File("jex.cfg"));
    s_.OkLogFile = "ok.txt";
    s_.BadLogFile = "bad.txt";
    s_.VerboseLogFile = "verbose.txt";
    s_.LogSuccess = 1;
    s_.LogFails = 1;
    s_.Verbose = 1;
    s_.Debug = 1;
    Publish();
  }
  void TearDown() override { JEXSettings.Publish(TJEXSettings()); }

  // showmessage reads the published JEXSettings, so changes to s_ take effect only after this
  // call.
  void Publish() { JEXSettings.Publish(s_); }
  std::string Log(const std::string& name) const {
    return ReadFile(dir_.File(name)).value_or("<none>");
  }
  void RemoveLogs() const {
    for (const char* name : {"ok.txt", "bad.txt", "verbose.txt"}) unlink(dir_.File(name).c_str());
  }

  jextest::TempDir dir_;
  TJEXSettings s_;
};

TEST_F(LogTest, ConsoleAndLogLineFormats) {
  // Interactive turns on console output.
  s_.Interactive = 1;
  Publish();
  testing::internal::CaptureStdout();
  showmessage("TCP connection accepted\n", Peer("192.168.0.5"), mtSuccess, 0);
  const std::string console = testing::internal::GetCapturedStdout();

  // The console shows only the time as [jex][hh:mm:ss], while the log line carries the full date.
  ASSERT_TRUE(MatchesDigits(console, "[jex][##:##:##]\t 192.168.0.5\t TCP connection accepted\n"))
      << console;
  const std::string line = Log("ok.txt");
  ASSERT_TRUE(
      MatchesDigits(line, "[##/##/#### ##:##:##]\t 192.168.0.5\t TCP connection accepted\n"))
      << line;
  // Field offsets: month at 1, day at 4, year at 7 (four digits), hour at 12.
  EXPECT_GE(Number(line, 1, 2), 1);  // month
  EXPECT_LE(Number(line, 1, 2), 12);
  EXPECT_GE(Number(line, 4, 2), 1);  // day
  EXPECT_LE(Number(line, 4, 2), 31);
  EXPECT_GE(Number(line, 7, 4), 2024);
  EXPECT_LE(Number(line, 12, 2), 23);
  // The log's time at offset 12 and the console's at offset 6 must match, so both come from one
  // stamp.
  EXPECT_EQ(line.substr(12, 8), console.substr(6, 8)) << "one time stamp per message";
  // A success message also reaches the verbose log, as the identical line.
  EXPECT_EQ(Log("verbose.txt"), line);
}

TEST_F(LogTest, LocalMessagesNameTheAgent) {
  // A LOCAL peer is printed as "jex", followed by two tabs.
  showmessage("Listening...\n", LOCAL, mtInfo, 0);
  const std::string line = Log("verbose.txt");
  EXPECT_TRUE(MatchesDigits(line, "[##/##/#### ##:##:##]\t jex\t\t Listening...\n")) << line;
}

struct ClassCase {
  MsgType type;
  int logSuccess, logFails, verbose, debug;
  bool ok, bad, verboseLog, console;
};

TEST_F(LogTest, ClassesGoToTheirFiles) {
  // Success goes to ok and failure to bad; info and debug reach only the verbose log. Debug is
  // dropped entirely when Debug is 0. Disabling success and failure logs leaves console output.
  const std::vector<ClassCase> cases = {
      {mtSuccess, 1, 1, 1, 1, true, false, true, true},
      {mtFailure, 1, 1, 1, 1, false, true, true, true},
      {mtInfo, 1, 1, 1, 1, false, false, true, true},
      {mtDebug, 1, 1, 1, 1, false, false, true, true},
      {mtDebug, 1, 1, 1, 0, false, false, false, false},
      {mtSuccess, 0, 1, 0, 0, false, false, false, true},
      {mtFailure, 1, 0, 0, 0, false, false, false, true},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " debug " << c.debug);
    RemoveLogs();
    s_.Interactive = 1;
    s_.LogSuccess = c.logSuccess;
    s_.LogFails = c.logFails;
    s_.Verbose = c.verbose;
    s_.Debug = c.debug;
    Publish();
    testing::internal::CaptureStdout();
    // The fourth argument 1 enables formatting, so 42 replaces %d.
    showmessage("<-- Req size: %d\n", Peer("10.0.0.1"), c.type, 1, 42);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(jextest::Exists(dir_.File("ok.txt")), c.ok);
    EXPECT_EQ(jextest::Exists(dir_.File("bad.txt")), c.bad);
    EXPECT_EQ(jextest::Exists(dir_.File("verbose.txt")), c.verboseLog);
    EXPECT_EQ(!console.empty(), c.console);
    if (c.console) {
      EXPECT_NE(console.find("\t 10.0.0.1\t <-- Req size: 42\n"), std::string::npos) << console;
    }
  }
}

TEST_F(LogTest, NoVerboseFileMeansNoVerboseLog) {
  // With no verbose file name, an info message creates no file at all.
  s_.VerboseLogFile = "";
  Publish();
  showmessage("Listening...\n", LOCAL, mtInfo, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(LogTest, LongMessagesAreCutAt511) {
  s_.Interactive = 1;
  Publish();
  const std::string text = std::string(600, 'z') + "\n";
  testing::internal::CaptureStdout();
  // The unused argument keeps the format check quiet about a non-literal text.
  showmessage(text.c_str(), LOCAL, mtFailure, 0, 0);
  showmessage("%s", LOCAL, mtInfo, 1, text.c_str());
  const std::string console = testing::internal::GetCapturedStdout();
  // The two cut messages run together on the console with no newline between them.
  EXPECT_EQ(console.size(), 2 * 511u);
  EXPECT_EQ(console.find('\n'), std::string::npos);
  const std::string line = Log("bad.txt");
  EXPECT_EQ(line.size(), 511u);
  EXPECT_EQ(line.back(), 'z') << "the cut line has no line end";
  // The verbose log receives both cut messages.
  EXPECT_EQ(Log("verbose.txt"), line + line);
}

TEST_F(LogTest, UnformattedTextIsTakenLiterally) {
  const char* text = "100% done %s %d\n";  // through a variable: no format check here
  // The fourth argument 0 leaves % signs as they are and ignores the extra 7.
  showmessage(text, LOCAL, mtInfo, 0, 7);
  const std::string line = Log("verbose.txt");
  EXPECT_EQ(line.substr(line.find("\t 100")), "\t 100% done %s %d\n");
}

TEST_F(LogTest, WritelogPlacesAndAppends) {
  // A relative name is placed beside the configuration file, and a second write appends without
  // adding a newline.
  writelog("plain.txt", "one\n");
  writelog("plain.txt", "two");
  EXPECT_EQ(Log("plain.txt"), "one\ntwo");

  const std::string absolute = dir_.File("abs.txt");
  writelog(absolute.c_str(), "x");
  EXPECT_EQ(ReadFile(absolute), "x");

  // A missing directory, an empty name or a null text each write nothing.
  writelog(dir_.File("missing/dir.txt").c_str(), "lost");  // silently dropped
  EXPECT_FALSE(jextest::Exists(dir_.File("missing")));
  writelog("", "nothing");
  writelog("null.txt", nullptr);
  EXPECT_FALSE(jextest::Exists(dir_.File("null.txt")));
}

// The fault handler's writer puts a failure message where showmessage puts
// it, as the same lines stamped with the same local time, in any zone.
TEST_F(LogTest, SignalSafeLogWritesWhatShowmessageWrites) {
  struct Case {
    const char* zone;
    int interactive, logFails, verbose;
    std::string verboseFile;
  };
  // The cases vary the zone, including half-hour and quarter-hour offsets, along with the console
  // and failure-log switches, relative and absolute verbose paths, and no verbose file.
  const std::vector<Case> cases = {
      {"UTC0", 1, 1, 1, "verbose.txt"},
      {"XST-05:30", 1, 1, 1, dir_.File("verbose.txt")},  // absolute path
      {"YST+03", 0, 1, 0, "verbose.txt"},
      {"ZST+09:45", 1, 0, 1, "verbose.txt"},
      {"UTC0", 0, 0, 1, ""},
  };
  jextest::EnvRestorer zone("TZ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    tzset();
    s_.Interactive = c.interactive;
    s_.LogFails = c.logFails;
    s_.Verbose = c.verbose;
    s_.VerboseLogFile = c.verboseFile.c_str();
    Publish();
    TSignalSafeLog faultLog;
    // Prepare takes the published settings up front, so Write can later produce the same output
    // without reading them.
    faultLog.Prepare(s_);
    // What each writer leaves: console, failure log, verbose log.
    auto written = [&](auto write) {
      RemoveLogs();
      testing::internal::CaptureStdout();
      write();
      const std::string console = testing::internal::GetCapturedStdout();
      return std::vector<std::string>{console, Log("bad.txt"), Log("verbose.txt")};
    };
    std::vector<std::string> expected, actual;
    // Both within one second: a few tries at most.
    for (int attempt = 0; attempt < 3 && (attempt == 0 || expected != actual); ++attempt) {
      expected = written([] { showmessage("Segmentation fault!!\n", LOCAL, mtFailure, 0); });
      actual = written([&] { faultLog.Write("Segmentation fault!!\n"); });
    }
    EXPECT_EQ(actual, expected);
  }
  tzset();
}

}  // namespace
