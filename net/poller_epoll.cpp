// The Linux readiness notifier (see poller.h), over epoll.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "net/poller.h"
#include "net/sockets.h"

namespace {
// Wait gathers events on the stack first, so one call returns at most this many, whatever capacity
// the caller offers.
constexpr int kMaxBatch = 256;
}  // namespace

// The errno is kept because a constructor cannot return it; Ok reports it later.
Poller::Poller() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) createErrno_ = errno;
}

Poller::~Poller() {
  if (fd_ >= 0) close(fd_);
}

bool Poller::Ok(String& error) const {
  if (fd_ >= 0) return true;
  error = GetErrorStr(createErrno_);
  return false;
}

namespace {

// EPOLLRDHUP makes a peer's half-close wake the reader, whose read then returns 0 for end of
// stream; the final return covers a value outside the enum.
std::uint32_t EventsFor(PollMode mode) {
  switch (mode) {
    case PollMode::kLevel:
      return EPOLLIN | EPOLLRDHUP;
    case PollMode::kExclusive:
      // The kernel takes no other flag with EPOLLEXCLUSIVE; a listening
      // socket has no hang-up to report anyway.
      return EPOLLIN | EPOLLEXCLUSIVE;
    case PollMode::kOneShot:
      return EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  }
  return EPOLLIN;
}

// The token stored in data.u64 is handed back unchanged by Wait, which is how callers tell their
// descriptors apart.
int Control(int poller, int operation, int fd, std::uint32_t events, std::uint64_t token,
            String& error) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (epoll_ctl(poller, operation, fd, &event) == 0) return 1;
  error = GetErrorStr(errno);
  return 0;
}

}  // namespace

int Poller::Add(int fd, std::uint64_t token, String& error) {
  return Add(fd, token, PollMode::kLevel, error);
}

int Poller::Add(int fd, std::uint64_t token, PollMode mode, String& error) {
  return Control(fd_, EPOLL_CTL_ADD, fd, EventsFor(mode), token, error);
}

int Poller::Rearm(int fd, std::uint64_t token, String& error) {
  // A one-shot descriptor is disabled after it fires; EPOLL_CTL_MOD turns it on again, always as
  // one-shot.
  return Control(fd_, EPOLL_CTL_MOD, fd, EventsFor(PollMode::kOneShot), token, error);
}

void Poller::Remove(int fd) {
  // The result is ignored, so removing a descriptor that was never added or is already closed has
  // no effect.
  epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

int Poller::Wait(PollEvent* events, int capacity, int timeoutMs) {
  epoll_event ready[kMaxBatch];
  const int wanted = capacity < kMaxBatch ? capacity : kMaxBatch;
  const int count = epoll_wait(fd_, ready, wanted, timeoutMs);
  // An interruption is reported like a time-out, so callers simply wait again.
  if (count < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < count; ++i) {
    events[i].token = ready[i].data.u64;
    // A hang-up can set both fields at once; the caller's read then shows which case it is.
    events[i].readable = (ready[i].events & (EPOLLIN | EPOLLRDHUP)) != 0;
    events[i].failed = (ready[i].events & (EPOLLERR | EPOLLHUP)) != 0;
  }
  return count;
}
