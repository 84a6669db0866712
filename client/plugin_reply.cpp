// The plugin's command table, judgement and output (see plugin_reply.h).
// The reply lines each reader expects are those the agent's handlers write:
// sizes and times as whole numbers right-aligned in six columns, texts with
// their line breaks escaped.
#include "client/plugin_reply.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client/agent_client.h"
#include "protocol/escaping.h"

namespace {

using Lines = std::vector<std::string>;

// A number with blanks around it and nothing else.
bool ReadNumber(const std::string& text, double& value) {
  // Leading spaces and tabs are skipped by hand so that only blanks, not other whitespace, are
  // allowed around the number.
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  char* end = nullptr;
  value = std::strtod(begin, &end);
  // A text with no number at all, or one that reads as infinity or NaN, is refused.
  if (end == begin || !std::isfinite(value)) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // Anything but blanks after the number makes the line unusable; for example "12 files" fails
  // while " 12 " gives 12.
  return *end == '\0';
}

// The value of reply line `index` (0 = the first after the code line).
bool NumberLine(const Lines& lines, size_t index, const char* what, double& value,
                std::string& error) {
  if (index < lines.size() && ReadNumber(lines[index], value)) return true;
  error = std::string("reply has no ") + what + " on line " + std::to_string(index + 2);
  return false;
}

// A missing parameter reads as empty text, so the readers can build their texts without checking
// the count.
std::string Param(const Lines& params, size_t index) {
  return index < params.size() ? params[index] : std::string();
}

std::string Decoded(const std::string& escaped) {
  return StdText(jexDecodeStrings(escaped.c_str(), static_cast<int>(escaped.size())));
}

// By default a metric has a minimum of 0 and no maximum; pass std::nullopt or {} for values that
// may be negative.
TMetric Metric(const char* label, double value, const char* unit, std::optional<double> min = 0,
               std::optional<double> max = std::nullopt) {
  TMetric metric;
  metric.Label = label;
  metric.Value = value;
  metric.Unit = unit;
  metric.Min = min;
  metric.Max = max;
  return metric;
}

bool ReadFileExists(const Lines&, const Lines& lines, TReading& reading, std::string& error) {
  double size = 0;
  double minutes = 0;
  // The reply carries the size on its first data line and the age in minutes on its sixth; the
  // file name, when present, is the fourth.
  if (!NumberLine(lines, 0, "size", size, error) || !NumberLine(lines, 5, "age", minutes, error)) {
    return false;
  }
  const std::string name = lines.size() > 3 ? lines[3] : std::string();
  // The age metric is in seconds (minutes × 60) while the text keeps minutes, so 2 minutes gives
  // age=120s and "modified 2 min ago".
  reading.Metrics = {Metric("age", minutes * 60, "s"), Metric("size", size, "B")};
  reading.Text =
      name + ": " + FormatNumber(size) + " B, modified " + FormatNumber(minutes) + " min ago";
  return true;
}

// A command whose first reply line is a count or amount.
template <const char* kLabel, const char* kUnit, const char* kNoun>
bool ReadAmount(const Lines&, const Lines& lines, TReading& reading, std::string& error) {
  // Reads the first data line as the one metric; the template arguments supply its label, unit and
  // the noun appended to the text.
  double value = 0;
  if (!NumberLine(lines, 0, kLabel, value, error)) return false;
  reading.Metrics = {Metric(kLabel, value, kUnit)};
  reading.Text = FormatNumber(value) + kNoun;
  return true;
}
// These arrays have static storage so they can serve as const char* template arguments to
// ReadAmount.
constexpr char kFiles[] = "files";
constexpr char kProcs[] = "procs";
constexpr char kSize[] = "size";
constexpr char kNoUnit[] = "";
constexpr char kBytes[] = "B";
constexpr char kFilesNoun[] = " files";
constexpr char kProcsNoun[] = " processes";
constexpr char kBytesNoun[] = " B";

// The first parameter is appended after the count, as in "12 files in " followed by that
// parameter.
bool ReadCountFiles(const Lines& params, const Lines& lines, TReading& reading,
                    std::string& error) {
  if (!ReadAmount<kFiles, kNoUnit, kFilesNoun>(params, lines, reading, error)) return false;
  reading.Text += " in " + Param(params, 0);
  return true;
}

// The text is rebuilt with the first parameter in front of the byte count.
bool ReadFolderSize(const Lines& params, const Lines& lines, TReading& reading,
                    std::string& error) {
  if (!ReadAmount<kSize, kBytes, kBytesNoun>(params, lines, reading, error)) return false;
  reading.Text = Param(params, 0) + ": " + reading.Text;
  return true;
}

// The second parameter, not the first, names the processes in the text.
bool ReadProcess(const Lines& params, const Lines& lines, TReading& reading, std::string& error) {
  if (!ReadAmount<kProcs, kNoUnit, kProcsNoun>(params, lines, reading, error)) return false;
  reading.Text += " named " + Param(params, 1);
  return true;
}

bool ReadFileCRC(const Lines& params, const Lines& lines, TReading& reading, std::string& error) {
  double crc = 0;
  if (!NumberLine(lines, 0, "CRC", crc, error)) return false;
  // A CRC has no lower bound and is kept out of the performance data; it can still be judged by
  // thresholds.
  TMetric metric = Metric("crc", crc, "", std::nullopt);
  metric.Perf = false;
  reading.Metrics = {metric};
  reading.Text = "CRC-32 of " + Param(params, 0) + " is " + FormatNumber(crc);
  return true;
}

bool ReadFileCompare(const Lines& params, const Lines& lines, TReading& reading,
                     std::string& error) {
  // The flag line must be exactly "0" or "1"; any other text, or no line at all, is an unexpected
  // reply.
  if (lines.empty() || (lines[0] != "0" && lines[0] != "1")) {
    error = "reply has no found flag on line 2";
    return false;
  }
  const bool found = lines[0] == "1";
  // Setting Found makes JudgeReading choose the found or not-found state instead of comparing with
  // thresholds.
  reading.Found = found;
  reading.Metrics = {Metric("found", found ? 1 : 0, "", 0, 1)};
  const std::string mode = Param(params, 0);
  // The first parameter selects the wording: "1" compares the second and third parameters, "2"
  // looks for the content of the third in the second, anything else looks for the third as literal
  // text.
  if (mode == "1") {
    reading.Text =
        Param(params, 1) + " and " + Param(params, 2) + (found ? " are alike" : " differ");
  } else if (mode == "2") {
    reading.Text = "content of " + Param(params, 2) + (found ? " found" : " not found") + " in " +
                   Param(params, 1);
  } else {
    reading.Text = "'" + Param(params, 2) + "'" + (found ? " found" : " not found") + " in " +
                   Param(params, 1);
  }
  return true;
}

bool ReadUNC(const Lines& params, const Lines& lines, TReading& reading, std::string& error) {
  double total = 0;
  double free = 0;
  double available = 0;
  if (!NumberLine(lines, 0, "total size", total, error) ||
      !NumberLine(lines, 1, "free space", free, error) ||
      !NumberLine(lines, 2, "available space", available, error)) {
    return false;
  }
  // As df counts it: the part of what ordinary users can have that is used.
  const double used = total - free;
  const double usable = used + available;
  // Used share of what users can have: total 100, free 30, available 20 give used 70 and usable
  // 90, so 77.78 %. A zero usable amount gives 0 rather than a division by zero.
  const double usedPercent = usable > 0 ? used / usable * 100 : 0;
  // Rounding to two decimals happens before storing, so the text shows the same value as the
  // metric. "used" comes first, which makes it the metric judged by default.
  reading.Metrics = {Metric("used", std::round(usedPercent * 100) / 100, "%", 0, 100),
                     Metric("avail", available, "B", 0, total), Metric("free", free, "B", 0, total),
                     Metric("total", total, "B")};
  reading.Text = Param(params, 0) + ": " + FormatNumber(reading.Metrics[0].Value) + "% used, " +
                 FormatNumber(available) + " B available of " + FormatNumber(total) + " B";
  return true;
}

// The exit code may be negative, so the metric has no minimum.
bool ReadExternalPrg(const Lines&, const Lines& lines, TReading& reading, std::string& error) {
  double code = 0;
  if (!NumberLine(lines, 0, "exit code", code, error)) return false;
  reading.Metrics = {Metric("exit", code, "", std::nullopt)};
  reading.Text = "exit code " + FormatNumber(code);
  return true;
}

// The result line, and its number when it has one after an optional
// "scriptres:"; the output lines as long output.
bool ReadShellScript(const Lines&, const Lines& lines, TReading& reading, std::string& error) {
  if (lines.empty()) {
    error = "reply has no result line";
    return false;
  }
  const std::string result = Decoded(lines[0]);
  std::string valueText = result;
  // The prefix is matched without regard to case, so "ScriptRes:3 warn" yields the value 3; a
  // result that does not start with a number gets no metric, and only the text is reported.
  if (strncasecmp(valueText.c_str(), "scriptres:", 10) == 0) valueText.erase(0, 10);
  const char* begin = valueText.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end != begin && std::isfinite(value)) reading.Metrics = {Metric("result", value, "", {})};
  reading.Text = result;
  if (lines.size() > 1) {
    const std::string output = Decoded(lines[1]);
    size_t start = 0;
    // The output is split at CR and LF, and empty pieces are dropped, so "a\r\nb" gives the two
    // lines "a" and "b".
    while (start < output.size()) {
      size_t stop = output.find_first_of("\r\n", start);
      if (stop == std::string::npos) stop = output.size();
      if (stop > start) reading.LongOutput.push_back(output.substr(start, stop - start));
      start = stop + 1;
    }
  }
  return true;
}

