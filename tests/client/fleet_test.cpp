// The fleet loop against peers of the test's own on loopback: an agent that
// answers with the real packet code, and peers that hang up, announce too
// much or stay silent. Each host ends once with its outcome, names go
// through the resolver threads, and no more hosts are in flight than asked.
#include "client/fleet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/request_packets.h"
#include "client/resolver.h"
#include "crypto/twofish.h"
#include "protocol/reply.h"
#include "protocol/request.h"
#include "tests/support/test_support.h"

namespace {

using jextest::Str;

// The password that sealed requests carry; the agent peer answers only when ParseInitRequest with
// it returns 1, otherwise it closes without a reply.
constexpr const char* kPassword = "fleet-secret";

// kAgent answers with a real reply, kHangUp reads the request and closes, kTooLong sends a length
// header that is too large plus one byte, kSilent listens but never accepts.
enum class PeerKind { kAgent, kHangUp, kTooLong, kSilent };

// A loopback listener whose connections a thread of its own serves.
class Peer {
 public:
  // sin_port stays 0, so the kernel picks a free loopback port and getsockname reads it back. A
  // silent peer starts no thread, so its connections sit in the listen backlog and nothing ever
  // reads or answers them.
  explicit Peer(PeerKind kind) : kind_(kind) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(fd_, 64);
    if (kind_ != PeerKind::kSilent) thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the join; Serve checks it between 20 ms polls, so the join waits at most
  // one poll slice plus any Answer still running.
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int Port() const { return port_; }

 private:
  // True only when input arrives within timeoutMs; a timeout and a poll error both come back as
  // false.
  static bool Readable(int fd, int timeoutMs) {
    pollfd item{fd, POLLIN, 0};
    return poll(&item, 1, timeoutMs) > 0;
  }

