// Sessions run in-process through the serving core over loopback: several
// at once (for the thread sanitizer), the connection counters, and the
// hand-over of a finished upgrade to the process's life.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "config/status.h"
#include "crypto/md5.h"
#include "net/sockets.h"
#include "polling.h"
#include "protocol/codec.h"
#include "server/serving_core.h"
#include "server/upgrade.h"
#include "server_test_support.h"

namespace jextest {
namespace {

// The monitoring server's end of a connection to the serving core.
class PeerEnd {
 public:
  // A failed connect is recorded as a test failure, but the object stays usable, and its later
  // sends fail their own expectations.
  explicit PeerEnd(int port) {
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{8, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~PeerEnd() { Close(); }
  void Close() {
    // Resetting to -1 makes Close safe to call twice, as an explicit Close followed by the
    // destructor does.
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
  }

  void Send(const String& bytes) {
    // The whole packet must go out in a single send call.
    EXPECT_EQ(send(socket_, bytes.Data(), static_cast<size_t>(bytes.Length()), MSG_NOSIGNAL),
              bytes.Length());
  }
  // One whole reply packet.
  String ReceivePacket() {
    String received;
    char byte;
    // Reads one byte at a time and checks for a complete packet before each read, so it stops
    // exactly at the packet's end and leaves any later bytes in the socket; a close or the timeout
    // also ends it.
    while (!ReplyPacketComplete(received) && recv(socket_, &byte, 1, 0) == 1) {
      received.AddChar(byte);
    }
    return received;
  }
  String ReceiveUntilClosed() {
    String received;
    char chunk[2048];
    ssize_t got;
    // Everything until the server closes the connection or the 8-second timeout ends recv.
    while ((got = recv(socket_, chunk, sizeof chunk, 0)) > 0) {
      received.AddData(chunk, static_cast<int>(got));
    }
    return received;
  }

 private:
  int socket_ = -1;
};

String DecryptReply(const String& packet, const String& key) {
  String text;
  String error;
  // On failure the error is recorded and the returned text is whatever ParseReplyPacket left.
  EXPECT_EQ(ParseReplyPacket(packet, key, text, error), 1) << Str(error);
  return text;
}

// Sessions as the agent runs them: a serving core lent a loopback listening
// socket, peers connecting to it.
class SessionTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    TJEXSettings settings = ManagedSettings();
    settings.Timeout = 4000;
    // Points the agent's temporary directory into the test's private directory.
    settings.TmpDir = dir_.Path().c_str();
    JEXSettings.Publish(settings);
    activeBefore_ = AgentStatus.ActiveConnections;
    String error;
    // Port 0 leaves the choice to the system; getsockname below reads back the port that peers
    // connect to.
    listener_ = TcpListen("127.0.0.1", 0, nullptr, error);
    ASSERT_GT(listener_, 0) << Str(error);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    core_ = std::make_unique<ServingCore>();
    ASSERT_EQ(core_->Publish(listener_, error), 1) << Str(error);
  }
  void TearDown() override {
    // The core goes first, so the listener it was lent is closed only after the core is gone.
    core_.reset();
    // listener_ stays -1 when SetUp stopped before TcpListen succeeded, so nothing is closed then.
    if (listener_ > 0) close(listener_);
    ServerTest::TearDown();
  }

  // Every session has ended: the connection counted out.
  bool AllSessionsEnded() {
    return Within2s([&] { return AgentStatus.ActiveConnections == activeBefore_; });
  }

