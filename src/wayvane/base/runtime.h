// The asynchronous runtime: an io_context driven by a set of named threads,
// plus helpers to run a coroutine to completion from blocking code and to bound
// an operation by a timeout.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "wayvane/base/sync.h"

namespace wayvane::base {

// An io_context run by `threads` worker threads named `name`. Destruction
// stops the context and joins the threads; every object using the context must
// be gone (or be destroyed by the context's own shutdown) by then.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 1, std::string name = "wayvane-rt");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  Executor executor() { return ioc_.get_executor(); }
  // A fresh strand: the executor for one connection's tasks.
  Executor make_strand() { return boost::asio::make_strand(ioc_); }

  // Runs `task` on a strand of this runtime and blocks the calling thread
  // (which must not be one of the runtime's) until it completes; rethrows
  // what the task threw.
  template <class T>
  T block_on(Task<T> task) {
    auto fut = boost::asio::co_spawn(make_strand(), std::move(task), boost::asio::use_future);
    return fut.get();
  }

  void stop();

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

struct Elapsed {};

// Runs `op` bounded by `limit`; when the time runs out first the operation is
// cancelled (and abandoned) and Elapsed is returned.
template <class T>
Task<std::expected<T, Elapsed>> with_timeout(std::chrono::steady_clock::duration limit,
                                             Task<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 1) co_return std::unexpected(Elapsed{});
  co_return std::move(std::get<0>(result));
}

inline Task<std::expected<void, Elapsed>> with_timeout(std::chrono::steady_clock::duration limit,
                                                       Task<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 1) co_return std::unexpected(Elapsed{});
  co_return std::expected<void, Elapsed>{};
}

// Suspends the calling coroutine for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A periodic timer: the first tick completes at once, then every `period`;
// missed ticks fire back to back (as a catch-up burst).
class Interval {
 public:
  Interval(const Executor& ex, std::chrono::steady_clock::duration period);
  Task<void> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  bool first_ = true;
};

}  // namespace wayvane::base
