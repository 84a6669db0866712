// The serving core (see serving_core.h).
#include "server/serving_core.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/log.h"
#include "config/settings.h"
#include "config/status.h"
#include "protocol/framer.h"
#include "server/session.h"

namespace {

constexpr std::uint64_t kListenToken = 0;
constexpr std::uint64_t kWakeToken = 1;
// While connections are parked, threads wake at least this often to apply
// their idle limit.
constexpr int kIdleCheckMs = 200;
// Pause after accept() failed for want of descriptors or memory with no
// parked connection to give up: the listening socket stays readable, and
// trying again at once would only spin.
constexpr useconds_t kNoRoomPauseUs = 10 * 1000;
// Most connections one thread accepts in a row before it looks at the
// readiness set again.
constexpr int kAcceptBurst = 64;

// Four per core: on a busy machine the scheduler shares the CPU out thread
// by thread, and with only a thread or two per core the agent's requests
// waited behind every other runnable thread (measured: 0.86x the requests a
// second of eight threads at 16 clients on two cores). Nothing on these
// threads blocks, so more would only wait idle.
int ServingThreadCount() {
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  return static_cast<int>(std::clamp(cores * 4, 8u, 32u));
}

// A connection's token carries a serial beside the socket, so that an event
// of a connection that has gone is never taken for one of a later
// connection on the same socket number. Serials start at 1, so no
// connection's token is kListenToken or kWakeToken.
std::uint64_t TokenOf(const ReadingConnection& connection) {
  return (static_cast<std::uint64_t>(connection.Serial) << 32) |
         static_cast<std::uint32_t>(connection.Socket);
}

void DropConnection(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// A peer passes when the filter is off or its dotted address is one of the
// enabled entries.
bool FilterAdmits(const TJEXSettings& settings, in_addr peer) {
  if (!settings.FilterActive) return true;
  const String entry = String("\r\n") + IP2String(peer.s_addr) + "\r\n";
  return settings.ActiveFilterText.Pos(entry) != 0;
}

enum class ReadState { kWhole, kWaiting, kGone };

// Reads what has arrived of a request packet without waiting. kGone: the
// peer closed, the read failed or the packet became too large (reported);
// the caller ends the connection. Sets `gotData` when bytes arrived.
ReadState ReadPacketBytes(int socket, in_addr peer, OXRequest& packet, bool& gotData) {
  char chunk[kRequestReadChunk];
  gotData = false;
  for (;;) {
    const ssize_t received = recv(socket, chunk, sizeof chunk, 0);
    if (received > 0) {
      gotData = true;
      packet.AddData(chunk, static_cast<int>(received));
      switch (FrameRequest(packet)) {
        case RequestFrame::kWhole:
          return ReadState::kWhole;
        case RequestFrame::kOversized:
          showmessage("<-- Invalid OX request received\n", peer, mtInfo, 0);
          return ReadState::kGone;
        case RequestFrame::kPartial:
          continue;
      }
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::kWaiting;
    return ReadState::kGone;
  }
}

enum class AcceptOutcome { kRetry, kNoRoom, kFailed };

AcceptOutcome Classify(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::kNoRoom;
    case EBADF:
    case ENOTSOCK:
    case EFAULT:
    case EOPNOTSUPP:
    case EINVAL:
      return AcceptOutcome::kFailed;
    default:
      // EAGAIN (another thread took it), EINTR, ECONNABORTED, EPERM and the
      // network errors of a connection that failed before it was taken.
      return AcceptOutcome::kRetry;
  }
}

[[noreturn]] void FailAccepting(int error) {
  showmessage("Accept fatal error: %s\n\n", LOCAL, mtFailure, 1,
              Terminated(GetErrorStr(error)).Data());
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(4);
}

// The slow part of a session, on a lane thread: the request itself when its
// command is slow, then whatever waits on the peer.
class SessionJob : public LaneJob {
 public:
  SessionJob(std::unique_ptr<ClientSession> session, bool carryOut)
      : session_(std::move(session)), carryOut_(carryOut) {}
  void Run() override {
    if (carryOut_ && !session_->CarryOut()) return;
    session_->Finish();
  }

 private:
  std::unique_ptr<ClientSession> session_;  // its end ends the connection
  bool carryOut_;
};

}  // namespace

ServingCore::ServingCore()
    : wakeEvent_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      descriptorLimit_(RaiseDescriptorLimit()),
      lane_([] { return JEXSettings.Get()->MaxSessions; }) {}

ServingCore::~ServingCore() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (wakeEvent_.Valid()) (void)!write(wakeEvent_.Get(), &one, sizeof one);
  for (std::thread& thread : threads_) thread.join();
  std::lock_guard<std::mutex> lock(tableMutex_);
  while (ReadingConnection* oldest = table_.Oldest()) {
    const int socket = oldest->Socket;
    table_.Erase(*oldest);
    EndConnection(socket);
  }
}

