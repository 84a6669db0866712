// Text log checks with their state between runs (see plugin_textlog.h).
#include "client/plugin_textlog.h"

#include <map>

#include "client/agent_client.h"
#include "client/state_file.h"
#include "crypto/sha1.h"
#include "protocol/escaping.h"

namespace {

// Where the state values go among the request parameters (0-based), and
// how many parameters the user must give at least.
struct TLayout {
  // Index in the request at which position, size and time are inserted; the user's parameters
  // before it stay in front and the rest follow the three state values.
  size_t StateAt;
  size_t MinimumParams;
};

// "TEST-TextLog2" takes the state right after the file and needs file, scan-all and text1. Every
// other command takes it after file and search and needs those two. Example: TextLog2 with {f, 1,
// x} gives the request {f, position, size, time, 1, x}.
TLayout LayoutOf(const std::string& command) {
  if (command == "TEST-TextLog2") return {1, 3};
  return {2, 2};
}

// The check state as the agent writes it: whole numbers.
struct TLogState {
  std::string Position = "0";
  std::string Size = "0";
  std::string Time = "0";
};

// Accepts an optional leading minus and then 1 to 19 digits. "", "-", " 3" and "1.5" fail and
// "-12" passes, so callers trim before checking.
bool WholeNumber(const std::string& text) {
  size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
  if (text.size() == at || text.size() - at > 19) return false;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
  }
  return true;
}

// Only spaces and tabs are cut, at both ends; an all-blank line becomes empty, which WholeNumber
// then rejects.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Works byte by byte, so a multibyte character becomes several underscores. The cut at 64 bytes
// bounds the host's share of the state file name. Example: "fe80::1%eth0" gives "fe80__1_eth0".
std::string SafeForName(const std::string& text) {
  std::string safe;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  return safe.substr(0, 64);
}

std::string StateText(const TTextLogCheck& check, const TLogState& state) {
  // Host, command and file are for the reader; only the three values are read.
  std::string file = check.Params.empty() ? std::string() : check.Params[0];
  // Line breaks in the file name become spaces, so the name stays on its own "file=" line and
  // cannot start a line of its own such as a second "position=".
  for (char& c : file) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "# check_jex text log state, replaced after every check\n"
         "host=" +
         SafeForName(check.Host) + "\nport=" + std::to_string(check.Port) +
         "\ncommand=" + check.Command + "\nfile=" + file + "\nposition=" + state.Position +
         "\nsize=" + state.Size + "\ntime=" + state.Time + "\n";
}

// The state a reply gives, and whether it reported a match.
struct TLogReply {
  TLogState State;
  bool Matched = false;
  // The agent's flag that further matching lines are waiting; it alone decides whether
  // RunTextLogCheck sends another request.
  bool More = false;
  std::string Line;
};

// The lines of a "200" reply: result, matched line, more-flag, position,
// size, time, current size (and which filter, for "TEST-TextLog2").
bool ReadLogReply(const String& reply, TLogReply& read, std::string& error) {
  // Only the first six lines after the code line are read; the current size and any filter line
  // are ignored. All four numeric fields must pass WholeNumber after trimming, or the whole reply
  // is refused.
  const std::vector<std::string> lines = ReplyLines(reply);
  if (lines.size() < 6) {
    error = "the reply has " + std::to_string(lines.size()) + " lines";
    return false;
  }
  const std::string result = Trimmed(lines[0]);
  read.State.Position = Trimmed(lines[3]);
  read.State.Size = Trimmed(lines[4]);
  read.State.Time = Trimmed(lines[5]);
  if (!WholeNumber(result) || !WholeNumber(read.State.Position) || !WholeNumber(read.State.Size) ||
      !WholeNumber(read.State.Time)) {
    error = "the reply's result or state is not a number";
    return false;
  }
  // Any result other than exactly "0" counts as a match, so "-1" or "00" count as well.
  read.Matched = result != "0";
  // Only "1" means more lines wait; any other text ends the exchanges.
  read.More = Trimmed(lines[2]) == "1";
  // The matched line is the one field decoded with jexDecodeStrings; the numeric fields are taken
  // as they stand.
  read.Line = StdText(jexDecodeStrings(lines[1].c_str(), static_cast<int>(lines[1].size())));
  return true;
}

