// Framing of request packets (see framer.h).
#include "protocol/framer.h"

#include <climits>
#include <cstdint>

#include "protocol/codec.h"

namespace {

// N + 4: the whole packet's size as its first four bytes declare it.
std::int64_t DeclaredSize(const char* data) {
  return static_cast<std::int64_t>(DecodeLength(data, SIZELEN_PACKET)) + SIZELEN_PACKET;
}

}  // namespace

bool PacketIsWhole(const char* data, int length) {
  if (length < SIZELEN_MINIMUM) return false;
  const std::int64_t declared = DeclaredSize(data);
  return declared > INT_MAX || length >= declared;
}

RequestFrame FrameRequest(const char* data, int length) {
  if (length > kMaxRequestPacket) return RequestFrame::kOversized;
  if (length >= SIZELEN_PACKET && DeclaredSize(data) > kMaxRequestPacket) {
    return RequestFrame::kOversized;
  }
  return PacketIsWhole(data, length) ? RequestFrame::kWhole : RequestFrame::kPartial;
}