int ServingCore::Publish(int listenSocket, String& error) {
  if (!poller_.Ok(error)) return 0;
  if (!wakeEvent_.Valid()) {
    error = GetErrorStr(errno);
    return 0;
  }
  // Threads that wake for it must never block in accept(), and a program
  // the agent executes must not inherit it.
  fcntl(listenSocket, F_SETFL, fcntl(listenSocket, F_GETFL) | O_NONBLOCK);
  fcntl(listenSocket, F_SETFD, fcntl(listenSocket, F_GETFD) | FD_CLOEXEC);
  {
    std::unique_lock<std::shared_mutex> lock(listenMutex_);
    listenSocket_ = listenSocket;
  }
  if (!poller_.Add(listenSocket, kListenToken, PollMode::kExclusive, error)) {
    std::unique_lock<std::shared_mutex> lock(listenMutex_);
    listenSocket_ = -1;
    return 0;
  }
  if (!threads_.empty()) return 1;
  if (!poller_.Add(wakeEvent_.Get(), kWakeToken, PollMode::kLevel, error)) return 0;
  const int count = ServingThreadCount();
  for (int i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { ServeLoop(); });
    } catch (const std::system_error&) {
      error = "Cannot start a session thread";
      return threads_.empty() ? 0 : 1;
    }
  }
  return 1;
}

void ServingCore::Withdraw() {
  int socket = -1;
  {
    std::unique_lock<std::shared_mutex> lock(listenMutex_);
    socket = listenSocket_;
    listenSocket_ = -1;
  }
  if (socket >= 0) poller_.Remove(socket);
}

int ServingCore::WaitMilliseconds() const {
  return parked_.load() > 0 ? kIdleCheckMs : -1;
}

void ServingCore::ServeLoop() {
  PollEvent event;
  while (!stopping_) {
    const int count = poller_.Wait(&event, 1, WaitMilliseconds());
    if (stopping_) return;
    if (count == 1) {
      if (event.token == kListenToken) {
        // Connections already waiting are taken one after the other
        // without going back to the readiness set: under load that saves a
        // wake-up per request. The other threads are woken for connections
        // that arrive meanwhile.
        for (int taken = 0; taken < kAcceptBurst && !stopping_ && AcceptOne(); ++taken) {
        }
      } else if (event.token != kWakeToken) {
        ResumeConnection(event.token);
      }
    }
    if (parked_.load() > 0) DropIdle(std::time(nullptr));
  }
}

bool ServingCore::AcceptOne() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int socket = -1;
  int error = 0;
  {
    std::shared_lock<std::shared_mutex> lock(listenMutex_);
    if (listenSocket_ < 0) return false;
    socket = accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    error = errno;
  }
  if (socket >= 0) {
    TakeConnection(socket, peer.sin_addr);
    return true;
  }
  switch (Classify(error)) {
    case AcceptOutcome::kRetry:
      // Nothing waiting (EAGAIN) ends a burst; a connection that failed
      // before it was taken does not.
      return error != EAGAIN && error != EWOULDBLOCK;
    case AcceptOutcome::kNoRoom:
      showmessage("Accept error: %s\n", LOCAL, mtFailure, 1, Terminated(GetErrorStr(error)).Data());
      if (!DropOldest()) usleep(kNoRoomPauseUs);
      return false;
    case AcceptOutcome::kFailed:
      FailAccepting(error);
  }
  return false;
}

void ServingCore::TakeConnection(int socket, in_addr peer) {
  const SettingsSnapshot settings = JEXSettings.Get();
  if (!FilterAdmits(*settings, peer)) {
    ++AgentStatus.FailedConnections;
    showmessage("TCP connection rejected\n", peer, mtFailure, 0);
    DropConnection(socket);
    return;
  }
  showmessage("TCP connection accepted\n", peer, mtSuccess, 0);
  CountConnectionIn();
  ReadOn(socket, peer, OXRequest(), std::time(nullptr), false);
}

