// End-to-end tests of the agent's answer to a memory-access fault: within the
// first 180 s after start the fault ends the process; later the agent
// replaces itself by its own executable (the JexPath setting in force) under
// the same process id and serves again, with nothing of the faulted process
// left open. The agent faults on purpose through its build's test hook
// (SIGUSR2); JEX_TEST_RESTART_GRACE stands in for the 180 s.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_harness.h"

namespace e2e {
namespace {

#ifdef JEX_TEST_HOOKS
constexpr bool kAgentHasTestHooks = true;
#else
constexpr bool kAgentHasTestHooks = false;
#endif

// Half an hour off a whole hour, so that a wrong offset shows in the minutes
// too; a POSIX rule needs no time-zone files.
constexpr const char* kZone = "XST-05:30";

std::string Text(const String& s) {
  return std::string(s.Data() ? s.Data() : "", s.Length());
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The open descriptors of a process, each by what it refers to; sockets and
// pipes by kind only, since a new one has a new number.
std::vector<std::string> Descriptors(pid_t pid) {
  std::vector<std::string> targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    target = target.substr(0, target.find(":["));
    targets.push_back(target);
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

// The descriptors once two looks 100 ms apart agree: a connection just
// answered may still be on its way out.
std::vector<std::string> SteadyDescriptors(pid_t pid) {
  std::vector<std::string> last = Descriptors(pid);
  for (int look = 0; look < 30; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> now = Descriptors(pid);
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + " ";
  return text;
}

std::string Executable(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Seconds between a log line's "[MM/DD/YYYY HH:MM:SS]" stamp, read as local
// time, and now; a large figure when the line has no stamp.
double StampAge(const std::string& line) {
  std::tm stamp = {};
  if (line.size() < 21 || !strptime(line.c_str() + 1, "%m/%d/%Y %H:%M:%S", &stamp)) return 1e9;
  stamp.tm_isdst = -1;
  return std::difftime(std::time(nullptr), std::mktime(&stamp));
}

// The whole line of `text` that ends with `ending`; empty when none does.
std::string LineWith(const std::string& text, const std::string& ending) {
  const size_t end = text.find(ending);
  if (end == std::string::npos) return "";
  const size_t start = text.rfind('\n', end);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, end + ending.size() - from);
}

class FaultE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kAgentHasTestHooks) GTEST_SKIP() << "the agent is built without its test hooks";
    setenv("TZ", kZone, 1);
    tzset();
    agent_.Config()["fileexists"] = "1";
    agent_.Config()["external"] = "1";
    WriteFile(agent_.Dir().File("present.txt"), "here\n");
  }

  // Starts the agent in the foreground; with a grace of 0 any fault a whole
  // second after start counts as late.
  void Start(const char* graceSeconds) {
    if (graceSeconds) {
      setenv("JEX_TEST_RESTART_GRACE", graceSeconds, 1);
    } else {
      unsetenv("JEX_TEST_RESTART_GRACE");
    }
    ASSERT_TRUE(agent_.Start()) << agent_.Output();
  }

  void FaultLate() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    kill(agent_.Pid(), SIGUSR2);
  }

  bool Restarted() const {
    return Eventually([&] { return Occurrences(agent_.Output(), "Listening...") == 2; }, 20000);
  }

  std::string FileExists() const {
    return Text(
        agent_.Query("TEST-FileExists", {String(agent_.Dir().File("present.txt").c_str())}));
  }

  jextest::EnvRestorer zone_{"TZ"};
  jextest::EnvRestorer grace_{"JEX_TEST_RESTART_GRACE"};
  AgentProcess agent_;
};

TEST_F(FaultE2E, LateFaultRestartsTheAgentInPlace) {
  Start("0");
  ASSERT_EQ(FileExists().substr(0, 4), "200\n");
  const pid_t pid = agent_.Pid();
  const std::vector<std::string> fresh = SteadyDescriptors(pid);

  // A slow request is in flight when the fault comes: its connection goes
  // with the faulted process instead of hanging on in the new one.
  TAgentEndpoint slowEndpoint = agent_.Endpoint();
  slowEndpoint.TimeoutMs = 15000;  // bounds the wait below
  const auto sent = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] {
    String reply;
    String error;
    QueryAgent(slowEndpoint,
               BuildRequestText("TEST-ExternalPrg",
                                {String("sleep 8"), String(), String(), String("30000")}),
               reply, error);
    return Text(reply);
  });
  FaultLate();

  ASSERT_TRUE(Restarted()) << agent_.Output();
  EXPECT_TRUE(agent_.Running());
  EXPECT_EQ(agent_.Pid(), pid);
  EXPECT_EQ(FileExists().substr(0, 4), "200\n");
  EXPECT_EQ(slow.get(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(6))
      << "the slow request's connection outlived the faulted process";
  EXPECT_TRUE(Eventually([&] { return Descriptors(pid) == fresh; }, 5000))
      << "descriptors of the faulted process live on in the new one: before " << Joined(fresh)
      << "; after " << Joined(Descriptors(pid));

  // Both lines on the console and, LogFails being on by default, in the
  // failure log, stamped with the local time.
  const std::string console = agent_.Output();
  const std::string log = ReadFile(agent_.Dir().File("log2.txt"));
  const std::string consoleStamp = "[jex][##:##:##]\t jex\t\t ";
  const std::string logStamp = "[##/##/#### ##:##:##]\t jex\t\t ";
  for (const std::string text : {"Segmentation fault!!\n", "Restarting..\n"}) {
    const std::string consoleLine = LineWith(console, text);
    EXPECT_TRUE(jextest::MatchesDigits(consoleLine, consoleStamp + text)) << console;
    const std::string logLine = LineWith(log, text);
    EXPECT_TRUE(jextest::MatchesDigits(logLine, logStamp + text)) << log;
    EXPECT_LT(std::abs(StampAge(logLine)), 30) << logLine;
  }
  EXPECT_LT(log.find("Segmentation fault!!"), log.find("Restarting..")) << log;
}

TEST_F(FaultE2E, EarlyFaultEndsTheAgent) {
  Start(nullptr);
  ASSERT_EQ(FileExists().substr(0, 4), "200\n");
  kill(agent_.Pid(), SIGUSR2);
  EXPECT_EQ(agent_.WaitExit(10000), -1);
  EXPECT_EQ(agent_.EndSignal(), SIGSEGV);
  const std::string console = agent_.Output();
  EXPECT_NE(console.find("Segmentation fault!!\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("Restarting.."), std::string::npos) << console;
  EXPECT_EQ(Occurrences(console, "Listening..."), 1) << console;
}

// JexPath is read from the file at each reload: the restart runs the path
// in force at the time of the fault.
TEST_F(FaultE2E, RestartRunsTheReloadedAgentPath) {
  const std::string copy = agent_.Dir().File("jex-copy");
  std::filesystem::copy_file(AgentBinary(), copy);
  Start("0");
  agent_.Config()["jexpath"] = copy;
  agent_.Config()["comment"] = "moved";
  agent_.WriteConfig();
  kill(agent_.Pid(), SIGHUP);
  ASSERT_TRUE(Eventually(
      [&] { return Text(agent_.Query("GetInfo")).find("\nComment=moved\n") != std::string::npos; },
      5000));
  FaultLate();
  ASSERT_TRUE(Restarted()) << agent_.Output();
  EXPECT_EQ(Executable(agent_.Pid()), copy);
  EXPECT_EQ(FileExists().substr(0, 4), "200\n");
}

}  // namespace
}  // namespace e2e
