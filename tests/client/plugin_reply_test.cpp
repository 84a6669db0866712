// How the plugin reads each command's reply and judges it: a table of
// replies as the agent writes them, with thresholds, to the plugin's whole
// output; the result codes; and the choices that do not fit a command.
#include "client/plugin_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An outcome with Replied set and the exact reply bytes, as if the agent had answered.
TQueryOutcome Replied(const std::string& text) {
  TQueryOutcome outcome;
  outcome.Replied = true;
  outcome.Reply.AddData(text.data(), static_cast<int>(text.size()));
  return outcome;
}

// A null limit, or one ParseRange refuses, leaves that threshold unset with no error.
TJudging Thresholds(const char* warning, const char* critical) {
  TJudging judging;
  std::string error;
  TRange range;
  if (warning && ParseRange(warning, range, error)) judging.Thresholds.Warning = range;
  if (critical && ParseRange(critical, range, error)) judging.Thresholds.Critical = range;
  return judging;
}

struct Case {
  const char* command;
  std::vector<std::string> params;
  const char* reply;
  const char* warning;
  const char* critical;
  TPluginState state;
  const char* output;
};

// The output reads "JEX NAME STATE - text | perf", with long output on the lines after it. For
// example, FileExists "90" in "min" is 5400 s, which is past warning 3600 but not critical 7200,
// so WARNING. UNC counts used as total minus free, 600, over used plus available, 900, which gives
// 66.67%.
TEST(PluginReply, EveryCommandsValueUnitAndLabel) {
  // Ranges follow the plugin convention: "~:1000000000" alerts above 1e9, "1:" alerts below 1, and
  // "3735928559:3735928559" is OK only at exactly that value. TCP's 153 ms becomes 0.153 s against
  // 0.1, and the rest of its reply goes to long output.
  const std::vector<Case> cases = {
      {"TEST-FileExists",
       {"/etc/hosts"},
       "200\n   188\n01022024101010\n01022024101010\n/etc/hosts\nmin\n90\n",
       "3600",
       "7200",
       TPluginState::kWarning,
       "JEX FILEEXISTS WARNING - /etc/hosts: 188 B, modified 90 min ago | "
       "'age'=5400s;3600;7200;0 'size'=188B;;;0\n"},
      {"TEST-CountFiles",
       {"/var/spool/mqueue", "*", "0", "0", ""},
       "200\n1200\n",
       "1000",
       "5000",
       TPluginState::kWarning,
       "JEX COUNTFILES WARNING - 1200 files in /var/spool/mqueue | 'files'=1200;1000;5000;0\n"},
      {"TEST-CountFiles",
       {"/q"},
       "200\n0\n",
       "1000",
       "5000",
       TPluginState::kOk,
       "JEX COUNTFILES OK - 0 files in /q | 'files'=0;1000;5000;0\n"},
      {"TEST-FolderSize",
       {"/var/log", "1"},
       "200\n1073741824\n",
       nullptr,
       "~:1000000000",
       TPluginState::kCritical,
       "JEX FOLDERSIZE CRITICAL - /var/log: 1073741824 B | 'size'=1073741824B;;~:1000000000;0\n"},
      {"TEST-UNC",
       {"/"},
       "200\n  1000\n   400\n   300\n",
       "50",
       "90",
       TPluginState::kWarning,
       "JEX UNC WARNING - /: 66.67% used, 300 B available of 1000 B | "
       "'used'=66.67%;50;90;0;100 'avail'=300B;;;0;1000 'free'=400B;;;0;1000 'total'=1000B;;;0\n"},
      {"TEST-Process",
       {"", "sshd"},
       "200\n0\n",
       nullptr,
       "1:",
       TPluginState::kCritical,
       "JEX PROCESS CRITICAL - 0 processes named sshd | 'procs'=0;;1:;0\n"},
      {"TEST-CPU",
       {},
       "200\n12.5000\n",
       "80",
       "95",
       TPluginState::kOk,
       "JEX CPU OK - CPU usage 12.5% | 'cpu'=12.5%;80;95;0;100\n"},
      {"TEST-TCP",
       {"mail", "25", "3000", "", "4"},
       "200\n153\n220 \n",
       "0.1",
       "1",
       TPluginState::kWarning,
       "JEX TCP WARNING - mail:25 answered in 153 ms | 'time'=0.153s;0.1;1;0\n220 \n"},
      {"TEST-UDP",
       {"ns", "53"},
       "200\n7\n\n",
       nullptr,
       nullptr,
       TPluginState::kOk,
       "JEX UDP OK - ns:53 answered in 7 ms | 'time'=0.007s;;;0\n"},
      {"TEST-ExternalPrg",
       {"/bin/check"},
       "200\n2\n",
       "0",
       "1",
       TPluginState::kCritical,
       "JEX EXTERNALPRG CRITICAL - exit code 2 | 'exit'=2;0;1\n"},
      {"TEST-FileCRC",
       {"/bin/ls"},
       "200\n3735928559\n",
       nullptr,
       "3735928559:3735928559",
       TPluginState::kOk,
       "JEX FILECRC OK - CRC-32 of /bin/ls is 3735928559\n"},
      {"TEST-ShellScript",
       {"/bin/sh %script%"},
       "200\nscriptres: 42 queued\na%0D%0Ab%0D%0A\n",
       "40",
       nullptr,
       TPluginState::kWarning,
       "JEX SHELLSCRIPT WARNING - scriptres: 42 queued | 'result'=42;40\na\nb\n"},
      {"TEST-ShellScript",
       {"/bin/sh %script%"},
       "200\nall fine\n\n",
       "40",
       nullptr,
       TPluginState::kUnknown,
       "JEX SHELLSCRIPT UNKNOWN - all fine (no value to compare with the thresholds)\n"},
      {"GetInfo",
       {},
       "200\nAgentName=x\nPort=1055\n",
       nullptr,
       nullptr,
       TPluginState::kOk,
       "JEX GETINFO OK - AgentName=x\nPort=1055\n"},
      {"ACT-Syslog",
       {"loghost"},
       "200\nSyslog: Data to loghost has been sent",
       nullptr,
       nullptr,
       TPluginState::kOk,
       "JEX SYSLOG OK - Syslog: Data to loghost has been sent\n"},
  };
  // ShellScript takes the number after "scriptres:" (42 against warning 40 gives WARNING), and
  // "%0D%0A" becomes line breaks in long output. With no number it is UNKNOWN. GetInfo and Syslog
  // print their reply lines without judging them.
  for (const Case& c : cases) {
    const TPluginResult result = JudgeOutcome(c.command, c.params, Replied(c.reply),
                                              Thresholds(c.warning, c.critical), "agent:1055");
    EXPECT_EQ(result.State, c.state) << c.command << ": " << c.reply;
    EXPECT_EQ(FormatPluginOutput(result), c.output) << c.command << ": " << c.reply;
  }
}