bool ReadCPU(const Lines&, const Lines& lines, TReading& reading, std::string& error) {
  double percent = 0;
  if (!NumberLine(lines, 0, "CPU usage", percent, error)) return false;
  reading.Metrics = {Metric("cpu", percent, "%", 0, 100)};
  reading.Text = "CPU usage " + FormatNumber(percent) + "%";
  return true;
}

// "TEST-TCP" and "TEST-UDP": the time to the answer in milliseconds.
bool ReadResponseTime(const Lines& params, const Lines& lines, TReading& reading,
                      std::string& error) {
  // The agent reports milliseconds; the metric is stored in seconds (250 ms becomes time=0.25s),
  // while the text keeps milliseconds.
  double ms = 0;
  if (!NumberLine(lines, 0, "response time", ms, error)) return false;
  reading.Metrics = {Metric("time", ms / 1000, "s")};
  reading.Text =
      Param(params, 0) + ":" + Param(params, 1) + " answered in " + FormatNumber(ms) + " ms";
  // A non-empty second line is decoded and kept as long output.
  if (lines.size() > 1 && !lines[1].empty()) reading.LongOutput = {Decoded(lines[1])};
  return true;
}

// Each entry gives the command, the check name shown in output, the kind of value, the metric
// labels in the order its reader produces them, and the reader. A null reader makes JudgeOutcome
// report the first reply line as text.
constexpr TPluginCommand kCommands[] = {
    {"TEST-FileExists", "FILEEXISTS", TValueKind::kNumber, "age,size", ReadFileExists},
    {"TEST-CountFiles", "COUNTFILES", TValueKind::kNumber, "files", ReadCountFiles},
    {"TEST-FileCRC", "FILECRC", TValueKind::kNumber, "crc", ReadFileCRC},
    {"TEST-FileCompare", "FILECOMPARE", TValueKind::kFound, "found", ReadFileCompare},
    {"TEST-FolderSize", "FOLDERSIZE", TValueKind::kNumber, "size", ReadFolderSize},
    {"TEST-UNC", "UNC", TValueKind::kNumber, "used,avail,free,total", ReadUNC},
    {"TEST-TextLog", "TEXTLOG", TValueKind::kNumber, "matches", nullptr},
    {"TEST-TextLog2", "TEXTLOG2", TValueKind::kNumber, "matches", nullptr},
    {"TEST-ExternalPrg", "EXTERNALPRG", TValueKind::kNumber, "exit", ReadExternalPrg},
    {"TEST-ShellScript", "SHELLSCRIPT", TValueKind::kNumber, "result", ReadShellScript},
    {"TEST-Process", "PROCESS", TValueKind::kNumber, "procs", ReadProcess},
    {"TEST-CPU", "CPU", TValueKind::kNumber, "cpu", ReadCPU},
    {"TEST-TCP", "TCP", TValueKind::kNumber, "time", ReadResponseTime},
    {"TEST-UDP", "UDP", TValueKind::kNumber, "time", ReadResponseTime},
    // Accepted by the agent on every platform, answered only on others.
    {"TEST-PerfCounter", "PERFCOUNTER", TValueKind::kNone, "", nullptr},
    {"TEST-NTLog", "NTLOG", TValueKind::kNone, "", nullptr},
    {"TEST-Service", "SERVICE", TValueKind::kNone, "", nullptr},
    {"TEST-DiskSpace", "DISKSPACE", TValueKind::kNone, "", nullptr},
    {"TEST-SNMP", "SNMP", TValueKind::kNone, "", nullptr},
    {"TEST-Script", "SCRIPT", TValueKind::kNone, "", nullptr},
    {"TEST-Ping", "PING", TValueKind::kNone, "", nullptr},
};

