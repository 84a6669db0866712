// Plugin states and the threshold ranges of the monitoring plugins
// conventions: "10" (alert outside 0..10), "10:" (below 10), "~:10" (above
// 10), "10:20" (outside 10..20), "@10:20" (inside 10..20, ends included).
#pragma once

#include <optional>
#include <string>

// Exit codes and words of a plugin's result.
enum class TPluginState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

const char* StateName(TPluginState state);
// "OK", "WARNING", "CRITICAL" or "UNKNOWN" (any case); false for other text.
bool ParseStateName(const std::string& text, TPluginState& state);
// The worse of two states; UNKNOWN counts between WARNING and CRITICAL, as
// the conventions order them when states are combined.
TPluginState WorseState(TPluginState a, TPluginState b);

struct TRange {
  double Start = 0;
  double End = 0;
  bool StartInfinite = false;  // "~" before the colon
  bool EndInfinite = false;    // nothing after the colon
  bool AlertInside = false;    // "@"
  std::string Text;            // as written, for the performance data
};

// Parses a range; false with the reason in `error` for anything else (an
// empty text, a word, a start above the end, more than one colon).
bool ParseRange(const std::string& text, TRange& range, std::string& error);

// True when value lies where the range raises an alert.
bool RangeAlerts(const TRange& range, double value);

struct TThresholds {
  std::optional<TRange> Warning;
  std::optional<TRange> Critical;
  bool Any() const { return Warning || Critical; }
};

// CRITICAL when the critical range alerts, else WARNING when the warning
// range does, else OK.
TPluginState Judge(const TThresholds& thresholds, double value);
