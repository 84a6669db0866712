// Threshold ranges and plugin states (see thresholds.h).
#include "client/thresholds.h"

#include <strings.h>

#include <cstdlib>

namespace {

// A plain decimal number: optional sign, digits, optional fraction. No
// exponents, no "inf" or "nan", nothing after it.
bool ParseNumber(const std::string& text, double& value) {
  size_t at = 0;
  // One sign, then digits with an optional fraction. "1." and ".5" pass, while "-" or "." alone
  // fail on digits == 0.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  }
  if (digits == 0 || at != text.size()) return false;
  // The text is already checked as a whole, so strtod consumes all of it.
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

// How bad a state is when states are combined.
int Severity(TPluginState state) {
  switch (state) {
    case TPluginState::kOk:
      return 0;
    case TPluginState::kWarning:
      return 1;
    case TPluginState::kUnknown:
      return 2;
    case TPluginState::kCritical:
      return 3;
  }
  // Reached only by a value outside the four enumerators, which counts as UNKNOWN.
  return 2;
}

}  // namespace

const char* StateName(TPluginState state) {
  switch (state) {
    case TPluginState::kOk:
      return "OK";
    case TPluginState::kWarning:
      return "WARNING";
    case TPluginState::kCritical:
      return "CRITICAL";
    case TPluginState::kUnknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

bool ParseStateName(const std::string& text, TPluginState& state) {
  for (TPluginState candidate : {TPluginState::kOk, TPluginState::kWarning, TPluginState::kCritical,
                                 TPluginState::kUnknown}) {
    // Compared case-insensitively against the words StateName returns.
    if (strcasecmp(text.c_str(), StateName(candidate)) == 0) {
      state = candidate;
      return true;
    }
  }
  return false;
}

TPluginState WorseState(TPluginState a, TPluginState b) {
  // On equal severity the first argument is returned.
  return Severity(a) >= Severity(b) ? a : b;
}

bool ParseRange(const std::string& text, TRange& range, std::string& error) {
  TRange parsed;
  parsed.Text = text;
  std::string rest = text;
  if (!rest.empty() && rest[0] == '@') {
    parsed.AlertInside = true;
    rest.erase(0, 1);
  }
  // The first colon splits start from end. Without one the whole text is the end and Start stays
  // 0: "10" covers 0..10.
  const size_t colon = rest.find(':');
  std::string start = colon == std::string::npos ? std::string() : rest.substr(0, colon);
  const std::string end = colon == std::string::npos ? rest : rest.substr(colon + 1);
  // A second colon, as in "1:2:3", makes the range invalid.
  bool valid = colon == std::string::npos || end.find(':') == std::string::npos;
  if (start == "~") {
    parsed.StartInfinite = true;
  } else if (!start.empty()) {
    valid = valid && ParseNumber(start, parsed.Start);
  }
  // "10:" has an infinite end and alerts only below 10.
  if (colon != std::string::npos && end.empty()) {
    parsed.EndInfinite = true;
  } else {
    valid = valid && ParseNumber(end, parsed.End);
  }
  // Start above end is checked only when both ends are finite numbers.
  if (valid && !parsed.StartInfinite && !parsed.EndInfinite && parsed.Start > parsed.End) {
    error = "range '" + text + "': start above end";
    return false;
  }
  // An empty text or a lone "@" leaves rest empty and is rejected.
  if (!valid || rest.empty()) {
    error = "range '" + text + "' is not of the form [@][~|start]:[end] or end";
    return false;
  }
  range = parsed;
  return true;
}

// For "10:20", the value 25 is outside and alerts. For "@10:20", the value 15 is inside and
// alerts. Both ends count as inside.
bool RangeAlerts(const TRange& range, double value) {
  const bool aboveStart = range.StartInfinite || value >= range.Start;
  const bool belowEnd = range.EndInfinite || value <= range.End;
  const bool inside = aboveStart && belowEnd;
  return range.AlertInside ? inside : !inside;
}

TPluginState Judge(const TThresholds& thresholds, double value) {
  // The critical range is checked first, so it wins when both ranges alert.
  if (thresholds.Critical && RangeAlerts(*thresholds.Critical, value)) {
    return TPluginState::kCritical;
  }
  if (thresholds.Warning && RangeAlerts(*thresholds.Warning, value)) return TPluginState::kWarning;
  return TPluginState::kOk;
}