// Splits at commas; an empty list gives no labels, and a trailing comma adds no empty label.
std::vector<std::string> SplitLabels(const char* labels) {
  std::vector<std::string> split;
  std::string text = labels;
  for (size_t start = 0; start < text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    split.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return split;
}

// A text safe in the status line: one line, no '|' (which starts the
// performance data).
std::string OneLine(const std::string& text) {
  // Line breaks become spaces and '|' becomes '/', so "a|b\nc" turns into "a/b c".
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '|') c = '/';
  }
  return line;
}

// The label is quoted, a quote inside it is doubled and '=' is dropped, so "it's" becomes
// "'it''s'".
std::string PerfLabel(const std::string& label) {
  std::string quoted = "'";
  for (char c : label) {
    if (c == '\'')
      quoted += "''";  // the conventions double a quote inside a label
    else if (c != '=')
      quoted += c;
  }
  return quoted + "'";
}

// Emits label=value+unit followed by warning;critical;min;max. Only the judged metric carries
// thresholds, and metrics with Perf false are skipped.
std::string PerfData(const std::vector<TMetric>& metrics, const TMetric* judged,
                     const TThresholds& thresholds) {
  std::string perf;
  for (const TMetric& metric : metrics) {
    if (!metric.Perf) continue;
    std::string fields[4];
    // Identity is checked by address, which works because judged points into this same metrics
    // vector.
    if (&metric == judged) {
      if (thresholds.Warning) fields[0] = thresholds.Warning->Text;
      if (thresholds.Critical) fields[1] = thresholds.Critical->Text;
    }
    if (metric.Min) fields[2] = FormatNumber(*metric.Min);
    if (metric.Max) fields[3] = FormatNumber(*metric.Max);
    // Trailing empty fields are dropped: cpu 42 % with min 0 and max 100 but no thresholds gives
    // "'cpu'=42%;;;0;100", and with no min or max it gives just "'cpu'=42%".
    int used = 4;
    while (used > 0 && fields[used - 1].empty()) --used;
    std::string item = PerfLabel(metric.Label) + "=" + FormatNumber(metric.Value) + metric.Unit;
    for (int i = 0; i < used; ++i) item += ";" + fields[i];
    perf += (perf.empty() ? "" : " ") + item;
  }
  return perf;
}

