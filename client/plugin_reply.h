// What the monitoring plugin makes of an agent's reply: for every "TEST-"
// command, which reply line is the value, its unit and its label; the
// judgement of that value against the thresholds; the mapping of the agent's
// result codes to plugin states; and the plugin's output, one status line
//   JEX <WHAT> <STATE> - <text> | 'label'=value[UOM];warn;crit;min;max ...
// followed by any longer output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/reply_output.h"
#include "client/thresholds.h"

// One measured value.
struct TMetric {
  std::string Label;
  double Value = 0;
  std::string Unit;  // performance data unit: "", "s", "%", "B"
  std::optional<double> Min;
  std::optional<double> Max;
  bool Perf = true;  // false: judged, but meaningless as a graph (a checksum)
};

// What a reply said, read by the command's own reader.
struct TReading {
  std::vector<TMetric> Metrics;  // the command's values, the default judged one first
  std::optional<bool> Found;     // found / the same, for the commands that answer a flag
  std::string Text;              // for the status line
  std::vector<std::string> LongOutput;
};

// How a command's result is judged.
enum class TValueKind {
  kNumber,  // a value for the thresholds
  kFound,   // found or not: a state for each, chosen by the user
  kNone,    // no value: the result code alone decides
};

// A command the plugin knows. `Read` gets the parameters as given and the
// reply lines after the code line; false with the reason when the lines are
// not what the command answers. The text log commands have no reader here:
// they take several exchanges and a state file (plugin_textlog.h).
struct TPluginCommand {
  const char* Command;
  const char* What;  // the status line's name of the check
  TValueKind Kind;
  const char* Labels;  // the labels of its values, comma separated, the judged one first
  bool (*Read)(const std::vector<std::string>& params, const std::vector<std::string>& lines,
               TReading& reading, std::string& error);
};

// The table entry of a command; null for commands the plugin has no entry
// for (those are judged by the result code alone).
const TPluginCommand* FindPluginCommand(const std::string& command);

// The name of the check in the status line: the table's, or for another
// command its name without "TEST-" or "ACT-", in capitals.
std::string CheckName(const std::string& command);

// The labels a command's values go by, the judged one first; empty when it
// has no value.
std::vector<std::string> MetricLabels(const std::string& command);

// The user's choices that turn a reading into a state.
struct TJudging {
  TThresholds Thresholds;
  std::string Metric;  // the label the thresholds judge; empty: the command's first
  TPluginState FoundState = TPluginState::kOk;
  TPluginState NotFoundState = TPluginState::kCritical;
  TPluginState NoReplyState = TPluginState::kUnknown;
};

// False, with the reason, when the choices do not fit the command:
// thresholds for a command without a value, a metric it does not have.
bool CheckJudging(const std::string& command, const TJudging& judging, std::string& error);

struct TPluginResult {
  TPluginState State = TPluginState::kUnknown;
  std::string What;
  std::string Text;
  std::string Perf;  // the performance data, without the " | "
  std::vector<std::string> LongOutput;
};

// The verdict on a reading of a "200" reply.
TPluginResult JudgeReading(const std::string& command, const TReading& reading,
                           const TJudging& judging);

// The verdict on one query: "200" read by the command's reader and judged;
// "301" (the object is missing or the test failed) CRITICAL with the agent's
// reason; every other code UNKNOWN with it; no reply the NoReplyState with
// `where` (the agent's address) and the reason.
TPluginResult JudgeOutcome(const std::string& command, const std::vector<std::string>& params,
                           const TQueryOutcome& outcome, const TJudging& judging,
                           const std::string& where);

// The reply's lines after the code line, with the value of any
// "Password=..." line (the agent's settings carry one) hidden: the plugin's
// output ends up in engines' logs and web pages.
std::vector<std::string> PrintableReplyLines(const String& reply);

// "JEX <WHAT> <STATE> - <text>[ | <perf>]", a line end, and the long output,
// one line each. Line breaks and '|' in the texts are replaced, so that the
// status line stays one line and the performance data stays apart.
std::string FormatPluginOutput(const TPluginResult& result);

// A number as the performance data writes it: whole numbers without a
// fraction, others with up to six decimals and no trailing zeros.
std::string FormatNumber(double value);
