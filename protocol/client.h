// The monitoring server's side of the wire: building request packets and
// reading reply packets. Used by the command-line client and by tests that
// talk to the agent the way the server does.
#pragma once

#include <vector>

#include "foundation/tqstring.h"
#include "protocol/codec.h"
#include "protocol/request.h"

// The request text of one command: the command line, one line per parameter
// (CR and LF inside a parameter escaped as "%0D" and "%0A"), then the
// end-of-transmission CR. The clients send it; `jex -t` runs it in-process.
String BuildRequestText(const String& command, const std::vector<String>& params);

// The request packet carrying requestText: the total length, the marker, the
// MD5 digest of the password (no field for an empty password), the session
// key encrypted under the password and the request text encrypted under the
// session key, each field behind its length. Empty when the session key is
// longer than its 2-byte length field can say (65535 bytes) or the packet
// would exceed 2^31 - 1 bytes.
String BuildRequestPacket(const String& password, const String& sessionKey,
                          const String& requestText);
// The same packet with the password and the session key prepared beforehand
// (sessionCipher prepared from sessionKey), for a client that sends many:
// the password's digest and key schedule are then made once, and the session
// key's once for the request and its reply.
String BuildRequestPacket(const PacketPassword& password, const String& sessionKey,
                          const StreamKey& sessionCipher, const String& requestText);

// True once `received` holds a whole reply packet: the 4-byte length M and at
// least M bytes after it.
bool ReplyPacketComplete(const String& received);

// Checks that the packet is exactly its 4-byte length field and the bytes it
// announces, and decrypts them under the session key into text. Returns 1 on
// success; 0 with the reason in error (text untouched) otherwise.
int ParseReplyPacket(const String& packet, const String& sessionKey, String& text, String& error);
// The same with the session key prepared beforehand.
int ParseReplyPacket(const String& packet, const StreamKey& sessionCipher, String& text,
                     String& error);
