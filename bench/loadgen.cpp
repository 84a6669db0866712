// Load generator of the benchmark scripts: drives an agent, a plaintext
// agent or the do-nothing server over loopback and prints one line of
// figures; it is also the do-nothing server itself.
//
// Every client thread loops { connect, send one request, read the whole
// reply, wait up to 1 s for the peer to close, close } for -d seconds or -n
// requests, and records each request's latency from connect to the last reply
// byte. One connection per request, as the monitoring server works.
//
// Modes
//   jex      the agent's request packet, built once per thread by the client
//            library under a session key of the thread's own; -e checks the
//            start of the decrypted reply text.
//   plain    a plaintext agent's passive check: "ZBXD" 0x01, the key's length
//            in 8 little-endian bytes, the key (-b: the bare key and LF). The
//            reply carries the same header and the value, which -e checks.
//   zabbix   the same exchange, labelled for a Zabbix agent measured as a
//            reference (proto=zabbix in the figures).
//   serve    the do-nothing server: accepts, reads one request of any of the
//            framings above, answers "1" in the plaintext framing, closes.
//            The practical limit of one request per connection on a machine.
//   selftest the cipher's start-up self-test and a stream round trip.
//
// Output (one line on standard output; error kinds on standard error):
//   proto=... conc=... requests=... errors=... secs=... rps=... p50_us=...
//   p99_us=... max_us=... client_cpu_s=...   [idle_open=... idle_failed=...
//   idle_closed_by_peer=... with -I]
// where requests counts the requests answered as expected and errors the
// others. Every loop is bounded in count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/agent_client.h"
#include "crypto/twofish.h"
#include "protocol/client.h"
#include "protocol/codec.h"

namespace {

constexpr int kMaxThreads = 256;
constexpr int kMaxIdle = 20000;
constexpr double kMaxSeconds = 600.0;
constexpr std::uint64_t kMaxReplyBytes = 64u << 20;  // a longer announced reply is malformed
constexpr long kLoopGuard = 100000000L;

enum class Mode { kJex, kPlain, kZabbix, kServe, kSelftest };

struct Options {
  Mode mode = Mode::kPlain;
  std::string host = "127.0.0.1";
  int port = 0;
  int threads = 1;
  double seconds = 5.0;
  long count = 0;         // 0: until the time is up
  double timeout = 30.0;  // per request, seconds
  bool singleShot = false;
  bool dumpPacket = false;
  bool bareKey = false;
  bool quiet = false;
  const char* itemKey = nullptr;
  const char* password = nullptr;
  const char* command = nullptr;
  std::vector<String> params;
  const char* sessionKey = nullptr;  // fixed; else a new one per thread
  const char* expect = nullptr;      // a reply must start with this
  int pauseMs = 0;
  int idleCount = 0;
  double holdSeconds = 0.0;
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "loadgen: %s\n", message.c_str());
  std::exit(2);
}

// Owns one socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }
  bool Open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

