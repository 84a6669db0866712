// check_jex against the real agent over loopback: what each reply and
// threshold gives (exit code, status line, performance data), ranges that
// are no ranges, agents that refuse or stay silent, the text log state over
// several runs, and the way engines run plugins (no terminal, no HOME,
// another user, many at once).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_harness.h"
#include "tests/e2e/client_harness.h"

namespace e2e {
namespace {

// Used as both the user and the group id: ExecClient passes the one value to setgid and setuid
// after clearing supplementary groups.
constexpr uid_t kNobody = 65534;

// An empty part always counts as contained, since find of an empty string returns 0.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// SetUp gives every test a second temporary folder with three 5-byte logs and a CPU script, plus a
// started agent that allows most file tests and forbids the CRC one. Check then runs the plugin
// against that agent with its password file.
class CheckJexE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(files.Ok());
    // Three files of five bytes each: counted as 3 files and summed to 15 B in the cases below.
    for (const char* name : {"a.log", "b.log", "c.log"}) WriteFile(files.File(name), "12345");
    // The agent runs this script for TEST-CPU, so the usage it reports is always 12.5. It needs
    // the executable mode set on the next line to run.
    WriteFile(files.File("cpu.sh"), "#!/bin/sh\necho 12.5\n");
    chmod(files.File("cpu.sh").c_str(), 0755);
    auto& config = agent.Config();
    for (const char* key :
         {"fileexists", "countfiles", "foldersize", "comparefiles", "textlog", "cpuusage", "unc"}) {
      config[key] = "1";
    }
    // Turned off so that TEST-FileCRC comes back as the agent's 600 "test is not allowed" reply.
    config["filecrc"] = "0";
    config["cpuusagescript"] = files.File("cpu.sh");
    // Started only after every key above is set.
    ASSERT_TRUE(agent.Start()) << agent.Output();
    passwordFile = agent.Dir().File("monitor.pw");
    // The file named to the plugin with -W in Check.
    WriteFile(passwordFile, agent.Config()["password"] + "\n");
  }

  // Port 0 means this fixture's agent. Any other port sends the request elsewhere, such as a
  // refusing port or a silent listener. The caller's arguments follow the port and password file.
  ClientResult Check(const std::vector<std::string>& args, int port = 0) const {
    ClientRun run;
    run.Args = {PluginBinary(), "-p", std::to_string(port ? port : agent.Port()), "-W",
                passwordFile};
    run.Args.insert(run.Args.end(), args.begin(), args.end());
    return RunClient(run);
  }

  TempDir files;
  AgentProcess agent;
  std::string passwordFile;
};

