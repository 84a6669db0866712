// The agent's reading rule for request packets: partial, whole, oversized.
#include "protocol/framer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol_test_support.h"

namespace jextest {
namespace {

// A length field as a packet carries it: four bytes, least significant first.
String Le32(std::uint32_t value) {
  String bytes;
  for (int i = 0; i < 4; ++i) bytes.AddChar(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

String Filler(int length) {
  String bytes;
  for (int i = 0; i < length; ++i) bytes.AddChar('x');
  return bytes;
}

TEST(FrameRequest, TableOfPackets) {
  struct Case {
    const char* name;
    String bytes;
    RequestFrame frame;
  };
  const std::vector<Case> cases = {
      {"nothing yet", String(), RequestFrame::kPartial},
      {"length field cut short", Le32(10).Copy(1, 3), RequestFrame::kPartial},
      {"below the minimum", Le32(9) + Filler(9), RequestFrame::kPartial},
      {"exactly whole", Le32(10) + Filler(10), RequestFrame::kWhole},
      {"one byte short", Le32(11) + Filler(10), RequestFrame::kPartial},
      {"bytes beyond the packet", Le32(10) + Filler(12), RequestFrame::kWhole},
      {"largest declared", Le32(kMaxRequestPacket - 4) + Filler(10), RequestFrame::kPartial},
      {"declared one too many", Le32(kMaxRequestPacket - 3) + Filler(10), RequestFrame::kOversized},
      {"declared beyond any String", Le32(0xFFFFFFFF) + Filler(10), RequestFrame::kOversized},
      {"declared too large, length field only", Le32(kMaxRequestPacket), RequestFrame::kOversized},
      {"largest packet whole", Le32(kMaxRequestPacket - 4) + Filler(kMaxRequestPacket - 4),
       RequestFrame::kWhole},
      {"more bytes than the cap", Le32(10) + Filler(kMaxRequestPacket), RequestFrame::kOversized},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameRequest(c.bytes), c.frame) << c.name;
  }
}

// Byte by byte, the packet turns whole exactly at its last byte, as the
// parser's own rule says.
TEST(FrameRequest, AgreesWithThePacketRuleByteByByte) {
  const String packet = Le32(20) + Filler(20);
  for (int i = 0; i <= packet.Length(); ++i) {
    const bool whole = PacketIsWhole(packet.Data(), i);
    EXPECT_EQ(whole, i == packet.Length()) << i;
    EXPECT_EQ(FrameRequest(packet.Data(), i), whole ? RequestFrame::kWhole : RequestFrame::kPartial)
        << i;
  }
}

}  // namespace
}  // namespace jextest
