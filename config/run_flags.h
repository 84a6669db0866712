// The run flags: how a request or a signal asks the main loop to end the
// process, re-execute the agent or reload the configuration file.
//
// Whoever raises a flag never acts on it: the main loop polls the flags and
// carries the request out. The flags are atomic words, so the poll needs no
// lock.
#pragma once

#include <atomic>
#include <ctime>

class TJEXFlags {
 public:
  TJEXFlags() : StartTime(std::time(nullptr)) {}

  // "QUIT": end the process.
  std::atomic<int> TerminateRequested{0};
  // "ReloadApp": re-execute the agent's own path.
  std::atomic<int> ReloadRequested{0};
  // Raised by the hang-up signal in daemon mode; the main loop reloads the
  // configuration file, since a signal handler must not take the settings lock.
  std::atomic<int> SettingsReloadRequested{0};
  std::time_t StartTime;  // when the process image started
};

// The process's run flags, polled by the main loop.
extern TJEXFlags JEXFlags;