// Builds an UNKNOWN result; callers overwrite State when another state applies.
TPluginResult Unknown(const std::string& command, const std::string& text) {
  TPluginResult result;
  result.State = TPluginState::kUnknown;
  result.What = CheckName(command);
  result.Text = text;
  return result;
}

}  // namespace

// A linear search by exact, case-sensitive command name; returns null for commands not in the
// table.
const TPluginCommand* FindPluginCommand(const std::string& command) {
  for (const TPluginCommand& entry : kCommands) {
    if (command == entry.Command) return &entry;
  }
  return nullptr;
}

// Table commands use their fixed name; any other command is upper-cased after "TEST-" and then
// "ACT-" are stripped, so "GetInfo" becomes "GETINFO".
std::string CheckName(const std::string& command) {
  if (const TPluginCommand* entry = FindPluginCommand(command)) return entry->What;
  std::string name = command;
  for (const char* prefix : {"TEST-", "ACT-"}) {
    if (name.rfind(prefix, 0) == 0) name.erase(0, std::string(prefix).size());
  }
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // When nothing is left after stripping, the name "AGENT" is used.
  return name.empty() ? std::string("AGENT") : OneLine(name);
}

// Only commands with numeric values have labels; found-or-not and unknown commands give an empty
// list.
std::vector<std::string> MetricLabels(const std::string& command) {
  const TPluginCommand* entry = FindPluginCommand(command);
  if (!entry || entry->Kind != TValueKind::kNumber) return {};
  return SplitLabels(entry->Labels);
}

