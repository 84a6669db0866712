// One connection's session (see session.h).
#include "server/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/log.h"
#include "config/status.h"
#include "net/sockets.h"
#include "protocol/codec.h"
#include "protocol/framer.h"
#include "server/dispatch.h"
#include "server/flags.h"

namespace {

// How often a transfer looks at its idle limit while the peer is silent;
// data is read as soon as it arrives whatever this is.
constexpr int kPollMilliseconds = 100;
// Idle limit of an upgrade transfer when the Timeout setting sets none.
constexpr std::time_t kUpgradeIdleSeconds = 60;
// A reply the peer does not take within this time is abandoned.
constexpr int kSendTimeoutMs = 30000;

// Sends from `data` without waiting; returns the bytes sent, or -1 when the
// connection failed. When the connection closes after these bytes, they are
// held back (MSG_MORE) so that the shutdown sends them together with the
// FIN: one segment and one wake-up of the peer instead of two. The shutdown
// follows at once, so nothing waits on the hold.
int SendSome(int socket, const char* data, int length, bool closeNext) {
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#ifdef MSG_MORE
  if (closeNext) flags |= MSG_MORE;
#endif
  for (;;) {
    const ssize_t sent = send(socket, data, static_cast<size_t>(length), flags);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace

void CountConnectionIn() {
  ++AgentStatus.ActiveConnections;
  ++AgentStatus.OpenedConnections;
}

void EndConnection(int socket) {
  showmessage("Session closed, wait for next ..\n", LOCAL, mtInfo, 0);
  shutdown(socket, SHUT_RDWR);
  close(socket);
  --AgentStatus.ActiveConnections;
  JEXUpgrade.SessionEnded();
}

ClientSession::ClientSession(ThreadParams connection, OXRequest&& packet)
    : connection_(connection),
      settings_(JEXSettings.Get()),
      request_(std::move(packet)),
      lastData_(std::time(nullptr)) {}

ClientSession::~ClientSession() {
  if (upgrade_.Active) upgrade_.AbandonUpgrade();
  EndConnection(connection_.Socket);
}

bool ClientSession::Open() {
  // Every published snapshot carries the prepared password; a record that
  // never went through the store is prepared here.
  std::shared_ptr<const PacketPassword> password = settings_->PasswordKeys;
  if (!password) password = std::make_shared<const PacketPassword>(settings_->Password);
  if (!request_.ParseInitRequest(*password, connection_.Peer, &sessionCipher_)) {
    showmessage("<-- Invalid OX request received\n", connection_.Peer, mtInfo, 0);
    return false;
  }
  showmessage("<-- Correct OX request received\n", connection_.Peer, mtInfo, 0);
  return true;
}

CommandKind ClientSession::Kind() const {
  return RequestKind(request_);
}

bool ClientSession::CarryOut() {
  reply_.InitPacket(nullptr, request_.GetSessionKey());
  const int recognised = ProcessOXRequest(request_, reply_, JEXFlags, connection_, upgrade_);
  char code[4] = {};
  if (reply_.Length() > 2) {
    for (int i = 0; i < 3; ++i) code[i] = reply_[i + 1];
  }
  showmessage(recognised ? "--> request processed (%s)\n"
                         : "--> request rejected or operation failed (%s)\n",
              connection_.Peer, mtInfo, 1, code);
  // After an accepted "UpgradeCode" the reply object stays for the final
  // reply of the transfer; it keeps the session key.
  reply_.FinalizePacket(sessionCipher_);
  closeAfterReply_ = upgrade_.Active == 0;
  pending_ = reply_;
  SendPending(false);
  return pending_.Length() > 0 || !closeAfterReply_;
}

void ClientSession::Finish() {
  SendPending(true);
  if (pending_.Length() == 0 && !closeAfterReply_) ReceiveUpgrade();
}

void ClientSession::SendPending(bool mayWait) {
  int offset = 0;
  const int length = pending_.Length();
  while (offset < length) {
    const int sent =
        SendSome(connection_.Socket, pending_.Data() + offset, length - offset, closeAfterReply_);
    if (sent < 0) break;
    offset += sent;
    if (sent > 0 || offset == length) continue;
    if (!mayWait) {
      pending_ = pending_.Copy(offset + 1, length - offset);
      return;
    }
    String ignored;
    if (WaitForSocket(connection_.Socket, SocketWait::kWritable, kSendTimeoutMs, ignored) != 1) {
      break;
    }
  }
  // Sent whole, or given up on: either way nothing is left to send, and a
  // transfer that was to follow is given up with it.
  if (offset < length && upgrade_.Active) upgrade_.AbandonUpgrade();
  if (offset < length) closeAfterReply_ = true;
  pending_ = String();
}

bool ClientSession::IdleTooLong() const {
  const int timeout = settings_->Timeout;
  const std::time_t limit = timeout > 0 ? timeout / 1000 : kUpgradeIdleSeconds;
  return lastData_ + limit < std::time(nullptr);
}

void ClientSession::ReceiveUpgrade() {
  lastData_ = std::time(nullptr);
  char chunk[kRequestReadChunk];
  for (;;) {
    String waitError;
    const int ready =
        WaitForSocket(connection_.Socket, SocketWait::kReadable, kPollMilliseconds, waitError);
    if (ready < 0) return;
    if (ready == 0) {
      if (IdleTooLong()) return;
      continue;
    }
    const ssize_t received = recv(connection_.Socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (received <= 0) return;
    lastData_ = std::time(nullptr);
    if (!TakeUpgradeData(chunk, static_cast<int>(received))) return;
  }
}

bool ClientSession::TakeUpgradeData(char* data, int length) {
  DoUpgrading(upgrade_, data, length, upgradeError_);
  if (upgrade_.Active) return true;
  if (upgradeError_.Length() > 0) {
    reply_.SetResult("300");
    reply_ += upgradeError_;
  } else {
    reply_.SetResult("200");
  }
  reply_.FinalizePacket();
  closeAfterReply_ = true;
  pending_ = reply_;
  SendPending(true);
  return false;
}
