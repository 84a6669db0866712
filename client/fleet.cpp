// The fleet event loop (see fleet.h). Each host in flight has a slot: its
// socket, its packet and what has arrived of its reply. Slots are reused;
// an epoll token carries the slot's number and a generation count, so an
// event or a lookup answer meant for a host that has already finished is
// recognised and dropped. The slots in flight are chained in the order they
// started, which is the order of their deadlines (every host has the same
// time-out): the first link is the next to expire.
#include "client/fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "client/agent_client.h"
#include "client/descriptor.h"
#include "client/request_packets.h"
#include "client/resolver.h"
#include "net/sockets.h"
#include "protocol/client.h"
#include "protocol/codec.h"
#include "protocol/request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kResolverThreads = 8;
constexpr int kEventsPerWait = 256;
// Packets made ahead: enough to keep the loop supplied, few enough to weigh
// little (each holds a key schedule of about 4 KiB).
constexpr int kMostMadeAhead = 512;
constexpr std::uint64_t kResolverToken = ~std::uint64_t{0};
constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

enum class Stage { kFree, kResolving, kConnecting, kSending, kReceiving };

struct Slot {
  Stage stage = Stage::kFree;
  std::uint32_t generation = 0;
  std::uint64_t sequence = 0;
  std::string label;
  String host;
  int port = 0;
  TDescriptor socket;
  Clock::time_point started;
  Clock::time_point deadline;
  std::uint32_t previous = kNoSlot;  // the chain of slots in flight
  std::uint32_t next = kNoSlot;
  TRequestPackets::Packet request;  // its session key prepared for the reply too
  int sent = 0;
  String received;
};

long long MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class FleetLoop {
 public:
  FleetLoop(const TFleetSettings& settings, TFleetCallbacks& callbacks)
      : settings_(settings),
        callbacks_(callbacks),
        packets_(settings.Password, settings.RequestText,
                 settings.MaxInFlight > 1 ? std::min(2 * settings.MaxInFlight, kMostMadeAhead) : 0),
        slots_(static_cast<size_t>(std::max(settings.MaxInFlight, 1))),
        resolver_(std::min(kResolverThreads, std::max(settings.MaxInFlight, 1))) {
    for (size_t i = slots_.size(); i > 0; --i) free_.push_back(static_cast<std::uint32_t>(i - 1));
  }

  int Run(String& error);

 private:
  std::uint64_t TokenOf(std::uint32_t index) const {
    return (static_cast<std::uint64_t>(slots_[index].generation) << 32) | index;
  }
  // The slot a token names while it still belongs to the same host.
  Slot* SlotOf(std::uint64_t token) {
    const auto index = static_cast<std::uint32_t>(token & 0xFFFFFFFFu);
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (slot.stage == Stage::kFree || slot.generation != token >> 32) return nullptr;
    return &slot;
  }

  void Chain(std::uint32_t index);
  void Unchain(std::uint32_t index);
  void StartHosts();
  void Start(TFleetEntry&& entry);
  void Connect(std::uint32_t index, unsigned int ip);
  void OnEvent(std::uint64_t token, std::uint32_t events);
  void OnWritable(std::uint32_t index, bool failed);
  void SendPacket(std::uint32_t index);
  void OnReadable(std::uint32_t index);
  void OnResolved();
  void ExpireOverdue(Clock::time_point now);
  int WaitMs(Clock::time_point now) const;
  void ReportProgress(Clock::time_point now, bool force);

  void Succeed(std::uint32_t index, String&& reply);
  void Fail(std::uint32_t index, TNoReply why, const String& reason);
  void FailWithErrno(std::uint32_t index, const char* step, int errnum);
  void Finish(std::uint32_t index, TFleetResult&& result);

  const TFleetSettings& settings_;
  TFleetCallbacks& callbacks_;
  TRequestPackets packets_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::uint32_t oldest_ = kNoSlot;  // the chain's ends
  std::uint32_t newest_ = kNoSlot;
  TNameResolver resolver_;
  TDescriptor epoll_;
  bool listEnded_ = false;
  bool starting_ = false;
  std::uint64_t nextSequence_ = 0;
  int inFlight_ = 0;
  TFleetProgress progress_;
  Clock::time_point begun_;
  Clock::time_point lastProgress_;
};

