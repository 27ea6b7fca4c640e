#include "services/worker.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace lumeq::services {

WorkerPool::WorkerPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads < 1 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::spawn() {
  threads_.emplace_back([this] { run(); });
  ++idle_;  // counted from its start, so that the next job does not start another
}

void WorkerPool::start_thread() {
  std::lock_guard lock(mutex_);
  spawn();
}

Result<void> WorkerPool::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (idle_ <= jobs_.size() && threads_.size() < max_threads_) {
      try {
        spawn();
      } catch (const std::system_error& e) {
        // Otherwise the threads that run come to the job in turn.
        if (threads_.empty()) return fail("no thread could be started: " + e.code().message());
      }
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return {};
}

void WorkerPool::run() {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    job();
    job = nullptr;  // what it holds is let go before the lock is taken again
    lock.lock();
    ++idle_;
  }
}

Worker::Worker(std::string name) : pool_(std::move(name), 1) { pool_.start_thread(); }

void Worker::post(Job job) { (void)pool_.post(std::move(job)); }

}  // namespace lumeq::services
