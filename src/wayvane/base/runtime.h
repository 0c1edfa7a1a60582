// The asynchronous runtime: an io_context driven by a set of named threads,
// plus helpers to run a coroutine to completion from blocking code and to bound
// an operation by a timeout.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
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

namespace detail {

template <class T>
struct OutcomeOf {
  using type = T;
};
template <>
struct OutcomeOf<void> {
  using type = std::monostate;
};

template <class T>
Task<std::optional<typename OutcomeOf<T>::type>> into_optional(Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(op));
  }
}

}  // namespace detail

// Runs `a` and `b` at once. The first to finish decides, whether it returned
// or threw; the other is cancelled and awaited, and its result dropped. The
// deciding exception is rethrown as it is: an operation that fails ends the
// race at once (it does not wait for the other branch to succeed), and a
// caller that is itself cancelled sees operation_aborted, not a bundle of
// both branches' exceptions. A `void` operation yields std::monostate.
template <class A, class B>
Task<std::variant<typename detail::OutcomeOf<A>::type, typename detail::OutcomeOf<B>::type>>
first_of(Task<A> a, Task<B> b) {
  using Result =
      std::variant<typename detail::OutcomeOf<A>::type, typename detail::OutcomeOf<B>::type>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, ex0, r0, ex1, r1] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::into_optional(std::move(a)), boost::asio::deferred),
          boost::asio::co_spawn(ex, detail::into_optional(std::move(b)), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return Result(std::in_place_index<0>, std::move(*r0));
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return Result(std::in_place_index<1>, std::move(*r1));
}

struct Elapsed {};

// Runs `op` bounded by `limit`; when the time runs out first the operation is
// cancelled (and abandoned) and Elapsed is returned. An exception of `op` is
// rethrown at once.
template <class T>
Task<std::expected<T, Elapsed>> with_timeout(std::chrono::steady_clock::duration limit,
                                             Task<T> op) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await first_of(std::move(op), timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(result));
  }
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
