// Resolver threads and their answer pipe (see resolver.h).
#include "client/resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/sockets.h"

// Threads are not started here but by Submit. When the pipe cannot be made, both ends stay invalid
// and pipeErrno_ keeps the reason for Ok.
TNameResolver::TNameResolver(int threads) : threadCount_(std::max(threads, 1)) {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipeErrno_ = errno;
    return;
  }
  readEnd_.Reset(ends[0]);
  writeEnd_.Reset(ends[1]);
}

TNameResolver::~TNameResolver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread blocked in a lookup finishes it before it sees stopping_; jobs still queued are
  // dropped unanswered.
  for (std::thread& thread : threads_) thread.join();
}

bool TNameResolver::Ok(String& error) const {
  if (readEnd_.Valid()) return true;
  error = String("pipe: ") + GetErrorStr(pipeErrno_);
  return false;
}

void TNameResolver::Submit(std::uint64_t token, const String& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{token, name});
  }
  // Threads start one per Submit until threadCount_ is reached. With 3 threads, the first three
  // names each start one.
  if (threads_.size() < static_cast<size_t>(threadCount_))
    threads_.emplace_back([this] { Work(); });
  wake_.notify_one();
}

void TNameResolver::Cancel(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                             [token](const Job& job) { return job.Token == token; }),
              jobs_.end());
}

std::vector<TNameResolver::Answer> TNameResolver::Take() {
  char drain[256];
  // The pipe is drained before the answers are swapped out. A byte written after the drain then
  // only causes a later empty Take, and no answer is left without a byte to announce it.
  while (read(readEnd_.Get(), drain, sizeof drain) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Answer> ready;
  ready.swap(answers_);
  return ready;
}

void TNameResolver::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // The blocking lookup runs unlocked, so Submit, Cancel, Take and the other threads go on
    // meanwhile.
    lock.unlock();
    Answer answer;
    answer.Token = job.Token;
    job.Name.SetZero();
    answer.Resolved = GetHostIP(job.Name.Data(), &answer.Ip, answer.Error) == 1;
    lock.lock();
    answers_.push_back(std::move(answer));
    const char ready = 1;
    // A full pipe already tells the loop that answers are waiting.
    [[maybe_unused]] const ssize_t written = write(writeEnd_.Get(), &ready, 1);
  }
}
