// One row of the command table as a handler family contributes it: the
// command name the server sends, the handler that answers it, the kind of
// work the command does, what the configuration must allow before it runs
// and the run flag, if any, that the command raises.
//
// Every handler has the same form: it reads its parameter text and fills the
// reply, failures included; it never fails to answer. A handler runs only
// when its row's guard admits the request: the dispatcher checks the guard
// and answers the refusal itself.
#pragma once

#include <span>

#include "config/run_flags.h"
#include "config/settings.h"
#include "protocol/reply.h"
#include "protocol/request.h"

using RequestHandler = void (*)(const OXRequest& params, JEXReply& reply);

// How long a command may take. A slow command may block for seconds or
// more (it runs a program, waits on the network or reads large files or whole
// folder trees), so the server keeps it from holding up the others. A cheap
// one does a stat or a small, bounded amount of work.
enum class CommandKind { kCheap, kSlow };

// What the configuration must allow before a command runs, and the "600"
// refusal otherwise.
enum class CommandGuard {
  kNone,     // any valid request
  kTest,     // the row's enable switch is on; else "test is not allowed"
  kAction,   // the row's enable switch is on; else "operation is not allowed"
  kManage,   // AllowManage on and the peer in ManageAddr; else "Operation is not allowed"
  kUpgrade,  // AllowUpdates on and the peer in UpdateAddr; else "Operation is not allowed"
};

// Whether the settings switch a test or an action on.
using EnableSwitch = bool (*)(const TJEXSettings& settings);

// The switch of a command that one settings flag turns on.
template <int TJEXSettings::*flag>
bool FlagIsOn(const TJEXSettings& settings) {
  return settings.*flag != 0;
}

struct HandlerRow {
  const char* name;
  RequestHandler handler;
  CommandKind kind;
  CommandGuard guard = CommandGuard::kNone;
  EnableSwitch enabled = nullptr;  // for kTest and kAction only
  // Raised in the dispatcher's run flags once the handler has answered.
  std::atomic<int> TJEXFlags::*raises = nullptr;
};

using HandlerRows = std::span<const HandlerRow>;