// Only 301 gives CRITICAL, using the agent's first text line, or "test failed (301)" when there is
// none. The other non-200 codes are UNKNOWN, prefixed "agent answered N:". A non-numeric value or
// an empty reply is also UNKNOWN. No case produces perf data.
TEST(PluginReply, ResultCodesMapToStatesWithTheAgentsReason) {
  struct CodeCase {
    const char* reply;
    TPluginState state;
    const char* text;
  };
  const std::vector<CodeCase> cases = {
      {"301\nno such file or acess denied", TPluginState::kCritical,
       "no such file or acess denied"},
      {"301\nTimeout\n0\n", TPluginState::kCritical, "Timeout"},
      {"301\n", TPluginState::kCritical, "test failed (301)"},
      {"300\nCannot reload", TPluginState::kUnknown, "agent answered 300: Cannot reload"},
      {"500\nNot applicable for UNIX/Linux", TPluginState::kUnknown,
       "agent answered 500: Not applicable for UNIX/Linux"},
      {"501\nWrong parameter", TPluginState::kUnknown, "agent answered 501: Wrong parameter"},
      {"502\nEndOfTransmission signal missed", TPluginState::kUnknown,
       "agent answered 502: EndOfTransmission signal missed"},
      {"600\ntest is not allowed", TPluginState::kUnknown,
       "agent answered 600: test is not allowed"},
      {"200\nnot a number\n", TPluginState::kUnknown,
       "unexpected reply: reply has no files on line 2"},
      {"", TPluginState::kUnknown, "agent answered nothing"},
  };
  for (const CodeCase& c : cases) {
    const TPluginResult result =
        JudgeOutcome("TEST-CountFiles", {"/q"}, Replied(c.reply), Thresholds("1", "2"), "a:1");
    EXPECT_EQ(result.State, c.state) << c.reply;
    EXPECT_EQ(result.Text, c.text) << c.reply;
    EXPECT_EQ(result.Perf, "") << c.reply;
  }
}

