// The printed forms of query outcomes: JSON objects one a line, and the
// host-prefixed text.
#include "client/reply_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds an outcome that got a reply. As the cases below show, the reply's first line becomes
// "code" and each later line an entry of "lines". A final newline adds no empty entry.
TQueryOutcome Replied(const char* text, long long ms = -1) {
  TQueryOutcome outcome;
  outcome.Replied = true;
  outcome.Reply = text;
  outcome.Ms = ms;
  return outcome;
}

TEST(ReplyOutput, JsonLineForEachHostWithEveryField) {
  const std::string host = "web1:1055";
  // Worked case: "200\na\n\"b\"\n" gives code "200" and lines a and "b", with the inner quotes
  // escaped.
  EXPECT_EQ(JsonOutcome(Replied("200\na\n\"b\"\n", 12), &host),
            "{\"host\": \"web1:1055\", \"code\": \"200\", \"lines\": [\"a\", \"\\\"b\\\"\"], "
            "\"error\": null, \"ms\": 12}\n");
  // With Replied left false there is no code and no lines, but error and ms are still written.
  TQueryOutcome none;
  none.Error = "connect: Connection refused";
  none.Ms = 0;
  EXPECT_EQ(JsonOutcome(none, &host),
            "{\"host\": \"web1:1055\", \"code\": \"\", \"lines\": [], \"error\": \"connect: "
            "Connection refused\", \"ms\": 0}\n");
  // One host alone keeps the short form.
  EXPECT_EQ(JsonOutcome(Replied("500\nUnknown"), nullptr),
            "{\"code\": \"500\", \"lines\": [\"Unknown\"]}\n");
}

TEST(ReplyOutput, JsonStringsEscapeControlsAndStrayBytes) {
  EXPECT_EQ(JsonString("a\tb\x01\x7f"), "\"a\\tb\\u0001\\u007f\"");
  EXPECT_EQ(JsonString("\xc3\xa9\xff"), "\"\xc3\xa9\\u00ff\"");
  // A three-byte sequence that would encode a surrogate is not taken as UTF-8, so each of its
  // bytes is escaped on its own.
  EXPECT_EQ(JsonString("\xed\xa0\x80"), "\"\\u00ed\\u00a0\\u0080\"") << "no surrogates";
}

TEST(ReplyOutput, PrefixedTextEveryLineOrTheReason) {
  // Every line, including the code line, gets the host prefix.
  EXPECT_EQ(PrefixedOutcome(Replied("200\nx\n"), "h"), "h: 200\nh: x\n");
  TQueryOutcome none;
  none.Error = "Timeout connecting";
  EXPECT_EQ(PrefixedOutcome(none, "h"), "h: no reply: Timeout connecting\n");
}

}  // namespace