// Checked before any query, so an impossible judgement is reported as a usage problem and not
// after the reply.
bool CheckJudging(const std::string& command, const TJudging& judging, std::string& error) {
  const std::vector<std::string> labels = MetricLabels(command);
  // Found-or-not commands get a message pointing to the found options instead of the generic one.
  if (labels.empty() && judging.Thresholds.Any()) {
    const TPluginCommand* entry = FindPluginCommand(command);
    error = entry && entry->Kind == TValueKind::kFound
                ? command + " answers found or not: use --found and --not-found, not thresholds"
                : command + " has no value to compare with thresholds";
    return false;
  }
  // A named metric must be one of the command's labels; the error lists the labels that exist,
  // when there are any.
  if (!judging.Metric.empty()) {
    for (const std::string& label : labels) {
      if (label == judging.Metric) return true;
    }
    std::string known;
    for (const std::string& label : labels) known += (known.empty() ? "" : ", ") + label;
    error = "no metric '" + judging.Metric + "' for " + command +
            (known.empty() ? std::string() : " (it has: " + known + ")");
    return false;
  }
  return true;
}

// With no thresholds and no found flag, the state stays OK whatever the values.
TPluginResult JudgeReading(const std::string& command, const TReading& reading,
                           const TJudging& judging) {
  TPluginResult result;
  result.What = CheckName(command);
  result.Text = reading.Text;
  result.LongOutput = reading.LongOutput;
  result.State = TPluginState::kOk;
  const TMetric* judged = nullptr;
  // Without a chosen metric the first one is judged, so the label order in the table and in each
  // reader decides the default.
  for (const TMetric& metric : reading.Metrics) {
    if (judging.Metric.empty() ? &metric == &reading.Metrics.front()
                               : metric.Label == judging.Metric) {
      judged = &metric;
      break;
    }
  }
  // A found flag outranks thresholds; CheckJudging already refuses thresholds for such commands.
  if (reading.Found) {
    result.State = *reading.Found ? judging.FoundState : judging.NotFoundState;
  } else if (judging.Thresholds.Any()) {
    if (!judged) {
      result.State = TPluginState::kUnknown;
      result.Text += " (no value to compare with the thresholds)";
    } else {
      result.State = Judge(judging.Thresholds, judged->Value);
    }
  }
  // Performance data is built even when the state comes from the found flag.
  result.Perf = PerfData(reading.Metrics, judged, judging.Thresholds);
  return result;
}