TEST_F(CheckJexE2E, RepliesAndThresholdsGiveStateStatusLineAndPerformanceData) {
  const std::string dir = files.Path();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  };
  // Worked thresholds: 5 B against -c 4 is CRITICAL; 3 files against -w 2 -c 5 is WARNING; "@3:3"
  // alerts inside 3..3, so 3 warns; "~:15" holds 15, so OK; "16:" excludes 15, so CRITICAL; 12.5%
  // against -w 10 is WARNING. Agent error codes (600, 500, 501) become UNKNOWN.
  const std::vector<Case> cases = {
      {{"-w", "3600", "-c", "7200", "TEST-FileExists", dir + "/a.log"},
       0,
       "JEX FILEEXISTS OK - " + dir +
           "/a.log: 5 B, modified 0 min ago | 'age'=0s;3600;7200;0 "
           "'size'=5B;;;0\n"},
      {{"-m", "size", "-c", "4", "TEST-FileExists", dir + "/a.log"},
       2,
       "JEX FILEEXISTS CRITICAL - " + dir +
           "/a.log: 5 B, modified 0 min ago | 'age'=0s;;;0 "
           "'size'=5B;;4;0\n"},
      {{"-w", "2", "-c", "5", "TEST-CountFiles", dir, "*.log", "0", "0", ""},
       1,
       "JEX COUNTFILES WARNING - 3 files in " + dir + " | 'files'=3;2;5;0\n"},
      {{"-w", "@3:3", "TEST-CountFiles", dir, "*.log", "0", "0", ""},
       1,
       "JEX COUNTFILES WARNING - 3 files in " + dir + " | 'files'=3;@3:3;;0\n"},
      {{"-c", "~:15", "TEST-FolderSize", dir + "/*.log", "0"},
       0,
       "JEX FOLDERSIZE OK - " + dir + "/*.log: 15 B | 'size'=15B;;~:15;0\n"},
      {{"-c", "16:", "TEST-FolderSize", dir + "/*.log", "0"},
       2,
       "JEX FOLDERSIZE CRITICAL - " + dir + "/*.log: 15 B | 'size'=15B;;16:;0\n"},
      {{"-w", "10", "-c", "95", "TEST-CPU"},
       1,
       "JEX CPU WARNING - CPU usage 12.5% | 'cpu'=12.5%;10;95;0;100\n"},
      {{"TEST-FileCompare", "3", dir + "/a.log", "234", "0", "0"},
       0,
       "JEX FILECOMPARE OK - '234' found in " + dir + "/a.log | 'found'=1;;;0;1\n"},
      {{"--found", "CRITICAL", "--not-found", "OK", "TEST-FileCompare", "3", dir + "/a.log", "234",
        "0", "0"},
       2,
       "JEX FILECOMPARE CRITICAL - '234' found in " + dir + "/a.log | 'found'=1;;;0;1\n"},
      {{"-c", "1", "TEST-CountFiles", dir + "/missing", "*", "0", "0", ""},
       2,
       "JEX COUNTFILES CRITICAL - Folder doesn`t exist or access denied\n"},
      {{"TEST-FileCRC", dir + "/a.log"},
       3,
       "JEX FILECRC UNKNOWN - agent answered 600: test is not allowed\n"},
      {{"TEST-Service", "sshd"},
       3,
       "JEX SERVICE UNKNOWN - agent answered 500: Not applicable for UNIX/Linux\n"},
      {{"NoSuchCommand"},
       3,
       "JEX NOSUCHCOMMAND UNKNOWN - agent answered 500: Unknown command "
       "\"NoSuchCommand\"\n"},
      {{"-c", "1", "TEST-CountFiles", dir, "*", "0", "9", ""},
       3,
       "JEX COUNTFILES UNKNOWN - agent answered 501: Wrong parameter\n"},
  };
  // Each case must match stdout exactly and leave stderr empty.
  for (const Case& c : cases) {
    const ClientResult result = Check(c.args);
    EXPECT_EQ(result.ExitCode, c.exitCode) << c.output << result.Out;
    EXPECT_EQ(result.Out, c.output);
    EXPECT_EQ(result.Err, "");
  }
  // Disk figures vary between machines, so only the fixed parts are checked: the 99.99 warning in
  // the 'used' performance data with range 0..100, followed by 'avail'.
  const ClientResult disk = Check({"-w", "99.99", "TEST-UNC", "/"});
  EXPECT_TRUE(Contains(disk.Out, "JEX UNC ")) << disk.Out;
  EXPECT_TRUE(Contains(disk.Out, " | 'used'=")) << disk.Out;
  EXPECT_TRUE(Contains(disk.Out, "%;99.99;;0;100 'avail'=")) << disk.Out;
}

TEST_F(CheckJexE2E, RangesThatAreNoRangesAndOtherMisuseAreUnknownWithUsage) {
  // None of these reach an agent, and no -p is given. Examples: "10:5" has its start above its
  // end, "@" has no bounds, and "1:2:3" has three parts. Each must exit 3 with a "check_jex: "
  // message and the usage text.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-w", "10:5", "TEST-CPU"},
           {"-c", "@", "TEST-CPU"},
           {"-w", "1:2:3", "TEST-CPU"},
           {"-c", "ten", "TEST-CPU"},
           {"-c", "1", "TEST-FileCompare", "1", "/a", "/b"},
           {"-m", "weight", "TEST-FileExists", "/etc/hosts"},
           {"--found", "MAYBE", "TEST-FileCompare"},
           {"-t", "0", "TEST-CPU"},
           {"-t", "5:SOON", "TEST-CPU"},
           {"-p", "70000", "TEST-CPU"},
           {"--no-such-option", "TEST-CPU"},
           {"TEST-TextLog", "/var/log/syslog"},
           {},
       }) {
    ClientRun run;
    run.Args = {PluginBinary()};
    run.Args.insert(run.Args.end(), args.begin(), args.end());
    const ClientResult result = RunClient(run);
    EXPECT_EQ(result.ExitCode, 3) << result.Out;
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(result.Out.rfind("check_jex: ", 0), 0u) << result.Out;
    EXPECT_TRUE(Contains(result.Out, "\nUsage: check_jex ")) << result.Out;
  }
  // Asking for help or the version is no misuse and exits 0.
  ClientRun help;
  help.Args = {PluginBinary(), "--help"};
  EXPECT_EQ(RunClient(help).ExitCode, 0);
  help.Args = {PluginBinary(), "-V"};
  const ClientResult version = RunClient(help);
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Out.rfind("check_jex ", 0), 0u) << version.Out;
}

