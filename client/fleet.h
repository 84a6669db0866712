// One request to many agents at once: a single event loop (epoll) that
// connects without blocking, keeps at most a given number of exchanges in
// flight, gives each host its own time-out and hands every outcome over the
// moment it is known. Hosts are taken from the caller one at a time, so the
// memory used grows with the number in flight, never with the list.
#pragma once

#include <cstdint>
#include <string>

#include "client/host_list.h"
#include "client/reply_output.h"
#include "foundation/tqstring.h"

struct TFleetSettings {
  String Password;
  String RequestText;  // BuildRequestText of the command and its parameters
  int MaxInFlight = 256;
  // Per host, from the start of its name lookup or connection to the whole
  // reply; a host that does not finish in time counts as timed out.
  int TimeoutMs = 10000;
  // A reply announcing more is refused (memory stays bounded per host).
  unsigned int MaxReplyBytes = 16u << 20;
  // How often Progress is called while the loop runs; 0: never.
  int ProgressIntervalMs = 0;
};

// Why a host gave no reply.
enum class TNoReply { kNone, kInvalidEntry, kUnresolved, kRefused, kTimeout, kOther };

struct TFleetResult {
  std::uint64_t Sequence = 0;  // the host's place in the list, from 0
  std::string Label;           // the entry as written
  TNoReply Failure = TNoReply::kNone;
  TQueryOutcome Outcome;
};

struct TFleetProgress {
  std::uint64_t Answered = 0;  // replies received, whatever their code
  std::uint64_t Failed = 0;    // hosts that gave no reply
  int InFlight = 0;
  double Seconds = 0;  // since the loop started
};

// What the loop asks of its caller. All calls come from the loop's thread.
class TFleetCallbacks {
 public:
  virtual ~TFleetCallbacks() = default;
  // The next host; false when the list has ended.
  virtual bool NextHost(TFleetEntry& entry) = 0;
  // One host's outcome, as soon as it is known.
  virtual void Result(TFleetResult&& result) = 0;
  // The loop is about to wait: a moment to flush output.
  virtual void Idle() {}
  virtual void Progress(const TFleetProgress&) {}
};

// Asks every host the callbacks give and returns when all have their
// outcome: 1, or 0 with the reason in `error` when the loop itself could not
// run (no event notifier, no pipe). Descriptors in use: one per host in
// flight, plus three.
int RunFleet(const TFleetSettings& settings, TFleetCallbacks& callbacks, String& error);

// One host through the same loop: the exchange, name lookup included, ends
// within timeoutMs. For callers that must not overrun a time-out of their own.
TFleetResult AskOneAgent(const TFleetEntry& host, const String& password, const String& requestText,
                         int timeoutMs);
