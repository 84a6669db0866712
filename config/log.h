// Console and log-file messages. Every event of the agent goes through
// `showmessage`, which time-stamps it, prints it on the console in interactive
// mode and appends it to the success, failure and verbose logs chosen by its
// class and the settings. One whole message is written under `showmutex`.
// `TSignalSafeLog` writes the same lines from a signal handler.
#pragma once

#include <limits.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>

#include "foundation/tqstring.h"

class TJEXSettings;

enum MsgType { mtSuccess = 0, mtFailure = 1, mtDebug = 2, mtInfo = 3 };

// The address of messages that concern no peer.
inline constexpr in_addr LOCAL = {0};

extern std::mutex showmutex;

// fmt is a printf format when `formatted` is non-zero, else the literal text.
void showmessage(const char* fmt, in_addr addr, MsgType type, int formatted, ...)
    __attribute__((format(printf, 1, 5)));
// Appends text to the file; a name without a directory goes next to the
// configuration file. Failures are silent.
void writelog(String fileName, const char* text);

// A failure message (`mtFailure`, no peer) from a signal handler, where no
// lock may be taken and no memory allocated. `Prepare`, in normal context,
// notes where showmessage would put such a message under the given settings:
// the console, and the full paths of the failure and verbose logs. `Write`
// then builds the same console and log lines and puts them there with
// open(2), write(2) and close(2) only, so it is async-signal-safe; like
// showmessage it opens a log for the line and closes it again, so a log that
// was moved meanwhile is created anew.
class TSignalSafeLog {
 public:
  void Prepare(const TJEXSettings& settings);
  // Takes the local time's offset from UTC again (after a change of daylight
  // saving time); the signal handler cannot ask the time-zone rules.
  void RefreshTimeOffset();
  // `text` ends with its own line end, as showmessage's texts do.
  void Write(const char* text) const;

 private:
  bool console_ = false;
  char failureLog_[PATH_MAX] = {};  // empty: no failure log
  char verboseLog_[PATH_MAX] = {};  // empty: no verbose log
  std::atomic<long> utcOffset_{0};  // seconds east of UTC
};
