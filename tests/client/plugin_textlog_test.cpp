// Text log checks against a scripted agent: the state travels in every
// request, the check asks again while more matches wait, and the state file
// is kept, replaced whole, or left alone when anything goes wrong.
#include "client/plugin_textlog.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using jextest::ReadFile;
using jextest::Str;
using jextest::TempDir;
using jextest::WriteFile;

// Answers each request with the next scripted reply and keeps the requests.
struct ScriptedAgent {
  std::deque<std::string> replies;
  std::vector<std::vector<std::string>> requests;

  // The closure captures this, so the ScriptedAgent must outlive each run. Every request is
  // recorded, even once replies run out, and from then on it returns the fleet's time-out error.
  TAskAgent Ask() {
    return [this](const std::vector<String>& params) {
      std::vector<std::string> request;
      for (const String& param : params) request.push_back(Str(param));
      requests.push_back(request);
      TQueryOutcome outcome;
      if (replies.empty()) {
        outcome.Error = "Timeout waiting for the reply";
        return outcome;
      }
      outcome.Replied = true;
      outcome.Reply = replies.front().c_str();
      replies.pop_front();
      return outcome;
    };
  }
};

// A "200" reply: result, matched line, more-flag, position, size, time, size.
std::string LogReply(int result, const std::string& line, int more, int position, int size,
                     int time) {
  // Size is written twice. For example, (1010, "error one", 1, 1020, 1000, 50) gives
  // "200\n1010\nerror one\n1\n1020\n1000\n50\n1000\n".
  return "200\n" + std::to_string(result) + "\n" + line + "\n" + std::to_string(more) + "\n" +
         std::to_string(position) + "\n" + std::to_string(size) + "\n" + std::to_string(time) +
         "\n" + std::to_string(size) + "\n";
}

class TextLogCheck : public ::testing::Test {
 protected:
  // Critical "0" makes any match count above zero CRITICAL and zero OK. The state directory lies
  // inside the temporary directory, so every fixture starts without state.
  void SetUp() override {
    check.Host = "web1";
    check.Port = 1055;
    check.Command = "TEST-TextLog";
    check.Params = {"/var/log/app.log", "error", "0", "0", "0", "0"};
    check.StateDirectory = dir.File("state");
    TRange critical;
    std::string error;
    ASSERT_TRUE(ParseRange("0", critical, error));
    judging.Thresholds.Critical = critical;
  }
  TPluginResult Run() { return RunTextLogCheck(check, judging, agent.Ask()); }
  std::string StatePath() const { return TextLogStatePath(check); }

  TempDir dir;
  TTextLogCheck check;
  TJudging judging;
  ScriptedAgent agent;
};

// With no state file the request ends in three zeros and the file's end is only recorded. The next
// run sends 999/1000/50, asks again at each reply's position while the more-flag is 1, counts two
// matches, decodes "%0D" to CR, and saves the final reply's state.
TEST_F(TextLogCheck, StateTravelsAndMoreMatchesAreFetchedAndCounted) {
  agent.replies = {LogReply(0, "", 0, 999, 1000, 50)};
  TPluginResult result = Run();
  EXPECT_EQ(result.State, TPluginState::kOk);
  EXPECT_EQ(result.Text, "first check of /var/log/app.log: its end is recorded");
  ASSERT_EQ(agent.requests.size(), 1u);
  EXPECT_EQ(agent.requests[0], (std::vector<std::string>{"/var/log/app.log", "error", "0", "0", "0",
                                                         "0", "0", "0", "0"}));

  agent.replies = {LogReply(1010, "error one", 1, 1020, 1000, 50),
                   LogReply(1030, "error%0D two", 1, 1040, 1000, 50),
                   LogReply(0, "", 0, 1100, 1100, 60)};
  result = Run();
  EXPECT_EQ(result.State, TPluginState::kCritical);
  EXPECT_EQ(result.Text, "2 matches in /var/log/app.log, last: error\r two");
  EXPECT_EQ(result.Perf, "'matches'=2;;0;0");
  ASSERT_EQ(agent.requests.size(), 4u);
  EXPECT_EQ(agent.requests[1][2], "999");
  EXPECT_EQ(agent.requests[1][3], "1000");
  EXPECT_EQ(agent.requests[1][4], "50");
  EXPECT_EQ(agent.requests[2][2], "1020") << "resumes after the first match";
  EXPECT_EQ(agent.requests[3][2], "1040");
  const std::string state = *ReadFile(StatePath());
  EXPECT_NE(state.find("position=1100\nsize=1100\ntime=60\n"), std::string::npos) << state;

  agent.replies = {LogReply(0, "", 0, 1100, 1100, 60)};
  result = Run();
  EXPECT_EQ(result.State, TPluginState::kOk);
  EXPECT_EQ(result.Text, "no new matches in /var/log/app.log");
}

