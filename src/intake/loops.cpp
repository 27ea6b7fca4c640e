/*
 * Starts count io_context loops, each run by its own thread, with a work guard per loop so that
 * run() does not return while nothing is queued. executors_ exposes the loops in creation order,
 * and the destructor stops every loop, then joins the threads.
 */
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "intake/intake.h"

namespace lumeq::intake {

namespace asio = boost::asio;

struct EventLoops::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
};

EventLoops::EventLoops(unsigned count) : impl_(std::make_unique<Impl>()) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    // one thread runs each loop: the loop may skip what several would need
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
    executors_.push_back(impl_->contexts.back()->get_executor());
  }
  for (auto& context : impl_->contexts) {
    // Each context is heap-allocated, so the reference the thread holds stays valid as the vector
    // grows.
    impl_->threads.emplace_back([&io = *context] { io.run(); });
  }
}

EventLoops::~EventLoops() {
  for (auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->threads) thread.join();
}

}  // namespace lumeq::intake
