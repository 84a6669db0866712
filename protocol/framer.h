// Framing of request packets: when the bytes gathered from a connection make
// a whole packet, and when they can no longer become a request worth
// reading. A request packet starts with its length N (four bytes, see
// codec.h) and is whole once N + 4 bytes have arrived. The agent reads
// requests in chunks of kRequestReadChunk bytes and gives up on a packet that
// declares or sends more than kMaxRequestPacket bytes.
#pragma once

#include "foundation/tqstring.h"

// Largest request packet the agent accepts. Requests are one command with its
// parameters (a shell script text being the largest), so this is generous.
inline constexpr int kMaxRequestPacket = 1 << 20;

// Bytes of a request are read in chunks of at most this size; once the
// packet is whole nothing more is read for it.
inline constexpr int kRequestReadChunk = 1024;

// Where the bytes received so far stand.
enum class RequestFrame {
  kPartial,    // more bytes are needed
  kWhole,      // a whole packet: hand it to the parser
  kOversized,  // more bytes than kMaxRequestPacket, or a declared length beyond it
};

// The packet rule proper: true once at least SIZELEN_MINIMUM bytes and at
// least N + 4 have arrived. A declared size that no String can hold (N + 4
// above INT_MAX) also counts as whole, so that the parser rejects it at once
// instead of a reader waiting for it.
bool PacketIsWhole(const char* data, int length);

// The agent's reading rule: the packet rule within kMaxRequestPacket.
RequestFrame FrameRequest(const char* data, int length);
inline RequestFrame FrameRequest(const String& received) {
  return FrameRequest(received.Data(), received.Length());
}
