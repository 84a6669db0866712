// The slow lane: its bound on jobs run at once, arrival order, threads that
// retire when quiet, and jobs destroyed unrun when the lane goes.
#include "server/slow_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "polling.h"

namespace jextest {
namespace {

// Jobs that block until released, recording their order and how many run.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  std::vector<int> order;  // under mutex

  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

class GatedJob : public LaneJob {
 public:
  GatedJob(Gate& gate, int id, std::atomic<int>* destroyed = nullptr)
      : gate_(gate), id_(id), destroyed_(destroyed) {}
  ~GatedJob() override {
    if (destroyed_) ++*destroyed_;
  }
  void Run() override {
    const int now = ++gate_.running;
    int most = gate_.mostRunning.load();
    while (now > most && !gate_.mostRunning.compare_exchange_weak(most, now)) {
    }
    std::unique_lock<std::mutex> lock(gate_.mutex);
    gate_.order.push_back(id_);
    gate_.opened.wait_for(lock, std::chrono::seconds(5), [this] { return gate_.open; });
    --gate_.running;
  }

 private:
  Gate& gate_;
  int id_;
  std::atomic<int>* destroyed_;
};

TEST(SlowLane, RunsAtMostTheLimitAtOnce) {
  Gate gate;
  SlowLane lane([] { return 3; });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(lane.Submit(std::make_unique<GatedJob>(gate, i)));
  ASSERT_TRUE(Within2s([&] { return gate.running.load() == 3; }));
  EXPECT_EQ(lane.Waiting(), 5);
  EXPECT_EQ(lane.Threads(), 3);
  gate.Open();
  ASSERT_TRUE(Within2s([&] { return lane.Running() == 0 && lane.Waiting() == 0; }));
  EXPECT_EQ(gate.mostRunning.load(), 3);
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_EQ(gate.order.size(), 8u);
}

// One at a time, the jobs run in the order they came.
TEST(SlowLane, WaitingJobsKeepTheirTurn) {
  Gate gate;
  SlowLane lane([] { return 1; });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(lane.Submit(std::make_unique<GatedJob>(gate, i)));
  ASSERT_TRUE(Within2s([&] { return gate.running.load() == 1; }));
  gate.Open();
  ASSERT_TRUE(Within2s([&] { return lane.Running() == 0 && lane.Waiting() == 0; }));
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_EQ(gate.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(SlowLane, ThreadsRetireWhenQuietAndComeBackWithWork) {
  Gate gate;
  gate.Open();
  SlowLane lane([] { return 4; }, std::chrono::milliseconds(20));
  for (int i = 0; i < 4; ++i) lane.Submit(std::make_unique<GatedJob>(gate, i));
  ASSERT_TRUE(Within2s([&] { return lane.Threads() == 0; }));
  ASSERT_TRUE(lane.Submit(std::make_unique<GatedJob>(gate, 9)));
  ASSERT_TRUE(Within2s([&] {
    std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.order.size() == 5u;
  }));
}

TEST(SlowLane, WaitingJobsAreDestroyedUnrunWhenTheLaneGoes) {
  Gate gate;
  std::atomic<int> destroyed{0};
  std::thread release;
  {
    SlowLane lane([] { return 1; });
    for (int i = 0; i < 4; ++i) lane.Submit(std::make_unique<GatedJob>(gate, i, &destroyed));
    EXPECT_TRUE(Within2s([&] { return gate.running.load() == 1; }));
    // The running job finishes once released; the lane's end must not run
    // the three queued behind it.
    release = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.Open();
    });
  }
  release.join();
  EXPECT_EQ(destroyed.load(), 4);
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_EQ(gate.order.size(), 1u);
}

}  // namespace
}  // namespace jextest
