// JEXReply: the reply packet pinned to vector-derived bytes, and the text
// forms of the Add... operations.
#include "protocol/reply.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "protocol/client.h"
#include "tests/protocol/protocol_test_support.h"

namespace {

using prototest::CheckedCipherKey;
using prototest::ToHex;

// Tests JEXReply, the text that becomes a reply packet. InitPacket sets the session key and
// optionally a code line, SetResult and the Add... calls append lines ended by LF, and
// FinalizePacket ends the last line, appends CR and leaves a four-byte length followed by the
// ciphertext. Packets are checked byte for byte against CheckedCipherKey's reference encryption,
// or decoded again with ParseReplyPacket from the client header. The value forms are compared with
// fixed strings and with snprintf output for the same formats, up to and beyond the range where
// they are built without printf.
TEST(ReplyPacket, CodeLineBecomesLengthAndEncryptedBytes) {
  struct KeyCase {
    const char* sha1Vector;
    const char* twofishVector;
  };
  for (const KeyCase& c :
       {KeyCase{"sha1-fips-A", "tf-sha1key-abc"}, KeyCase{"sha1-empty", "tf-sha1key-empty"}}) {
    CheckedCipherKey key(c.sha1Vector, c.twofishVector);
    ASSERT_TRUE(key.Check());
    JEXReply reply;
    // A null code line leaves the reply empty; only the key is set.
    reply.InitPacket(nullptr, key.KeyText());
    EXPECT_EQ(reply.Length(), 0);
    reply.SetResult("200");
    ASSERT_EQ(String(reply), "200\n");
    reply.FinalizePacket();
    // 5, 0, 0, 0, then '2', '0', '0', LF, CR each XORed with its keystream byte.
    const String cipher = key.Encrypt("200\n\r");
    ASSERT_EQ(cipher.Length(), 5);
    EXPECT_EQ(ToHex(reply), "05000000" + ToHex(cipher)) << c.twofishVector;
  }
}

TEST(ReplyPacket, FinalizeEndsTheLastLineAndAppendsCr) {
  prototest::EnsureTwofish();
  JEXReply reply;
  reply.InitPacket("301", "session");
  EXPECT_EQ(String(reply), "301\n");
  // The text has no LF, so FinalizePacket must end the line before appending CR.
  reply += "no such file or acess denied";
  reply.FinalizePacket();
  String text, error;
  ASSERT_EQ(ParseReplyPacket(reply, "session", text, error), 1) << error.SetZero().Data();
  EXPECT_EQ(text, "301\nno such file or acess denied\n\r");
}

TEST(ReplyPacket, AssigningTextKeepsTheSessionKey) {
  prototest::EnsureTwofish();
  JEXReply reply;
  reply.InitPacket(nullptr, "session");
  // Assigning text, from a char pointer or a String, replaces the whole text but keeps the key;
  // the second assignment wins.
  reply = "200\nOk\n";
  reply = String("500\nVoid request received\n");
  reply.FinalizePacket();
  String text, error;
  ASSERT_EQ(ParseReplyPacket(reply, "session", text, error), 1);
  EXPECT_EQ(text, "500\nVoid request received\n\r");
}

TEST(SetResult, ReplacesTheWholeText) {
  JEXReply reply;
  reply.SetResult("200");
  reply.AddIntParam(1);
  reply.AddStringParam("x", 0);
  // SetResult returns the reply, so += appends after the new code line; the earlier "1" and "x"
  // lines are gone.
  reply.SetResult("301") += "Folder doesn`t exist or access denied";
  EXPECT_EQ(String(reply), "301\nFolder doesn`t exist or access denied");
  // A null code empties the reply completely.
  reply.SetResult(nullptr);
  EXPECT_EQ(reply.Length(), 0);
}

TEST(CommandSeparatorCheck, EndsAnOpenLineOnly) {
  JEXReply reply;
  reply.CommandSeparatorCheck();
  EXPECT_EQ(reply.Length(), 0);
  reply.AddIntParam(7);  // no line break before the first value
  EXPECT_EQ(String(reply), "7\n");
  reply += "reason";
  // "reason" was left without LF, so AddBoolParam ends that line before writing its value.
  reply.AddBoolParam(0);
  EXPECT_EQ(String(reply), "7\nreason\n0\n");
  // The text already ends in LF, so this is a no-op.
  reply.CommandSeparatorCheck();
  EXPECT_EQ(String(reply), "7\nreason\n0\n");
}

// Each case writes one value after the code line "200".
struct ValueCase {
  const char* name;
  // Writes one value through the Add... call under test.
  void (*add)(JEXReply&);
  // Expected text of that value, without its LF.
  const char* line;
};

TEST(AddParams, WriteTheirTextForms) {
  // AddIntParam with a double uses the "%6.0f" form, so 5.0 is padded to six characters and 12.6
  // rounds to 13; AddRealParam keeps four decimals; escaping writes CR and LF as %0D and %0A, and
  // a null string gives an empty line.
  const std::vector<ValueCase> cases = {
      {"int", [](JEXReply& r) { r.AddIntParam(-1234); }, "-1234"},
      {"int64 short", [](JEXReply& r) { r.AddIntParam(5.0); }, "     5"},
      {"int64 rounded", [](JEXReply& r) { r.AddIntParam(12.6); }, "    13"},
      {"int64 wide", [](JEXReply& r) { r.AddIntParam(10485759.0 * 1024); }, "10737417216"},
      {"int64 huge", [](JEXReply& r) { r.AddIntParam(1e20); }, "100000000000000000000"},
      {"real", [](JEXReply& r) { r.AddRealParam(0.5); }, "0.5000"},
      {"real negative", [](JEXReply& r) { r.AddRealParam(-2.25); }, "-2.2500"},
      {"real wide", [](JEXReply& r) { r.AddRealParam(12345.678); }, "12345.6780"},
      {"bool nonzero", [](JEXReply& r) { r.AddBoolParam(7); }, "1"},
      {"bool zero", [](JEXReply& r) { r.AddBoolParam(0); }, "0"},
      {"string", [](JEXReply& r) { r.AddStringParam("a\r\nb", 0); }, "a\r\nb"},
      {"string escaped", [](JEXReply& r) { r.AddStringParam("a\r\nb", 1); }, "a%0D%0Ab"},
      {"string null", [](JEXReply& r) { r.AddStringParam(static_cast<const char*>(nullptr), 1); },
       ""},
      {"String escaped", [](JEXReply& r) { r.AddStringParam(String("x\ny"), 1); }, "x%0Ay"},
      {"var", [](JEXReply& r) { r.AddVarParams("%s=%d", "count", 3); }, "count=3"},
  };
  for (const ValueCase& c : cases) {
    JEXReply reply;
    reply.SetResult("200");
    c.add(reply);
    EXPECT_EQ(String(reply), String("200\n") + c.line + "\n") << c.name;
  }
}

// Numbers and times are written without printf where that is exact: every
// value, at the edges of that range and beyond it, gives printf's text.
TEST(AddParams, NumbersAndTimesMatchTheirPrintfFormats) {
  // Builds the line for one value and strips the trailing LF, so it can be compared with bare
  // printf output.
  const auto line = [](void (*add)(JEXReply&, double), double value) {
    JEXReply reply;
    add(reply, value);
    return std::string(reply.Data(), reply.Length() - 1);
  };
  const auto printed = [](const char* format, auto... values) {
    char text[400];
    std::snprintf(text, sizeof text, format, values...);
    return std::string(text);
  };
  // INT_MIN has no positive counterpart, a common edge for hand-written conversion.
  for (const int value : {0, 7, -1, 999999, 1000000, INT_MAX, INT_MIN}) {
    EXPECT_EQ(line([](JEXReply& r, double v) { r.AddIntParam(static_cast<int>(v)); }, value),
              printed("%d", value));
  }
  // Above 2^53 not every integer is a double, so values on both sides of it are checked.
  const double edge = 9007199254740992.0;  // 2^53
  for (const double value :
       {0.0, -0.0, 5.0, -5.0, 99999.0, 123456.0, 1234567.0, -12345.0, edge - 1, edge, -(edge - 1),
        0.5, 2.5, -0.4, 1e20, 1e300, std::numeric_limits<double>::infinity(), std::nan("")}) {
    // Halves such as 0.5 and 2.5, -0.4, -0.0, infinity and NaN must all come out exactly as printf
    // writes them.
    EXPECT_EQ(line([](JEXReply& r, double v) { r.AddIntParam(v); }, value), printed("%6.0f", value))
        << value;
  }
  struct Moment {
    int day, month, year, hour, minute, second;
  };
  // Besides ordinary moments these include out-of-range fields: second 60, day 100, year 10000,
  // year -5 and hour -1.
  for (const Moment m :
       {Moment{1, 0, 0, 0, 0, 0}, Moment{31, 11, 9999, 23, 59, 60}, Moment{5, 2, 2009, 14, 7, 9},
        Moment{100, 0, 2000, 0, 0, 0}, Moment{1, 0, 10000, 0, 0, 0}, Moment{1, 0, -5, -1, 0, 0}}) {
    std::tm time{};
    time.tm_mday = m.day;
    time.tm_mon = m.month;
    // std::tm counts years from 1900 and months from 0, hence month + 1 in the expected text.
    time.tm_year = m.year - 1900;
    time.tm_hour = m.hour;
    time.tm_min = m.minute;
    time.tm_sec = m.second;
    JEXReply reply;
    reply.AddTimeParam(time);
    // "%2.2d" pads to at least two digits but never cuts, so day 100 writes three digits and year
    // 10000 five.
    EXPECT_EQ(std::string(reply.Data(), reply.Length()),
              printed("%2.2d%2.2d%4.4d%2.2d%2.2d%2.2d\n", m.day, m.month + 1, m.year, m.hour,
                      m.minute, m.second));
  }
}

TEST(AddParams, RealFormIsCutAtThirtyFourCharacters) {
  char full[400];
  // The full printf text of 1e40 is longer than 34 characters; the reply keeps only the first 34.
  std::snprintf(full, sizeof full, "%6.4f", 1e40);
  JEXReply reply;
  reply.AddRealParam(1e40);
  EXPECT_EQ(String(reply), String(std::string(full, 34).c_str()) + "\n");
}

TEST(AddParams, StringKeepsEmbeddedNulBytes) {
  String text("a");
  text.AddChar('\0');
  text.AddChar('b');
  JEXReply reply;
  reply.AddStringParam(text, 0);
  // 61 is 'a', 00 the kept NUL, 62 'b' and 0A the closing LF.
  EXPECT_EQ(ToHex(reply), "6100620A");
}

TEST(AddTimeParam, WritesDayMonthYearAndTime) {
  std::tm time{};
  time.tm_mday = 5;
  time.tm_mon = 2;  // March
  time.tm_year = 2009 - 1900;
  time.tm_hour = 14;
  time.tm_min = 7;
  time.tm_sec = 9;
  JEXReply reply;
  reply.AddTimeParam(time);

  // The same moment as calendar seconds, converted back to local time.
  time.tm_isdst = -1;
  const int seconds = static_cast<int>(std::mktime(&time));
  reply.AddTimeParam(seconds);
  EXPECT_EQ(String(reply), "05032009140709\n05032009140709\n");
}

TEST(AddVarParams, AddsTheLineBelow2048CharactersOnly) {
  const std::string fits(2047, 'v');
  const std::string tooLong(2048, 'w');
  JEXReply reply;
  reply.SetResult("200");
  reply.AddVarParams("%s", fits.c_str());
  EXPECT_EQ(String(reply), String("200\n") + fits.c_str() + "\n");
  reply.AddVarParams("%s", tooLong.c_str());
  reply.AddVarParams("%s%s", fits.c_str(), "x");
  // "200\n" is 4 bytes and the line that fitted is 2047 plus its LF; both 2048-character lines
  // were dropped.
  EXPECT_EQ(reply.Length(), 4 + 2048);
}

}  // namespace
