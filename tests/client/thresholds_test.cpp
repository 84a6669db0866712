// Threshold ranges as the monitoring plugins conventions define them: where
// each form alerts, its inclusive ends, and the texts that are no range.
#include "client/thresholds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case lists a range text, a value, and whether that value must alert.
TEST(Range, EachFormAlertsWhereTheConventionsSay) {
  struct Case {
    const char* range;
    double value;
    bool alerts;
  };
  const std::vector<Case> cases = {
      // "10": outside 0..10, both ends inside.
      {"10", -0.5, true},
      {"10", 0, false},
      {"10", 10, false},
      {"10", 10.01, true},
      // "10:": below 10.
      {"10:", 9.99, true},
      {"10:", 10, false},
      {"10:", 1e12, false},
      // "~:10": above 10, no lower end.
      {"~:10", -1e12, false},
      {"~:10", 10, false},
      {"~:10", 11, true},
      // "10:20": outside, ends included.
      {"10:20", 9, true},
      {"10:20", 10, false},
      {"10:20", 20, false},
      {"10:20", 21, true},
      // "@10:20": inside, ends included.
      {"@10:20", 9, false},
      {"@10:20", 10, true},
      {"@10:20", 20, true},
      {"@10:20", 21, false},
      // "@10": inside 0..10.
      {"@10", 0, true},
      {"@10", 11, false},
      // Negative and fractional ends; an empty start is 0; "~:" never alerts.
      {"-5:-1", -3, false},
      {"-5:-1", 0, true},
      {"0.5:1.5", 1.5, false},
      {"0.5:1.5", 1.6, true},
      {":5", -1, true},
      {":5", 5, false},
      {"~:", -1e300, false},
      {"@~:", 7, true},
      // A single point: anything else alerts.
      {"3:3", 3, false},
      {"3:3", 2.999, true},
  };
  for (const Case& c : cases) {
    TRange range;
    std::string error;
    // Every text in the table must parse, and the parsed Text must equal the input exactly.
    ASSERT_TRUE(ParseRange(c.range, range, error)) << c.range << ": " << error;
    EXPECT_EQ(RangeAlerts(range, c.value), c.alerts) << c.range << " with " << c.value;
    EXPECT_EQ(range.Text, c.range);
  }
}

TEST(Range, TextsThatAreNoRangeAreRefusedWithTheirReason) {
  // The refused texts include exponents, inf and nan, a missing number after '@' or '~', repeated
  // signs or separators, and surrounding spaces.
  for (const char* text : {"", "@", "~", "abc", "10:5", "1:2:3", "10x", "1e3", "inf", "nan", "~:~",
                           "@@1", " 10", "10 ", "--1", "1..2"}) {
    TRange range;
    range.Text = "untouched";
    std::string error;
    // On refusal, the error quotes the text in single quotes, and the range is not written to.
    EXPECT_FALSE(ParseRange(text, range, error)) << "'" << text << "'";
    EXPECT_NE(error.find(std::string("'") + text + "'"), std::string::npos) << error;
    EXPECT_EQ(range.Text, "untouched");
  }
  std::string error;
  TRange range;
  // "10:5" is a well-formed pair but is refused for its order, with this reason.
  ParseRange("10:5", range, error);
  EXPECT_NE(error.find("start above end"), std::string::npos) << error;
}

TEST(Judge, CriticalBeforeWarningAndOkWithoutThresholds) {
  TThresholds thresholds;
  // With neither threshold set, any value is OK.
  EXPECT_EQ(Judge(thresholds, 1e9), TPluginState::kOk);
  std::string error;
  TRange warning, critical;
  ASSERT_TRUE(ParseRange("10", warning, error));
  ASSERT_TRUE(ParseRange("20", critical, error));
  thresholds.Warning = warning;
  // With only warning "10", 15 lies outside 0..10 and so warns.
  EXPECT_EQ(Judge(thresholds, 15), TPluginState::kWarning);
  thresholds.Critical = critical;
  // With both set, critical "20" (0..20) is checked first: 25 is critical, 15 is only outside
  // warning's 0..10, and 5 is inside both.
  EXPECT_EQ(Judge(thresholds, 5), TPluginState::kOk);
  EXPECT_EQ(Judge(thresholds, 15), TPluginState::kWarning);
  EXPECT_EQ(Judge(thresholds, 25), TPluginState::kCritical);
  // Once warning is removed, 15 lies inside critical's 0..20 and is OK.
  thresholds.Warning.reset();
  EXPECT_EQ(Judge(thresholds, 15), TPluginState::kOk);
}

TEST(PluginState, NamesExitCodesAndOrder) {
  // The enum values are the plugin exit codes 0 to 3.
  EXPECT_EQ(static_cast<int>(TPluginState::kOk), 0);
  EXPECT_EQ(static_cast<int>(TPluginState::kWarning), 1);
  EXPECT_EQ(static_cast<int>(TPluginState::kCritical), 2);
  EXPECT_EQ(static_cast<int>(TPluginState::kUnknown), 3);
  TPluginState state = TPluginState::kOk;
  // Lower-case names are accepted, and StateName prints upper case.
  ASSERT_TRUE(ParseStateName("critical", state));
  EXPECT_STREQ(StateName(state), "CRITICAL");
  // An abbreviation is refused, and state keeps its earlier value.
  EXPECT_FALSE(ParseStateName("CRIT", state));
  EXPECT_EQ(state, TPluginState::kCritical);
  // Worse is not numeric: unknown outranks warning, but critical outranks unknown.
  EXPECT_EQ(WorseState(TPluginState::kWarning, TPluginState::kUnknown), TPluginState::kUnknown);
  EXPECT_EQ(WorseState(TPluginState::kCritical, TPluginState::kUnknown), TPluginState::kCritical);
}

}  // namespace
