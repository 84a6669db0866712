// Request packets for many agents, made ahead on a thread of their own: each
// packet has a fresh session key, prepared once for its request and reply,
// and the work of making it (key, key schedule, encryption) runs beside the
// event loop instead of in it. Without a thread (ahead 0) every packet is
// made when asked for.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/tqstring.h"
#include "protocol/codec.h"
#include "protocol/request.h"

class TRequestPackets {
 public:
  struct Packet {
    String SessionKey;
    std::unique_ptr<StreamKey> Cipher;  // prepared from SessionKey
    String Bytes;                       // the whole request packet
  };

  // Keeps up to `ahead` packets ready for password and requestText.
  TRequestPackets(const String& password, const String& requestText, size_t ahead);
  // Stops the thread and waits for it.
  ~TRequestPackets();
  TRequestPackets(const TRequestPackets&) = delete;
  TRequestPackets& operator=(const TRequestPackets&) = delete;

  // A packet made ahead when one is ready, else one made now.
  Packet Next();

 private:
  Packet Make() const;
  void Work();
  // The stock at which the maker sets to work again.
  size_t LowWater() const { return ahead_ / 2; }

  const PacketPassword password_;
  const String requestText_;
  const size_t ahead_;
  std::mutex mutex_;
  std::condition_variable roomFree_;
  std::deque<Packet> ready_;
  bool stopping_ = false;
  std::thread thread_;
};
