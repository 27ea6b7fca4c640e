/*
 * Checks that the worker pool never runs more jobs at once than its bound but still finishes every
 * posted job before it is destroyed. When no new thread can start, posted jobs queue onto the
 * threads already running, and a pool with no thread refuses a job and gives a reason.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/worker.h"
#include "thread_limit.h"

namespace lumeq::services {
namespace {

using namespace std::chrono_literals;

// Polls done every millisecond until limit runs out, then asks once more, so a condition met right
// at the deadline still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(WorkerPoolTest, RunsAtMostItsBoundAtOnceAndEveryJobInTheEnd) {
  std::atomic<int> running{0}, most{0}, ran{0};
  {
    WorkerPool pool("lumeq-test", 3);
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(pool.post([&] {
                        most = std::max(most.load(), ++running);
                        std::this_thread::sleep_for(20ms);
                        --running;
                        ++ran;
                      })
                      .ok());
  }  // the queued jobs are finished first
  EXPECT_EQ(ran, 12);
  // Twelve 20 ms jobs on three threads keep all three busy at the same time, so the peak must
  // reach the bound exactly and not just stay under it.
  EXPECT_EQ(most, 3);
}

// The threads that run take the jobs that no new thread could; only a pool
// without any thread refuses a job, and says why.
TEST(WorkerPoolTest, WhenNoFurtherThreadStartsTheRunningOnesTakeTheJobs) {
  std::unique_ptr<WorkerPool> pool, empty;
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<int> order;
  // The first callable runs while threads may still start, so pool gets a thread parked on the
  // blocking job and empty gets none. The second runs while thread creation fails. Each callable
  // returns an empty string when everything holds, and otherwise one line per failure.
  auto failures = test::without_new_threads(
      [&] {
        pool = std::make_unique<WorkerPool>("lumeq-test", 4);
        empty = std::make_unique<WorkerPool>("lumeq-test", 4);
        auto first = pool->post([&] {
          while (!release) std::this_thread::sleep_for(1ms);
        });
        return first ? std::string() : first.error();
      },
      [&] {
        std::string seen;
        for (int i = 0; i < 5; ++i) {
          auto queued = pool->post([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
          });
          if (!queued) seen += "job " + std::to_string(i) + " refused: " + queued.error() + "\n";
        }
        release = true;
        if (!eventually([&] {
              std::lock_guard lock(mutex);
              return order.size() == 5;
            }))
          seen += "the queued jobs did not all run\n";
        // Only the one parked thread takes the queue, so the jobs must run in the order they were
        // posted.
        if (order != std::vector<int>{0, 1, 2, 3, 4}) seen += "they ran out of order\n";
        auto refused = empty->post([] {});
        if (refused) seen += "a pool without a thread took a job\n";
        // The refusal must name the failed thread start and carry the system text for EAGAIN.
        if (!refused && refused.error() != "no thread could be started: Resource temporarily unavailable")
          seen += "refused with: " + refused.error() + "\n";
        return seen;
      });
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace lumeq::services