// Maps the transport result and the agent's reply code to a state, then hands 200 replies to the
// command's reader.
TPluginResult JudgeOutcome(const std::string& command, const std::vector<std::string>& params,
                           const TQueryOutcome& outcome, const TJudging& judging,
                           const std::string& where) {
  // No reply takes the state the caller chose for that case, with the transport error in the text.
  if (!outcome.Replied) {
    TPluginResult result =
        Unknown(command, "no reply from " + where + ": " + StdText(outcome.Error));
    result.State = judging.NoReplyState;
    return result;
  }
  const std::string code = StdText(ReplyCode(outcome.Reply));
  const Lines lines = PrintableReplyLines(outcome.Reply);
  const std::string reason = lines.empty() ? std::string() : lines[0];
  // Code 301 means the test itself failed; it becomes CRITICAL, with the agent's first line as the
  // reason when there is one.
  if (code == "301") {
    TPluginResult result = Unknown(command, reason.empty() ? "test failed (301)" : reason);
    result.State = TPluginState::kCritical;
    return result;
  }
  // Any other code that is not 200 is UNKNOWN; an empty code is reported as "nothing".
  if (code != "200") {
    return Unknown(command, "agent answered " + (code.empty() ? "nothing" : code) +
                                (reason.empty() ? "" : ": " + reason));
  }
  // Commands without a reader report their first line, or "done" when there is none, and keep the
  // remaining lines as long output.
  const TPluginCommand* entry = FindPluginCommand(command);
  if (!entry || !entry->Read) {
    TReading reading;
    reading.Text = lines.empty() ? std::string("done") : lines[0];
    if (lines.size() > 1) reading.LongOutput.assign(lines.begin() + 1, lines.end());
    return JudgeReading(command, reading, judging);
  }
  TReading reading;
  std::string error;
  if (!entry->Read(params, lines, reading, error)) {
    return Unknown(command, "unexpected reply: " + error);
  }
  return JudgeReading(command, reading, judging);
}

// Lines whose key before '=' is "password", in any case and with blanks around it, keep the key
// but have their value replaced, so "  Password = x" becomes "  Password =(hidden)".
std::vector<std::string> PrintableReplyLines(const String& reply) {
  Lines lines = ReplyLines(reply);
  for (std::string& line : lines) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const size_t first = line.find_first_not_of(" \t");
    // This searches only the part before '=', so last is the final non-blank character of the key.
    const size_t last = line.find_last_not_of(" \t", equals - 1);
    // Requires exactly eight key characters, so a key like "passwords" is left alone.
    if (first < equals && last != std::string::npos &&
        strncasecmp(line.c_str() + first, "password", 8) == 0 && last - first + 1 == 8) {
      line = line.substr(0, equals + 1) + "(hidden)";
    }
  }
  return lines;
}

// Produces one status line, with the performance data after " | ", followed by one line for each
// long-output entry.
std::string FormatPluginOutput(const TPluginResult& result) {
  std::string out =
      "JEX " + result.What + " " + StateName(result.State) + " - " + OneLine(result.Text);
  if (!result.Perf.empty()) out += " | " + result.Perf;
  out += "\n";
  for (const std::string& line : result.LongOutput) out += OneLine(line) + "\n";
  return out;
}

// Integral values below 1e15 print without decimals; the rest print with six decimals and then
// lose trailing zeros, so 0.25 gives "0.25" and 3.0 gives "3".
std::string FormatNumber(double value) {
  char text[64];
  if (std::fabs(value) < 1e15 && value == std::floor(value)) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // %.6f always writes a decimal point for finite values, so trimming zeros stops at it and a bare
  // point is then removed.
  std::snprintf(text, sizeof text, "%.6f", value);
  std::string number = text;
  while (!number.empty() && number.back() == '0') number.pop_back();
  if (!number.empty() && number.back() == '.') number.pop_back();
  return number;
}
