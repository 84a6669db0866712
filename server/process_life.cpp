// The life of the agent's process (see process_life.h).
#include "server/process_life.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "config/log.h"
#include "config/settings.h"
#include "server/flags.h"
#include "server/serving_core.h"
#include "server/upgrade.h"

namespace {

// How often the flags and the port are looked at: well within the second
// that a flag or port change may take to be carried out.
constexpr useconds_t kPollIntervalUs = 250 * 1000;

// Closes the listening socket and marks it closed.
void CloseSocket(int& socket) {
  if (socket <= 0) return;
  shutdown(socket, SHUT_RDWR);
  close(socket);
  socket = 0;
}

// Puts the port in use back into the settings, in memory only: the saved
// file keeps the port that was asked for.
void RestorePort(int port) {
  std::lock_guard<std::mutex> lock(optmutex);
  TJEXSettings settings = *JEXSettings.Get();
  settings.Port = port;
  JEXSettings.Publish(std::move(settings));
}

class ProcessLife {
 public:
  explicit ProcessLife(ListenerState& state) : state_(state) {}

  [[noreturn]] void Run() {
    StartServing();
    for (;;) {
      PollRunFlags();
      usleep(kPollIntervalUs);
    }
  }

 private:
  void PollRunFlags() {
    if (JEXFlags.TerminateRequested) {
      showmessage("Terminate request received. Terminating..\n", LOCAL, mtInfo, 0);
      closepidfile(state_.PidFile);
      TerminateProcess(kExitOk);
    }
    if (JEXFlags.SettingsReloadRequested.exchange(0)) {
      String ignored;
      JEXSettings.Reload(ignored);
    }
    if (JEXFlags.ReloadRequested) ReexecuteAgent();
    String script;
    if (JEXUpgrade.TakeReady(script)) RunUpgradeScript(script);
    if (JEXSettings.Get()->Port != state_.PortInUse) SwitchPort();
  }

  void StartServing() {
    if (state_.ListenSocket <= 0) return;
    String error;
    if (!core_.Publish(state_.ListenSocket, error)) {
      showmessage("TCP listen error: %s\n", LOCAL, mtFailure, 1, Terminated(error).Data());
      TerminateProcess(kExitListen);
    }
  }

  // No serving thread uses the listening socket once it is closed.
  void StopListening() {
    core_.Withdraw();
    CloseSocket(state_.ListenSocket);
  }

  // After a re-execution or the upgrade script could not be started, the
  // listening socket and the pid file are gone: bring both back.
  void ResumeListening() {
    String error;
    state_.ListenSocket = Listen(state_.AddrLen, error);
    if (!state_.ListenSocket) {
      showmessage("TCP listen error: %s\n", LOCAL, mtFailure, 1, Terminated(error).Data());
      TerminateProcess(kExitListen);
    }
    StartServing();
    state_.PortInUse = JEXSettings.Get()->Port;
    if (state_.DaemonMode && JEXSettings.Get()->PidFile.Length() > 0) {
      state_.PidFile = createpidfile();
    }
  }

  void ReexecuteAgent() {
    showmessage("Reload request received. Executing..\n", LOCAL, mtInfo, 0);
    StopListening();
    closepidfile(state_.PidFile);
    std::fflush(stdout);
    const String path = Terminated(JEXSettings.Get()->JexPath);
    execve(path.Data(), state_.Argv, state_.Envp);
    showmessage("Error: cannot start new instance\n", LOCAL, mtFailure, 0);
    JEXFlags.ReloadRequested = 0;
    ResumeListening();
  }

  // The script is taken out of the hand-off: should it fail to start, the
  // next session's end does not bring the same failure back.
  void RunUpgradeScript(const String& script) {
    showmessage("Upgrade request received. Executing..\n", LOCAL, mtInfo, 0);
    StopListening();
    closepidfile(state_.PidFile);
    std::fflush(stdout);
    const String path = Terminated(script);
    execve(path.Data(), state_.Argv, state_.Envp);
    showmessage("Error: cannot start upgrading script\n", LOCAL, mtFailure, 0);
    ResumeListening();
  }

  void SwitchPort() {
    StopListening();
    String error;
    state_.ListenSocket = Listen(state_.AddrLen, error);
    if (state_.ListenSocket) {
      // Said before the first request on the new port can be answered.
      showmessage("Server port switching .. Ok\n", LOCAL, mtSuccess, 0);
      state_.PortInUse = JEXSettings.Get()->Port;
      StartServing();
      return;
    }
    showmessage("Error: cannot open new port for listening\n", LOCAL, mtFailure, 0);
    RestorePort(state_.PortInUse);
    state_.ListenSocket = Listen(state_.AddrLen, error);
    if (!state_.ListenSocket) {
      showmessage("Cannot open original port either. Terminating\n", LOCAL, mtFailure, 0);
      TerminateProcess(kExitListen);
    }
    StartServing();
    showmessage("Return to original port\n", LOCAL, mtFailure, 0);
  }

  ListenerState& state_;
  ServingCore core_;
};

}  // namespace

void TerminateProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void RunMainLoop(ListenerState& state) {
  // Lives for the rest of the process, which ends through TerminateProcess
  // or an exec.
  static ProcessLife life(state);
  life.Run();
}