void ServingCore::ResumeConnection(std::uint64_t token) {
  const int socket = static_cast<int>(token & 0xFFFFFFFFu);
  in_addr peer{};
  OXRequest packet;
  std::time_t lastData = 0;
  {
    // The connection leaves the table while this thread reads it, so that
    // no other thread drops it meanwhile.
    std::lock_guard<std::mutex> lock(tableMutex_);
    ReadingConnection* connection = table_.Find(socket);
    if (!connection || TokenOf(*connection) != token) return;
    peer = connection->Peer;
    lastData = connection->LastData;
    packet = std::move(connection->Packet);
    table_.Erase(*connection);
    --parked_;
  }
  ReadOn(socket, peer, std::move(packet), lastData, true);
}

void ServingCore::ReadOn(int socket, in_addr peer, OXRequest&& packet, std::time_t lastData,
                         bool registered) {
  bool gotData = false;
  switch (ReadPacketBytes(socket, peer, packet, gotData)) {
    case ReadState::kWhole:
      Serve(socket, peer, std::move(packet));
      return;
    case ReadState::kGone:
      EndConnection(socket);
      return;
    case ReadState::kWaiting:
      Park(socket, peer, std::move(packet), gotData ? std::time(nullptr) : lastData, registered);
      return;
  }
}

void ServingCore::Serve(int socket, in_addr peer, OXRequest&& packet) {
  auto session = std::make_unique<ClientSession>(ThreadParams{socket, peer}, std::move(packet));
  if (!session->Open()) return;
  const bool slow = session->Kind() == CommandKind::kSlow;
  if (!slow && !session->CarryOut()) return;
  if (!lane_.Submit(std::make_unique<SessionJob>(std::move(session), slow))) {
    showmessage("Cannot start a session thread\n", peer, mtFailure, 0);
  }
}

void ServingCore::Park(int socket, in_addr peer, OXRequest&& packet, std::time_t lastData,
                       bool registered) {
  std::vector<int> dropped;
  bool armed = false;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    const SettingsSnapshot settings = JEXSettings.Get();
    const int cap =
        ConnectionCap(settings->MaxConnections, settings->MaxSessions, descriptorLimit_);
    while (table_.Count() >= cap) {
      ReadingConnection* oldest = table_.Oldest();
      dropped.push_back(oldest->Socket);
      table_.Erase(*oldest);
      --parked_;
    }
    ReadingConnection& connection = table_.Insert(socket, peer, lastData);
    connection.Packet = std::move(packet);
    String error;
    // Armed under the lock: until the connection is in the table no thread
    // may see its event, and no other thread can close its socket meanwhile.
    const std::uint64_t token = TokenOf(connection);
    armed = registered ? poller_.Rearm(socket, token, error)
                       : poller_.Add(socket, token, PollMode::kOneShot, error);
    if (armed) {
      ++parked_;
    } else {
      table_.Erase(connection);
    }
  }
  for (int old : dropped) EndConnection(old);
  if (!armed) EndConnection(socket);
}

bool ServingCore::DropOldest() {
  int socket = -1;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    ReadingConnection* oldest = table_.Oldest();
    if (!oldest) return false;
    socket = oldest->Socket;
    table_.Erase(*oldest);
    --parked_;
  }
  EndConnection(socket);
  return true;
}

void ServingCore::DropIdle(std::time_t now) {
  // One thread a second looks; the others go on at once.
  std::time_t due = nextIdleCheck_.load();
  if (now < due || !nextIdleCheck_.compare_exchange_strong(due, now + 1)) return;
  const int timeout = JEXSettings.Get()->Timeout;
  if (timeout <= 0) return;
  std::vector<int> expired;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // The table is in order of activity: only its old end can have expired.
    while (ReadingConnection* oldest = table_.Oldest()) {
      if (oldest->LastData + timeout / 1000 >= now) break;
      expired.push_back(oldest->Socket);
      table_.Erase(*oldest);
      --parked_;
    }
  }
  for (int socket : expired) EndConnection(socket);
}

int ConnectionCap(int maxConnections, int maxSessions, long descriptorLimit) {
  constexpr long kOwnDescriptors = 32;  // standard streams, logs, poller, listener
  constexpr long kPerSession = 4;       // a file, a pipe pair or a socket per request
  const long room = descriptorLimit - kOwnDescriptors - kPerSession * std::max(maxSessions, 1);
  const long cap =
      std::min<long>(maxConnections > 0 ? maxConnections : kDefaultMaxConnections, room);
  return static_cast<int>(std::max<long>(cap, 8));
}

long RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited or huge limit is more than any table needs.
  constexpr rlim_t kEnough = 1 << 20;
  return static_cast<long>(
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kEnough ? kEnough : limit.rlim_cur);
}