int FleetLoop::Run(String& error) {
  if (!resolver_.Ok(error)) return 0;
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.Valid()) {
    error = String("epoll: ") + GetErrorStr(errno);
    return 0;
  }
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.u64 = kResolverToken;
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, resolver_.ReadyDescriptor(), &watch) != 0) {
    error = String("epoll: ") + GetErrorStr(errno);
    return 0;
  }
  begun_ = lastProgress_ = Clock::now();
  epoll_event events[kEventsPerWait];
  for (;;) {
    StartHosts();
    if (inFlight_ == 0 && listEnded_) break;
    callbacks_.Idle();
    const int ready = epoll_wait(epoll_.Get(), events, kEventsPerWait, WaitMs(Clock::now()));
    for (int i = 0; i < ready; ++i) OnEvent(events[i].data.u64, events[i].events);
    const Clock::time_point now = Clock::now();
    ExpireOverdue(now);
    ReportProgress(now, false);
  }
  ReportProgress(Clock::now(), true);
  return 1;
}

void FleetLoop::StartHosts() {
  if (starting_) return;  // a host that failed at once while being started
  starting_ = true;
  while (!free_.empty() && !listEnded_) {
    TFleetEntry entry;
    if (!callbacks_.NextHost(entry)) {
      listEnded_ = true;
      break;
    }
    Start(std::move(entry));
  }
  starting_ = false;
}

void FleetLoop::Start(TFleetEntry&& entry) {
  const std::uint32_t index = free_.back();
  free_.pop_back();
  Slot& slot = slots_[index];
  slot.stage = Stage::kResolving;
  slot.sequence = nextSequence_++;
  slot.label = std::move(entry.Label);
  slot.host = std::move(entry.Host);
  slot.port = entry.Port;
  slot.started = Clock::now();
  ++inFlight_;
  if (!entry.Valid) {
    Fail(index, TNoReply::kInvalidEntry, "invalid host entry");
    return;
  }
  slot.deadline = slot.started + std::chrono::milliseconds(settings_.TimeoutMs);
  Chain(index);
  String dotted(slot.host);
  dotted.SetZero();
  in_addr address{};
  if (inet_pton(AF_INET, dotted.Data(), &address) == 1) {
    Connect(index, address.s_addr);
  } else {
    resolver_.Submit(TokenOf(index), slot.host);
  }
}

void FleetLoop::Connect(std::uint32_t index, unsigned int ip) {
  Slot& slot = slots_[index];
  slot.stage = Stage::kConnecting;
  slot.socket.Reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!slot.socket.Valid()) return FailWithErrno(index, "socket", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(slot.port));
  address.sin_addr.s_addr = ip;
  if (connect(slot.socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 &&
      errno != EINPROGRESS) {
    return FailWithErrno(index, "connect", errno);
  }
  // Edge-triggered, both ways at once: the first writable edge says the
  // connection is made, the readable ones that reply bytes arrived; no
  // change of the watch is needed between the two.
  epoll_event watch{};
  watch.events = EPOLLOUT | EPOLLIN | EPOLLET;
  watch.data.u64 = TokenOf(index);
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, slot.socket.Get(), &watch) != 0) {
    return FailWithErrno(index, "epoll", errno);
  }
  slot.request = packets_.Next();  // a session key of its own for every host
  slot.sent = 0;
  // On a near host the connection is often made before connect() returns:
  // trying at once saves a trip through the loop; not yet made, the send
  // waits for the writable edge.
  SendPacket(index);
}

void FleetLoop::OnEvent(std::uint64_t token, std::uint32_t events) {
  if (token == kResolverToken) return OnResolved();
  Slot* slot = SlotOf(token);
  if (!slot) return;
  const auto index = static_cast<std::uint32_t>(token & 0xFFFFFFFFu);
  if (slot->stage == Stage::kConnecting || slot->stage == Stage::kSending) {
    OnWritable(index, (events & (EPOLLERR | EPOLLHUP)) != 0);
  }
  // Reply bytes may come with the same event that let the request out.
  slot = SlotOf(token);
  if (slot && slot->stage == Stage::kReceiving && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    OnReadable(index);
  }
}