TEST_F(CheckJexE2E, RefusedAndSilentAgentsAreUnknownOrCriticalWithTheSwitch) {
  // Nothing listens on this port, so the connect is refused. The default is UNKNOWN (3); -u turns
  // an unreachable agent into CRITICAL (2).
  const int refusing = FreePort();
  ClientResult result = Check({"TEST-CPU"}, refusing);
  EXPECT_EQ(result.ExitCode, 3);
  EXPECT_EQ(result.Out, "JEX CPU UNKNOWN - no reply from 127.0.0.1:" + std::to_string(refusing) +
                            ": connect: Connection refused\n");
  EXPECT_EQ(Check({"-u", "TEST-CPU"}, refusing).ExitCode, 2);

  // The kernel completes the connection but nothing ever answers, so only the plugin's -t time-out
  // ends the run.
  SilentListener silent;
  result = Check({"-t", "1", "TEST-CPU"}, silent.Port());
  EXPECT_EQ(result.ExitCode, 3) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "JEX CPU UNKNOWN - no reply from 127.0.0.1:" +
                                       std::to_string(silent.Port()) + ": Timeout"))
      << result.Out;
  // With -t 1 the whole run must take at least 900 ms and under 2500 ms.
  EXPECT_GE(result.Ms, 900);
  EXPECT_LT(result.Ms, 2500) << "the time-out bounds the whole run";
  // "1:CRITICAL" sets the state reported on a time-out.
  result = Check({"-t", "1:CRITICAL", "TEST-CPU"}, silent.Port());
  EXPECT_EQ(result.ExitCode, 2) << result.Out;
  EXPECT_EQ(Check({"-t", "1", "-u", "TEST-CPU"}, silent.Port()).ExitCode, 2);
}

// The state under -s records where the log was last read. The first run only records the end.
// Later runs count new lines containing "error" against -c 0, so any match is CRITICAL.
TEST_F(CheckJexE2E, TextLogStateCarriesOverRunsAndRotation) {
  const std::string log = files.File("app.log");
  const std::string states = files.File("state");
  WriteFile(log, "start\nnothing yet\n");
  const std::vector<std::string> textLog = {"-s", states, "-c", "0", "TEST-TextLog", log, "error",
                                            "0",  "0",    "0",  "0"};
  ClientResult result = Check(textLog);
  EXPECT_EQ(result.ExitCode, 0) << result.Out;
  EXPECT_EQ(result.Out, "JEX TEXTLOG OK - first check of " + log +
                            ": its end is recorded | 'matches'=0;;0;0\n");

  // Two new "error" lines after the recorded end: 2 > 0 gives CRITICAL, and the last match is also
  // printed on its own line.
  WriteFile(log, "start\nnothing yet\nerror one\nfine\nerror two\n");
  result = Check(textLog);
  EXPECT_EQ(result.ExitCode, 2) << result.Out;
  EXPECT_EQ(result.Out, "JEX TEXTLOG CRITICAL - 2 matches in " + log +
                            ", last: error two | 'matches'=2;;0;0\nerror two\n");
  // Nothing was appended since the previous run, so the count is 0 and the state is OK.
  result = Check(textLog);
  EXPECT_EQ(result.Out, "JEX TEXTLOG OK - no new matches in " + log + " | 'matches'=0;;0;0\n");

  // Rotated: a new, shorter file is read from its start.
  WriteFile(log, "error after rotation\n");
  result = Check(textLog);
  EXPECT_EQ(result.ExitCode, 2) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "1 match in " + log + ", last: error after rotation |"))
      << result.Out;

  // One state file for this agent, port and search; nothing else left there.
  std::vector<std::string> names;
  // The state folder must hold exactly one file, whose name starts with textlog-, the agent host
  // and the agent port.
  for (const auto& entry : std::filesystem::directory_iterator(states)) {
    names.push_back(entry.path().filename());
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("textlog-127.0.0.1-" + std::to_string(agent.Port()) + "-", 0), 0u);
  const std::string statePath = states + "/" + names[0];

  // A corrupt state file: UNKNOWN, and the file stays as it is.
  WriteFile(statePath, "position=12x\nsize=3\ntime=4\n");
  result = Check(textLog);
  EXPECT_EQ(result.ExitCode, 3) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "corrupt")) << result.Out;
  EXPECT_EQ(ReadFile(statePath), "position=12x\nsize=3\ntime=4\n");

  // The other command keeps a state of its own.
  result = Check({"-s", states, "TEST-TextLog2", log, "0", "error", "0", "0", "0", "0"});
  EXPECT_EQ(result.ExitCode, 0) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "JEX TEXTLOG2 OK - first check")) << result.Out;
}

// The plugin as "nobody" can run it: a copy in `folder` (world-readable),
// since the build folder may lie where only root may go (a clone in /root).
std::string PluginNobodyCanRun(const std::string& folder) {
  // overwrite_existing lets a second call into the same folder replace the copy. 0755 lets any
  // user execute it.
  const std::string copy = folder + "/plugin";
  std::filesystem::copy_file(PluginBinary(), copy,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);
  return copy;
}

