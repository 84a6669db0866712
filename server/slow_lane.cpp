// The lane for slow work (see slow_lane.h).
#include "server/slow_lane.h"

#include <algorithm>
#include <system_error>

SlowLane::SlowLane(std::function<int()> limit, std::chrono::milliseconds retireAfter)
    : limit_(std::move(limit)), retireAfter_(retireAfter) {}

SlowLane::~SlowLane() {
  std::deque<std::unique_ptr<LaneJob>> unrun;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Taking the waiting jobs out under the lock lets them be destroyed after it is released, so
    // their destructors never run while mutex_ is held.
    unrun.swap(queue_);
  }
  wake_.notify_all();
  unrun.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  // No thread can be added once stopping_ is set, and the joins happen outside the lock because
  // waking threads need mutex_ to see stopping_ and return.
  for (std::thread& thread : threads) thread.join();
}

bool SlowLane::Submit(std::unique_ptr<LaneJob> job) {
  // A zero or negative limit still allows one thread.
  const int limit = std::max(limit_(), 1);
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  ReapRetired();
  queue_.push_back(std::move(job));
  const int threads = static_cast<int>(threads_.size());
  // A thread starts only when idle threads can't cover the queue: with 1 idle, 2 queued, 1 thread
  // and a limit of 4, a second thread starts.
  const bool needThread = idle_ < static_cast<int>(queue_.size()) && threads < limit;
  if (needThread) {
    try {
      threads_.emplace_back([this] { ThreadLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for a running one, if any.
      if (threads_.empty()) {
        // The job is moved out so that it is destroyed on return, after the unlock.
        std::unique_ptr<LaneJob> unrun = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

void SlowLane::ThreadLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, retireAfter_, [this] {
      // The running_ check keeps jobs queued while a lowered limit is exceeded; wait_for returns
      // false only on a timeout with this still false.
      return stopping_ || (!queue_.empty() && running_ < std::max(limit_(), 1));
    });
    --idle_;
    if (stopping_) return;
    if (!woken) {
      // Quiet for a while: this thread goes. The destructor joins it, or
      // the next submission does.
      retired_.push_back(std::this_thread::get_id());
      return;
    }
    std::unique_ptr<LaneJob> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job->Run();
    // The job is destroyed before relocking, outside the mutex.
    job.reset();
    lock.lock();
    --running_;
  }
}

void SlowLane::ReapRetired() {
  for (const std::thread::id id : retired_) {
    auto found = std::find_if(threads_.begin(), threads_.end(),
                              [id](const std::thread& thread) { return thread.get_id() == id; });
    if (found == threads_.end()) continue;
    found->join();
    threads_.erase(found);
  }
  retired_.clear();
}

int SlowLane::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Retired threads that are not yet joined are not counted.
  return static_cast<int>(threads_.size() - retired_.size());
}

int SlowLane::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

int SlowLane::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(queue_.size());
}
