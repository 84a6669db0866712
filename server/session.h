// One connection's session, from its whole request packet on: have the
// packet authenticated and decrypted, carry the request out, send the
// encrypted reply; after an accepted "UpgradeCode" stay to receive the new
// program first. The serving core (serving_core.h) gathers the packet and
// decides, by the kind of the command, on which thread the session runs.
#pragma once

#include <netinet/in.h>

#include <ctime>

#include "config/settings.h"
#include "handlers/handler_row.h"
#include "protocol/reply.h"
#include "protocol/request.h"
#include "server/upgrade.h"

// A connection and its peer.
struct ThreadParams {
  int Socket = -1;  // the accepted connection; the session owns and closes it
  in_addr Peer{};   // the peer's IPv4 address, network order
};

// Counts a new connection in: ActiveConnections and OpenedConnections.
void CountConnectionIn();

// The end of every connection, served or not: "Session closed, wait for
// next ..", both directions shut down, the socket closed, the connection
// counted out and the upgrade hand-off told that a session has ended.
void EndConnection(int socket);

class ClientSession {
 public:
  // Takes over a counted-in connection whose request packet is whole.
  ClientSession(ThreadParams connection, OXRequest&& packet);
  // Ends the connection (EndConnection), abandoning an unfinished upgrade.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Authenticates and decrypts the packet. False when it is not a valid
  // request (logged): nothing is sent and the session is over.
  bool Open();
  // The kind of the command requested; after a successful Open.
  CommandKind Kind() const;

  // Carries the request out and sends as much of the reply as the
  // connection takes without waiting. Returns true when work is left that
  // may wait on the peer: the rest of the reply, or the upgrade transfer that
  // follows an accepted "UpgradeCode". Then Finish must follow.
  bool CarryOut();
  // Sends the rest of the reply and receives an upgrade transfer, waiting on
  // the peer within the session's limits.
  void Finish();

 private:
  bool IdleTooLong() const;
  // Sends from the pending reply; waits on the peer only when `mayWait`.
  void SendPending(bool mayWait);
  void ReceiveUpgrade();
  // Feeds one read to the transfer; false once the session is over.
  bool TakeUpgradeData(char* data, int length);

  ThreadParams connection_;
  SettingsSnapshot settings_;  // one consistent view for the whole session
  OXRequest request_;
  JEXReply reply_;
  StreamKey sessionCipher_;
  UpgradeRec upgrade_;
  String upgradeError_;
  String pending_;  // reply bytes not yet sent
  bool closeAfterReply_ = true;
  std::time_t lastData_;
};