// With no reply the state is UNKNOWN and the text names the host label and the connection error.
// NoReplyState replaces only the state.
TEST(PluginReply, NoReplyIsUnknownOrTheChosenState) {
  TQueryOutcome none;
  none.Error = "connect: Connection refused";
  TJudging judging;
  TPluginResult result = JudgeOutcome("TEST-CPU", {}, none, judging, "web1:1055");
  EXPECT_EQ(FormatPluginOutput(result),
            "JEX CPU UNKNOWN - no reply from web1:1055: connect: Connection refused\n");
  judging.NoReplyState = TPluginState::kCritical;
  EXPECT_EQ(JudgeOutcome("TEST-CPU", {}, none, judging, "web1:1055").State,
            TPluginState::kCritical);
}

// By default found is OK and not found is CRITICAL. FoundState and NotFoundState can reverse that.
// The six-parameter form compares the two paths and reports them as alike.
TEST(PluginReply, FoundOrNotGivesTheStatesTheUserChose) {
  TJudging judging;
  const std::vector<std::string> search = {"3", "/var/log/app.log", "FATAL", "1", "0"};
  TPluginResult found = JudgeOutcome("TEST-FileCompare", search, Replied("200\n1\n"), judging, "");
  EXPECT_EQ(FormatPluginOutput(found),
            "JEX FILECOMPARE OK - 'FATAL' found in /var/log/app.log | 'found'=1;;;0;1\n");
  EXPECT_EQ(JudgeOutcome("TEST-FileCompare", search, Replied("200\n0\n"), judging, "").State,
            TPluginState::kCritical);
  judging.FoundState = TPluginState::kCritical;
  judging.NotFoundState = TPluginState::kOk;
  EXPECT_EQ(JudgeOutcome("TEST-FileCompare", search, Replied("200\n1\n"), judging, "").State,
            TPluginState::kCritical);
  EXPECT_EQ(JudgeOutcome("TEST-FileCompare", search, Replied("200\n0\n"), judging, "").State,
            TPluginState::kOk);
  const TPluginResult same = JudgeOutcome("TEST-FileCompare", {"1", "/a", "/b", "0", "0", "1"},
                                          Replied("200\n1\n"), TJudging(), "");
  EXPECT_EQ(same.Text, "/a and /b are alike");
}

// Metric "size" judges 188 B against critical 100, so the critical limit appears only in the size
// perf entry and age stays unjudged.
TEST(PluginReply, MetricOptionPicksTheJudgedValue) {
  TJudging judging = Thresholds(nullptr, "100");
  judging.Metric = "size";
  const TPluginResult result = JudgeOutcome(
      "TEST-FileExists", {"/f"}, Replied("200\n   188\nx\nx\n/f\nmin\n0\n"), judging, "");
  EXPECT_EQ(result.State, TPluginState::kCritical);
  EXPECT_EQ(result.Perf, "'age'=0s;;;0 'size'=188B;;100;0");
}