// TEST-TextLog2 puts the three state values right after the file name, so seven parameters become
// ten. CheckTextLogParams refuses TextLog2 with only two parameters, yet accepts "x" in
// TEST-TextLog's second place.
TEST_F(TextLogCheck, SecondCommandTakesTheStateAfterTheFile) {
  check.Command = "TEST-TextLog2";
  check.Params = {"/var/log/app.log", "0", "error", "0", "0", "0", "0"};
  const std::vector<String> request =
      TextLogRequestParams(check.Command, check.Params, "7", "8", "9");
  ASSERT_EQ(request.size(), 10u);
  EXPECT_EQ(Str(request[1]), "7");
  EXPECT_EQ(Str(request[3]), "9");
  EXPECT_EQ(Str(request[4]), "0");
  EXPECT_EQ(Str(request[5]), "error");
  agent.replies = {"200\n5\nerror x\n0\n10\n10\n3\n10\n1\n"};
  EXPECT_EQ(Run().Text, "1 match in /var/log/app.log, last: error x");
  std::string error;
  EXPECT_FALSE(CheckTextLogParams("TEST-TextLog2", {"/f", "0"}, error));
  EXPECT_TRUE(CheckTextLogParams("TEST-TextLog", {"/f", "x"}, error));
}

// The path changes with host, port and search text (Params[1]). It always begins with
// "textlog-host-port-" in StateDirectory.
TEST_F(TextLogCheck, OneStateFilePerAgentPortAndSearch) {
  const std::string first = StatePath();
  check.Port = 1056;
  const std::string otherPort = StatePath();
  check.Port = 1055;
  check.Params[1] = "warning";
  const std::string otherSearch = StatePath();
  check.Host = "web2";
  EXPECT_NE(first, otherPort);
  EXPECT_NE(first, otherSearch);
  EXPECT_NE(otherSearch, StatePath());
  EXPECT_EQ(first.rfind(check.StateDirectory + "/textlog-web1-1055-", 0), 0u) << first;
}

// A 301 gives CRITICAL with the agent's text, while no reply or a garbled 200 gives UNKNOWN, and
// the saved file stays byte for byte. A non-numeric, unreadable or position-less state gives
// UNKNOWN mentioning "corrupt", sends no request and leaves the file alone.
TEST_F(TextLogCheck, FailuresLeaveTheStateFileAsItWas) {
  agent.replies = {LogReply(0, "", 0, 500, 501, 5)};
  Run();
  const std::string saved = *ReadFile(StatePath());

  // The first exchange fails: nothing is saved, the code decides the state.
  agent.replies = {"301\nFile does not exist"};
  TPluginResult result = Run();
  EXPECT_EQ(result.State, TPluginState::kCritical);
  EXPECT_EQ(result.Text, "File does not exist");
  agent.replies = {};
  EXPECT_EQ(Run().State, TPluginState::kUnknown);
  agent.replies = {"200\ngarbage\n"};
  EXPECT_EQ(Run().State, TPluginState::kUnknown);
  EXPECT_EQ(ReadFile(StatePath()), saved);

  // A corrupt state: UNKNOWN, the agent is not asked, the file stays.
  for (const std::string& corrupt : {std::string("position=abc\nsize=1\ntime=1\n"),
                                     std::string("garbage"), std::string("size=1\ntime=1\n")}) {
    WriteFile(StatePath(), corrupt);
    agent.requests.clear();
    result = Run();
    EXPECT_EQ(result.State, TPluginState::kUnknown) << corrupt;
    EXPECT_NE(result.Text.find("corrupt"), std::string::npos) << result.Text;
    EXPECT_TRUE(agent.requests.empty());
    EXPECT_EQ(ReadFile(StatePath()), corrupt);
  }
}

// A failure after a good exchange keeps the count and its state, reports why it stopped, and saves
// position 30 from the last good reply.
TEST_F(TextLogCheck, LaterFailureKeepsWhatWasCountedAndItsState) {
  agent.replies = {LogReply(0, "", 0, 10, 11, 5)};
  Run();
  agent.replies = {LogReply(20, "error a", 1, 30, 11, 5)};  // then no reply
  const TPluginResult result = Run();
  EXPECT_EQ(result.State, TPluginState::kCritical);
  EXPECT_EQ(result.Text,
            "1 match in /var/log/app.log, last: error a (stopped early: Timeout waiting for the "
            "reply)");
  EXPECT_NE(ReadFile(StatePath())->find("position=30\n"), std::string::npos);
}

// MaxRequests caps the exchanges even while the more-flag is 1. The text says more follow, and
// position 4 from the second reply is saved, so the next run resumes from there.
TEST_F(TextLogCheck, AtMostTheGivenNumberOfExchanges) {
  check.MaxRequests = 2;
  agent.replies = {LogReply(1, "a", 1, 2, 9, 1), LogReply(3, "b", 1, 4, 9, 1),
                   LogReply(5, "c", 1, 6, 9, 1)};
  const TPluginResult result = Run();
  EXPECT_EQ(agent.requests.size(), 2u);
  EXPECT_EQ(result.Text, "2 matches in /var/log/app.log, last: b (more follow)");
  EXPECT_NE(ReadFile(StatePath())->find("position=4\n"), std::string::npos);
}

}  // namespace
