// The process's run flags and its exit codes.
//
// `JEXFlags` holds the run flags (config/run_flags.h), which request handlers
// and signal handlers raise for the main loop. The upgrade's own state (its
// lock and the hand-off of a finished transfer's script) is JEXUpgrade in
// upgrade.h.
#pragma once

#include "config/run_flags.h"

extern TJEXFlags JEXFlags;

// Exit codes of the process.
enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,   // command line or settings
  kExitDaemon = 2,  // fork into a daemon failed
  kExitCipher = 3,  // a cipher self-test failed
  kExitListen = 4,  // listening socket cannot be opened, fatal accept error
};
