// The life of the agent's process once it listens: the main thread polls the
// run flags and the Port setting several times a second and carries out what
// they ask: end the process, re-execute it, run the upgrade script, or move
// the listening socket to a new port. Requests are served meanwhile by the
// serving core (serving_core.h), which knows nothing of any of this: it is
// lent the listening socket and gives it back.
#pragma once

#include "server/daemon.h"

struct ListenerState {
  int ListenSocket = 0;
  unsigned int AddrLen = 0;
  PidFileStream PidFile;
  int PortInUse = 0;
  bool DaemonMode = false;
  char** Argv = nullptr;
  char** Envp = nullptr;
};

[[noreturn]] void RunMainLoop(ListenerState& state);

// Ends the process at once with `code`, without running destructors of
// globals that serving threads may still be using.
[[noreturn]] void TerminateProcess(int code);
