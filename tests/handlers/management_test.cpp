// The management commands: "GetInfo" and "GetSettings" reply lines in their
// order, settings changes applied in memory and saved to the configuration
// file, and "ReloadCfg" reporting the load. Their guards and the run flags of
// "QUIT" and "ReloadApp" are the dispatcher's (tests/server/dispatch_test.cpp).
#include "handlers/management.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/status.h"
#include "handlers/command_table.h"
#include "tests/config/config_test_util.h"
#include "tests/handlers/handler_fixture.h"

namespace jextest {
namespace {

// Written into the test configuration and expected back in the GetSettings "Password=" line.
constexpr const char* kPassword = "secret";

// The thirteen test names are joined with escaped CR LF, and a trailing escape follows the last
// one. Their order gives the positions of the thirteen digits in "Enabled tests".
constexpr const char* kTestNames =
    "Available tests=TCP%0D%0AUDP%0D%0AUNC%0D%0AFolder Size%0D%0ACount Files%0D%0A"
    "File Availability%0D%0AFile Integrity%0D%0AFile Compare%0D%0AText Log%0D%0AProcess%0D%0A"
    "CPU Usage%0D%0AExternal%0D%0AShell Script%0D%0A";
// Three action names, matching the three digits of "Enabled actions".
constexpr const char* kActionNames =
    "Available actions=Execute external command%0D%0ATCP/UDP send%0D%0ASyslog%0D%0A";

// Sets the connection counters for one test and puts them back afterwards.
class CountersScope {
 public:
  // exchange stores the test's value and returns the previous one, which is kept for the
  // destructor. The members are initialised in declaration order, which matches the counter order
  // here.
  CountersScope(int active, int opened, int failed)
      : active_(AgentStatus.ActiveConnections.exchange(active)),
        opened_(AgentStatus.OpenedConnections.exchange(opened)),
        failed_(AgentStatus.FailedConnections.exchange(failed)) {}
  // Restoring in the destructor puts the counters back even when a failed ASSERT leaves the test
  // early.
  ~CountersScope() {
    AgentStatus.ActiveConnections = active_;
    AgentStatus.OpenedConnections = opened_;
    AgentStatus.FailedConnections = failed_;
  }

