// The exit codes of the process. The run flags that the main loop polls,
// `JEXFlags`, are in config/run_flags.h, where the command table can name them.
#pragma once

#include "config/run_flags.h"

// Exit codes of the process.
enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,   // command line or settings
  kExitDaemon = 2,  // fork into a daemon failed
  kExitCipher = 3,  // a cipher self-test failed
  kExitListen = 4,  // listening socket cannot be opened, fatal accept error
};
