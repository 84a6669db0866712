// The lane for slow work: requests that run programs or scripts, wait on the
// network, walk folders or read large files, and the replies and upgrade
// transfers that must wait on a peer. Such work may block for seconds or
// minutes, so it never runs on the serving threads, which stay free for the
// cheap requests.
//
// At most `limit` jobs run at once (the maxsessions setting, read at every
// submission); the rest wait in arrival order. A thread is started when a job
// arrives and none is free, up to the limit, and retires after a few seconds
// without work, so a quiet agent keeps no lane threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One piece of slow work. A job that never runs (the lane goes first) is
// destroyed unrun: its destructor releases what it holds.
class LaneJob {
 public:
  virtual ~LaneJob() = default;
  virtual void Run() = 0;
};

class SlowLane {
 public:
  // `limit` gives the most jobs run at once (at least 1 is used).
  explicit SlowLane(std::function<int()> limit,
                    std::chrono::milliseconds retireAfter = std::chrono::seconds(5));
  // Stops taking jobs, destroys those still waiting, lets running ones
  // finish and joins every thread.
  ~SlowLane();
  SlowLane(const SlowLane&) = delete;
  SlowLane& operator=(const SlowLane&) = delete;

  // Queues the job. Returns false, the job destroyed unrun, only when no
  // thread runs and none can be started.
  bool Submit(std::unique_ptr<LaneJob> job);

  int Threads() const;  // lane threads alive
  int Running() const;  // jobs being run
  int Waiting() const;  // jobs queued

 private:
  void ThreadLoop();
  // Under mutex_: joins the threads that have retired.
  void ReapRetired();

  std::function<int()> limit_;
  const std::chrono::milliseconds retireAfter_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<LaneJob>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;  // finished threads still to be joined
  int idle_ = 0;
  int running_ = 0;
  bool stopping_ = false;
};