// State keeps its default, UNKNOWN, and Perf stays empty, so no performance data is printed for
// these failures.
TPluginResult Unknown(const std::string& command, const std::string& text) {
  TPluginResult result;
  result.What = CheckName(command);
  result.Text = text;
  return result;
}

// Example: a 250-byte line with most 200 becomes its first 200 bytes plus "...", 203 bytes.
std::string Shortened(const std::string& text, size_t most) {
  return text.size() <= most ? text : text.substr(0, most) + "...";
}

}  // namespace

bool IsTextLogCommand(const std::string& command) {
  return command == "TEST-TextLog" || command == "TEST-TextLog2";
}

bool CheckTextLogParams(const std::string& command, const std::vector<std::string>& params,
                        std::string& error) {
  const size_t minimum = LayoutOf(command).MinimumParams;
  if (params.size() >= minimum) return true;
  error = command + " needs at least " + std::to_string(minimum) +
          (command == "TEST-TextLog2" ? " parameters: file scan-all text1 ..."
                                      : " parameters: file search ...");
  return false;
}

std::string TextLogStatePath(const TTextLogCheck& check) {
  THash_SHA sha;
  // Command and parameters are joined with NUL bytes, so {"ab"} and {"a","b"} give different
  // identities and thus different files.
  std::string identity = check.Command;
  for (const std::string& param : check.Params) {
    identity += '\0';
    identity += param;
  }
  const auto* digest = reinterpret_cast<const unsigned char*>(
      sha.GetHash(identity.data(), static_cast<long>(identity.size())));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Only the digest's first 10 bytes are used, high nibble first, giving 20 hex characters.
  // Example: host "db1", port 9000 gives "<dir>/textlog-db1-9000-<20 hex>.state".
  for (int i = 0; i < 10; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return check.StateDirectory + "/textlog-" + SafeForName(check.Host) + "-" +
         std::to_string(check.Port) + "-" + hex + ".state";
}

std::vector<String> TextLogRequestParams(const std::string& command,
                                         const std::vector<std::string>& params,
                                         const std::string& position, const std::string& size,
                                         const std::string& time) {
  const auto text = [](const std::string& value) {
    String copy;
    copy.AddData(value.data(), static_cast<int>(value.size()));
    return copy;
  };
  const size_t at = LayoutOf(command).StateAt;
  std::vector<String> request;
  // When fewer parameters than StateAt are given, empty Strings fill the gap so the state values
  // still land at their index. Example: TEST-TextLog with {file} gives {file, "", position, size,
  // time}.
  for (size_t i = 0; i < at; ++i) request.push_back(i < params.size() ? text(params[i]) : String());
  request.push_back(text(position));
  request.push_back(text(size));
  request.push_back(text(time));
  for (size_t i = at; i < params.size(); ++i) request.push_back(text(params[i]));
  return request;
}

TPluginResult RunTextLogCheck(const TTextLogCheck& check, const TJudging& judging,
                              const TAskAgent& ask) {
  const std::string where = check.Host + ":" + std::to_string(check.Port);
  const std::string path = TextLogStatePath(check);
  std::string error;
  // The directory is made before anything is read or asked, so a failure here sends no request.
  if (!MakeStateDirectory(check.StateDirectory, error)) return Unknown(check.Command, error);

  TLogState state;
  std::map<std::string, std::string> stored;
  // kMissing keeps the "0" defaults and counts as a first check. With kRead, a key absent from the
  // file comes back empty from the map and fails WholeNumber, so it is reported as a corrupt file.
  const TStateRead read = ReadStateFile(path, stored, error);
  if (read == TStateRead::kFailed) return Unknown(check.Command, error);
  if (read == TStateRead::kRead) {
    state.Position = stored["position"];
    state.Size = stored["size"];
    state.Time = stored["time"];
    if (!WholeNumber(state.Position) || !WholeNumber(state.Size) || !WholeNumber(state.Time)) {
      return Unknown(check.Command, "state file " + path + " is corrupt");
    }
  }
  // Known before asking: a state that cannot be kept would report the same
  // lines again and again.
  if (!StateFileWritable(path, error)) return Unknown(check.Command, error);

  // True for a missing file, and also for a stored state whose size and time are still "0".
  const bool firstCheck = state.Size == "0" && state.Time == "0";
  // Starts at the stored state and takes each good reply's values, so every request continues
  // where the previous one stopped.
  TLogState reached = state;
  int matches = 0;
  std::string lastLine;
  std::string stoppedBy;
  bool more = false;
  // With MaxRequests zero or less no request is sent; the result is zero matches and the state
  // file is written only if it was missing.
  for (int exchange = 0; exchange < check.MaxRequests; ++exchange) {
    const TQueryOutcome outcome = ask(TextLogRequestParams(
        check.Command, check.Params, reached.Position, reached.Size, reached.Time));
    TLogReply reply;
    // A "200" reply that cannot be read gives UNKNOWN on the first exchange and leaves the state
    // file untouched. On a later exchange the loop stops, and the progress already made is still
    // saved.
    if (outcome.Replied && ReplyCode(outcome.Reply) == "200" &&
        !ReadLogReply(outcome.Reply, reply, error)) {
      if (exchange == 0) return Unknown(check.Command, "unexpected reply: " + error);
      stoppedBy = "unexpected reply: " + error;
      break;
    }
    if (!outcome.Replied || ReplyCode(outcome.Reply) != "200") {
      // Failure on the first exchange is judged like a plain query: no reply gets the
      // NoReplyState, "301" CRITICAL, and any other code UNKNOWN.
      if (exchange == 0) return JudgeOutcome(check.Command, check.Params, outcome, judging, where);
      stoppedBy = outcome.Replied ? "agent answered " + StdText(outcome.Reply.Copy(1, 3))
                                  : StdText(outcome.Error);
      break;
    }
    reached = reply.State;
    more = reply.More;
    // Each reply reports at most one matched line. Only the latest is kept, so with two matches
    // over three exchanges, lastLine comes from the later one.
    if (reply.Matched) {
      ++matches;
      lastLine = reply.Line;
    }
    if (!more) break;
  }

  // The file is rewritten only when a value moved, or created when none existed, so an unchanged
  // check leaves it as it was.
  if (reached.Position != state.Position || reached.Size != state.Size ||
      reached.Time != state.Time || read == TStateRead::kMissing) {
    if (!WriteStateFile(path, StateText(check, reached), error)) {
      return Unknown(check.Command, error);
    }
  }

  const std::string file = check.Params.empty() ? std::string() : check.Params[0];
  TReading reading;
  // The count is the judged value: label "matches", minimum 0 and no maximum, for the thresholds
  // in JudgeReading.
  TMetric count;
  count.Label = "matches";
  count.Value = matches;
  count.Min = 0;
  reading.Metrics = {count};
  // The status line cuts the last line to 200 bytes; the long output carries it whole.
  if (matches > 0) {
    reading.Text = std::to_string(matches) + (matches == 1 ? " match" : " matches") + " in " +
                   file + ", last: " + Shortened(lastLine, 200);
    reading.LongOutput = {lastLine};
  } else if (firstCheck) {
    reading.Text = "first check of " + file + ": its end is recorded";
  } else {
    reading.Text = "no new matches in " + file;
  }
  // "(more follow)" appears only when MaxRequests ran out while the agent still flagged more
  // lines; a stop reason takes its place.
  if (more && stoppedBy.empty()) reading.Text += " (more follow)";
  if (!stoppedBy.empty()) reading.Text += " (stopped early: " + stoppedBy + ")";
  return JudgeReading(check.Command, reading, judging);
}
