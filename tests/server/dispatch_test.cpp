// Dispatcher: protocol faults, command matching, the management and upgrade
// guards, the server commands and the start of an upgrade transfer.
#include "server/dispatch.h"

#include <algorithm>
#include <string>

#include "handlers/command_table.h"
#include "server/upgrade.h"
#include "server_test_support.h"

namespace jextest {
namespace {

// Tests ProcessOXRequest, the dispatcher that turns a parsed request into a reply: faults in the
// request text, exact matching of command names, the guard settings for tests, actions, management
// and upgrade, the QUIT and ReloadApp flags, and the size check and single-holder lock that start
// an upgrade transfer. The fixture publishes ManagedSettings before each test; tests that need
// other settings edit a copy and publish it again. Dispatch parses the text with a fixed session
// key, resets the reply and passes JEXFlags, the peer's parameters and an UpgradeRec. The return
// is 0 for a fault answered with 500 or 502 and 1 for a recognised command, refused or not, and
// RequestKind is checked against the same texts.
class DispatchTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // ManagedSettings is the baseline in which management and upgrades are allowed; the refusal
    // tests switch each off from it.
    JEXSettings.Publish(ManagedSettings());
  }

  // Dispatches text from peer with a fresh upgrade record; returns the result.
  int Dispatch(const std::string& text, const char* peer = "127.0.0.1") {
    // The record goes out of scope on return, which releases any upgrade lock it took and deletes
    // its unfinished file.
    UpgradeRec upgrade;
    return Dispatch(text, upgrade, peer);
  }
  int Dispatch(const std::string& text, UpgradeRec& upgrade, const char* peer = "127.0.0.1") {
    // A fresh reply, so Reply() shows only this request's answer.
    reply_ = JEXReply();
    OXRequest request = ParsedRequest(text, kSessionKey);
    return ProcessOXRequest(request, reply_, JEXFlags, PeerParams(peer), upgrade);
  }
  std::string Reply() const { return Str(reply_); }

  static constexpr const char* kSessionKey = "session-key-1";
  JEXReply reply_;
};

// Each protocol fault is answered, returns 0 and logs one failure line that
// names the peer.
TEST_F(DispatchTest, ProtocolFaultsAndUnknownCommands) {
  // The log file sits in the fixture's directory, so it can be removed and read back for each
  // case.
  const std::string log = dir_.File("bad.log");
  TJEXSettings settings = ManagedSettings();
  settings.LogFails = 1;
  settings.BadLogFile = log.c_str();
  JEXSettings.Publish(settings);

  struct FaultCase {
    const char* text;
    const char* reply;
    const char* logged;
  };
  // A request not ended by CR gives 502; a first line that is blank after trimming gives 500 even
  // if a command follows; names are matched case by case exactly, and format characters are quoted
  // literally.
  const FaultCase cases[] = {
      {"GetInfo\n", "502\nEndOfTransmission signal missed", "EndOfTransmission signal missed\n"},
      {"QUIT", "502\nEndOfTransmission signal missed", "EndOfTransmission signal missed\n"},
      {"", "502\nEndOfTransmission signal missed", "EndOfTransmission signal missed\n"},
      {"\r", "500\nVoid request received", "Void request received\n"},
      {" \t\r\nGetInfo\n", "500\nVoid request received", "Void request received\n"},
      {"quit\n\r", "500\nUnknown command \"quit\"", "Unknown command \"quit\"\n"},
      {"GETINFO\r", "500\nUnknown command \"GETINFO\"", "Unknown command \"GETINFO\"\n"},
      {"TEST-Nothing\nparam\n\r", "500\nUnknown command \"TEST-Nothing\"",
       "Unknown command \"TEST-Nothing\"\n"},
      {"100%s%n\r", "500\nUnknown command \"100%s%n\"", "Unknown command \"100%s%n\"\n"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Removed first, so exactly one logged line belongs to this case.
    std::filesystem::remove(log);
    EXPECT_EQ(Dispatch(c.text), 0);
    EXPECT_EQ(Reply(), c.reply);
    const std::string logged = ReadFile(log).value_or("");
    // Each logged line ends with a tab and space, the peer, another tab and space, then the reply
    // text.
    const std::string tail = std::string("\t 127.0.0.1\t ") + c.logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_TRUE(logged.size() >= tail.size() &&
                logged.compare(logged.size() - tail.size(), tail.size(), tail) == 0)
        << logged;
  }
  // QUIT without CR was a fault, so nothing was carried out.
  EXPECT_EQ(JEXFlags.TerminateRequested, 0);

  // A refusal is a recognised command: answered, but not logged here.
  settings.AllowManage = 0;
  JEXSettings.Publish(settings);
  std::filesystem::remove(log);
  // A refused command returns 1, like a command that ran.
  EXPECT_EQ(Dispatch("QUIT\n\r"), 1);
  EXPECT_FALSE(Exists(log));
}

TEST_F(DispatchTest, GetInfoIsMatchedAfterTrimmingAndWithoutLineFeed) {
  // Spaces and tabs around the name are trimmed, the LF before CR is optional, and lines after the
  // name are ignored here.
  for (const char* text : {"GetInfo\r", "GetInfo\n\r", " \tGetInfo \t\nignored\n\r"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Dispatch(text), 1);
    const std::vector<std::string> lines = Lines(reply_);
    // GetInfo answers with at least 17 lines, its code line first.
    ASSERT_GE(lines.size(), 17u);
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[1], "AgentName=TQ Sentrel");
  }
}

