// Server side of the wire: reading reply packets, and a whole exchange from
// the request packet to the decrypted reply.
#include "protocol/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/escaping.h"
#include "protocol/reply.h"
#include "protocol/request.h"
#include "tests/protocol/protocol_test_support.h"

namespace {

using prototest::Bytes;

class ClientSide : public ::testing::Test {
 protected:
  void SetUp() override { prototest::EnsureTwofish(); }
};

TEST_F(ClientSide, ReplyPacketMustBeExactlyItsLengthAndPayload) {
  // The payload text is 8 bytes, and the errors below show the encoded payload is 8 bytes as well.
  const String payload = EncodeData("200\nOk\n\r", "key", 0);
  // Preset so the failing parses can be shown to leave the output untouched.
  String text = "untouched";
  String error;

  // Three bytes cannot even hold the 4-byte length field.
  EXPECT_EQ(ParseReplyPacket(Bytes({5, 0, 0}), "key", text, error), 0);
  EXPECT_EQ(error, "reply shorter than its length field");

  const String whole = EncodeLength(payload, 4) + payload;
  // Copy here drops the final byte, leaving 7 of the 8 announced bytes.
  EXPECT_EQ(ParseReplyPacket(whole.Copy(1, whole.Length() - 1), "key", text, error), 0);
  EXPECT_EQ(error, "reply length field announces 8 bytes, 7 follow");
  EXPECT_EQ(ParseReplyPacket(whole + "x", "key", text, error), 0);
  EXPECT_EQ(error, "reply length field announces 8 bytes, 9 follow");
  // The length is read as unsigned, so all-ones announces 4294967295 bytes rather than a negative
  // count.
  EXPECT_EQ(ParseReplyPacket(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1}), "key", text, error), 0);
  EXPECT_EQ(error, "reply length field announces 4294967295 bytes, 1 follow");
  EXPECT_EQ(text, "untouched");

  ASSERT_EQ(ParseReplyPacket(whole, "key", text, error), 1);
  EXPECT_EQ(text, "200\nOk\n\r");
  // A zero length with no payload parses as success with empty text.
  ASSERT_EQ(ParseReplyPacket(Bytes({0, 0, 0, 0}), "key", text, error), 1);
  EXPECT_EQ(text.Length(), 0);
}