  int port_ = 0;
  int activeBefore_ = 0;
  int listener_ = -1;
  std::unique_ptr<ServingCore> core_;
};

TEST_F(SessionTest, ConcurrentSessionsEachAnswerTheirRequest) {
  constexpr int kSessions = 6;
  std::vector<std::unique_ptr<PeerEnd>> peers;
  // All peers connect before any sends, so the six sessions are open at the same time.
  for (int i = 0; i < kSessions; ++i) peers.push_back(std::make_unique<PeerEnd>(port_));
  for (int i = 0; i < kSessions; ++i) {
    const String key = (std::string("key-") + std::to_string(i)).c_str();
    peers[i]->Send(BuildRequestPacket(kPassword, key, "GetInfo\n\r"));
  }
  for (int i = 0; i < kSessions; ++i) {
    const String key = (std::string("key-") + std::to_string(i)).c_str();
    // Each reply must decrypt under its own peer's key, so a reply sent to the wrong peer fails
    // here.
    const std::vector<std::string> lines = Lines(DecryptReply(peers[i]->ReceiveUntilClosed(), key));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[1], "AgentName=TQ Sentrel");
  }
  EXPECT_TRUE(AllSessionsEnded());
}

TEST_F(SessionTest, InvalidPacketGetsNoReply) {
  PeerEnd peer(port_);
  // Encrypted under a wrong password, the packet is rejected: the session must close without
  // sending a single byte.
  peer.Send(BuildRequestPacket("not the password", "k", "GetInfo\n\r"));
  EXPECT_EQ(peer.ReceiveUntilClosed().Length(), 0);
  EXPECT_TRUE(AllSessionsEnded());
}

TEST_F(SessionTest, FinishedUpgradeIsHandedToTheMainLoop) {
  EnvRestorer tmpdir("TMPDIR");
  // The upgrade files are written under TMPDIR, here the test's directory; the restorer puts the
  // old value back when the test ends.
  setenv("TMPDIR", dir_.Path().c_str(), 1);
  // 150 bytes, the size announced after "UpgradeCode" in the request.
  const std::string program(150, 'p');
  PeerEnd peer(port_);
  peer.Send(BuildRequestPacket(kPassword, "upkey", "UpgradeCode\n150\n\r"));
  // The reply to "UpgradeCode" comes first, and the connection stays open.
  EXPECT_EQ(Str(DecryptReply(peer.ReceivePacket(), "upkey")), "200\n\r");

  // The trailer is the MD5 digest of the program, encrypted under the session key and sent right
  // after the program bytes in the same send.
  unsigned char digest[16];
  MD5 context;
  MD5Open(&context);
  MD5Digest(&context, program.data(), static_cast<unsigned int>(program.size()));
  MD5Close(&context, digest);
  String digestText;
  digestText.AddData(reinterpret_cast<const char*>(digest), sizeof digest);
  String upload = Bytes(program);
  upload += EncodeData(digestText, "upkey", 0);
  peer.Send(upload);
  // The second reply confirms the completed transfer, after which the session closes the
  // connection.
  EXPECT_EQ(Str(DecryptReply(peer.ReceiveUntilClosed(), "upkey")), "200\n\r");
  // Waiting for the session to end first makes the hand-over state checked below final.
  ASSERT_TRUE(AllSessionsEnded());

  EXPECT_TRUE(JEXUpgrade.UpgradeRequested());
  // The finished upgrade leaves its script and the new program in the temporary directory for the
  // main loop to run.
  EXPECT_EQ(Str(JEXUpgrade.UpgradeScript()), dir_.File("jexupd__.sh"));
  EXPECT_EQ(ReadFile(dir_.File("jex__.upd")), program);
}

TEST_F(SessionTest, SessionEndingMidTransferReleasesTheUpgrade) {
  EnvRestorer tmpdir("TMPDIR");
  setenv("TMPDIR", dir_.Path().c_str(), 1);
  {
    PeerEnd peer(port_);
    peer.Send(BuildRequestPacket(kPassword, "upkey", "UpgradeCode\n150\n\r"));
    EXPECT_EQ(Str(DecryptReply(peer.ReceivePacket(), "upkey")), "200\n\r");
    // Only part of the 150 announced bytes arrives before the peer closes, ending the session
    // mid-transfer.
    peer.Send(Bytes("only part of the program"));
    peer.Close();
  }
  ASSERT_TRUE(AllSessionsEnded());
  // Ending the session releases the upgrade lock, removes the partial program and requests no
  // upgrade.
  EXPECT_EQ(UpgradeLocked(), 0);
  EXPECT_FALSE(Exists(dir_.File("jex__.upd")));
  EXPECT_FALSE(JEXUpgrade.UpgradeRequested());
}

TEST_F(SessionTest, SilentUpgradeTransferTimesOut) {
  EnvRestorer tmpdir("TMPDIR");
  setenv("TMPDIR", dir_.Path().c_str(), 1);
  TJEXSettings settings = *JEXSettings.Get();
  // A quarter of the fixture's 4000, so the silent transfer is given up sooner.
  settings.Timeout = 1000;
  JEXSettings.Publish(settings);
  PeerEnd peer(port_);
  peer.Send(BuildRequestPacket(kPassword, "upkey", "UpgradeCode\n150\n\r"));
  EXPECT_EQ(Str(DecryptReply(peer.ReceivePacket(), "upkey")), "200\n\r");
  peer.Send(Bytes("a first part, then silence"));
  // The peer keeps the connection open; the session gives up on its own.
  EXPECT_EQ(peer.ReceiveUntilClosed().Length(), 0);
  ASSERT_TRUE(AllSessionsEnded());
  EXPECT_EQ(UpgradeLocked(), 0);
  EXPECT_FALSE(Exists(dir_.File("jex__.upd")));
}

}  // namespace
}  // namespace jextest