// The first run records state as the test user. Then the state folder becomes 0555 and the plugin
// runs as nobody when the tests are root, since root would ignore the mode.
TEST_F(CheckJexE2E, UnwritableStateIsUnknownAndLeftAlone) {
  // The plugin runs as an unprivileged user, as engines run it; when the
  // tests run as root, as "nobody", for whom the folder is read-only.
  char shared[] = "/tmp/jex-e2e-state-XXXXXX";
  ASSERT_NE(mkdtemp(shared), nullptr);
  const std::string states = std::string(shared) + "/state";
  const std::string log = files.File("app.log");
  WriteFile(log, "error before\n");
  chmod(shared, 0755);
  const std::vector<std::string> args = {PluginNobodyCanRun(shared),
                                         "-p",
                                         std::to_string(agent.Port()),
                                         "-s",
                                         states,
                                         "TEST-TextLog",
                                         log,
                                         "error",
                                         "0",
                                         "0",
                                         "0",
                                         "0"};
  ClientRun run;
  run.Args = args;
  // Only JEX_PASSWORD is in the child's environment. No -W is passed, so the password comes from
  // there.
  run.Environment =
      std::map<std::string, std::string>{{"JEX_PASSWORD", agent.Config()["password"]}};
  ClientResult result = RunClient(run);  // a first check records the state
  ASSERT_EQ(result.ExitCode, 0) << result.Out;
  std::string statePath;
  for (const auto& entry : std::filesystem::directory_iterator(states)) statePath = entry.path();
  const std::string saved = ReadFile(statePath);

  WriteFile(log, "error before\nerror now\n");
  chmod(shared, 0755);
  chmod(states.c_str(), 0555);
  chmod(statePath.c_str(), 0644);  // readable, as a file of another user may be
  // Only this second run drops to nobody.
  if (geteuid() == 0) run.User = kNobody;
  result = RunClient(run);
  EXPECT_EQ(result.ExitCode, 3) << result.Out << result.Err;
  EXPECT_TRUE(
      Contains(result.Out, "JEX TEXTLOG UNKNOWN - state directory " + states + " is not writable"))
      << result.Out;
  EXPECT_EQ(ReadFile(statePath), saved);

  // Write access comes back so remove_all can delete the state file inside.
  chmod(states.c_str(), 0700);
  std::filesystem::remove_all(shared);
}

TEST_F(CheckJexE2E, RunsAsEnginesRunPluginsAndNeverPrintsThePassword) {
  const std::string password = agent.Config()["password"];
  char shared[] = "/tmp/jex-e2e-np-XXXXXX";
  ASSERT_NE(mkdtemp(shared), nullptr);
  // 0777 lets a plugin running as nobody create its check_jex folder under the engine's state
  // directory.
  chmod(shared, 0777);
  const std::string log = files.File("app.log");
  WriteFile(log, "x\n");
  // No HOME, no terminal, nothing in the environment but the password and
  // the engine's state directory; as "nobody" when the tests run as root.
  ClientRun run;
  run.Environment = std::map<std::string, std::string>{{"JEX_PASSWORD", password},
                                                       {"NP_STATE_DIRECTORY", shared}};
  if (geteuid() == 0) run.User = kNobody;
  const std::string plugin = PluginNobodyCanRun(shared);
  run.Args = {
      plugin, "-p", std::to_string(agent.Port()), "-v", "TEST-TextLog", log, "error", "0", "0",
      "0",    "0"};
  ClientResult result = RunClient(run);
  EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  // With no -s, the state file goes under NP_STATE_DIRECTORY/check_jex. The -v output names it.
  EXPECT_TRUE(Contains(result.Out, "state file: " + std::string(shared) + "/check_jex/textlog-"))
      << result.Out;
  EXPECT_FALSE(Contains(result.Out + result.Err, password));

  // Two -v print the agent's reply code. Neither this output nor stderr may contain the password.
  run.Args = {plugin, "-p", std::to_string(agent.Port()), "-v", "-v", "GetSettings"};
  result = RunClient(run);
  EXPECT_EQ(result.ExitCode, 0) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "agent reply: 200")) << result.Out;
  EXPECT_FALSE(Contains(result.Out + result.Err, password)) << result.Out;
  std::filesystem::remove_all(shared);

  // Many at once, as a scheduler starts them.
  std::vector<std::thread> runs;
  // Each thread writes only its own slot, so no lock is needed. All threads are joined before the
  // codes are read.
  std::vector<int> codes(12, -1);
  for (size_t i = 0; i < codes.size(); ++i) {
    runs.emplace_back([&, i] {
      codes[i] =
          Check({"-c", "5", "TEST-CountFiles", files.Path(), "*.log", "0", "0", ""}).ExitCode;
    });
  }
  for (std::thread& one : runs) one.join();
  for (int code : codes) EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace e2e
