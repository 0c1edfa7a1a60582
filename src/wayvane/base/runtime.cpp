#include "wayvane/base/runtime.h"

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/require.hpp>

#include "wayvane/base/thread.h"

namespace wayvane::base {

Executor serial_executor(const Executor& ex) {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = decltype(boost::asio::require(std::declval<Plain>(),
                                                boost::asio::execution::outstanding_work.tracked));
  boost::asio::io_context* context = nullptr;
  if (const auto* plain = ex.target<Plain>()) context = &plain->context();
  if (const auto* tracked = ex.target<Tracked>()) context = &tracked->context();
  // The concurrency hint is the thread count a Runtime gave its io_context.
  if (context != nullptr &&
      boost::asio::use_service<boost::asio::detail::scheduler>(*context).concurrency_hint() == 1) {
    return ex;
  }
  return boost::asio::make_strand(ex);
}

Runtime::Runtime(unsigned threads, std::string name)
    : ioc_(static_cast<int>(std::max(1u, threads))),
      work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ioc_.get_executor())) {
  // Made before any runtime, so it is destroyed after every static one.
  (void)wake_post_mutex();
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.emplace_back([this, name] {
      set_current_thread_name(name);
      ioc_.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // No waker from another thread may be inside a post to ioc_ while it is
  // destroyed (see wake_post_mutex).
  teardown_.hold();
}

void Runtime::stop() {
  work_.reset();
  ioc_.stop();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Interval::Interval(const Executor& ex, std::chrono::steady_clock::duration period)
    : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}

Task<void> Interval::tick() {
  if (first_) {
    first_ = false;
    next_ = std::chrono::steady_clock::now() + period_;
    co_return;
  }
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  next_ += period_;
}

}  // namespace wayvane::base
