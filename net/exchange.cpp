// One-shot TCP and UDP exchanges with a host, and the syslog sender.
#include "net/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "net/sockets.h"

namespace {

// Shared by every time-out path in this file so that each reports the same text.
constexpr const char* kTimeoutText = "Timeout";

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer must not raise SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif

// Sets the text and returns the code in one step, so each time-out branch below can be a single
// return.
int Timeout(String& error) {
  error = kTimeoutText;
  return kNetTimeout;
}

// Waits for the answer and receives it once; the network result code.
int ReceiveOnce(int sock, int timeoutMs, void* buffer, int length, String& error) {
  // A separate string, so a successful wait leaves the caller's `error` exactly as it was.
  String waitError;
  const int ready = WaitForSocket(sock, SocketWait::kReadable, timeoutMs, waitError);
  if (ready == 0) return Timeout(error);
  if (ready < 0) {
    error = waitError;
    return kNetReceiveError;
  }
  const ssize_t received = recv(sock, buffer, static_cast<size_t>(length), 0);
  if (received < 0) {
    // Reported like the time-out of the wait above, not as a receive error.
    if (errno == ETIMEDOUT) return Timeout(error);
    error = GetErrorStr(errno);
    return kNetReceiveError;
  }
  return static_cast<int>(received);
}

// Worked example: 5 gives 5000; 3000000 gives 3000000000, which is above INT_MAX and so is clamped
// to INT_MAX rather than wrapping negative.
int SecondsToMilliseconds(int seconds) {
  const long long ms = static_cast<long long>(seconds) * 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// Unlike the UDP exchange, `timeout` goes unconverted as milliseconds both to the connect and to
// the wait for the answer; with nothing to receive the result is 1.
int SendReceiveTCPPacket(const char* host, int port, int timeout, void* sendBuffer,
                         void* receiveBuffer, int sendLength, int receiveLength, String& error) {
  int fd = -1;
  const int connected = PerformConnect(fd, host, port, timeout, error);
  // The handle takes the descriptor before the result is checked, so it owns it on every return,
  // including the failed-connect ones.
  const TSocketHandle sock(fd);
  if (connected != 1) return connected;
  if (sendLength > 0) {
    if (send(sock.Get(), sendBuffer, static_cast<size_t>(sendLength), kSendFlags) < 0) {
      error = GetErrorStr(errno);
      return kNetSendError;
    }
  }
  if (receiveLength <= 0) return 1;
  return ReceiveOnce(sock.Get(), timeout, receiveBuffer, receiveLength, error);
}

// Here `timeout` is in seconds; the result is the bytes received when receiving, else the bytes
// sent.
int SendReceiveUDPPacket(const char* host, int port, int timeout, void* sendBuffer,
                         void* receiveBuffer, int sendLength, int receiveLength, String& error) {
  error = "";
  unsigned int ip = 0;
  const int resolved = GetHostIP(host, &ip, error);
  if (resolved != 1) return resolved;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr.s_addr = ip;

  // No connect is made on this socket; each datagram is addressed by sendto, so any host may
  // answer.
  const TSocketHandle sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    error = GetErrorStr(errno);
    return kNetSocketError;
  }
  int transferred = 0;
  if (sendLength > 0) {
    const ssize_t sent = sendto(sock.Get(), sendBuffer, static_cast<size_t>(sendLength), kSendFlags,
                                reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (sent < 0) {
      error = GetErrorStr(errno);
      return kNetSendError;
    }
    transferred = static_cast<int>(sent);
  }
  if (receiveLength > 0) {
    // From any sender: the socket is not connected.
    transferred = ReceiveOnce(sock.Get(), SecondsToMilliseconds(timeout), receiveBuffer,
                              receiveLength, error);
    // A time-out or error code passes through unchanged, and so does 0 for an empty datagram.
    if (transferred <= 0) return transferred;
  }
  error = "";
  return transferred;
}