// The kind is read from the name exactly as the dispatcher reads it; what the
// dispatcher would not run is cheap.
TEST_F(DispatchTest, RequestKindFollowsTheCommandName) {
  struct KindCase {
    const char* text;
    CommandKind kind;
  };
  // Only well-formed requests naming TEST-ExternalPrg, TEST-TCP, UpgradeCode or GetFilesList are
  // slow; faulty, void and unknown requests are cheap because the dispatcher answers them without
  // running anything.
  const KindCase cases[] = {
      {"TEST-ExternalPrg\n/bin/sleep 6\n\n\n0\n\r", CommandKind::kSlow},
      {" \tTEST-TCP \nhost\n\r", CommandKind::kSlow},
      {"UpgradeCode\n4096\n\r", CommandKind::kSlow},
      {"GetFilesList\r", CommandKind::kSlow},
      {"TEST-FileExists\n/etc/hostname\n\r", CommandKind::kCheap},
      {"GetInfo\r", CommandKind::kCheap},
      {"QUIT\n\r", CommandKind::kCheap},
      {"TEST-ExternalPrg\n/bin/sleep 6\n", CommandKind::kCheap},  // no end mark: "502"
      {"\r\nTEST-ExternalPrg\n\r", CommandKind::kCheap},          // void: "500"
      {"test-externalprg\n\r", CommandKind::kCheap},              // unknown: "500"
      {"TEST-ExternalPrgX\n\r", CommandKind::kCheap},
      {"", CommandKind::kCheap},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RequestKind(ParsedRequest(c.text, kSessionKey)), c.kind);
  }
}

TEST_F(DispatchTest, QuitAndReloadAppRaiseTheirFlags) {
  // QUIT raises only TerminateRequested.
  EXPECT_EQ(Dispatch("QUIT\n\r"), 1);
  EXPECT_EQ(Reply(), "200\nOk");
  EXPECT_EQ(JEXFlags.TerminateRequested, 1);
  EXPECT_EQ(JEXFlags.ReloadRequested, 0);

  // Leading spaces are trimmed here too.
  EXPECT_EQ(Dispatch("  ReloadApp\r"), 1);
  EXPECT_EQ(Reply(), "200\nOk");
  EXPECT_EQ(JEXFlags.ReloadRequested, 1);
}

