// The management commands: "GetInfo" (GetAgentStatus), "GetSettings"
// (GetAgentSettings), "SetSettings" (SetAgentSettings), "ReloadCfg"
// (ReloadAgentSettings), and "ReloadApp" and "QUIT" (AcknowledgeRunRequest).
//
// All but "GetInfo" run only for a peer that the management settings admit
// (AllowManage and ManageAddr): their rows carry that guard. "ReloadApp" and
// "QUIT" only answer; their rows name the run flag that the dispatcher raises
// once they have answered, and the main loop re-executes or ends the agent.
//
// The handlers keep no state of their own. They read the settings through one
// JEXSettings snapshot per call, and the counters of AgentStatus without a
// lock, so the counters in a reply may be off by a connection that is starting
// or ending at that moment.
#pragma once

#include "handlers/handler_row.h"

// The command-table rows of this family.
HandlerRows ManagementCommandRows();

// "0" and "1", indexed by a flag's value.
extern const char* const BoolConst[2];

// "GetInfo": code "200", then identity, counters, the offered tests and actions
// with their enable digits, port, time-out, comment and, when uname succeeds,
// the host lines. The parameters are ignored.
void GetAgentStatus(const OXRequest& params, JEXReply& reply);

// "GetSettings": the whole "GetInfo" reply followed by the logging, password,
// filter and permission settings.
void GetAgentSettings(const OXRequest& params, JEXReply& reply);

// "SetSettings": applies every name=value parameter whose trimmed name is one
// of the settings names (exactly, case-sensitively; unknown names and lines
// without '=' are ignored, the last occurrence wins), then saves the
// configuration file. Reply "200" when the save succeeds, else "300" and the
// save's message. The new values stay in force in either case.
void SetAgentSettings(const OXRequest& params, JEXReply& reply);

// "ReloadCfg": reloads the configuration file into the settings. "200" "Ok",
// or "300" and the load's message with the settings in force kept.
void ReloadAgentSettings(const OXRequest& params, JEXReply& reply);

// "ReloadApp" and "QUIT": "200" "Ok"; the row's run flag does the rest.
void AcknowledgeRunRequest(const OXRequest& params, JEXReply& reply);
