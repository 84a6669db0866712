// The process-wide flags of the agent server and its mutexes.
//
// `JEXFlags` holds the run flags (config/run_flags.h), which request handlers
// and signal handlers raise for the main loop, and the upgrade hand-off from
// the session that received a new program to the main loop that runs its
// script.
#pragma once

#include <atomic>
#include <mutex>

#include "config/run_flags.h"
#include "foundation/tqstring.h"

class TServerFlags : public TJEXFlags {
 public:
  // An upgrade transfer is under way in some session; only touched under
  // upgrade_mutex.
  int UpgradeLocked = 0;
  std::atomic<int> UpgradeRequested{0};
  // Path of the generated upgrade script; empty when none. Written by the
  // session that finished the transfer before it raises UpgradeRequested
  // under thread_mutex; read by the main loop once it sees that flag.
  String UpgradeScript;
  // Non-zero while UpgradeScript is set (changed with it, under
  // thread_mutex), so that the end of a connection needs the lock only then.
  std::atomic<int> UpgradeScriptSet{0};
};

extern TServerFlags JEXFlags;

// Guards the hand-over of UpgradeScript. The connection counters are atomic
// words and change without it.
extern std::mutex thread_mutex;
// Guards UpgradeLocked: at most one upgrade in the process.
extern std::mutex upgrade_mutex;

// Exit codes of the process.
enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,   // command line or settings
  kExitDaemon = 2,  // fork into a daemon failed
  kExitCipher = 3,  // a cipher self-test failed
  kExitListen = 4,  // listening socket cannot be opened, fatal accept error
};