// The guard columns of the command table, applied by the dispatcher: every
// command with each enable setting off and on and with management not allowed
// and allowed. A test or action runs exactly when its own setting is on, a
// management command exactly when management is allowed, whatever the other
// column says; a refusal is "600" with the guard's text. `ran` is the code the
// command answers with when it runs (parameters chosen so that nothing is
// carried out).
TEST_F(DispatchTest, GuardColumnsDecideWhatRuns) {
  // TMPDIR names a directory that does not exist, so no temp file can be created while the guards
  // are tried.
  setenv("TMPDIR", dir_.File("missing").c_str(), 1);
  const std::string missing = dir_.File("missing/file");
  using S = TJEXSettings;
  struct GuardCase {
    std::string text;
    CommandGuard guard;
    // Pointer to the enable setting that guards the command; null where no setting applies.
    int S::*flag;
    const char* ran;
  };
  // GetFilesList is listed under two settings, and turning either one off refuses it; the kNone
  // rows answer 200 or 500 whatever the settings.
  const GuardCase cases[] = {
      {"TEST-CountFiles\n" + missing + "\n*\n0\n9\n\r", CommandGuard::kTest, &S::EnableCountFiles,
       "501"},
      {"TEST-FileCRC\n\r", CommandGuard::kTest, &S::EnableFileCRC, "301"},
      {"TEST-FileCompare\n1\n" + missing + "\n\r", CommandGuard::kTest, &S::EnableCompareFiles,
       "301"},
      {"TEST-FileExists\n" + missing + "\n\r", CommandGuard::kTest, &S::EnableFileExists, "301"},
      {"TEST-FolderSize\n" + missing + "\n\r", CommandGuard::kTest, &S::EnableFolderSize, "301"},
      {"TEST-UNC\n\r", CommandGuard::kTest, &S::EnableUNC, "501"},
      {"GetFilesList\n" + dir_.Path() + "\n\r", CommandGuard::kTest, &S::EnableCountFiles, "200"},
      {"GetFilesList\n" + dir_.Path() + "\n\r", CommandGuard::kTest, &S::EnableTextLog, "200"},
      {"TEST-TextLog\n" + missing + "\n\r", CommandGuard::kTest, &S::EnableTextLog, "301"},
      {"TEST-TextLog2\n" + missing + "\n\r", CommandGuard::kTest, &S::EnableTextLog, "301"},
      {"TEST-Process\n\nsh\n\r", CommandGuard::kTest, &S::EnableProcess, "301"},
      {"GetProcessesList\n\r", CommandGuard::kTest, &S::EnableProcess, "301"},
      {"TEST-CPU\n\r", CommandGuard::kTest, &S::EnableCPUUsage, "301"},
      {"TEST-ExternalPrg\ntrue\n\n\nx\n\r", CommandGuard::kTest, &S::EnableExternal, "501"},
      {"TEST-ShellScript\ntrue\n\n\n0\n0\n\r", CommandGuard::kTest, &S::EnableShellScript, "301"},
      {"TEST-TCP\n127.0.0.1\nx\n\r", CommandGuard::kTest, &S::EnableTCP, "501"},
      {"TEST-UDP\n127.0.0.1\nx\n\r", CommandGuard::kTest, &S::EnableUDP, "501"},
      {"ACT-ExternalCmd\ntrue\n\nx\n\r", CommandGuard::kAction, &S::EnableExecuteAction, "501"},
      {"ACT-TCPUDPsend\n\n\r", CommandGuard::kAction, &S::EnableTCPUDPAction, "501"},
      {"ACT-Syslog\n\n\r", CommandGuard::kAction, &S::EnableSyslogAction, "501"},
      {"GetInfo\n\r", CommandGuard::kNone, nullptr, "200"},
      {"GetEventLogSources\n\r", CommandGuard::kNone, nullptr, "500"},
      {"GetEventLogFiles\n\r", CommandGuard::kNone, nullptr, "500"},
      {"GetServicesList\n\r", CommandGuard::kNone, nullptr, "500"},
      {"GetDriveList\n\r", CommandGuard::kNone, nullptr, "500"},
      {"TEST-PerfCounter\n\r", CommandGuard::kNone, nullptr, "500"},
      {"TEST-NTLog\n\r", CommandGuard::kNone, nullptr, "500"},
      {"TEST-Service\n\r", CommandGuard::kNone, nullptr, "500"},
      {"TEST-DiskSpace\n\r", CommandGuard::kNone, nullptr, "500"},
      {"TEST-SNMP\n\r", CommandGuard::kNone, nullptr, "500"},
      {"TEST-Script\n\r", CommandGuard::kNone, nullptr, "500"},
      {"TEST-Ping\n\r", CommandGuard::kNone, nullptr, "500"},
      {"GetSettings\n\r", CommandGuard::kManage, nullptr, "200"},
      {"SetSettings\nComment=changed\n\r", CommandGuard::kManage, nullptr, "300"},
      {"ReloadCfg\n\r", CommandGuard::kManage, nullptr, "300"},
      {"ReloadApp\n\r", CommandGuard::kManage, nullptr, "200"},
      {"QUIT\n\r", CommandGuard::kManage, nullptr, "200"},
      {"UpgradeCode\n100\n\r", CommandGuard::kUpgrade, nullptr, "501"},
  };
  // The code line, and the reason of a refusal.
  const auto outcome = [this] {
    const std::vector<std::string> lines = Lines(reply_);
    // A reply other than 600 is judged by its code line only; a refusal also by its reason.
    if (lines.empty() || lines[0] != "600") return lines.empty() ? std::string() : lines[0];
    return lines[0] + "\n" + (lines.size() > 1 ? lines[1] : "");
  };
  const auto expected = [](const GuardCase& c, bool flagOn, bool manageOn) -> std::string {
    switch (c.guard) {
      case CommandGuard::kTest:
        // The refusal texts differ: "test", lower-case "operation" for actions, and "Operation"
        // for management.
        return flagOn ? c.ran : "600\ntest is not allowed";
      case CommandGuard::kAction:
        return flagOn ? c.ran : "600\noperation is not allowed";
      case CommandGuard::kManage:
        return manageOn ? c.ran : "600\nOperation is not allowed";
      default:
        // kNone and kUpgrade rows run whatever the flags; UpgradeCode with size 100 still answers
        // 501, so the management setting does not gate it.
        return c.ran;
    }
  };
  for (const GuardCase& c : cases) {
    for (const bool flagOn : {false, true}) {
      for (const bool manageOn : {false, true}) {
        SCOPED_TRACE(c.text + (flagOn ? " flag on" : " flag off") +
                     (manageOn ? ", management allowed" : ", management not allowed"));
        TJEXSettings settings = ManagedSettings();
        settings.AllowManage = manageOn ? 1 : 0;
        // Sets only the column under test; the other settings stay as ManagedSettings has them.
        if (c.flag) settings.*c.flag = flagOn ? 1 : 0;
        JEXSettings.Publish(settings);
        EXPECT_EQ(Dispatch(c.text), 1);
        EXPECT_EQ(outcome(), expected(c, flagOn, manageOn));
      }
    }
  }
  // No case left the upgrade lock held.
  EXPECT_EQ(UpgradeLocked(), 0);

  // Every command of the handler families is in the table above.
  for (const HandlerRow& row : HandlerCommandRows()) {
    // The LF ends the name, so a name such as TEST-TextLog cannot be satisfied by the case for
    // TEST-TextLog2.
    const std::string request = std::string(row.name) + "\n";
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const GuardCase& c) {
      return c.text.starts_with(request);
    })) << row.name;
  }
}

