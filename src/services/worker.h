// Threads that run jobs from a queue. A pool starts its threads as work comes,
// never more than its bound; a worker is a pool of one thread, so its jobs run
// one after another, in the order given. Either's destructor finishes the jobs
// already queued, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace lumeq::services {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  WorkerPool(std::string name, std::size_t max_threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues the job, starting a thread for it when none is free and fewer than
  // the bound run. Fails, the job dropped unrun, only when no thread runs and
  // none could be started: then nothing would ever take it.
  Result<void> post(Job job);
  // Starts one more thread now; std::system_error when it cannot.
  void start_thread();

 private:
  void spawn();  // caller holds mutex_
  void run();

  std::string name_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job, or about to
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // under mutex_
};

class Worker {
 public:
  using Job = WorkerPool::Job;

  // Starts the thread: std::system_error when it cannot.
  explicit Worker(std::string name);

  void post(Job job);

 private:
  WorkerPool pool_;
};

}  // namespace lumeq::services
