// The serving core: every connection from its accept to its session.
//
// A fixed group of serving threads (four per core, 8 to 32) waits on one
// readiness set. The listening socket is in it in exclusive mode, so one
// thread wakes per new connection; that thread screens the peer with the
// connection filter and reads what has arrived. A request that came whole
// with its connection (the usual case) is served there and then when its
// command is cheap; a request that arrives in pieces is parked in the
// connection table and its socket armed once, so it costs a buffer and not a
// thread: whichever thread its next bytes wake reads them. Commands that may
// block (programs, scripts, network waits, large files, upgrade transfers)
// and replies the peer is slow to take go to the slow lane (slow_lane.h),
// bounded by the maxsessions setting, so a cheap request is always served at
// once however many slow ones run.
//
// Parked connections are bounded by the maxconnections setting and by the
// descriptor limit: when the table is full, the connection idle the longest
// is dropped for the new one, so a flood of idle peers cannot keep the
// monitoring server out. A parked connection is dropped once the Timeout
// setting has passed since its last bytes.
//
// The listening socket is the caller's (the process's life, which opens,
// swaps and closes it): Publish lends it, Withdraw takes it back.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "foundation/tqstring.h"
#include "net/poller.h"
#include "net/sockets.h"
#include "protocol/request.h"
#include "server/connections.h"
#include "server/slow_lane.h"

class ServingCore {
 public:
  ServingCore();
  // Stops the serving threads and the lane; parked connections are ended.
  ~ServingCore();
  ServingCore(const ServingCore&) = delete;
  ServingCore& operator=(const ServingCore&) = delete;

  // Lends a listening socket to the serving threads, starting them the first
  // time. Returns 1, or 0 with the reason in `error`.
  int Publish(int listenSocket, String& error);
  // Takes the listening socket back; returns once no serving thread can
  // still accept on it, so the caller may close it at once.
  void Withdraw();

  int ServingThreads() const { return static_cast<int>(threads_.size()); }
  const SlowLane& Lane() const { return lane_; }

 private:
  void ServeLoop();
  // Accepts one connection and takes it in; false when none was waiting
  // (or none could be had).
  bool AcceptOne();
  // A new connection, screened and counted in, read as far as it has come.
  void TakeConnection(int socket, in_addr peer);
  // Bytes arrived on a parked connection.
  void ResumeConnection(std::uint64_t token);
  // Reads what has arrived of the connection's packet, then serves it,
  // ends the connection, or parks it until more comes.
  void ReadOn(int socket, in_addr peer, OXRequest&& packet, std::time_t lastData, bool registered);
  // A connection whose packet is whole: its session, here or in the lane.
  void Serve(int socket, in_addr peer, OXRequest&& packet);
  // Keeps a connection whose request is still on its way; its socket is
  // armed to wake one thread when more bytes come (`registered`: it was
  // parked before and only needs arming again).
  void Park(int socket, in_addr peer, OXRequest&& packet, std::time_t lastData, bool registered);
  // Out of descriptors: ends the connection idle the longest; false when
  // none is parked.
  bool DropOldest();
  void DropIdle(std::time_t now);
  int WaitMilliseconds() const;

  Poller poller_;
  TSocketHandle wakeEvent_;  // signalled once, for good, when the core stops
  std::atomic<bool> stopping_{false};
  long descriptorLimit_;

  // The published listening socket; a thread holds it shared while it
  // accepts, Withdraw exclusively to take it back.
  std::shared_mutex listenMutex_;
  int listenSocket_ = -1;

  std::mutex tableMutex_;  // the table, and arming its sockets
  ConnectionTable table_;
  std::atomic<int> parked_{0};
  std::atomic<std::time_t> nextIdleCheck_{0};

  SlowLane lane_;
  std::vector<std::thread> threads_;  // last: they use everything above
};

// Most connections parked at once with `maxConnections` asked for and
// `descriptorLimit` descriptors available: room is left for the lane's own
// files, pipes and sockets (`maxSessions` of them at once) and the agent's
// other descriptors. Never below 8.
int ConnectionCap(int maxConnections, int maxSessions, long descriptorLimit);

// Raises the soft descriptor limit to the hard one; returns the limit now
// in force.
long RaiseDescriptorLimit();