 private:
  int active_, opened_, failed_;
};

class StatusTest : public HandlerTest {
 protected:
  // The reply's lines, split at LF (a final LF ends the last line).
  static std::vector<std::string> Lines(const JEXReply& reply) {
    // Only LF splits, and a CR stays at the end of its line. For example "200\nA\n" and "200\nA"
    // both give {"200", "A"}, "a\n\nb" gives {"a", "", "b"}, and an empty reply gives no lines.
    std::vector<std::string> lines;
    const std::string all = Str(reply);
    for (size_t start = 0; start < all.size();) {
      const size_t end = all.find('\n', start);
      // When no LF is left, substr with npos takes the rest of the text.
      lines.push_back(all.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  static std::vector<std::string> Run(RequestHandler handler, const std::string& params,
                                      JEXReply& reply) {
    handler(OXRequest(Bytes(params)), reply);
    return Lines(reply);
  }

  // A configuration file in the temporary directory that loads successfully.
  std::string WriteConfig(const std::string& extraLines) const {
    // jexpath is pointed at a file that exists, and tmpdir at the test's temporary directory, so
    // the load can succeed.
    const std::string agent = dir_.File("jex");
    WriteFile(agent, "agent");
    const std::string cfg = dir_.File("jex.cfg");
    WriteFile(cfg, "# test configuration\nport=5710\npassword=" + std::string(kPassword) +
                       "\njexpath=" + agent + "\ntmpdir=" + TmpDir() + "\n" + extraLines);
    return cfg;
  }

  EnvRestorer tmpRestorer_{"TMP"};  // the load exports TMP as well as TMPDIR
};

TEST_F(StatusTest, GetInfoOnDefaultSettings) {
  // The file sets only port, password, paths and the comment. The other lines show the defaults:
  // every test digit is 1, every action digit is 0 and Timeout is 4000.
  JEXSettings.Publish(LoadedSettings(WriteConfig("comment=agent under test\n")));
  CountersScope counters(2, 17, 3);
  JEXReply reply;
  // The request text is passed to show that GetInfo ignores it.
  const std::vector<std::string> lines = Run(GetAgentStatus, "ignored\n", reply);

  const std::vector<std::string> expected = {
      "200",
      "AgentName=TQ Sentrel",
      "AgentPlatform=OpenBSD",
      "AgentVersion=1.29",
      "AgentDeveloper=the jex project, https://jex.example.org",
      "Service=0",
      "Active=0",
      "ActiveConnections=2",
      "OpenedConnections=17",
      "FailedConnections=3",
      kTestNames,
      "Enabled tests=1111111111111",
      "Port=5710",
      "Timeout=4000",
      "Comment=agent under test",
      kActionNames,
      "Enabled actions=000",
  };
  // The host lines depend on the machine, so they are built from uname and appended after the
  // fixed lines.
  utsname host;
  ASSERT_EQ(uname(&host), 0);
  std::vector<std::string> all = expected;
  all.push_back(std::string("HostName=") + host.nodename);
  all.push_back(std::string("RunningOS=") + host.sysname + " " + host.release + " " + host.version);
  all.push_back("OSUpdates=not implemented");
  EXPECT_EQ(lines, all);
  // Lines hides a final LF, so the reply's last byte is checked separately.
  EXPECT_EQ(Str(reply).back(), '\n');
}

// Each digit follows its own flag, in the order of the names.
TEST_F(StatusTest, EnabledDigitsFollowTheirFlags) {
  TJEXSettings s;
  s.EnableTCP = 1;
  s.EnableFileCRC = 1;
  s.EnableShellScript = 1;
  s.EnableTCPUDPAction = 1;
  s.EnableFreeSpace = 1;  // not reported
  s.Comment = "line1\r\nline2 100%";
  JEXSettings.Publish(s);
  JEXReply reply;
  const std::vector<std::string> lines = Run(GetAgentStatus, "", reply);
  ASSERT_GE(lines.size(), 18u);
  // Positions follow kTestNames: TCP is 1st, File Integrity (EnableFileCRC) is 7th and Shell
  // Script is 13th, giving 1000001000001.
  EXPECT_EQ(lines[11], "Enabled tests=1000001000001");
  // The comment goes out as it is, its line break included.
  EXPECT_EQ(lines[14], "Comment=line1\r");
  EXPECT_EQ(lines[15], "line2 100%");
  // TCP/UDP send is the second action name, hence 010.
  EXPECT_EQ(lines[17], "Enabled actions=010");
}

TEST_F(StatusTest, GetSettingsAppendsTheManagementLines) {
  TJEXSettings s;
  s.Password = kPassword;
  s.AllowManage = 1;
  s.LogSuccess = 1;
  s.LogFails = 0;
  s.OkLogFile = "ok.log";
  s.BadLogFile = "/var/log/bad.log";
  s.FilterActive = 1;
  s.FilterList = "10.0.0.1\r\n10.0.0.2";
  s.FilterMarks = "10";
  s.AllowUpdates = 0;
  s.UpdateAddr = "10.0.0.5-10.0.0.9";
  s.ManageAddr = "127.0.0.1, 10.0.0.7";
  JEXSettings.Publish(s);

  JEXReply info;
  Run(GetAgentStatus, "", info);
  JEXReply settings;
  const std::vector<std::string> lines = Run(GetAgentSettings, "", settings);

  const std::string infoText = Str(info);
  // GetSettings is checked to begin with the exact bytes of the GetInfo reply made from the same
  // settings.
  ASSERT_EQ(Str(settings).substr(0, infoText.size()), infoText) << "the whole GetInfo reply first";
  // The management lines are whatever follows as many lines as the GetInfo reply has.
  const std::vector<std::string> tail(lines.begin() + static_cast<long>(Lines(info).size()),
                                      lines.end());
  // Unlike the comment, the filter list's CR LF goes out escaped as %0D%0A.
  const std::vector<std::string> expected = {
      "LogOkConn=1",
      "LogBadConn=0",
      "OkLogFile=ok.log",
      "BadLogFile=/var/log/bad.log",
      std::string("Password=") + kPassword,
      "IPFiltering=1",
      "IPFilterAddr=10.0.0.1%0D%0A10.0.0.2",
      "IPFilterMarks=10",
      "AllowUpdates=0",
      "AllowRManage=1",
      "UpdateAddr=10.0.0.5-10.0.0.9",
      "ManageAddr=127.0.0.1, 10.0.0.7",
  };
  EXPECT_EQ(tail, expected);
}

TEST_F(StatusTest, SetSettingsChangesMemoryAndTheFile) {
  // The file starts with tcp=1, so "TCP=0" in the request has an effect to show.
  const std::string cfg = WriteConfig("comment=old\ntcp=1\n");
  JEXSettings.Publish(LoadedSettings(cfg));

  JEXReply reply;
  // Name and value are trimmed, so " Comment =  new comment  " sets "new comment". "Timeout=12x"
  // keeps the leading 12, and "Password=a=b" splits only at the first '='.
  Run(SetAgentSettings,
      "Port=6000\n"
      " Comment =  new comment  \n"
      "port=1\n"  // other capitals: not a settings name
      "COMMENT=shouted\n"
      "TCP=0\n"
      "Syslog=1\n"
      "AllowUpdates=yes\n"  // only "1" is true
      "Timeout=12x\n"
      "IPFilterAddr=10.0.0.1%0D%0A10.0.0.2\n"
      "IPFilterMarks=11\n"
      "no equals sign\n"
      "Unknown=5\n"
      "Port=6001\n"  // the last occurrence wins
      "Password=a=b\n"
      "Service=1\r",  // no LF: never examined
      reply);
  // The reply carries no text after the status line.
  EXPECT_EQ(Str(reply), "200\n");

  const SettingsSnapshot now = JEXSettings.Get();
  EXPECT_EQ(now->Port, 6001);
  EXPECT_EQ(Str(now->Comment), "new comment");
  EXPECT_EQ(now->EnableTCP, 0);
  EXPECT_EQ(now->EnableSyslogAction, 1);
  EXPECT_EQ(now->AllowUpdates, 0);
  EXPECT_EQ(now->Timeout, 12);
  // The escaped CR LF was turned back into real bytes in memory.
  EXPECT_EQ(Str(now->FilterList), "10.0.0.1\r\n10.0.0.2");
  EXPECT_EQ(Str(now->Password), "a=b");
  EXPECT_EQ(now->EnableService, 0);

  // What was saved comes back from the file.
  const TJEXSettings reloaded = LoadedSettings(cfg);
  EXPECT_EQ(reloaded.Port, 6001);
  EXPECT_EQ(Str(reloaded.Comment), "new comment");
  EXPECT_EQ(reloaded.EnableTCP, 0);
  EXPECT_EQ(reloaded.EnableSyslogAction, 1);
  EXPECT_EQ(reloaded.Timeout, 12);
  EXPECT_EQ(Str(reloaded.FilterList), "10.0.0.1\r\n10.0.0.2");
  EXPECT_EQ(Str(reloaded.FilterMarks), "11");
  EXPECT_EQ(Str(reloaded.Password), "a=b");

  // And the filter list goes out escaped the way it came in.
  JEXReply settings;
  const std::vector<std::string> lines = Run(GetAgentSettings, "", settings);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "IPFilterAddr=10.0.0.1%0D%0A10.0.0.2"),
            lines.end());
}

TEST_F(StatusTest, FailedSaveReplies300AndKeepsTheNewValues) {
  const std::string cfg = WriteConfig("");
  JEXSettings.Publish(LoadedSettings(cfg));
  // Removing the loaded file makes the save fail after the new values are applied.
  std::filesystem::remove(cfg);

  JEXReply reply;
  Run(SetAgentSettings, "Comment=kept anyway\n", reply);
  EXPECT_EQ(Str(reply), "300\nCannot open configuration file '" + cfg + "'");
  EXPECT_EQ(Str(JEXSettings.Get()->Comment), "kept anyway");
  // The failed save does not create the missing file.
  EXPECT_FALSE(Exists(cfg));
}

TEST_F(StatusTest, EmptySetSettingsJustSaves) {
  const std::string cfg = WriteConfig("");
  JEXSettings.Publish(LoadedSettings(cfg));
  JEXReply reply;
  // An empty request changes nothing but still saves; the previous file is kept with the ".Old"
  // suffix.
  Run(SetAgentSettings, "", reply);
  EXPECT_EQ(Str(reply), "200\n");
  EXPECT_TRUE(Exists(cfg + ".Old"));
}

TEST_F(StatusTest, ReloadCfgReportsTheLoad) {
  const std::string cfg = WriteConfig("comment=from the file\n");
  TJEXSettings settings;
  settings.Comment = "in memory";
  // SetCfgFile points the settings at the file without loading it, so the in-memory comment
  // differs from the file's comment.
  SetCfgFile(settings, cfg);
  JEXSettings.Publish(settings);

  JEXReply reply;
  Run(ReloadAgentSettings, "", reply);
  EXPECT_EQ(Str(reply), "200\nOk");
  EXPECT_EQ(Str(JEXSettings.Get()->Comment), "from the file");

  std::filesystem::remove(cfg);
  // The same reply object is reused, and the second call's text replaces the first.
  Run(ReloadAgentSettings, "", reply);
  EXPECT_EQ(Str(reply), "300\nCannot open configuration file '" + cfg + "'");
  EXPECT_EQ(Str(JEXSettings.Get()->Comment), "from the file") << "a failed load keeps the settings";
}

// "QUIT" and "ReloadApp" only answer: their rows name the run flag that the
// dispatcher raises, and no other row names one.
TEST_F(StatusTest, QuitAndReloadAppAnswerAndNameTheirRunFlags) {
  JEXReply reply;
  // The answer is the same whatever the request holds.
  Run(AcknowledgeRunRequest, "ignored\n", reply);
  EXPECT_EQ(Str(reply), "200\nOk");
  for (const HandlerRow& row : HandlerCommandRows()) {
    const std::string name = row.name;
    // Rows other than QUIT and ReloadApp are expected to carry a null member pointer.
    std::atomic<int> TJEXFlags::*expected = nullptr;
    if (name == "QUIT") expected = &TJEXFlags::TerminateRequested;
    if (name == "ReloadApp") expected = &TJEXFlags::ReloadRequested;
    EXPECT_EQ(row.raises, expected) << name;
  }
}

}  // namespace
}  // namespace jextest