void FleetLoop::OnWritable(std::uint32_t index, bool failed) {
  Slot& slot = slots_[index];
  // A plain writable edge means connected; only a failure needs asking why.
  if (slot.stage == Stage::kConnecting && failed) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(slot.socket.Get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
      pending = errno;
    }
    if (pending != 0) return FailWithErrno(index, "connect", pending);
  }
  SendPacket(index);
}

void FleetLoop::SendPacket(std::uint32_t index) {
  Slot& slot = slots_[index];
  while (slot.sent < slot.request.Bytes.Length()) {
    const ssize_t sent =
        send(slot.socket.Get(), slot.request.Bytes.Data() + slot.sent,
             static_cast<size_t>(slot.request.Bytes.Length() - slot.sent), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // wait for EPOLLOUT
    // Before the first byte went out, a failure is the connection's.
    if (sent < 0 && slot.stage == Stage::kConnecting) return FailWithErrno(index, "connect", errno);
    if (sent <= 0) {
      return Fail(index, TNoReply::kOther, String("Send failed: ") + GetErrorStr(errno));
    }
    slot.stage = Stage::kSending;
    slot.sent += static_cast<int>(sent);
  }
  slot.stage = Stage::kReceiving;
  slot.request.Bytes = String();
}

void FleetLoop::OnReadable(std::uint32_t index) {
  Slot& slot = slots_[index];
  char chunk[4096];
  for (;;) {
    const ssize_t received = recv(slot.socket.Get(), chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (received < 0) return Fail(index, TNoReply::kOther, GetErrorStr(errno));
    if (received == 0) return Fail(index, TNoReply::kOther, "Connection closed without a reply");
    slot.received.AddData(chunk, static_cast<int>(received));
    if (slot.received.Length() >= SIZELEN_PACKET &&
        DecodeLength(slot.received.Data(), SIZELEN_PACKET) > settings_.MaxReplyBytes) {
      return Fail(index, TNoReply::kOther, "Reply too long");
    }
    if (ReplyPacketComplete(slot.received)) break;
  }
  String reply;
  String error;
  if (!ParseReplyPacket(slot.received, *slot.request.Cipher, reply, error)) {
    return Fail(index, TNoReply::kOther, error);
  }
  // The reply text ends with LF and the end-of-transmission CR.
  if (reply.Length() > 0 && reply[reply.Length()] == '\r') reply.Delete(reply.Length(), 1);
  Succeed(index, std::move(reply));
}

void FleetLoop::OnResolved() {
  for (TNameResolver::Answer& answer : resolver_.Take()) {
    Slot* slot = SlotOf(answer.Token);
    if (!slot || slot->stage != Stage::kResolving) continue;
    const auto index = static_cast<std::uint32_t>(answer.Token & 0xFFFFFFFFu);
    if (!answer.Resolved) {
      Fail(index, TNoReply::kUnresolved, answer.Error);
    } else {
      Connect(index, answer.Ip);
    }
  }
}

void FleetLoop::Chain(std::uint32_t index) {
  Slot& slot = slots_[index];
  slot.previous = newest_;
  slot.next = kNoSlot;
  if (newest_ != kNoSlot) slots_[newest_].next = index;
  newest_ = index;
  if (oldest_ == kNoSlot) oldest_ = index;
}

void FleetLoop::Unchain(std::uint32_t index) {
  Slot& slot = slots_[index];
  if (slot.previous != kNoSlot) {
    slots_[slot.previous].next = slot.next;
  } else if (oldest_ == index) {
    oldest_ = slot.next;
  } else {
    return;  // not chained (an invalid entry)
  }
  if (slot.next != kNoSlot) {
    slots_[slot.next].previous = slot.previous;
  } else {
    newest_ = slot.previous;
  }
  slot.previous = slot.next = kNoSlot;
}

void FleetLoop::ExpireOverdue(Clock::time_point now) {
  while (oldest_ != kNoSlot && slots_[oldest_].deadline <= now) {
    const std::uint32_t index = oldest_;
    switch (slots_[index].stage) {
      case Stage::kResolving:
        resolver_.Cancel(TokenOf(index));
        Fail(index, TNoReply::kTimeout, "Timeout resolving the host name");
        break;
      case Stage::kConnecting:
        Fail(index, TNoReply::kTimeout, "Timeout connecting");
        break;
      default:
        Fail(index, TNoReply::kTimeout, "Timeout waiting for the reply");
        break;
    }
  }
}

int FleetLoop::WaitMs(Clock::time_point now) const {
  long long wait = -1;
  if (oldest_ != kNoSlot) {
    // Rounded up, so that the host is overdue when the wait ends.
    wait = std::max<long long>(0, MillisecondsBetween(now, slots_[oldest_].deadline) + 1);
  }
  if (settings_.ProgressIntervalMs > 0 && (wait < 0 || wait > settings_.ProgressIntervalMs)) {
    wait = settings_.ProgressIntervalMs;
  }
  return static_cast<int>(wait);
}

void FleetLoop::ReportProgress(Clock::time_point now, bool force) {
  if (settings_.ProgressIntervalMs <= 0) return;
  if (!force && MillisecondsBetween(lastProgress_, now) < settings_.ProgressIntervalMs) return;
  lastProgress_ = now;
  progress_.InFlight = inFlight_;
  progress_.Seconds = std::chrono::duration<double>(now - begun_).count();
  callbacks_.Progress(progress_);
}

void FleetLoop::Succeed(std::uint32_t index, String&& reply) {
  TFleetResult result;
  result.Outcome.Replied = true;
  result.Outcome.Reply = std::move(reply);
  ++progress_.Answered;
  Finish(index, std::move(result));
}

void FleetLoop::Fail(std::uint32_t index, TNoReply why, const String& reason) {
  TFleetResult result;
  result.Failure = why;
  result.Outcome.Error = reason;
  ++progress_.Failed;
  Finish(index, std::move(result));
}

void FleetLoop::FailWithErrno(std::uint32_t index, const char* step, int errnum) {
  const TNoReply why = errnum == ECONNREFUSED ? TNoReply::kRefused
                       : errnum == ETIMEDOUT  ? TNoReply::kTimeout
                                              : TNoReply::kOther;
  Fail(index, why, String(step) + ": " + GetErrorStr(errnum));
}

void FleetLoop::Finish(std::uint32_t index, TFleetResult&& result) {
  Slot& slot = slots_[index];
  result.Sequence = slot.sequence;
  result.Label = std::move(slot.label);
  result.Outcome.Ms = MillisecondsBetween(slot.started, Clock::now());
  Unchain(index);
  // Closing the socket also takes it out of the epoll set.
  slot.socket.Reset();
  slot.stage = Stage::kFree;
  ++slot.generation;
  slot.host = String();
  slot.request = TRequestPackets::Packet();
  slot.received = String();
  free_.push_back(index);
  --inFlight_;
  callbacks_.Result(std::move(result));
  // The next host goes out at once, so that the agents have work while the
  // rest of this batch of events is handled.
  StartHosts();
}

// Callbacks for a list of one host that keep its outcome.
class OneHost : public TFleetCallbacks {
 public:
  explicit OneHost(const TFleetEntry& host) : host_(host) {}
  bool NextHost(TFleetEntry& entry) override {
    if (taken_) return false;
    taken_ = true;
    entry = host_;
    return true;
  }
  void Result(TFleetResult&& result) override { result_ = std::move(result); }
  TFleetResult& Outcome() { return result_; }

 private:
  TFleetEntry host_;
  bool taken_ = false;
  TFleetResult result_;
};

}  // namespace

int RunFleet(const TFleetSettings& settings, TFleetCallbacks& callbacks, String& error) {
  FleetLoop loop(settings, callbacks);
  return loop.Run(error);
}

TFleetResult AskOneAgent(const TFleetEntry& host, const String& password, const String& requestText,
                         int timeoutMs) {
  TFleetSettings settings;
  settings.Password = password;
  settings.RequestText = requestText;
  settings.MaxInFlight = 1;
  settings.TimeoutMs = timeoutMs;
  OneHost callbacks(host);
  String error;
  if (!RunFleet(settings, callbacks, error)) {
    TFleetResult failed;
    failed.Label = host.Label;
    failed.Failure = TNoReply::kOther;
    failed.Outcome.Error = error;
    return failed;
  }
  return std::move(callbacks.Outcome());
}