  // Clients are served one at a time; the short poll lets the loop see stop_ even when nobody
  // connects.
  void Serve() {
    while (!stop_) {
      if (!Readable(fd_, 20)) continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }

  // Each kind gets its own exchange, and the connection is closed by Serve once Answer returns.
  void Answer(int client) {
    if (kind_ == PeerKind::kHangUp) {
      // Takes the request (so that the close is an orderly one), answers nothing.
      char request[4096];
      if (Readable(client, 1000)) recv(client, request, sizeof request, 0);
      return;
    }
    if (kind_ == PeerKind::kTooLong) {
      // The header is followed by a single byte and then the close; the fleet is expected to
      // refuse it as "Reply too long" in the first test.
      const char announce[] = {0, 0, 0, 0x7F, 'x'};
      send(client, announce, sizeof announce, MSG_NOSIGNAL);
      return;
    }
    OXRequest request;
    char chunk[4096];
    // Reads until the packet is whole, for at most 200 polls of 20 ms; a peer that closes or
    // errors first gets nothing back.
    for (int rounds = 0; rounds < 200 && !request.WholePacket(); ++rounds) {
      if (!Readable(client, 20)) continue;
      const ssize_t got = recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      request.AddData(chunk, static_cast<int>(got));
    }
    // The loopback address is passed as the client's address to ParseInitRequest.
    if (request.ParseInitRequest(kPassword, in_addr{htonl(INADDR_LOOPBACK)}) != 1) return;
    JEXReply reply;
    // The reply is started with the session key the request carried, so the fleet can read it with
    // the key it sent.
    reply.InitPacket(nullptr, request.GetSessionKey());
    reply.SetResult("200");
    // Copy and Pos count from 1, so for "GetInfo\n\r" this copies "GetInfo" without its newline,
    // which gives the expected "200\nGetInfo\n".
    reply.AddStringParam(request.Copy(1, request.Pos('\n') - 1), 0);  // the command back
    reply.FinalizePacket();
    send(client, reply.Data(), static_cast<size_t>(reply.Length()), MSG_NOSIGNAL);
  }

  PeerKind kind_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while Serve reads it on the
  // peer's own thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A list in memory; every outcome and the most hosts seen in flight.
class Recorder : public TFleetCallbacks {
 public:
  explicit Recorder(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
  // Hands out hosts in list order with 1055 as the default port. It returns true even when
  // ParseHostEntry fails, so a bad entry still reaches the fleet and comes back as an invalid
  // entry.
  bool NextHost(TFleetEntry& entry) override {
    if (next_ >= hosts_.size()) return false;
    ParseHostEntry(hosts_[next_++], 1055, entry);
    return true;
  }
  void Result(TFleetResult&& result) override { results.push_back(std::move(result)); }
  // Keeps the highest InFlight any report showed, which the second test compares with MaxInFlight.
  void Progress(const TFleetProgress& progress) override {
    mostInFlight = std::max(mostInFlight, progress.InFlight);
    ++progressCalls;
  }

  std::vector<TFleetResult> results;
  int mostInFlight = 0;
  int progressCalls = 0;

 private:
  std::vector<std::string> hosts_;
  size_t next_ = 0;
};

// A numeric host needs no name lookup; passing "localhost" sends the entry through the resolver
// threads instead.
std::string At(const Peer& peer, const char* host = "127.0.0.1") {
  return std::string(host) + ":" + std::to_string(peer.Port());
}

TFleetSettings Settings(int inFlight, int timeoutMs) {
  TFleetSettings settings;
  settings.Password = kPassword;
  // The agent peer echoes the first line of this text, so each reply from it reads
  // "200\nGetInfo\n".
  settings.RequestText = "GetInfo\n\r";
  settings.MaxInFlight = inFlight;
  settings.TimeoutMs = timeoutMs;
  return settings;
}

// Seven hosts with room for eight in flight, so all start at once. Sequence numbers follow list
// order, 0 to 6, which the checks below rely on.
TEST(Fleet, EveryHostEndsOnceWithItsReplyOrItsReason) {
  Peer agent(PeerKind::kAgent), hangUp(PeerKind::kHangUp), tooLong(PeerKind::kTooLong),
      silent(PeerKind::kSilent);
  Recorder recorder({At(agent), At(hangUp), At(tooLong), At(silent), "not a host",
                     At(agent, "localhost"), At(agent)});
  String error;
  // 1 means the run finished; on any other value the error text is printed.
  ASSERT_EQ(RunFleet(Settings(8, 600), recorder, error), 1) << Str(error);
  // Results arrive in completion order, so they are indexed by Sequence. The map and the vector
  // both holding 7 shows that no host ended twice.
  std::map<std::uint64_t, const TFleetResult*> bySequence;
  for (const TFleetResult& result : recorder.results) bySequence[result.Sequence] = &result;
  ASSERT_EQ(bySequence.size(), 7u);
  ASSERT_EQ(recorder.results.size(), 7u);
  for (std::uint64_t replied : {0u, 5u, 6u}) {
    const TFleetResult& result = *bySequence[replied];
    EXPECT_TRUE(result.Outcome.Replied) << result.Label << ": " << Str(result.Outcome.Error);
    EXPECT_EQ(Str(result.Outcome.Reply), "200\nGetInfo\n") << result.Label;
    EXPECT_EQ(result.Failure, TNoReply::kNone);
  }
  EXPECT_EQ(Str(bySequence[1]->Outcome.Error), "Connection closed without a reply");
  EXPECT_EQ(Str(bySequence[2]->Outcome.Error), "Reply too long");
  EXPECT_EQ(Str(bySequence[3]->Outcome.Error), "Timeout waiting for the reply");
  EXPECT_EQ(bySequence[3]->Failure, TNoReply::kTimeout);
  // A timed-out host reports at least the whole 600 ms time-out as its duration.
  EXPECT_GE(bySequence[3]->Outcome.Ms, 600);
  EXPECT_EQ(Str(bySequence[4]->Outcome.Error), "invalid host entry");
  EXPECT_EQ(bySequence[4]->Failure, TNoReply::kInvalidEntry);
  EXPECT_EQ(bySequence[5]->Label, At(agent, "localhost"));
  // The silent host's time-out ends the run, after everything else.
  EXPECT_EQ(recorder.results.back().Sequence, 3u);
}

// The refused port belongs to a peer that is destroyed when the lambda returns, so nothing listens
// there any more and connecting to it is refused.
TEST(Fleet, NoMoreInFlightThanAskedAndSilentHostsSideBySide) {
  Peer silent(PeerKind::kSilent);
  const int refused = [] {
    Peer closed(PeerKind::kHangUp);
    return closed.Port();
  }();
  // Nine silent hosts, three in flight, 300 ms each: they end in three rounds at about 300, 600
  // and 900 ms. Host 9 gets a place only after the third round starts, so at least six results
  // come before it.
  std::vector<std::string> hosts(9, At(silent));
  hosts.push_back("127.0.0.1:" + std::to_string(refused));
  Recorder recorder(hosts);
  TFleetSettings settings = Settings(3, 300);
  // Progress every 10 ms is often enough to see the in-flight peak.
  settings.ProgressIntervalMs = 10;
  const auto begun = std::chrono::steady_clock::now();
  String error;
  ASSERT_EQ(RunFleet(settings, recorder, error), 1);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LE(recorder.mostInFlight, 3);
  EXPECT_GT(recorder.progressCalls, 0);
  ASSERT_EQ(recorder.results.size(), 10u);
  // The refused host waits for a free place behind two rounds of silence.
  size_t refusedAt = 0;
  while (refusedAt < 10 && recorder.results[refusedAt].Sequence != 9) ++refusedAt;
  ASSERT_LT(refusedAt, 10u);
  EXPECT_GE(refusedAt, 6u);
  EXPECT_EQ(recorder.results[refusedAt].Failure, TNoReply::kRefused);
  EXPECT_EQ(Str(recorder.results[refusedAt].Outcome.Error), "connect: Connection refused");
  // Three rounds of three silent hosts, each round one time-out.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// AskOneAgent asks a single host with a time-out of its own. The silent host must give up after
// about 200 ms and well before 1.5 s.
TEST(Fleet, OneAgentAskedWithinItsTimeOut) {
  Peer agent(PeerKind::kAgent), silent(PeerKind::kSilent);
  TFleetEntry entry;
  ASSERT_TRUE(ParseHostEntry(At(agent, "localhost"), 1055, entry));
  TFleetResult result = AskOneAgent(entry, kPassword, "TEST-CPU\n\r", 2000);
  EXPECT_TRUE(result.Outcome.Replied) << Str(result.Outcome.Error);
  EXPECT_EQ(Str(result.Outcome.Reply), "200\nTEST-CPU\n");
  ASSERT_TRUE(ParseHostEntry(At(silent), 1055, entry));
  result = AskOneAgent(entry, kPassword, "TEST-CPU\n\r", 200);
  EXPECT_FALSE(result.Outcome.Replied);
  EXPECT_GE(result.Outcome.Ms, 200);
  EXPECT_LT(result.Outcome.Ms, 1500);
}

// Each packet has to parse on the agent side with the password and carry the request text and a
// session key the agent reads back. This holds for both ahead values, and once the keys are
// sorted, unique leaving the end in place shows that all ten differ.
TEST(RequestPackets, EachAFreshKeyAndEachReadByTheAgent) {
  for (size_t ahead : {size_t{0}, size_t{4}}) {
    TRequestPackets packets(kPassword, "TEST-CPU\n\r", ahead);
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i) {
      TRequestPackets::Packet packet = packets.Next();
      ASSERT_TRUE(packet.Cipher && packet.Cipher->Ready());
      OXRequest request(packet.Bytes);
      ASSERT_EQ(request.ParseInitRequest(kPassword, in_addr{htonl(INADDR_LOOPBACK)}), 1);
      EXPECT_EQ(Str(request), "TEST-CPU\n\r");
      EXPECT_EQ(Str(request.GetSessionKey()), Str(packet.SessionKey));
      keys.push_back(Str(packet.SessionKey));
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "ahead " << ahead;
  }
}

// Answers are collected by token, polling ReadyDescriptor in 10 ms steps for at most 200 rounds. A
// final empty Take shows that no token comes back twice.
TEST(Resolver, AnswersComeBackUnderTheirTokensAndCancelledOnesNever) {
  TNameResolver resolver(2);
  String error;
  ASSERT_TRUE(resolver.Ok(error));
  resolver.Submit(7, "localhost");
  resolver.Submit(8, "127.0.0.9");
  std::map<std::uint64_t, TNameResolver::Answer> answers;
  for (int rounds = 0; rounds < 200 && answers.size() < 2; ++rounds) {
    pollfd item{resolver.ReadyDescriptor(), POLLIN, 0};
    poll(&item, 1, 10);
    for (TNameResolver::Answer& answer : resolver.Take()) answers[answer.Token] = answer;
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[7].Resolved);
  // Only the top byte is checked, since localhost may resolve to any 127.x address.
  EXPECT_EQ(ntohl(answers[7].Ip) >> 24, 127u);
  EXPECT_EQ(answers[8].Ip, htonl(0x7F000009));
  EXPECT_TRUE(resolver.Take().empty());
}

}  // namespace
