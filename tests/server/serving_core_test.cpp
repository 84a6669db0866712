// The serving core in-process over loopback: requests that arrive in pieces
// from many peers at once, and the listening socket swapped while peers
// connect (as a port switch does), under the thread sanitizer in CI.
#include "server/serving_core.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "config/status.h"
#include "polling.h"
#include "server_test_support.h"

namespace jextest {
namespace {

// Reads back the port a listener is bound to, so listeners opened on port 0 can still be reached;
// if getsockname fails, `bound` stays zeroed and the result is 0.
int BoundPort(int socket) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

int OpenListener() {
  String error;
  // Port 0 leaves the choice of port to the system; callers learn the chosen port through
  // BoundPort.
  const int socket = TcpListen("127.0.0.1", 0, nullptr, error);
  // EXPECT rather than ASSERT because this helper returns a value: a failure is recorded and the
  // bad socket is still returned.
  EXPECT_GT(socket, 0) << Str(error);
  return socket;
}

// Connects, sends `packet` in pieces of `piece` bytes with a pause between
// them, and returns the whole reply (empty when the connection failed).
String Exchange(int port, const String& packet, int piece, int pauseMs) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The 8-second receive timeout keeps a stalled server from hanging the peer thread: recv then
  // fails and the reply holds whatever arrived.
  timeval timeout{8, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  String reply;
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // A packet is cut into pieces of `piece` bytes, the last one shorter; a 20-byte packet with
    // piece 7 goes out as 7, 7 and 6 bytes.
    for (int offset = 0; offset < packet.Length(); offset += piece) {
      const int length = std::min(piece, packet.Length() - offset);
      // MSG_NOSIGNAL turns a send to a connection the server already closed into an error return
      // instead of SIGPIPE, which would end the test process.
      if (send(socket, packet.Data() + offset, static_cast<size_t>(length), MSG_NOSIGNAL) <= 0) {
        break;
      }
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    char chunk[2048];
    ssize_t got;
    // Reads until the server closes (0) or the timeout or an error ends recv (-1), so the reply is
    // complete only if the server closed the connection.
    while ((got = recv(socket, chunk, sizeof chunk, 0)) > 0) {
      reply.AddData(chunk, static_cast<int>(got));
    }
  }
  close(socket);
  return reply;
}

bool AnswersGetInfo(const String& replyPacket, const String& key) {
  String text;
  String error;
  // rfind at position 0 is a prefix test: the decrypted text must begin with the status line
  // "200".
  return ParseReplyPacket(replyPacket, key, text, error) == 1 && Str(text).rfind("200\n", 0) == 0;
}

class ServingCoreTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    TJEXSettings settings = ManagedSettings();
    settings.Timeout = 4000;
    JEXSettings.Publish(settings);
    // The connection counter is global and may already be nonzero, so the end check compares
    // against this baseline rather than zero.
    activeBefore_ = AgentStatus.ActiveConnections;
  }
  bool AllConnectionsEnded() {
    return Within2s([&] { return AgentStatus.ActiveConnections == activeBefore_; });
  }
  int activeBefore_ = 0;
};

TEST_F(ServingCoreTest, RequestsInPiecesFromManyPeersAreEachAssembled) {
  const int listener = OpenListener();
  {
    ServingCore core;
    String error;
    ASSERT_EQ(core.Publish(listener, error), 1) << Str(error);
    const int port = BoundPort(listener);
    constexpr int kPeers = 12;
    std::atomic<int> answered{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; ++i) {
      // `i` is copied so each thread keeps its own number; its own key means a reply that decrypts
      // under it answers that peer's request and no other.
      peers.emplace_back([&, i] {
        const String key = ("piece-key-" + std::to_string(i)).c_str();
        const String packet = BuildRequestPacket(kPassword, key, "GetInfo\n\r");
        // Piece sizes run from 7 bytes for peer 0 to 18 for peer 11, with 2 ms between pieces, so
        // requests from different peers arrive interleaved and split at different points.
        if (AnswersGetInfo(Exchange(port, packet, 7 + i, 2), key)) ++answered;
      });
    }
    for (std::thread& peer : peers) peer.join();
    EXPECT_EQ(answered.load(), kPeers);
  }
  close(listener);
  EXPECT_TRUE(AllConnectionsEnded());
}

TEST_F(ServingCoreTest, ListeningSocketCanBeSwappedWhilePeersConnect) {
  ServingCore core;
  int listener = OpenListener();
  String error;
  ASSERT_EQ(core.Publish(listener, error), 1) << Str(error);
  // Atomic because the client thread reads the port while the main thread replaces it on every
  // swap.
  std::atomic<int> port{BoundPort(listener)};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread client([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      const String packet = BuildRequestPacket(kPassword, "swap-key", "GetInfo\n\r");
      // A piece of 1 << 20 bytes exceeds the packet, so it goes out in one send with no pause;
      // attempts that hit a withdrawn socket simply don't count.
      if (AnswersGetInfo(Exchange(port, packet, 1 << 20, 0), "swap-key")) ++answered;
    }
  });
  for (int swap = 0; swap < 10; ++swap) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    core.Withdraw();
    // Nothing accepts on the old socket any more: closing it is safe.
    close(listener);
    listener = OpenListener();
    port = BoundPort(listener);
    ASSERT_EQ(core.Publish(listener, error), 1) << Str(error);
  }
  // Only answers counted after the last swap show that the last published socket serves.
  const int before = answered.load();
  EXPECT_TRUE(Within2s([&] { return answered.load() > before; }))
      << "the last socket published serves";
  // Stops the client loop early; the 10-second deadline bounds it otherwise.
  done = true;
  client.join();
  core.Withdraw();
  close(listener);
}

}  // namespace
}  // namespace jextest
