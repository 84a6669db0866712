// The agent's status record: identity texts and connection counters, which
// the serving core keeps and "GetInfo" reports.
#pragma once

#include <atomic>

#include "config/version.h"

// One global record for the process. The texts never change and
// Service/Active stay 0. ActiveConnections and OpenedConnections count every
// connection from its acceptance to its close, FailedConnections the peers the
// filter refused at accept time. They are atomic words, read and changed
// without a lock.
struct TAgentStatus {
  const char* Signature = "TqOxJXStRec";
  int Reserved = 1;  // not read by the agent
  const char* AgentName = "TQ Sentrel";
  const char* AgentPlatform = kAgentPlatform;
  const char* AgentVersion = kAgentVersion;
  const char* AgentDeveloper = "the jex project, https://jex.example.org";
  int Service = 0;
  int Active = 0;
  std::atomic<int> ActiveConnections{0};
  std::atomic<int> OpenedConnections{0};
  std::atomic<int> FailedConnections{0};
};

extern TAgentStatus AgentStatus;