// Every management command under both refusals, and the upgrade command
// under its own: "600", nothing carried out, and the request still counts as
// recognised.
TEST_F(DispatchTest, GuardsRefuseByFlagAndByAddress) {
  struct Refusal {
    const char* what;
    void (*edit)(TJEXSettings&);
  };
  // Management is refused either by the flag or by a peer outside the address range.
  const Refusal refusals[] = {
      {"AllowManage off", [](TJEXSettings& s) { s.AllowManage = 0; }},
      {"peer outside ManageAddr", [](TJEXSettings& s) { s.ManageAddr = "10.0.0.1-10.0.0.9"; }},
  };
  for (const Refusal& refusal : refusals) {
    TJEXSettings settings = ManagedSettings();
    refusal.edit(settings);
    JEXSettings.Publish(settings);
    for (const char* text : {"ReloadCfg\n\r", "ReloadApp\n\r", "QUIT\n\r", "GetSettings\n\r",
                             "SetSettings\nComment=changed\n\r"}) {
      SCOPED_TRACE(std::string(refusal.what) + ": " + text);
      EXPECT_EQ(Dispatch(text), 1);
      EXPECT_EQ(Reply(), "600\nOperation is not allowed");
    }
    EXPECT_EQ(JEXFlags.TerminateRequested, 0);
    EXPECT_EQ(JEXFlags.ReloadRequested, 0);
    // SetSettings was refused, so Comment kept its empty value.
    EXPECT_EQ(Str(JEXSettings.Get()->Comment), "");
  }

  // The management settings do not open the upgrade command, nor the reverse.
  setenv("TMPDIR", dir_.File("missing").c_str(), 1);
  TJEXSettings settings = ManagedSettings();
  // With AllowUpdates off, UpgradeCode is refused even though management is allowed.
  settings.AllowUpdates = 0;
  JEXSettings.Publish(settings);
  EXPECT_EQ(Dispatch("UpgradeCode\n500\n\r"), 1);
  EXPECT_EQ(Reply(), "600\nOperation is not allowed");
  settings = ManagedSettings();
  settings.UpdateAddr = "10.0.0.1";
  JEXSettings.Publish(settings);
  EXPECT_EQ(Dispatch("UpgradeCode\n500\n\r"), 1);
  EXPECT_EQ(Reply(), "600\nOperation is not allowed");
  EXPECT_EQ(Dispatch("UpgradeCode\n500\n\r", "10.0.0.1"), 1);
  // The admitted peer passes the guard and the size check and fails only at creating the temp
  // file.
  EXPECT_EQ(Reply(), "300\nCannot create temp file")
      << "an admitted peer reaches the transfer (TMPDIR names no directory)";
  // A peer admitted for upgrades is still refused management.
  EXPECT_EQ(Dispatch("QUIT\n\r", "10.0.0.1"), 1);
  EXPECT_EQ(Reply(), "600\nOperation is not allowed");
  EXPECT_EQ(UpgradeLocked(), 0);
}

