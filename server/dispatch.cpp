// The command table and the dispatcher of decrypted requests (see dispatch.h).
#include "server/dispatch.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "handlers/command_table.h"
#include "net/ipfilter.h"
#include "protocol/values.h"

namespace {

// What a command of the server's own works with: beyond the parameters, the
// session's upgrade record and the whole request, which carries the session key.
struct CommandContext {
  const OXRequest& request;
  const OXRequest& params;  // its parameter text
  JEXReply& reply;
  UpgradeRec& upgrade;
};
using ServerCommand = void (*)(CommandContext& context);

// One command: the columns of a handler row; a server command, which works on
// the session and the process, leaves `handler` empty and names `command`.
struct CommandRow {
  HandlerRow columns;
  ServerCommand command = nullptr;
};

constexpr double kMinUpgradeSize = 101;
constexpr double kMaxUpgradeSize = 0x9FFFFF;  // 10485759

// Takes the upgrade lock and prepares the temporary file; on "200" the record
// stays Active and the session goes on receiving the program.
void StartUpgrade(CommandContext& context) {
  UpgradeRec& upgrade = context.upgrade;
  JEXReply& reply = context.reply;
  if (!upgrade.RequestUpgrade(context.request.GetSessionKey())) {
    reply.SetResult("302");
    return;
  }
  // Cut toward zero; the range test also rejects values no int64 can hold.
  const double size = std::trunc(jexDecodeInt64(context.params.GetParam(1, 1)));
  if (!(size >= kMinUpgradeSize && size <= kMaxUpgradeSize)) {
    reply.SetResult("501");
    reply += "Wrong file parameter(s)";
    upgrade.ClearanceUpgrade();
    return;
  }
  upgrade.FileSize = static_cast<int64_t>(size);
  upgrade.Started = 1;
  String error;
  if (DoUpgrading(upgrade, nullptr, 0, error)) {
    reply.SetResult("200");
    return;
  }
  reply.SetResult("300");
  reply += error;
}

using enum CommandGuard;

// The server's own rows, matched after the handler families' rows. The
// upgrade is slow: its transfer follows on the same connection.
const CommandRow kServerCommands[] = {
    {{"UpgradeCode", nullptr, CommandKind::kSlow, kUpgrade}, StartUpgrade},
};

// The one command table: the handler families' rows, then the server's own
// rows. Built once; names are unique, so the first match is the only one.
const std::vector<CommandRow>& CommandTable() {
  static const std::vector<CommandRow> table = [] {
    std::vector<CommandRow> rows;
    for (const HandlerRow& row : HandlerCommandRows()) {
      rows.push_back(CommandRow{row});
    }
    rows.insert(rows.end(), std::begin(kServerCommands), std::end(kServerCommands));
    return rows;
  }();
  return table;
}

const CommandRow* FindCommand(const String& name) {
  for (const CommandRow& row : CommandTable()) {
    if (name == row.columns.name) return &row;
  }
  return nullptr;
}

// Whether the row's guard admits the peer under one snapshot of the
// settings. The reason text of IPAllowed is not reported to the peer.
bool GuardAdmits(const HandlerRow& row, const TJEXSettings& settings, in_addr peer) {
  String listProblem;
  switch (row.guard) {
    case kNone:
      return true;
    case kTest:
    case kAction:
      return row.enabled(settings);
    case kManage:
      return settings.AllowManage && IPAllowed(peer.s_addr, settings.ManageAddr, listProblem);
    case kUpgrade:
      return settings.AllowUpdates && IPAllowed(peer.s_addr, settings.UpdateAddr, listProblem);
  }
  return false;
}

// The reason that follows "600" when a guard refuses.
const char* RefusalText(CommandGuard guard) {
  switch (guard) {
    case kTest:
      return "test is not allowed";
    case kAction:
      return "operation is not allowed";
    default:
      return "Operation is not allowed";
  }
}

// Runs the command when its guard admits the request, else answers "600".
// The main loop acts on a raised run flag at its next poll.
void RunCommand(const CommandRow& row, CommandContext& context, in_addr peer, TJEXFlags& flags) {
  const HandlerRow& columns = row.columns;
  if (columns.guard != kNone && !GuardAdmits(columns, *JEXSettings.Get(), peer)) {
    context.reply.SetResult("600");
    context.reply += RefusalText(columns.guard);
    return;
  }
  if (columns.handler) {
    columns.handler(context.params, context.reply);
  } else {
    row.command(context);
  }
  if (columns.raises) (flags.*columns.raises) = 1;
}

// The first line of a request text as the dispatcher reads it.
struct CommandLine {
  bool endMark;  // the text holds the end-of-transmission CR somewhere
  String name;   // the text before the first LF (all of it without one), trimmed
  int lineEnd;   // position of that LF, 0 when there is none
};

CommandLine ReadCommandLine(const OXRequest& request) {
  CommandLine line{request.Pos('\r') != 0, String(), request.Pos('\n')};
  line.name = line.lineEnd ? request.Copy(1, line.lineEnd - 1) : String(request);
  line.name.Trim();
  return line;
}

// The protocol faults answer with a code and a reason and return 0; each is
// logged as a failure for the peer.
int RejectRequest(JEXReply& reply, const char* code, const char* text) {
  reply.SetResult(code);
  reply += text;
  return 0;
}

int RejectUnknownCommand(JEXReply& reply, in_addr peer, const String& name) {
  String printable(name);
  printable.SetZero();
  showmessage("Unknown command \"%s\"\n", peer, mtFailure, 1, printable.Data());
  RejectRequest(reply, "500", "Unknown command \"");
  reply += name;
  reply += "\"";
  return 0;
}

}  // namespace

int ProcessOXRequest(OXRequest& request, JEXReply& reply, TJEXFlags& flags, ThreadParams params,
                     UpgradeRec& upgrade) {
  const CommandLine line = ReadCommandLine(request);
  if (!line.endMark) {
    showmessage("EndOfTransmission signal missed\n", params.Peer, mtFailure, 0);
    return RejectRequest(reply, "502", "EndOfTransmission signal missed");
  }
  if (line.name.Length() == 0) {
    showmessage("Void request received\n", params.Peer, mtFailure, 0);
    return RejectRequest(reply, "500", "Void request received");
  }

  const CommandRow* row = FindCommand(line.name);
  if (!row) return RejectUnknownCommand(reply, params.Peer, line.name);
  const int lineEnd = line.lineEnd;
  const OXRequest paramText(lineEnd ? request.Copy(lineEnd + 1, request.Length() - lineEnd)
                                    : String());
  CommandContext context{request, paramText, reply, upgrade};
  RunCommand(*row, context, params.Peer, flags);
  return 1;
}

CommandKind RequestKind(const OXRequest& request) {
  const CommandLine line = ReadCommandLine(request);
  if (!line.endMark || line.name.Length() == 0) return CommandKind::kCheap;
  const CommandRow* row = FindCommand(line.name);
  return row ? row->columns.kind : CommandKind::kCheap;
}
