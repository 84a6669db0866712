// jexget -f against a fleet on loopback: one agent listening on every
// address answers for a few hundred hosts 127.1.x.y, beside dead hosts (a
// port where nothing listens) and silent ones 127.3.0.z (connections
// completed and never answered). Every live host answered once, the others reported with
// their reason; streamed and ordered output; JSON Lines; the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"
#include "tests/e2e/client_harness.h"

namespace e2e {
namespace {

// kDead bounds i / 15 in SetUp; 300 / 15 = 20, so exactly 20 dead entries are written.
constexpr int kLive = 300;
constexpr int kDead = 20;
constexpr int kSilent = 8;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Splits on '\n' without keeping a trailing empty piece: "a\nb\n" gives {"a", "b"}, empty text
// gives none, and an empty line in the middle gives "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each test gets a new agent, new silent listeners and a new host list.
class FleetQueryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty host makes the agent listen on every address, so all the 127.1.x.y entries reach
    // it.
    agent.Config()["host"] = "";  // every address
    agent.Config()["fileexists"] = "1";
    ASSERT_TRUE(agent.Start()) << agent.Output();
    // The client reads the password from this file through -W.
    passwordFile = agent.Dir().File("password");
    WriteFile(passwordFile, agent.Config()["password"] + "\n");
    // Dead entries use this port; the first test expects their connections to be refused.
    deadPort = FreePort();
    for (int i = 2; i <= kSilent; ++i) {
      silentOthers.push_back(std::make_unique<SilentListener>(
          ("127.3.0." + std::to_string(i)).c_str(), silent.Port()));
    }
    // Silent hosts first, so that streamed output cannot follow the list.
    std::string list = "# test fleet\n\n";
    // The list holds a comment line, a blank line, the 8 silent hosts, one invalid line, and then
    // the live hosts with a dead one after every fifteenth.
    for (int i = 1; i <= kSilent; ++i) Add(list, "127.3.0." + std::to_string(i), silent.Port());
    list += "not a host\n";
    for (int i = 1; i <= kLive; ++i) {
      Add(list, "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
          agent.Port());
      if (i % 15 == 0 && i / 15 <= kDead) {
        Add(list, "127.2.0." + std::to_string(i / 15), deadPort);
      }
    }
    hostFile = agent.Dir().File("hosts.txt");
    WriteFile(hostFile, list);
  }

  // Each entry is written indented and with a trailing comment, so the client has to trim both;
  // its address:port label is also the host name the client prints.
  void Add(std::string& list, const std::string& address, int port) {
    const std::string label = address + ":" + std::to_string(port);
    order.push_back(label);
    list += "  " + label + "   # comment\n";
  }

  // The common arguments: the password file, -t 3000 (the wait the silent hosts use up) and -n 64,
  // which the last test shows may not be 0.
  ClientResult Jexget(const std::vector<std::string>& args,
                      const std::string& stdinPath = "/dev/null") const {
    ClientRun run;
    run.Args = {ClientBinary(), "-W", passwordFile, "-t", "3000", "-n", "64"};
    run.Args.insert(run.Args.end(), args.begin(), args.end());
    run.StdinPath = stdinPath;
    return RunClient(run);
  }

  AgentProcess agent;
  SilentListener silent{"127.3.0.1"};
  // These listeners must outlive the test, so they are held here.
  std::vector<std::unique_ptr<SilentListener>> silentOthers;  // 127.3.0.2 on, same port
  int deadPort = 0;
  std::string passwordFile;
  std::string hostFile;
  // The invalid line is not included, because Add is never called for it.
  std::vector<std::string> order;  // every valid host, as listed
};

