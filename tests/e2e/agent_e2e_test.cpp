// End-to-end tests: the real jex binary in interactive mode on a free
// loopback port, driven over TCP by the client library and raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_harness.h"
#include "protocol/client.h"

namespace e2e {
namespace {

// Copies Length bytes rather than stopping at a zero byte, so packet bytes that are zero are kept.
std::string Text(const String& s) {
  return std::string(s.Data() ? s.Data() : "", s.Length());
}

// A raw loopback connection for sending hand-made bytes.
class RawConnection {
 public:
  // Connects at once. A refused connection only leaves connected_ false, and the destructor still
  // closes the socket. The 8 s receive time-out bounds every recv, so a silent agent cannot hang a
  // test.
  explicit RawConnection(int port) {
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{8, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() { close(socket_); }
  bool Connected() const { return connected_; }
  int Socket() const { return socket_; }

  // With pieceSize 0, the bytes go out in one send. Otherwise they go in pieces with a 1 ms pause
  // after each: 10 bytes with pieceSize 4 go as 4, 4 and 2. MSG_NOSIGNAL stops a send to a closed
  // peer from raising SIGPIPE in the test process.
  void Send(const std::string& bytes, size_t pieceSize = 0) {
    if (pieceSize == 0) pieceSize = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += pieceSize) {
      ::send(socket_, bytes.data() + at, std::min(pieceSize, bytes.size() - at), MSG_NOSIGNAL);
      if (pieceSize < bytes.size()) usleep(1000);
    }
  }

  // Everything the agent sends until it closes (or the receive time-out).
  std::string ReceiveUntilClosed(bool* closed = nullptr) {
    std::string received;
    char chunk[4096];
    for (;;) {
      // recv returns 0 when the agent closes and -1 when the receive time-out expires. This is how
      // *closed tells a dropped connection from a silent one.
      const ssize_t got = recv(socket_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        if (closed) *closed = got == 0;
        return received;
      }
      received.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int socket_ = -1;
  bool connected_ = false;
};

// Encodes text as a request under the given password and session key, as raw bytes ready for
// RawConnection::Send.
std::string Packet(const std::string& password, const std::string& key, const std::string& text) {
  return Text(
      BuildRequestPacket(String(password.c_str()), String(key.c_str()), String(text.c_str())));
}

// Any parse failure, such as a wrong key or an incomplete packet, yields an empty String, so the
// callers' comparisons with "200\n" then fail.
String DecodeReply(const std::string& packet, const std::string& key) {
  String raw;
  raw.AddData(packet.data(), static_cast<int>(packet.size()));
  String text;
  String error;
  if (!ParseReplyPacket(raw, String(key.c_str()), text, error)) return String();
  return text;
}

// The value of "name=value" among the reply's lines.
std::string ReplyValue(const String& reply, const std::string& name) {
  const std::string text = Text(reply);
  // The leading line break stops the status line, and names that merely end in name (XPort for
  // Port), from matching.
  const std::string marker = "\n" + name + "=";
  const size_t at = text.find(marker);
  // This sentinel differs from an empty value, so a missing field makes the comparisons fail
  // visibly.
  if (at == std::string::npos) return "<missing>";
  const size_t start = at + marker.size();
  // On the last line, which has no break, find returns npos and substr takes the rest of the text.
  return text.substr(start, text.find('\n', start) - start);
}

TEST(CommandLineE2E, ErrorsPrintUsageAndExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Each case gives the arguments after the binary and a fragment that only has to occur somewhere
  // in the console output.
  const Case cases[] = {
      {{}, "Error\nInvalid or missed command line parameter\n\n Usage: jex [-d|-i]"},
      {{"-p", "70000", "x.cfg"}, "Error\nInvalid port number\n\n Usage:"},
      {{"-p", "abc", "x.cfg"}, "Error\nInvalid port number"},
      {{"-i", "-p"}, "Error\nInvalid or missed command line parameter"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {AgentBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A run that hangs is killed after 10 s and reports -1, which fails the exit-code check.
    const RunResult result = RunProgram(args, 10000);
    EXPECT_EQ(result.ExitCode, 1) << result.Output;
    EXPECT_NE(result.Output.find(c.expected), std::string::npos) << result.Output;
  }
}

TEST(CommandLineE2E, UnloadableSettingsExitWithOne) {
  TempDir dir;
  // With only a comment in the settings file, the agent lists each missing mandatory setting and
  // exits with 1.
  WriteFile(dir.File("empty.cfg"), "# nothing but a comment\n");
  const RunResult result = RunProgram({AgentBinary(), "-i", dir.File("empty.cfg")}, 10000);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Output.find("Settings checking .. Error\n  TCP post is not specified!\n"
                               "  Password is not specified!\n"
                               "  Full path to the agent is not specified!\n\n"
                               "Please check '" +
                               dir.File("empty.cfg") + "' file"),
            std::string::npos)
      << result.Output;
}

// Each test gets a fresh AgentProcess with its own directory, port and config; its destructor
// kills an agent that is still running.
class AgentE2E : public ::testing::Test {
 protected:
  AgentProcess agent;
};

TEST_F(AgentE2E, StartsAndAnswersGetInfo) {
  const std::string pidPath = agent.Dir().File("jex.pid");
  agent.Config()["pidfile"] = pidPath;  // interactive mode writes none
  ASSERT_TRUE(agent.Start()) << agent.Output();
  const std::string console = agent.Output();
  for (const char* line :
       {" Application:  JEX (Sentrel for Orvex)\n", " Version:      1.29 for OpenBSD\n",
        "Command line checking .. Ok\n", "Settings checking .. Ok\n", "CPU testing .. Ok\n",
        "Basic encyption checking .. Ok\n", "JEX encyption checking .. Ok\n",
        "Sock testing .. Ok\n"}) {
    EXPECT_NE(console.find(line), std::string::npos) << line << console;
  }
  const String reply = agent.Query("GetInfo");
  EXPECT_EQ(Text(reply).substr(0, 4), "200\n") << Text(reply);
  EXPECT_EQ(ReplyValue(reply, "AgentVersion"), "1.29");
  EXPECT_EQ(ReplyValue(reply, "Comment"), "end-to-end");
  EXPECT_EQ(ReplyValue(reply, "Port"), std::to_string(agent.Port()));
  struct stat status;
  // No pid file exists after an interactive start, even though pidfile is set.
  EXPECT_NE(stat(pidPath.c_str(), &status), 0);
}

TEST_F(AgentE2E, TakenPortEndsTheStartWithFour) {
  // Another listener holds the agent's port, so the port probe fails after
  // its three attempts.
  struct Holder {
    // The descriptor is closed when the test ends, which frees the port for later tests.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ~Holder() { close(fd); }
  } holder;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(agent.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder.fd, 1), 0);
  const auto started = std::chrono::steady_clock::now();
  // Launch rather than Start, because the agent is expected to exit before it ever prints
  // Listening....
  agent.Launch({"-i"});
  EXPECT_EQ(agent.WaitExit(15000), 4);
  // The lower bound shows that the agent kept retrying for a while instead of giving up on the
  // first failure.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  const std::string console = agent.Output();
  EXPECT_NE(console.find("JEX encyption checking .. Ok\nSock testing .. TCP listen error:\n"
                         "socket() or bind() error\n\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("Listening..."), std::string::npos);
}

TEST_F(AgentE2E, WrongPasswordAndDamagedPacketsGetNoReply) {
  agent.Config()["timeout"] = "1000";  // the truncated packet waits for this
  ASSERT_TRUE(agent.Start()) << agent.Output();
  const std::string good = Packet("e2e-secret", "k1", "GetInfo\n\r");
  std::string badMarker = good;
  // Alters one byte of an otherwise valid packet.
  badMarker[4] = 0x04;
  const std::string cases[] = {Packet("wrong", "k1", "GetInfo\n\r"), badMarker,
                               good.substr(0, 13) + std::string(4, '\0')};
  for (const std::string& bytes : cases) {
    RawConnection connection(agent.Port());
    ASSERT_TRUE(connection.Connected());
    connection.Send(bytes);
    bool closed = false;
    // Every malformed request must end in a close with no reply bytes at all.
    EXPECT_EQ(connection.ReceiveUntilClosed(&closed), "");
    EXPECT_TRUE(closed);
  }
  // The agent still logs the rejection on its console, even though the peer gets nothing.
  EXPECT_NE(agent.Output().find("<-- Invalid OX request received"), std::string::npos);
}

TEST_F(AgentE2E, RequestSplitIntoSingleBytesIsAssembled) {
  ASSERT_TRUE(agent.Start()) << agent.Output();
  RawConnection connection(agent.Port());
  // A pieceSize of 1 sends each byte separately with a 1 ms pause, so the agent must assemble the
  // request across many reads.
  connection.Send(Packet("e2e-secret", "split-key", "GetInfo\n\r"), 1);
  const String reply = DecodeReply(connection.ReceiveUntilClosed(), "split-key");
  EXPECT_EQ(Text(reply).substr(0, 4), "200\n");
}

TEST_F(AgentE2E, OversizedDeclaredLengthIsDropped) {
  ASSERT_TRUE(agent.Start()) << agent.Output();
  RawConnection connection(agent.Port());
  // Only these six header bytes are sent, with nothing after them; the agent must close without
  // answering.
  std::string header("\xff\xff\xff\x7f\x03\x12", 6);
  connection.Send(header);
  bool closed = false;
  EXPECT_EQ(connection.ReceiveUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(AgentE2E, ConnectionFilterRejectsAndCounts) {
  agent.Config()["filteractive"] = "1";
  agent.Config()["filterlist"] = "127.0.0.2 127.0.0.1";
  agent.Config()["filtermarks"] = "10";
  agent.Config()["manageaddr"] = "127.0.0.1-127.0.0.9";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  EXPECT_EQ(Text(agent.Query("GetInfo")), "");  // 127.0.0.1 is not enabled
  const String reply = agent.Query("GetInfo", {}, "127.0.0.2");
  // Only the query rejected just before this one counts as failed, which gives 1.
  EXPECT_EQ(ReplyValue(reply, "FailedConnections"), "1") << Text(reply);
  EXPECT_NE(agent.Output().find("TCP connection rejected"), std::string::npos);
}

TEST_F(AgentE2E, ManagementRefusedBySettings) {
  agent.Config()["manageaddr"] = "127.0.0.2";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  EXPECT_EQ(Text(agent.Query("QUIT")), "600\nOperation is not allowed\n");
  EXPECT_TRUE(agent.Running());
}

TEST_F(AgentE2E, ManagementRefusedWhenDisabled) {
  agent.Config()["allowmanage"] = "0";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  EXPECT_EQ(Text(agent.Query("GetSettings")), "600\nOperation is not allowed\n");
}

TEST_F(AgentE2E, SetSettingsPersistsAndSurvivesReload) {
  ASSERT_TRUE(agent.Start()) << agent.Output();
  EXPECT_EQ(Text(agent.Query("SetSettings", {"Comment=changed remotely", "TCP=0"})), "200\n");
  const std::string saved = ReadFile(agent.ConfigPath());
  // The saved file uses lower-case keys and CRLF line ends.
  EXPECT_NE(saved.find("comment=changed remotely\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("tcp=0"), std::string::npos) << saved;
  // ReloadCfg re-reads the saved file, and GetInfo then shows both changes.
  EXPECT_EQ(Text(agent.Query("ReloadCfg")), "200\nOk\n");
  const String info = agent.Query("GetInfo");
  EXPECT_EQ(ReplyValue(info, "Comment"), "changed remotely");
  EXPECT_EQ(ReplyValue(info, "Enabled tests").substr(0, 1), "0");
}

TEST_F(AgentE2E, PortChangeIsFollowed) {
  ASSERT_TRUE(agent.Start()) << agent.Output();
  const int newPort = FreePort();
  const std::string setting = "Port=" + std::to_string(newPort);
  EXPECT_EQ(Text(agent.Query("SetSettings", {String(setting.c_str())})).substr(0, 3), "200");
  TAgentEndpoint moved = agent.Endpoint();
  // Only the port differs from the fixture's endpoint.
  moved.Port = newPort;
  String reply;
  String error;
  // Polled for up to 5 s, because the new listener may not be ready yet when SetSettings returns.
  EXPECT_TRUE(Eventually(
      [&] { return QueryAgent(moved, BuildRequestText("GetInfo", {}), reply, error) == 1; }, 5000));
  EXPECT_EQ(ReplyValue(reply, "Port"), std::to_string(newPort));
  EXPECT_NE(agent.Output().find("Server port switching .. Ok"), std::string::npos);
}

TEST_F(AgentE2E, QuitEndsTheProcessWithZero) {
  ASSERT_TRUE(agent.Start()) << agent.Output();
  EXPECT_EQ(Text(agent.Query("QUIT")), "200\nOk\n");
  // QUIT ends the interactive process itself, with exit code 0.
  EXPECT_EQ(agent.WaitExit(5000), 0);
  EXPECT_NE(agent.Output().find("Terminate request received. Terminating.."), std::string::npos);
}

TEST_F(AgentE2E, QuitInDaemonModeRemovesThePidFile) {
  const std::string pidPath = agent.Dir().File("jex.pid");
  agent.Config()["pidfile"] = pidPath;
  agent.Launch({"-d"});
  EXPECT_EQ(agent.WaitExit(15000), 0);  // the parent returns at once
  ASSERT_TRUE(Eventually([&] { return !ReadFile(pidPath).empty(); }, 15000));
  // The daemon's pid comes from the pid file, because the launched process is only the parent,
  // which has already exited.
  const pid_t daemonPid = std::stoi(ReadFile(pidPath));
  ASSERT_TRUE(Eventually([&] { return !Text(agent.Query("GetInfo")).empty(); }, 5000));
  EXPECT_EQ(Text(agent.Query("QUIT")), "200\nOk\n");
  // kill with signal 0 only tests whether the process exists, and it fails once the daemon has
  // ended.
  EXPECT_TRUE(Eventually([&] { return kill(daemonPid, 0) != 0; }, 5000));
  struct stat status;
  // QUIT in daemon mode deletes the pid file.
  EXPECT_NE(stat(pidPath.c_str(), &status), 0);
  // The fixture only knows the parent's pid, so a daemon that is still alive is killed here.
  if (kill(daemonPid, 0) == 0) kill(daemonPid, SIGKILL);
}

TEST_F(AgentE2E, HangupReloadsTheConfigurationInDaemonMode) {
  const std::string pidPath = agent.Dir().File("jex.pid");
  agent.Config()["pidfile"] = pidPath;
  agent.Launch({"-d"});
  EXPECT_EQ(agent.WaitExit(15000), 0);
  ASSERT_TRUE(Eventually([&] { return !ReadFile(pidPath).empty(); }, 15000));
  const pid_t daemonPid = std::stoi(ReadFile(pidPath));
  ASSERT_TRUE(Eventually([&] { return !Text(agent.Query("GetInfo")).empty(); }, 5000));

  // The new comment is written into the file the daemon was started with, and SIGHUP makes the
  // daemon read it again.
  agent.Config()["comment"] = "reloaded on hang-up";
  agent.WriteConfig();
  kill(daemonPid, SIGHUP);
  // Polled, because the reload may finish after kill returns.
  EXPECT_TRUE(Eventually(
      [&] { return ReplyValue(agent.Query("GetInfo"), "Comment") == "reloaded on hang-up"; },
      5000));
  EXPECT_EQ(Text(agent.Query("QUIT")), "200\nOk\n");
  EXPECT_TRUE(Eventually([&] { return kill(daemonPid, 0) != 0; }, 5000));
  if (kill(daemonPid, 0) == 0) kill(daemonPid, SIGKILL);
}

TEST_F(AgentE2E, ReloadAppReExecutesTheAgent) {
  ASSERT_TRUE(agent.Start()) << agent.Output();
  EXPECT_EQ(Text(agent.Query("ReloadApp")), "200\nOk\n");
  ASSERT_TRUE(agent.WaitForOutput("Reload request received. Executing..", 5000));
  // The same process starts again from the banner and listens anew.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string out = agent.Output();
        // A second occurrence of Listening... means the agent has begun listening again after
        // re-executing.
        const size_t first = out.find("Listening...");
        return first != std::string::npos &&
               out.find("Listening...", first + 1) != std::string::npos;
      },
      10000))
      << agent.Output();
  // GetInfo is polled until the restarted agent answers.
  EXPECT_TRUE(Eventually([&] { return !Text(agent.Query("GetInfo")).empty(); }, 5000));
  EXPECT_TRUE(agent.Running());
}

TEST_F(AgentE2E, FailedReExecutionKeepsServing) {
  // jexpath names a file that exists but cannot be executed.
  const std::string notAProgram = agent.Dir().File("not-a-program");
  // A file written this way has no execute bit, so re-executing it fails.
  WriteFile(notAProgram, "plain text\n");
  agent.Config()["jexpath"] = notAProgram;
  ASSERT_TRUE(agent.Start()) << agent.Output();
  // The reply is still 200 even though the re-execution fails. The agent reports the failure on
  // its console and goes on answering.
  EXPECT_EQ(Text(agent.Query("ReloadApp")), "200\nOk\n");
  ASSERT_TRUE(agent.WaitForOutput("Error: cannot start new instance", 5000)) << agent.Output();
  EXPECT_TRUE(Eventually([&] { return !Text(agent.Query("GetInfo")).empty(); }, 8000))
      << agent.Output();
}

TEST_F(AgentE2E, IdleConnectionIsDroppedAfterTimeout) {
  agent.Config()["timeout"] = "1000";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  RawConnection idle(agent.Port());
  // Timing starts after the connect; the agent should close the silent connection near its 1000 ms
  // timeout.
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  EXPECT_EQ(idle.ReceiveUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The 0.9 to 4 s window allows for scheduling slack around the 1000 ms timeout. It stays below
  // the 8 s receive time-out, which would leave closed false.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LE(waited, std::chrono::milliseconds(4000));
}

// Counts overlapping matches too, because each search restarts one character after the last hit:
// "aa" occurs 3 times in "aaaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Bytes of one whole reply packet from a raw connection, or what came before
// it closed.
std::string ReceiveOnePacket(int socket) {
  String received;
  char byte;
  while (!ReplyPacketComplete(received) && recv(socket, &byte, 1, 0) == 1) received.AddChar(byte);
  return Text(received);
}

TEST_F(AgentE2E, ProbesAreAnsweredWhileManyConnectionsIdle) {
  // A 30 s timeout keeps the idle connections from being dropped while the probes run.
  agent.Config()["timeout"] = "30000";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(agent.Port()));
  for (int probe = 0; probe < 3; ++probe) {
    EXPECT_EQ(ReplyValue(agent.Query("GetInfo"), "AgentPlatform"), "OpenBSD") << probe;
  }
  // Connected only reflects the initial connect result, not whether the agent still holds the
  // socket.
  for (const auto& connection : idle) EXPECT_TRUE(connection->Connected());
}

TEST_F(AgentE2E, FullTableDropsTheLongestIdleConnectionFirst) {
  agent.Config()["timeout"] = "30000";
  // With room for 8 connections, the ninth must push one out.
  agent.Config()["maxconnections"] = "8";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 9; ++i) {
    held.push_back(std::make_unique<RawConnection>(agent.Port()));
    // One at a time, so that the agent takes them in this order.
    ASSERT_TRUE(Eventually(
        [&] { return CountOf(agent.Output(), "TCP connection accepted") == held.size(); }, 3000));
    usleep(50 * 1000);
  }
  // The ninth idle connection pushed out the first, and only the first.
  bool closed = false;
  EXPECT_EQ(held[0]->ReceiveUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  // The second-oldest still carries a request.
  const std::string key = "held second key";
  held[1]->Send(Packet("e2e-secret", key, "GetInfo\n\r"));
  // The reply decodes with the session key sent in the request.
  EXPECT_EQ(Text(DecodeReply(held[1]->ReceiveUntilClosed(), key)).substr(0, 4), "200\n");
  // The agent still answers a new connection afterwards.
  EXPECT_EQ(ReplyValue(agent.Query("GetInfo"), "AgentPlatform"), "OpenBSD");
}

TEST_F(AgentE2E, SlowWriterWithinTheTimeoutIsServed) {
  agent.Config()["timeout"] = "1000";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  const std::string key = "slow writer";
  const std::string packet = Packet("e2e-secret", key, "GetInfo\n\r");
  RawConnection slow(agent.Port());
  // About 2.4 s in all, never more than 0.4 s without a byte.
  const size_t pieces = 6;
  // Rounds up, so there are at most six pieces: a 100-byte packet gives 17-byte pieces, five full
  // ones and a last one of 15.
  const size_t piece = (packet.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < packet.size(); at += piece) {
    slow.Send(packet.substr(at, piece));
    // Each 400 ms gap is below the 1000 ms timeout, while the whole send takes longer than that
    // timeout, and the request must still be served.
    usleep(400 * 1000);
  }
  EXPECT_EQ(Text(DecodeReply(slow.ReceiveUntilClosed(), key)).substr(0, 4), "200\n");
}

// The agent may hold a new connection back until its first bytes arrive;
// one that stays silent for longer than that is still taken and served.
TEST_F(AgentE2E, PeerSilentAfterConnectingIsStillServed) {
  agent.Config()["timeout"] = "30000";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  const std::string key = "late sender";
  RawConnection late(agent.Port());
  // 1.5 s of silence after connecting, then the whole request at once.
  usleep(1500 * 1000);
  late.Send(Packet("e2e-secret", key, "GetInfo\n\r"));
  EXPECT_EQ(Text(DecodeReply(late.ReceiveUntilClosed(), key)).substr(0, 4), "200\n");
}

TEST_F(AgentE2E, BurstBeyondTheWorkersWaitsAndIsAnswered) {
  // With maxsessions 1, twelve simultaneous queries exceed the workers. Each must still be
  // answered within the 5 s client timeout from Endpoint.
  agent.Config()["maxsessions"] = "1";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  constexpr int kClients = 12;
  std::vector<std::string> platforms(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { platforms[i] = ReplyValue(agent.Query("GetInfo"), "AgentPlatform"); });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(platforms[i], "OpenBSD") << i;
}

// Slow programs fill the lane beyond maxsessions; cheap requests are served
// meanwhile, before any of the programs has ended.
TEST_F(AgentE2E, CheapChecksAreServedWhileMoreSlowProgramsThanSessionsRun) {
  agent.Config()["maxsessions"] = "2";
  agent.Config()["external"] = "1";
  agent.Config()["fileexists"] = "1";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  constexpr int kSlow = 5;
  std::atomic<int> slowDone{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] {
      // Queued behind the first two, the last programs end after about 6 s.
      TAgentEndpoint endpoint = agent.Endpoint();
      // A longer limit, because with two sessions the later programs wait behind the earlier ones.
      endpoint.TimeoutMs = 20000;
      String reply;
      String error;
      QueryAgent(endpoint, BuildRequestText("TEST-ExternalPrg", {"sleep 2", "", "", "0"}), reply,
                 error);
      // The expected reply is status 200 followed by 0.
      EXPECT_EQ(Text(reply), "200\n0\n") << Text(error);
      ++slowDone;
    });
  }
  // GetInfo counts itself among the connections open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Waits at most 2 s for ActiveConnections to reach 6: the five slow requests plus this GetInfo.
  // If the deadline passes, the test goes on anyway.
  while (ReplyValue(agent.Query("GetInfo"), "ActiveConnections") != std::to_string(kSlow + 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 5; ++i) {
    // Five cheap FileExists checks on the test directory must each answer 200.
    EXPECT_EQ(
        Text(agent.Query("TEST-FileExists", {agent.Dir().Path().c_str(), "", "", "", "", "", ""}))
            .substr(0, 4),
        "200\n")
        << i;
  }
  // Zero finished programs shows that the checks were answered while every slow program was still
  // running.
  EXPECT_EQ(slowDone.load(), 0) << "the probes waited for the programs";
  for (std::thread& thread : slow) thread.join();
  EXPECT_EQ(slowDone.load(), kSlow);
}

TEST_F(AgentE2E, RequestsAreServedDuringAnUpgradeTransfer) {
  agent.Config()["maxsessions"] = "2";
  ASSERT_TRUE(agent.Start()) << agent.Output();
  const std::string key = "upgrade key";
  RawConnection upgrade(agent.Port());
  // The connection stays open for the transfer, so ReceiveOnePacket reads just the first reply
  // instead of waiting for a close.
  upgrade.Send(Packet("e2e-secret", key, "UpgradeCode\n5000\n\r"));
  EXPECT_EQ(Text(DecodeReply(ReceiveOnePacket(upgrade.Socket()), key)), "200\n\r");
  // The transfer holds its worker; the other one serves the requests.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReplyValue(agent.Query("GetInfo"), "AgentPlatform"), "OpenBSD") << i;
  }
}

// A flood that takes every descriptor the agent may have: it keeps serving
// while the flood lasts and answers as before once it is over.
TEST_F(AgentE2E, FloodBeyondTheDescriptorLimitLeavesTheAgentServing) {
  agent.Config()["timeout"] = "30000";
  agent.Config()["maxsessions"] = "1";
  agent.Config()["maxconnections"] = "1000";
  // The agent process may hold at most 48 descriptors, far fewer than the 200 connections opened
  // below.
  agent.SetDescriptorLimit(48);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawConnection>(agent.Port()));
    // Polled for up to 5 s while all 200 connections are still open.
    EXPECT_TRUE(Eventually(
        [&] { return ReplyValue(agent.Query("GetInfo"), "AgentPlatform") == "OpenBSD"; }, 5000))
        << agent.Output();
  }
  // Leaving the block has closed the flood connections, and the agent must keep answering
  // afterwards.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ReplyValue(agent.Query("GetInfo"), "AgentPlatform"), "OpenBSD") << i;
  }
  EXPECT_TRUE(agent.Running());
}

TEST_F(AgentE2E, UpgradeReplacesTheProgramAndStartsIt) {
  // The agent runs from a copy, which the upgrade replaces by a stand-in
  // program that records the arguments it was started with.
  const std::string installed = agent.Dir().File("jex-installed");
  ASSERT_EQ(RunProgram({"/bin/cp", AgentBinary(), installed}, 10000).ExitCode, 0);
  agent.Config()["jexpath"] = installed;
  ASSERT_TRUE(agent.Start()) << agent.Output();

  const std::string marker = agent.Dir().File("upgraded.txt");
  std::string standIn = "#!/bin/sh\n# stand-in for a new agent program, used by the upgrade test\n";
  // The script records its arguments in the marker file, which shows how the agent started the new
  // program.
  standIn += "echo \"$@\" > '" + marker + "'\n";
  String program;
  program.AddData(standIn.data(), static_cast<int>(standIn.size()));
  ASSERT_GE(program.Length(), 101);

  String reply;
  String error;
  ASSERT_EQ(UploadProgram(agent.Endpoint(), program, reply, error), 1) << Text(error);
  EXPECT_EQ(Text(reply), "200\n");
  ASSERT_TRUE(Eventually([&] { return !ReadFile(marker).empty(); }, 20000)) << agent.Output();
  // The new program was started with -i and the same config path.
  EXPECT_EQ(ReadFile(marker), "-i " + agent.ConfigPath() + "\n");
  // The installed copy now holds exactly the uploaded bytes.
  EXPECT_EQ(ReadFile(installed), standIn);
  // The original agent process exits with 0.
  EXPECT_EQ(agent.WaitExit(15000), 0);
}

}  // namespace
}  // namespace e2e
