// One row of the command table as a handler family contributes it: the
// command name the server sends, the handler that answers it and the kind of
// work the command does.
//
// Every handler has the same form: it reads its parameter text and fills the
// reply, refusals and failures included; it never fails to answer.
#pragma once

#include <span>

#include "protocol/reply.h"
#include "protocol/request.h"

using RequestHandler = void (*)(const OXRequest& params, JEXReply& reply);

// How long a command may take. A slow command may block for seconds or
// more (it runs a program, waits on the network or reads large files or whole
// folder trees), so the server keeps it from holding up the others. A cheap
// one does a stat or a small, bounded amount of work.
enum class CommandKind { kCheap, kSlow };

struct HandlerRow {
  const char* name;
  RequestHandler handler;
  CommandKind kind;
};

using HandlerRows = std::span<const HandlerRow>;