TEST_F(FleetQueryE2E, EveryHostOnceWithItsReplyOrReasonStreamedAsTheyCome) {
  const ClientResult result =
      Jexget({"-f", hostFile, "TEST-FileExists", agent.ConfigPath(), "", "", "", "", "", ""});
  // Exit status 3 because some hosts give no reply.
  EXPECT_EQ(result.ExitCode, 3) << result.Err;
  std::map<std::string, int> codeLines;
  std::map<std::string, std::string> reasons;
  std::vector<std::string> firstSeen;
  // Every output line must read "host: rest". A "200" line counts as an answer, and a "no reply: "
  // line records the reason.
  for (const std::string& line : Lines(result.Out)) {
    const size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string host = line.substr(0, colon);
    const std::string rest = line.substr(colon + 2);
    if (std::find(firstSeen.begin(), firstSeen.end(), host) == firstSeen.end()) {
      firstSeen.push_back(host);
    }
    if (rest == "200") ++codeLines[host];
    if (rest.rfind("no reply: ", 0) == 0) reasons[host] = rest.substr(10);
  }
  int live = 0, dead = 0, quiet = 0;
  for (const std::string& host : order) {
    if (host.rfind("127.1.", 0) == 0) {
      EXPECT_EQ(codeLines[host], 1) << host;
      ++live;
    } else if (host.rfind("127.2.", 0) == 0) {
      EXPECT_EQ(reasons[host], "connect: Connection refused") << host;
      ++dead;
    } else {
      EXPECT_EQ(reasons[host], "Timeout waiting for the reply") << host;
      ++quiet;
    }
  }
  EXPECT_EQ(live, kLive);
  EXPECT_EQ(dead, kDead);
  EXPECT_EQ(quiet, kSilent);
  EXPECT_EQ(reasons["not a host"], "invalid host entry");
  // Plus one for "not a host", which appears in the output but not in order.
  EXPECT_EQ(firstSeen.size(), order.size() + 1);
  // Streamed: the silent hosts, listed first, come last.
  EXPECT_EQ(firstSeen.back().rfind("127.3.0.", 0), 0u) << firstSeen.back();
  // 329 = 300 live + 20 dead + 8 silent + 1 invalid; 29 of these give no reply.
  EXPECT_TRUE(Contains(result.Err, "jexget: 329 hosts in ")) << result.Err;
  EXPECT_TRUE(Contains(result.Err,
                       ": 300 answered (200: 300), 29 no reply (invalid entry 1, "
                       "refused 20, timed out 8)\n"))
      << result.Err;
  EXPECT_FALSE(Contains(result.Err, "\r")) << "no progress line without a terminal";
  // Eight silent hosts waited out one after another would cost 8 × 3000; staying under 8000 needs
  // them waited on together.
  EXPECT_LT(result.Ms, 8000) << "silent hosts cost their time-out, side by side";
}

TEST_F(FleetQueryE2E, OrderedOutputFollowsTheList) {
  const ClientResult result = Jexget({"-f", hostFile, "--ordered", "GetInfo"});
  std::vector<std::string> firstSeen;
  for (const std::string& line : Lines(result.Out)) {
    // Consecutive lines from the same host count once, so a host whose lines were split or
    // interleaved would show up twice.
    const std::string host = line.substr(0, line.find(": "));
    if (firstSeen.empty() || firstSeen.back() != host) firstSeen.push_back(host);
  }
  std::vector<std::string> expected = order;
  // The invalid line stands after the 8 silent hosts in the file.
  expected.insert(expected.begin() + kSilent, "not a host");
  EXPECT_EQ(firstSeen, expected);
}