// Sizes outside 101..10485759 (after cutting toward zero) are refused and
// release the lock; sizes inside start the transfer.
TEST_F(DispatchTest, UpgradeCodeChecksTheAnnouncedSize) {
  // Points TMPDIR at the test directory, so an accepted upgrade creates jex__.upd there.
  setenv("TMPDIR", dir_.Path().c_str(), 1);
  const std::string program = dir_.File("jex__.upd");
  struct SizeCase {
    const char* size;
    bool accepted;
    int64_t stored;
  };
  // Sizes are cut toward zero first: "100.9" becomes 100 and is refused, "101.9" becomes 101 and
  // is accepted; "1e300", negatives, empty and non-numeric text are refused, while surrounding
  // spaces are allowed.
  const SizeCase cases[] = {
      {"100", false, 0},      {"100.9", false, 0},
      {"10485760", false, 0}, {"-101", false, 0},
      {"", false, 0},         {"abc", false, 0},
      {"1e300", false, 0},    {"101", true, 101},
      {"101.9", true, 101},   {"10485759", true, 10485759},
      {" 4096 ", true, 4096},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh record each case; leaving the loop body destroys it, releasing the lock before the
    // next case.
    UpgradeRec upgrade;
    EXPECT_EQ(Dispatch(std::string("UpgradeCode\n") + c.size + "\n\r", upgrade), 1);
    if (c.accepted) {
      // An accepted size is answered with the code line and an empty line.
      EXPECT_EQ(Reply(), "200\n");
      EXPECT_EQ(upgrade.Active, 1);
      EXPECT_EQ(upgrade.Started, 1);
      EXPECT_EQ(upgrade.FileSize, c.stored);
      // The record keeps the request's session key for the transfer that follows.
      EXPECT_EQ(Str(upgrade.SessionKey), kSessionKey);
      EXPECT_TRUE(IsRegularFile(program));
      EXPECT_EQ(UpgradeLocked(), 1);
    } else {
      EXPECT_EQ(Reply(), "501\nWrong file parameter(s)");
      EXPECT_EQ(upgrade.Active, 0);
      EXPECT_EQ(UpgradeLocked(), 0);
    }
  }
  EXPECT_EQ(UpgradeLocked(), 0) << "each accepted record released the lock when it went";
  EXPECT_FALSE(Exists(program)) << "and deleted its unfinished file";
}

TEST_F(DispatchTest, SecondUpgradeIsRefusedWhileOneRuns) {
  setenv("TMPDIR", dir_.Path().c_str(), 1);
  {
    UpgradeRec first;
    ASSERT_EQ(Dispatch("UpgradeCode\n101\n\r", first), 1);
    ASSERT_EQ(Reply(), "200\n");

    UpgradeRec second;
    EXPECT_EQ(Dispatch("UpgradeCode\n101\n\r", second), 1);
    // 302 means another record holds the lock; the second record stays inactive.
    EXPECT_EQ(Reply(), "302\n");
    EXPECT_EQ(second.Active, 0);
    EXPECT_EQ(first.Active, 1);
    EXPECT_EQ(UpgradeLocked(), 1);
    // A size that would be refused is still answered "302": the lock comes first.
    EXPECT_EQ(Dispatch("UpgradeCode\n5\n\r", second), 1);
    EXPECT_EQ(Reply(), "302\n");
    EXPECT_EQ(UpgradeLocked(), 1) << "a refused record must not release the other's lock";
  }
  // Both records have gone, so the lock is free and a new upgrade starts.
  UpgradeRec third;
  EXPECT_EQ(Dispatch("UpgradeCode\n101\n\r", third), 1);
  EXPECT_EQ(Reply(), "200\n");
}

}  // namespace
}  // namespace jextest