void PutLittleEndian(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t GetLittleEndian(const char* p, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

String ToString(std::string_view bytes) {
  String text;
  text.AddData(bytes.data(), static_cast<int>(bytes.size()));
  return text;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Requests and replies

// What one client thread sends, and the key its replies are read with.
struct Client {
  std::string request;
  String sessionKey;
  StreamKey replyKey;  // jex only
};

std::string PlaintextRequest(const Options& options) {
  const std::string_view key(options.itemKey);
  std::string request;
  if (options.bareKey) {
    request.append(key).push_back('\n');
    return request;
  }
  request.append("ZBXD\x01", 5);
  PutLittleEndian(request, key.size(), 8);
  request.append(key);
  return request;
}

void PrepareClient(const Options& options, Client& client) {
  if (options.mode != Mode::kJex) {
    client.request = PlaintextRequest(options);
    return;
  }
  client.sessionKey = options.sessionKey ? String(options.sessionKey) : NewSessionKey();
  client.replyKey.Prepare(client.sessionKey);
  const String packet = BuildRequestPacket(options.password, client.sessionKey,
                                           BuildRequestText(options.command, options.params));
  if (packet.Length() == 0) Die("the request does not fit in a packet");
  client.request.assign(packet.Data(), static_cast<std::size_t>(packet.Length()));
}

// Length of the whole reply from its first bytes: 0 while too few have come
// to tell, -1 when malformed.
long ReplyTotal(Mode mode, std::string_view have) {
  if (mode == Mode::kJex) {
    if (have.size() < 4) return 0;
    const std::uint64_t length = GetLittleEndian(have.data(), 4);
    return length > kMaxReplyBytes ? -1 : static_cast<long>(4 + length);
  }
  if (have.size() < 5) return 0;
  if (have.substr(0, 4) != "ZBXD") return -1;
  // Flag 0x04: a large packet with 8-byte length and reserved fields.
  const bool large = (static_cast<unsigned char>(have[4]) & 0x04) != 0;
  const std::size_t header = large ? 21 : 13;
  if (have.size() < header) return 0;
  const std::uint64_t length = GetLittleEndian(have.data() + 5, large ? 8 : 4);
  return length > kMaxReplyBytes ? -1 : static_cast<long>(header + length);
}

std::size_t ReplyHeaderLength(Mode mode, std::string_view reply) {
  if (mode == Mode::kJex) return 4;
  return (static_cast<unsigned char>(reply[4]) & 0x04) ? 21 : 13;
}

// The first `count` bytes of the reply's value, decrypted for jex.
std::string ReplyValue(const Options& options, const Client& client, std::string_view reply,
                       std::size_t count) {
  const std::string_view body = reply.substr(ReplyHeaderLength(options.mode, reply), count);
  if (options.mode != Mode::kJex) return std::string(body);
  const String text = client.replyKey.Decode(ToString(body));
  return std::string(text.Data() ? text.Data() : "", static_cast<std::size_t>(text.Length()));
}

// ---------------------------------------------------------------------------
// One request

enum Outcome { kOk, kConnect, kSend, kRecv, kTimeout, kFormat, kExpect, kOutcomes };
constexpr std::array<const char*, kOutcomes> kOutcomeNames = {"ok",      "connect", "send",  "recv",
                                                              "timeout", "format",  "expect"};

timeval TimeValue(double seconds) {
  seconds = std::max(seconds, 0.001);
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(value.tv_sec)) * 1e6);
  return value;
}

void SetReceiveTimeout(int fd, double seconds) {
  const timeval limit = TimeValue(seconds);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void SetTimeouts(int fd, double seconds) {
  const timeval limit = TimeValue(seconds);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// A blocking socket whose send and receive time-outs run out at the deadline
// (the send time-out also bounds connect). The client blocks in the kernel
// instead of polling, which keeps its share of the CPU small.
Outcome Connect(const sockaddr_in& peer, double deadline, Socket& socket) {
  Socket fresh(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fresh.Open()) return kConnect;
  const int one = 1;
  setsockopt(fresh.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeouts(fresh.Fd(), deadline - Now());
  if (connect(fresh.Fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    const bool late = errno == EINPROGRESS || errno == EAGAIN || errno == ETIMEDOUT;
    return late ? kTimeout : kConnect;
  }
  socket = std::move(fresh);
  return kOk;
}

Outcome SendAll(const Socket& socket, std::string_view bytes, double deadline) {
  std::size_t sent = 0;
  for (long guard = 0; sent < bytes.size() && guard < 100000; ++guard) {
    const ssize_t n = send(socket.Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && Now() < deadline) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kTimeout : kSend;
  }
  return sent == bytes.size() ? kOk : kSend;
}

Outcome ReceiveReply(const Socket& socket, Mode mode, double deadline, std::string& reply) {
  char chunk[4096];
  long total = 0;
  for (long guard = 0;; ++guard) {
    if (total > 0 && reply.size() >= static_cast<std::size_t>(total)) return kOk;
    if (guard > kLoopGuard || Now() > deadline) return kTimeout;
    const ssize_t n = recv(socket.Fd(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kTimeout;
    if (n <= 0) return kRecv;  // closed before the whole reply
    reply.append(chunk, static_cast<std::size_t>(n));
    if (total == 0) {
      total = ReplyTotal(mode, reply);
      if (total < 0) return kFormat;
    }
  }
}

// Lets the peer close first (it does right after its reply), so that the
// TIME_WAIT state stays on its side and no client port is tied up.
void AwaitPeerClose(const Socket& socket) {
  SetReceiveTimeout(socket.Fd(), 1.0);
  char chunk[4096];
  for (int guard = 0; guard < 64; ++guard) {
    const ssize_t n = recv(socket.Fd(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

Outcome RunRequest(const Options& options, const sockaddr_in& peer, const Client& client,
                   std::string& reply) {
  reply.clear();
  const double deadline = Now() + options.timeout;
  Socket socket;
  Outcome outcome = Connect(peer, deadline, socket);
  if (outcome == kOk) outcome = SendAll(socket, client.request, deadline);
  if (outcome == kOk) outcome = ReceiveReply(socket, options.mode, deadline, reply);
  if (outcome != kOk) return outcome;
  AwaitPeerClose(socket);
  if (!options.expect) return kOk;
  const std::string_view expect(options.expect);
  const std::size_t have = reply.size() - ReplyHeaderLength(options.mode, reply);
  if (have < expect.size()) return kExpect;
  return ReplyValue(options, client, reply, expect.size()) == expect ? kOk : kExpect;
}

// ---------------------------------------------------------------------------
// Closed loop

struct WorkerResult {
  std::vector<std::uint32_t> latenciesUs;  // answered requests
  std::array<long, kOutcomes> outcomes{};
};

struct RunState {
  std::atomic<long> issued{0};
  double deadline = 0;
};

void RunWorker(const Options& options, const sockaddr_in& peer, RunState& state,
               WorkerResult& result) {
  Client client;
  PrepareClient(options, client);
  std::string reply;
  for (long guard = 0; guard < kLoopGuard; ++guard) {
    if (Now() >= state.deadline) break;
    if (options.count > 0 && state.issued.fetch_add(1) >= options.count) break;
    const double start = Now();
    const Outcome outcome = RunRequest(options, peer, client, reply);
    const double micros = (Now() - start) * 1e6;
    ++result.outcomes[outcome];
    if (outcome == kOk) {
      result.latenciesUs.push_back(micros > 4e9 ? 4000000000u : static_cast<std::uint32_t>(micros));
    } else if (outcome == kConnect) {
      usleep(1000);  // no spinning on a port nobody listens on
    }
    if (options.pauseMs > 0) usleep(static_cast<useconds_t>(options.pauseMs) * 1000);
  }
}

// Connections opened before the run and held without a byte sent.
struct IdleConnections {
  std::vector<Socket> sockets;
  int failed = 0;

  void OpenAll(const sockaddr_in& peer, int count) {
    for (int i = 0; i < count; ++i) {
      Socket socket;
      if (Connect(peer, Now() + 5.0, socket) == kOk) {
        sockets.push_back(std::move(socket));
      } else {
        ++failed;
      }
    }
  }

  // How many the peer has closed or reset by now.
  int ClosedByPeer() const {
    int closed = 0;
    for (const Socket& socket : sockets) {
      pollfd waiting{socket.Fd(), POLLIN, 0};
      char byte;
      if (poll(&waiting, 1, 0) == 1 && recv(socket.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        ++closed;
    }
    return closed;
  }
};

void RaiseDescriptorLimit(int needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= static_cast<rlim_t>(needed))
    return;
  limit.rlim_cur = std::min(limit.rlim_max, static_cast<rlim_t>(needed));
  setrlimit(RLIMIT_NOFILE, &limit);
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const char* ProtocolName(Mode mode) {
  if (mode == Mode::kJex) return "jex";
  return mode == Mode::kZabbix ? "zabbix" : "plain";
}

void PrintFigures(const Options& options, const std::vector<WorkerResult>& results, double elapsed,
                  const IdleConnections& idle, int idleClosed) {
  std::vector<std::uint32_t> all;
  std::array<long, kOutcomes> outcomes{};
  for (const WorkerResult& result : results) {
    all.insert(all.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    for (int i = 0; i < kOutcomes; ++i) outcomes[i] += result.outcomes[i];
  }
  std::sort(all.begin(), all.end());
  long errors = 0;
  for (int i = kOk + 1; i < kOutcomes; ++i) errors += outcomes[i];
  const std::size_t n = all.size();
  // The same rank rule as the reference figures: element (n - 1) * q.
  auto at = [&](double q) {
    return n ? all[static_cast<std::size_t>(static_cast<double>(n - 1) * q)] : 0u;
  };
  std::printf(
      "proto=%s conc=%d requests=%zu errors=%ld secs=%.3f rps=%.1f p50_us=%u p99_us=%u "
      "max_us=%u client_cpu_s=%.2f",
      ProtocolName(options.mode), options.threads, n, errors, elapsed,
      elapsed > 0 ? static_cast<double>(n) / elapsed : 0.0, at(0.50), at(0.99), n ? all[n - 1] : 0u,
      ProcessCpuSeconds());
  if (options.idleCount > 0) {
    std::printf(" idle_open=%zu idle_failed=%d idle_closed_by_peer=%d", idle.sockets.size(),
                idle.failed, idleClosed);
  }
  std::printf("\n");
  if (errors == 0) return;
  std::fprintf(stderr, "errors:");
  for (int i = kOk + 1; i < kOutcomes; ++i)
    if (outcomes[i]) std::fprintf(stderr, " %s=%ld", kOutcomeNames[i], outcomes[i]);
  std::fprintf(stderr, "\n");
}

int RunLoad(const Options& options, const sockaddr_in& peer) {
  RaiseDescriptorLimit(options.idleCount + 256);
  IdleConnections idle;
  double holdStart = Now();
  if (options.idleCount > 0) {
    idle.OpenAll(peer, options.idleCount);
    holdStart = Now();
    std::fprintf(stderr, "idle: %zu open, %d failed\n", idle.sockets.size(), idle.failed);
    std::fflush(stderr);
  }

  std::vector<WorkerResult> results(static_cast<std::size_t>(options.threads));
  RunState state;
  const double start = Now();
  state.deadline = start + options.seconds;
  {
    std::vector<std::jthread> workers;
    for (WorkerResult& result : results)
      workers.emplace_back([&] { RunWorker(options, peer, state, result); });
  }
  const double elapsed = Now() - start;

  int idleClosed = 0;
  if (options.idleCount > 0) {
    const double end = holdStart + options.holdSeconds;
    for (int guard = 0; guard < 100000 && Now() < end; ++guard) usleep(50000);
    idleClosed = idle.ClosedByPeer();
  }
  PrintFigures(options, results, elapsed, idle, idleClosed);
  return 0;
}

// ---------------------------------------------------------------------------
// Single shot and packet dump

void PrintVisible(std::string_view text) {
  for (char c : text) {
    if (c == '\r') {
      std::fputs("<CR>", stdout);
    } else if (c == '\0') {
      std::fputs("<NUL>", stdout);
    } else {
      std::fputc(c, stdout);
    }
  }
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
}

int RunSingleShot(const Options& options, const sockaddr_in& peer) {
  Client client;
  PrepareClient(options, client);
  std::string reply;
  const double start = Now();
  const Outcome outcome = RunRequest(options, peer, client, reply);
  const double micros = (Now() - start) * 1e6;
  if (outcome != kOk && outcome != kExpect) {
    std::fprintf(stderr, "loadgen: request failed: %s\n", kOutcomeNames[outcome]);
    return 1;
  }
  const std::size_t header = ReplyHeaderLength(options.mode, reply);
  PrintVisible(ReplyValue(options, client, reply, reply.size() - header));
  if (!options.quiet)
    std::fprintf(stderr, "latency_us=%.0f reply_bytes=%zu\n", micros, reply.size());
  return outcome == kOk ? 0 : 1;
}

int DumpPacket(const Options& options) {
  Client client;
  PrepareClient(options, client);
  if (options.mode == Mode::kJex) {
    std::printf("session_key=%.*s\n", client.sessionKey.Length(), client.sessionKey.Data());
  }
  std::printf("packet=%s\n", Hex(client.request).c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// The do-nothing server

// True once `have` holds a whole request in one of the framings the clients
// send: plaintext header and key, a line, or a length-prefixed packet.
bool RequestComplete(std::string_view have) {
  const bool plaintext = have.size() >= 4 && have.substr(0, 4) == "ZBXD";
  if (plaintext && have.size() >= 13 && have.size() >= 13 + GetLittleEndian(have.data() + 5, 8))
    return true;
  if (have.find('\n') != std::string_view::npos) return true;
  return !plaintext && have.size() >= 4 && have.size() >= 4 + GetLittleEndian(have.data(), 4);
}

void ServeConnections(const Socket& listener, double deadline) {
  static const char kReply[] = {'Z', 'B', 'X', 'D', 1, 1, 0, 0, 0, 0, 0, 0, 0, '1'};
  char request[2048];
  for (long guard = 0; guard < 1000000000L && Now() < deadline; ++guard) {
    // accept wakes at least once a second (the listener's receive time-out),
    // and the accepted socket inherits that time-out for its reads.
    const Socket connection(accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.Open()) continue;
    std::size_t have = 0;
    for (int reads = 0; reads < 64 && have < sizeof request; ++reads) {
      const ssize_t n = recv(connection.Fd(), request + have, sizeof request - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (RequestComplete(std::string_view(request, have))) break;
    }
    send(connection.Fd(), kReply, sizeof kReply, MSG_NOSIGNAL);
  }
}

int Serve(const Options& options, const sockaddr_in& address) {
  const Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(listener.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    Die(std::string("bind: ") + std::strerror(errno));
  if (listen(listener.Fd(), 4096) != 0) Die(std::string("listen: ") + std::strerror(errno));
  SetReceiveTimeout(listener.Fd(), 1.0);
  const double deadline = Now() + options.seconds;
  std::fprintf(stderr, "serve: listening on %s:%d with %d workers for %.0f s\n",
               options.host.c_str(), options.port, options.threads, options.seconds);
  std::vector<std::jthread> workers;
  for (int i = 0; i < options.threads; ++i)
    workers.emplace_back([&] { ServeConnections(listener, deadline); });
  return 0;
}

// ---------------------------------------------------------------------------
// Self-test

int SelfTest() {
  Twofish_initialise();  // runs the cipher's known-answer self-test; fatal on failure
  std::printf("twofish self-test: ok\n");
  const String message("TEST-FileExists\n/etc/hostname\n\r");
  const String once = EncodeData(message, "k", 0);
  const bool ok =
      once == EncodeData(message, "k", 0) && DecodeData(once, "k") == message && !(once == message);
  std::printf("cfb8 round trip: %s\n", ok ? "ok" : "FAILED");
  const String known = EncodeData("200\n\r", "k", 0);
  std::printf(
      "cfb8 of '200\\n\\r' under key 'k': %s\n",
      Hex(std::string_view(known.Data(), static_cast<std::size_t>(known.Length()))).c_str());
  std::printf("selftest: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Command line

[[noreturn]] void Usage() {
  std::fprintf(
      stderr,
      "usage: loadgen jex|plain|zabbix [options]   load or single-shot request\n"
      "       loadgen serve -p PORT [-c WORKERS] [-d SECS]\n"
      "       loadgen selftest\n"
      "common: -H host (127.0.0.1)  -p port  -c threads (1)  -d seconds (5)\n"
      "        -n requests (0 = until -d)  -t per-request timeout s (30)\n"
      "        -1 single shot: print the decoded reply (CR as <CR>, NUL as <NUL>)\n"
      "        -e PREFIX count a reply not starting with PREFIX as an error\n"
      "        -g MS pause between a thread's requests  -q with -1: no latency line\n"
      "        -I N hold N idle connections open during the run, -T S for S seconds\n"
      "plain, zabbix: -k ITEM_KEY   -b send a bare key + LF instead of the ZBXD header\n"
      "jex:    -w PASSWORD -C COMMAND [-a PARAM]...  -s SESSIONKEY  -X print packet hex\n");
  std::exit(2);
}

Mode ParseMode(std::string_view name) {
  if (name == "jex") return Mode::kJex;
  if (name == "plain") return Mode::kPlain;
  if (name == "zabbix") return Mode::kZabbix;
  if (name == "serve") return Mode::kServe;
  if (name == "selftest") return Mode::kSelftest;
  Usage();
}

void ApplyOption(int option, const char* value, Options& options) {
  switch (option) {
    case 'H':
      options.host = value;
      break;
    case 'p':
      options.port = std::atoi(value);
      break;
    case 'c':
      options.threads = std::atoi(value);
      break;
    case 'd':
      options.seconds = std::atof(value);
      break;
    case 'n':
      options.count = std::atol(value);
      break;
    case 't':
      options.timeout = std::atof(value);
      break;
    case '1':
      options.singleShot = true;
      break;
    case 'e':
      options.expect = value;
      break;
    case 'g':
      options.pauseMs = std::atoi(value);
      break;
    case 'q':
      options.quiet = true;
      break;
    case 'I':
      options.idleCount = std::atoi(value);
      break;
    case 'T':
      options.holdSeconds = std::atof(value);
      break;
    case 'k':
      options.itemKey = value;
      break;
    case 'b':
      options.bareKey = true;
      break;
    case 'w':
      options.password = value;
      break;
    case 'C':
      options.command = value;
      break;
    case 'a':
      options.params.emplace_back(value);
      break;
    case 's':
      options.sessionKey = value;
      break;
    case 'X':
      options.dumpPacket = true;
      break;
    default:
      Usage();
  }
}

void CheckRanges(const Options& options) {
  auto within = [](double value, double low, double high) { return value > low && value <= high; };
  if (options.threads < 1 || options.threads > kMaxThreads)
    Die("-c must be 1.." + std::to_string(kMaxThreads));
  if (!within(options.seconds, 0, kMaxSeconds)) Die("-d must be in (0, 600]");
  if (!within(options.timeout, 0, kMaxSeconds)) Die("-t must be in (0, 600]");
  if (options.idleCount < 0 || options.idleCount > kMaxIdle)
    Die("-I must be 0.." + std::to_string(kMaxIdle));
  if (options.holdSeconds < 0 || options.holdSeconds > kMaxSeconds) Die("-T must be 0..600");
  const bool portNeeded = !(options.dumpPacket && options.mode != Mode::kServe);
  if (portNeeded && (options.port <= 0 || options.port > 65535)) Die("-p PORT is required");
  if (options.mode == Mode::kJex && (!options.password || !options.command))
    Die("jex mode needs -w PASSWORD -C COMMAND");
  if ((options.mode == Mode::kPlain || options.mode == Mode::kZabbix) && !options.itemKey)
    Die("plain and zabbix modes need -k ITEM_KEY");
}

Options ParseCommandLine(int argc, char** argv) {
  if (argc < 2) Usage();
  Options options;
  options.mode = ParseMode(argv[1]);
  if (options.mode == Mode::kServe) {
    options.threads = 4;
    options.seconds = 300;
  }
  optind = 2;
  for (int option; (option = getopt(argc, argv, "H:p:c:d:n:t:1e:g:qI:T:k:bw:C:a:s:X")) != -1;)
    ApplyOption(option, optarg, options);
  if (optind != argc) Usage();
  if (options.mode != Mode::kSelftest) CheckRanges(options);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options options = ParseCommandLine(argc, argv);
  if (options.mode == Mode::kSelftest) return SelfTest();
  Twofish_initialise();

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (inet_pton(AF_INET, options.host.c_str(), &peer.sin_addr) != 1)
    Die("bad -H address " + options.host);
  if (options.mode == Mode::kServe) return Serve(options, peer);
  if (options.dumpPacket) return DumpPacket(options);
  if (options.singleShot) return RunSingleShot(options, peer);
  return RunLoad(options, peer);
}