TEST_F(FleetQueryE2E, JsonLinesFromStandardInputParseAndCarryEveryField) {
  // "-f -" reads the list from standard input, which Jexget points at the host file.
  const ClientResult result = Jexget({"-f", "-", "--json", "GetInfo"}, hostFile);
  const std::vector<std::string> lines = Lines(result.Out);
  // One JSON line per entry, the invalid one included: 328 + 1.
  ASSERT_EQ(lines.size(), order.size() + 1);
  int answered = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(IsJsonValue(line)) << line;
    EXPECT_EQ(line.rfind("{\"host\": \"", 0), 0u) << line;
    EXPECT_TRUE(Contains(line, "\"code\": \"")) << line;
    EXPECT_TRUE(Contains(line, "\"lines\": [")) << line;
    EXPECT_TRUE(Contains(line, "\"ms\": ")) << line;
    if (Contains(line, "\"code\": \"200\"")) {
      ++answered;
      EXPECT_TRUE(Contains(line, "\"error\": null")) << line;
      EXPECT_TRUE(Contains(line, "\"AgentVersion=")) << line;
    } else {
      // Failed entries carry an empty code, no lines and an error string.
      EXPECT_TRUE(Contains(line, "\"code\": \"\", \"lines\": [], \"error\": \"")) << line;
    }
  }
  EXPECT_EQ(answered, kLive);
}

// Standard error on a terminal: a progress line, cleared before the summary.
TEST_F(FleetQueryE2E, ProgressLineOnlyOnATerminal) {
  int terminal = -1;
  // The child gets the pseudo-terminal as its terminal.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    // Standard output goes to /dev/null, so only standard error reaches the terminal.
    dup2(quiet, STDOUT_FILENO);
    execl(ClientBinary().c_str(), "jexget", "-W", passwordFile.c_str(), "-t", "3000", "-n", "64",
          "-f", hostFile.c_str(), "GetInfo", static_cast<char*>(nullptr));
    // Reached only if execl fails.
    _exit(127);
  }
  std::string seen;
  char chunk[4096];
  // Polls for up to 500 rounds of 20 ms each. A read of 0 or less means the child's side of the
  // terminal has closed.
  for (int rounds = 0; rounds < 500; ++rounds) {
    pollfd item{terminal, POLLIN, 0};
    if (poll(&item, 1, 20) <= 0) continue;
    const ssize_t got = read(terminal, chunk, sizeof chunk);
    if (got <= 0) break;  // the program has ended
    seen.append(chunk, static_cast<size_t>(got));
  }
  int status = 0;
  EXPECT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000));
  close(terminal);
  // Dead and silent hosts make the status 3, as in the first test.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The last count: every host done, none in flight.
  EXPECT_TRUE(std::regex_search(seen, std::regex("\r[0-9]+ answered, [0-9]+ failed, 0 in flight, "
                                                 "[0-9]+ hosts/s\033\\[K\r\033\\[Kjexget: 329 "
                                                 "hosts in ")))
      << seen;
}

TEST_F(FleetQueryE2E, ExitStatusIsTheWorstOverTheHosts) {
  // Bare addresses carry no port; the -p option below supplies one.
  std::string live;
  for (int i = 1; i <= 40; ++i) live += "127.1.0." + std::to_string(i) + "\n";
  const std::string liveFile = agent.Dir().File("live.txt");
  WriteFile(liveFile, live);
  const std::string port = std::to_string(agent.Port());
  // Status 0 when every host answers 200, and 1 when each host answers a command it does not know.
  EXPECT_EQ(Jexget({"-p", port, "-f", liveFile, "GetInfo"}).ExitCode, 0);
  EXPECT_EQ(Jexget({"-p", port, "-f", liveFile, "NoSuchCommand"}).ExitCode, 1);
  // A single refused host raises the status to 3.
  WriteFile(liveFile, live + "127.2.0.1:" + std::to_string(deadPort) + "\n");
  EXPECT_EQ(Jexget({"-p", port, "-f", liveFile, "GetInfo"}).ExitCode, 3);
  const ClientResult missing = Jexget({"-f", agent.Dir().File("none"), "GetInfo"});
  // Status 2 when the list cannot be read or -n is 0.
  EXPECT_EQ(missing.ExitCode, 2);
  EXPECT_TRUE(Contains(missing.Err, "cannot read the host list")) << missing.Err;
  EXPECT_EQ(Jexget({"-f", liveFile, "-n", "0", "GetInfo"}).ExitCode, 2);
}

}  // namespace
}  // namespace e2e
