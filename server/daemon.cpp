// Self-tests, daemon mode, pid file, signal handlers and the listening socket
// (see daemon.h).
#include "server/daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "config/log.h"
#include "config/settings.h"
#include "crypto/sha1.h"
#include "crypto/twofish.h"
#include "foundation/paths.h"
#include "net/sockets.h"
#include "protocol/codec.h"
#include "server/flags.h"
#include "server/process_life.h"

namespace {

constexpr const char* kSelfTestKey = "test cipherkey";
constexpr const char* kSelfTestText = "123456789012345";
// A fault this soon after start ends the process instead of restarting it.
constexpr std::time_t kRestartGraceSeconds = 180;

void CheckBlockCipher() {
  Twofish_initialise();
  THash_SHA sha;
  const char* digest = sha.GetHash(kSelfTestKey, static_cast<long>(std::strlen(kSelfTestKey)));
  unsigned char keyBytes[20];
  std::memcpy(keyBytes, digest, sizeof keyBytes);
  Twofish_key key;
  Twofish_prepare_key(keyBytes, sha.GetHashSize(), &key);

  unsigned char plain[16];
  std::memcpy(plain, kSelfTestText, sizeof plain);  // the text and its NUL
  unsigned char cipher[16];
  unsigned char decoded[16];
  Twofish_encrypt(&key, plain, cipher);
  Twofish_decrypt(&key, cipher, decoded);

  std::printf("Basic encyption checking .. ");
  if (std::memcmp(plain, decoded, sizeof plain) != 0) {
    std::printf("Error\n");
    TerminateProcess(kExitCipher);
  }
  std::printf("Ok\n");
}

void CheckPacketCodec() {
  const String plain(kSelfTestText);
  const String key(kSelfTestKey);
  const String decoded = DecodeData(EncodeData(plain, key, 0), key);
  std::printf("JEX encyption checking .. ");
  if (decoded != plain) {
    std::printf("Error\n");
    TerminateProcess(kExitCipher);
  }
  std::printf("Ok\n");
}

void RedirectToDevNull(std::FILE* stream, const char* mode) {
  std::FILE* reopened = std::freopen("/dev/null", mode, stream);
  static_cast<void>(reopened);
}

void CloseSocket(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// The monitoring server sends its request as soon as it is connected. Where
// the system can hold a new connection back until its first bytes arrive,
// a serving thread wakes once with the request already there instead of
// finding nothing and parking the connection. A connection that stays silent
// is handed over after about a second, and the idle limit applies to it as
// before.
void DeferAcceptUntilData(int socket) {
#ifdef TCP_DEFER_ACCEPT
  const int seconds = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
#else
  (void)socket;
#endif
}

// ---------------------------------------------------------------------------
// Restart after a late fault. The handler may only write and execve: what it
// needs is prepared here in normal context.

// One prepared restart. Two take turns, so that a refresh never rewrites the
// record the handler may be reading: it fills the other and then points the
// handler at it.
struct RestartPlan {
  char agentPath[PATH_MAX] = {};
  TSignalSafeLog log;
};

struct FaultRestart {
  RestartPlan plans[2];
  std::atomic<RestartPlan*> active{nullptr};
  // Main thread only: what the active plan was made from.
  SettingsSnapshot preparedFrom;
  std::time_t preparedHour = 0;
  // Set once at start-up, before the handler is installed.
  char** argv = nullptr;
  char** envp = nullptr;
  sigset_t startMask;
  std::time_t graceSeconds = kRestartGraceSeconds;
};
FaultRestart faultRestart;

void PrepareRestartPlan(const SettingsSnapshot& settings) {
  RestartPlan* const current = faultRestart.active.load(std::memory_order_relaxed);
  RestartPlan& plan =
      current == &faultRestart.plans[0] ? faultRestart.plans[1] : faultRestart.plans[0];
  std::snprintf(plan.agentPath, sizeof plan.agentPath, "%s", Terminated(settings->JexPath).Data());
  plan.log.Prepare(*settings);
  faultRestart.active.store(&plan, std::memory_order_release);
  faultRestart.preparedFrom = settings;
  faultRestart.preparedHour = std::time(nullptr) / 3600;
}

#ifdef JEX_TEST_HOOKS
// Test builds only (the JEX_TEST_HOOKS build option): on SIGUSR2 a thread of
// its own writes to a page it may not touch, a real memory-access fault in
// ordinary code (inside a signal handler the fault would meet the handler's
// signal mask instead); the environment variable JEX_TEST_RESTART_GRACE
// replaces the 180 seconds after start in which a fault ends the agent.
void FaultOnRequest(volatile int* forbidden) {
  sigset_t request;
  sigemptyset(&request);
  sigaddset(&request, SIGUSR2);
  int signal = 0;
  while (sigwait(&request, &signal) != 0) {
  }
  *forbidden = 1;
}

void InstallTestHooks() {
  if (const char* grace = std::getenv("JEX_TEST_RESTART_GRACE")) {
    faultRestart.graceSeconds = std::atol(grace);
  }
  void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) {
    // Blocked here, before any other thread exists, so that every thread
    // inherits the block and only the waiting one takes the signal.
    sigset_t request;
    sigemptyset(&request);
    sigaddset(&request, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &request, nullptr);
    // Waits for the rest of the process's life.
    std::thread(FaultOnRequest, static_cast<volatile int*>(page)).detach();
  }
}
#endif

}  // namespace

