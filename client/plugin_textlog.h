// The plugin's text log checks ("TEST-TextLog", "TEST-TextLog2"). The agent
// keeps no memory between requests: each request carries where the previous
// check stopped (position, size and time of the log) and the reply gives the
// new values. The plugin keeps them in a state file of its own, one per
// agent, port, command and parameters, asks again while the agent says more
// matching lines follow, and counts the matches as the value.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/plugin_reply.h"
#include "foundation/tqstring.h"

struct TTextLogCheck {
  std::string Host;
  int Port = 0;
  std::string Command;              // "TEST-TextLog" or "TEST-TextLog2"
  std::vector<std::string> Params;  // as the user gives them: without the three state values
  std::string StateDirectory;
  int MaxRequests = 100;  // most exchanges in one run; the rest waits for the next
};

// True for the commands this check runs.
bool IsTextLogCommand(const std::string& command);

// The parameters the user gives, in order:
//   TEST-TextLog   file search expression-flag scan-all case-sensitive whole-word
//   TEST-TextLog2  file scan-all text1 expression1 case1 word1 use-filter-2
//                  [text2 expression2 case2 word2]
// False, with the reason, when too few are given for the command.
bool CheckTextLogParams(const std::string& command, const std::vector<std::string>& params,
                        std::string& error);

// The state file of one check: "textlog-<host>-<port>-<digest>.state" in the
// state directory, the digest taken over the command and its parameters.
std::string TextLogStatePath(const TTextLogCheck& check);

// The request parameters of one exchange: the user's with the state values
// (position, size, time) put in their places.
std::vector<String> TextLogRequestParams(const std::string& command,
                                         const std::vector<std::string>& params,
                                         const std::string& position, const std::string& size,
                                         const std::string& time);

// Sends one request with these parameters and gives what came back; the
// caller bounds its time.
using TAskAgent = std::function<TQueryOutcome(const std::vector<String>& params)>;

// Runs the check: reads the state (a missing file is a first check), makes
// sure it can be saved, asks the agent until no more matching lines are
// waiting, saves the new state and judges the number of matches. A corrupt
// or unwritable state file gives UNKNOWN and stays as it was; so does every
// state file when the first exchange fails.
TPluginResult RunTextLogCheck(const TTextLogCheck& check, const TJudging& judging,
                              const TAskAgent& ask);
