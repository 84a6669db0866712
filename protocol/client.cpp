// Server side of the packet layout (see client.h and codec.h).
#include "protocol/client.h"

#include <climits>
#include <cstdint>
#include <cstdio>

#include "crypto/twofish.h"
#include "protocol/codec.h"
#include "protocol/escaping.h"

namespace {

// The largest length a 2-byte key-length field can state; a longer encrypted session key would
// have its length truncated, so the packet is refused instead.
constexpr int kMaxKeyField = 0xFFFF;

// The 4-byte length prefix of a reply, or -1 while fewer bytes arrived.
std::int64_t AnnouncedReplyBytes(const String& received) {
  if (received.Length() < SIZELEN_PACKET) return -1;
  // DecodeLength yields an unsigned 32-bit value, so the result is never negative and -1 only ever
  // means a short prefix.
  return DecodeLength(received.Data(), SIZELEN_PACKET);
}

}  // namespace

String BuildRequestText(const String& command, const std::vector<String>& params) {
  String text(command);
  text += '\n';
  for (const String& param : params) {
    text += jexEncodeStrings(param);
    text += '\n';
  }
  text += '\r';
  return text;
}

String BuildRequestPacket(const String& password, const String& sessionKey,
                          const String& requestText) {
  Twofish_initialise();  // the client side has no start-up self-test of its own
  return BuildRequestPacket(PacketPassword(password), sessionKey, StreamKey(sessionKey),
                            requestText);
}

String BuildRequestPacket(const PacketPassword& password, const String& sessionKey,
                          const StreamKey& sessionCipher, const String& requestText) {
  Twofish_initialise();
  const String& pswdField = password.Digest();
  // Length byte count 0 gives the bare ciphertext; the length is written separately behind its own
  // field below.
  const String keyField = password.Key().Encode(sessionKey, 0);
  const String requestField = sessionCipher.Encode(requestText, 0);
  if (keyField.Length() > kMaxKeyField) return String();
  // Summed in 64 bits so that large fields cannot wrap before the INT_MAX test; SIZELEN_MINIMUM
  // covers the marker and the four length fields.
  const std::int64_t total = static_cast<std::int64_t>(SIZELEN_MINIMUM) + pswdField.Length() +
                             keyField.Length() + requestField.Length();
  if (total > INT_MAX) return String();

  String body;
  body.AddData(reinterpret_cast<const char*>(kPacketMarker), SIZELEN_AUTH);
  body += EncodeLength(pswdField, SIZELEN_PSWD);
  body += pswdField;
  body += EncodeLength(keyField, SIZELEN_KEY);
  body += keyField;
  body += EncodeLength(requestField, SIZELEN_REQUEST);
  body += requestField;

  // The outer prefix counts only the body, so a reader adds SIZELEN_PACKET to get the whole packet
  // size.
  String packet = EncodeLength(body, SIZELEN_PACKET);
  packet += body;
  return packet;
}

bool ReplyPacketComplete(const String& received) {
  const std::int64_t announced = AnnouncedReplyBytes(received);
  // For example, a prefix announcing 100 with 104 bytes received gives 100 >= 100, so the packet
  // is complete; bytes beyond that still count as complete here.
  return announced >= 0 && received.Length() - SIZELEN_PACKET >= announced;
}

int ParseReplyPacket(const String& packet, const String& sessionKey, String& text, String& error) {
  Twofish_initialise();
  return ParseReplyPacket(packet, StreamKey(sessionKey), text, error);
}

int ParseReplyPacket(const String& packet, const StreamKey& sessionCipher, String& text,
                     String& error) {
  const std::int64_t announced = AnnouncedReplyBytes(packet);
  if (announced < 0) {
    error = "reply shorter than its length field";
    return 0;
  }
  const std::int64_t carried = packet.Length() - SIZELEN_PACKET;
  // Unlike ReplyPacketComplete, extra trailing bytes are refused as well as missing ones.
  if (carried != announced) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "reply length field announces %lld bytes, %lld follow",
                  static_cast<long long>(announced), static_cast<long long>(carried));
    error = reason;
    return 0;
  }
  // Copy positions are 1-based, so SIZELEN_PACKET + 1 is the first byte after the prefix; carried
  // fits an int because it is below packet.Length().
  text = sessionCipher.Decode(packet.Copy(SIZELEN_PACKET + 1, static_cast<int>(carried)));
  return 1;
}
