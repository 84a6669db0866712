// Host-name resolution beside an event loop: a few threads resolve names
// (blocking lookups) and hand the answers back through a pipe that the loop
// watches, so a slow name server holds up only the hosts that wait on it.
// Dotted addresses need none of this; the threads start with the first name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "client/descriptor.h"
#include "foundation/tqstring.h"

class TNameResolver {
 public:
  struct Answer {
    std::uint64_t Token = 0;
    bool Resolved = false;
    unsigned int Ip = 0;  // IPv4, network byte order
    String Error;         // why not, when not resolved
  };

  explicit TNameResolver(int threads);
  // Stops the threads and waits for them (a lookup under way is finished).
  ~TNameResolver();
  TNameResolver(const TNameResolver&) = delete;
  TNameResolver& operator=(const TNameResolver&) = delete;

  // False when the pipe could not be made; `error` tells why.
  bool Ok(String& error) const;
  // Readable while answers are waiting to be taken.
  int ReadyDescriptor() const { return readEnd_.Get(); }

  // Queues a lookup of name; its answer comes back under token.
  void Submit(std::uint64_t token, const String& name);
  // Drops a lookup that has not started; one under way still answers.
  void Cancel(std::uint64_t token);
  // Every answer ready so far.
  std::vector<Answer> Take();

 private:
  struct Job {
    std::uint64_t Token;
    String Name;
  };
  void Work();

  const int threadCount_;
  TDescriptor readEnd_;
  TDescriptor writeEnd_;
  int pipeErrno_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<Answer> answers_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