TEST_F(ClientSide, WholeReplyOnceTheAnnouncedBytesArrived) {
  // The length field is little-endian: {2,0,0,0,'a','b'} is complete only once the two announced
  // bytes follow it.
  EXPECT_FALSE(ReplyPacketComplete(String()));
  EXPECT_FALSE(ReplyPacketComplete(Bytes({2, 0, 0})));
  EXPECT_TRUE(ReplyPacketComplete(Bytes({0, 0, 0, 0})));
  EXPECT_FALSE(ReplyPacketComplete(Bytes({2, 0, 0, 0, 'a'})));
  EXPECT_TRUE(ReplyPacketComplete(Bytes({2, 0, 0, 0, 'a', 'b'})));
  EXPECT_FALSE(ReplyPacketComplete(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'})));
}

TEST_F(ClientSide, SessionKeyTooLongForItsFieldGivesNoPacket) {
  String key;
  // A key of 0x10000 bytes does not fit its field, so no packet is built; 0xFFFF bytes still fits.
  key.SetLength(0x10000);
  EXPECT_EQ(BuildRequestPacket("pw", key, "GetAgentStatus\n\r").Length(), 0);
  key.SetLength(0xFFFF);
  EXPECT_GT(BuildRequestPacket("pw", key, "GetAgentStatus\n\r").Length(), 0);
}

TEST_F(ClientSide, WholeExchangeInSmallChunks) {
  const String packet = BuildRequestPacket("secret", "k3y-0f-session", "TEST-CountFiles\n/tmp\n\r");
  OXRequest request;
  int chunks = 0;
  // Seven-byte chunks are appended until the request reports a whole packet; more than one chunk
  // shows it accumulates partial input.
  for (int at = 1; at <= packet.Length() && !request.WholePacket(); at += 7, ++chunks) {
    request += packet.Copy(at, 7);
  }
  ASSERT_TRUE(request.WholePacket());
  EXPECT_GT(chunks, 1);
  const in_addr peer = {htonl(0x7F000001)};
  ASSERT_EQ(request.ParseInitRequest("secret", peer), 1);
  EXPECT_EQ(String(request), "TEST-CountFiles\n/tmp\n\r");

  JEXReply reply;
  // The reply is encoded with the session key taken from the parsed request, so the client decodes
  // it with that same key string.
  reply.InitPacket(nullptr, request.GetSessionKey());
  reply.SetResult("200");
  reply.AddIntParam(3);
  reply.FinalizePacket();
  ASSERT_TRUE(ReplyPacketComplete(reply));
  String text, error;
  ASSERT_EQ(ParseReplyPacket(reply, "k3y-0f-session", text, error), 1);
  EXPECT_EQ(text, "200\n3\n\r");
}

// A client asking many agents prepares the password once and each session key
// once: the packets and the reading of replies must not change by that.
TEST_F(ClientSide, PreparedKeysGiveTheSamePacketsAndReplies) {
  // Empty passwords and keys are included so the prepared forms are checked at their edge as well.
  for (const char* password : {"", "secret"}) {
    const PacketPassword prepared(password);
    for (const char* key : {"", "k", "0123456789abcdef0123456789abcdef"}) {
      const StreamKey cipher{String(key)};
      EXPECT_EQ(BuildRequestPacket(prepared, key, cipher, "GetInfo\n\r"),
                BuildRequestPacket(password, key, "GetInfo\n\r"))
          << "password '" << password << "', key '" << key << "'";
      const String payload = EncodeData("200\nOk\n\r", key, 0);
      String plain, fromPrepared, error;
      ASSERT_EQ(ParseReplyPacket(EncodeLength(payload, 4) + payload, key, plain, error), 1);
      ASSERT_EQ(ParseReplyPacket(EncodeLength(payload, 4) + payload, cipher, fromPrepared, error),
                1);
      EXPECT_EQ(fromPrepared, plain);
    }
  }
}

// The request text is the one fact both the clients and `jex -t` rely on: its
// bytes, and that the agent's own reading gives every parameter back.
TEST(RequestText, CommandLineEscapedParameterLinesAndEndMark) {
  struct Case {
    const char* name;
    std::vector<String> params;
    std::string expected;
  };
  // Each parameter line ends in LF and the text ends in CR. CR and LF inside a parameter become
  // %0D%0A, while a lone "%" passes through unchanged.
  const std::vector<Case> cases = {
      {"GetInfo", {}, "GetInfo\n\r"},
      {"TEST-FileExists", {"/tmp/a b", "", "0"}, "TEST-FileExists\n/tmp/a b\n\n0\n\r"},
      {"ACT-TCPUDPsend", {"x\r\ny", "100%"}, "ACT-TCPUDPsend\nx%0D%0Ay\n100%\n\r"},
      {"", {}, "\n\r"},
  };
  for (const Case& c : cases) {
    const String text = BuildRequestText(c.name, c.params);
    EXPECT_EQ(std::string(text.Data(), text.Length()), c.expected) << c.name;
  }
  // An embedded NUL must survive, so the text is compared by length, not as a C string.
  String withNul;
  withNul.AddData("a\0b", 3);
  const String nul = BuildRequestText("X", {withNul});
  EXPECT_EQ(std::string(nul.Data(), nul.Length()), std::string("X\na\0b\n\r", 7));
}

TEST(RequestText, AgentReadsEveryParameterBack) {
  const std::vector<String> params = {" padded ", "two\nlines", "", "last"};
  const String text = BuildRequestText("TEST-TCP", params);
  // The dispatcher hands the text after the command line to the handler.
  OXRequest parameters(text.Copy(text.Pos("\n") + 1, text.Length()));
  ASSERT_EQ(parameters.GetParamsCount(), static_cast<int>(params.size()));
  for (size_t i = 0; i < params.size(); ++i) {
    // Parameters are numbered from 1, and decoding restores the embedded LF and the padding
    // spaces.
    EXPECT_EQ(jexDecodeStrings(parameters.GetParam(static_cast<int>(i) + 1, 0)), params[i]) << i;
  }
}

}  // namespace