// Thresholds are refused where a command has no value to judge, and FileCompare's error points to
// --found. An unknown metric lists the ones the command has. CheckName upper-cases the name after
// dropping a "TEST-" prefix.
TEST(PluginReply, ChoicesThatDoNotFitTheCommandAreRefused) {
  std::string error;
  EXPECT_TRUE(CheckJudging("TEST-CountFiles", Thresholds("1", "2"), error));
  EXPECT_FALSE(CheckJudging("TEST-FileCompare", Thresholds("1", nullptr), error));
  EXPECT_NE(error.find("--found"), std::string::npos) << error;
  EXPECT_FALSE(CheckJudging("GetInfo", Thresholds(nullptr, "1"), error));
  EXPECT_FALSE(CheckJudging("TEST-Ping", Thresholds(nullptr, "1"), error));
  TJudging judging;
  judging.Metric = "weight";
  EXPECT_FALSE(CheckJudging("TEST-FileExists", judging, error));
  EXPECT_EQ(error, "no metric 'weight' for TEST-FileExists (it has: age, size)");
  judging.Metric = "size";
  EXPECT_TRUE(CheckJudging("TEST-FileExists", judging, error));
  EXPECT_EQ(MetricLabels("TEST-UNC"), (std::vector<std::string>{"used", "avail", "free", "total"}));
  EXPECT_EQ(CheckName("TEST-TextLog2"), "TEXTLOG2");
  EXPECT_EQ(CheckName("GetFilesList"), "GETFILESLIST");
}

// Only a line whose key is exactly "password", in any case and keeping its leading spaces, has its
// value replaced. "PasswordHint" is not a match. PrintableReplyLines leaves out the result-code
// line.
TEST(PluginReply, PasswordLinesOfTheSettingsAreHidden) {
  const TPluginResult result = JudgeOutcome(
      "GetSettings", {}, Replied("200\nPort=1055\n  password = s3cret\nPasswordHint=x\n"),
      TJudging(), "");
  const std::string output = FormatPluginOutput(result);
  EXPECT_EQ(output, "JEX GETSETTINGS OK - Port=1055\n  password =(hidden)\nPasswordHint=x\n");
  EXPECT_EQ(PrintableReplyLines("200\nPassword=s3cret"),
            (std::vector<std::string>{"Password=(hidden)"}));
}

// A '|' in the text or the long output becomes '/', so only the separator pipe is left. CR and LF
// in the status text become spaces, which keeps it on one line.
TEST(PluginReply, OutputKeepsTheStatusLineOneLineAndThePerfDataApart) {
  TPluginResult result;
  result.State = TPluginState::kCritical;
  result.What = "TEXTLOG";
  result.Text = "line with | pipe\rand\nbreaks";
  result.Perf = "'matches'=1;;0;0";
  result.LongOutput = {"a|b"};
  EXPECT_EQ(FormatPluginOutput(result),
            "JEX TEXTLOG CRITICAL - line with / pipe and breaks | 'matches'=1;;0;0\na/b\n");
}

// Whole numbers print with no decimal point, even 1e20, which is past 64-bit range. Fractions keep
// at most six decimals, with trailing zeros dropped.
TEST(PluginReply, NumbersAsThePerformanceDataWritesThem) {
  EXPECT_EQ(FormatNumber(0), "0");
  EXPECT_EQ(FormatNumber(-3), "-3");
  EXPECT_EQ(FormatNumber(270553174016.0), "270553174016");
  EXPECT_EQ(FormatNumber(0.153), "0.153");
  EXPECT_EQ(FormatNumber(12.5), "12.5");
  EXPECT_EQ(FormatNumber(1.0 / 3), "0.333333");
  EXPECT_EQ(FormatNumber(1e20), "100000000000000000000");
}

}  // namespace