void RunSelfTests() {
  CheckBlockCipher();
  CheckPacketCodec();
}

int Listen(unsigned int& addrlen, String& error) {
  const SettingsSnapshot settings = JEXSettings.Get();
  const String host = Terminated(settings->Host);
  const char* node = settings->Host.Length() > 0 ? host.Data() : nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int socket = TcpListen(node, settings->Port, &addrlen, error);
    if (socket > 0) {
      DeferAcceptUntilData(socket);
      return socket;
    }
    sleep(1);
  }
  return 0;
}

int daemon_init() {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    std::printf("Daemon started\n");
    std::fflush(stdout);
    _exit(kExitOk);
  }
  setsid();
  // Only the fork can fail the daemon start: the parent has already reported
  // "Daemon started", so a stream that cannot be redirected stays as it is.
  RedirectToDevNull(stdin, "r");
  RedirectToDevNull(stdout, "w");
  RedirectToDevNull(stderr, "w");
  std::signal(SIGHUP, reloadcfg);
  return 0;
}

PidFileStream createpidfile() {
  const String path = Terminated(JEXSettings.Get()->PidFile);
  // Opened without truncation: the file is emptied only once the lock is
  // ours, so a second agent cannot wipe the pid of the one holding it.
  const int fd = open(path.Data(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  PidFileStream file(fd >= 0 ? fdopen(fd, "w") : nullptr);
  if (!file) {
    if (fd >= 0) close(fd);
    showmessage("Failed to create pid file %s\n", LOCAL, mtFailure, 1, path.Data());
    return nullptr;
  }
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  if (fcntl(fileno(file.get()), F_SETLK, &lock) < 0) {
    showmessage("Failed to lock pid file %s\n", LOCAL, mtFailure, 1, path.Data());
    return nullptr;
  }
  if (ftruncate(fileno(file.get()), 0) != 0) {
    showmessage("Failed to create pid file %s\n", LOCAL, mtFailure, 1, path.Data());
    return nullptr;
  }
  std::fprintf(file.get(), "%d\n", static_cast<int>(getpid()));
  std::fflush(file.get());
  return file;
}

void closepidfile(PidFileStream& pidfile) {
  if (!pidfile) return;
  pidfile.reset();
  const String path = Terminated(JEXSettings.Get()->PidFile);
  DeleteFile(path.Data());
}

void reloadcfg(int) {
  JEXFlags.SettingsReloadRequested = 1;
}

void terminateagent(int) {
  JEXFlags.TerminateRequested = 1;
}

void reloadapp(int) {
  // The default action is back already (SA_RESETHAND), so a fault in here,
  // or the same fault again once this returns, ends the process.
  const RestartPlan* plan = faultRestart.active.load(std::memory_order_acquire);
  if (!plan) return;
  plan->log.Write("Segmentation fault!!\n");
  if (std::time(nullptr) - JEXFlags.StartTime <= faultRestart.graceSeconds) return;
  plan->log.Write("Restarting..\n");
  // The new image inherits this thread's signal mask; it starts with the
  // mask the agent started with.
  sigprocmask(SIG_SETMASK, &faultRestart.startMask, nullptr);
  execve(plan->agentPath, faultRestart.argv, faultRestart.envp);
  plan->log.Write("Error: cannot start new instance\n");
}

void InstallFaultHandler(char** argv, char** envp) {
  faultRestart.argv = argv;
  faultRestart.envp = envp;
  // A blocked fault signal would end the process without the handler.
  sigset_t fault;
  sigemptyset(&fault);
  sigaddset(&fault, SIGSEGV);
  sigprocmask(SIG_UNBLOCK, &fault, &faultRestart.startMask);
  sigdelset(&faultRestart.startMask, SIGSEGV);
  PrepareRestartPlan(JEXSettings.Get());

  struct sigaction action = {};
  action.sa_handler = reloadapp;
  sigemptyset(&action.sa_mask);
  // Reset to the default on entry, and not blocked while the handler runs:
  // a second fault always ends the process.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigaction(SIGSEGV, &action, nullptr);
#ifdef JEX_TEST_HOOKS
  InstallTestHooks();
#endif
}

void RefreshFaultHandler() {
  RestartPlan* const plan = faultRestart.active.load(std::memory_order_relaxed);
  if (!plan) return;
  const SettingsSnapshot settings = JEXSettings.Get();
  if (settings != faultRestart.preparedFrom) {
    PrepareRestartPlan(settings);
    return;
  }
  // Daylight saving time begins and ends on the hour.
  const std::time_t hour = std::time(nullptr) / 3600;
  if (hour == faultRestart.preparedHour) return;
  faultRestart.preparedHour = hour;
  plan->log.RefreshTimeOffset();
}

void ServeForever(char** argv, char** envp) {
  RunSelfTests();

  ListenerState state;
  String error;
  std::printf("Sock testing .. ");
  std::fflush(stdout);
  const int probe = Listen(state.AddrLen, error);
  if (!probe) {
    std::printf("TCP listen error:\n%s\n\n", Terminated(error).Data());
    TerminateProcess(kExitListen);
  }
  std::printf("Ok\n");
  CloseSocket(probe);

  const SettingsSnapshot settings = JEXSettings.Get();
  state.DaemonMode = settings->Interactive == 0;
  if (state.DaemonMode && daemon_init() < 0) {
    std::fprintf(stderr, "Error initializing daemon: %s\n", std::strerror(errno));
    TerminateProcess(kExitDaemon);
  }

  InstallFaultHandler(argv, envp);
  std::signal(SIGPIPE, SIG_IGN);
  // A service manager runs the agent in the foreground and asks for a reload
  // with SIGHUP and for the end with SIGTERM, so both are handled in either
  // mode; the main loop carries them out, removing the pid file on the way.
  std::signal(SIGHUP, reloadcfg);
  std::signal(SIGTERM, terminateagent);

  state.ListenSocket = Listen(state.AddrLen, error);
  if (!state.ListenSocket) {
    std::printf("TCP listen error: %s\n\n", Terminated(error).Data());
    TerminateProcess(kExitListen);
  }
  if (state.DaemonMode && settings->PidFile.Length() > 0) state.PidFile = createpidfile();

  showmessage("Listening...\n", LOCAL, mtInfo, 0);
  state.PortInUse = settings->Port;
  state.Argv = argv;
  state.Envp = envp;
  RunMainLoop(state);
}
