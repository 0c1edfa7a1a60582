// The asynchronous runtime: an io_context driven by a set of named threads,
// plus helpers to run a coroutine to completion from blocking code and to bound
// an operation by a timeout.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"

namespace wayvane::base {

// An executor whose handlers never run at the same time, for work that must
// not race with itself (one connection's tasks): a fresh strand of `ex`, or
// `ex` itself when it belongs to an io_context that one thread runs (a
// Runtime of one thread), where a strand would only add a second scheduling
// step to every completion.
Executor serial_executor(const Executor& ex);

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
  // The executor for one connection's tasks (see serial_executor).
  Executor make_strand() { return serial_executor(executor()); }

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
  // Taken in the destructor once the threads are joined; declared first so
  // that it is released only after the io_context is destroyed.
  WakeFenceTeardown teardown_;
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

namespace detail {

// A child task and what may stop it (a timer, a token), decided on the
// executor the task runs on: the first of its end and a stop wins.
struct StopRace {
  explicit StopRace(Executor e) : ex(std::move(e)) {}
  // On `ex`: cancels the task unless it has ended already.
  void stop() {
    if (finished || stopped) return;
    stopped = true;
    signal.emit(boost::asio::cancellation_type::terminal);
  }
  Executor ex;
  boost::asio::cancellation_signal signal;  // used on `ex` only
  bool finished = false;
  bool stopped = false;
};

// What a child task of run_stoppable completes with: its value as it is
// where Asio can hand it over so (void, or a value type with a default for
// the exception case), otherwise wrapped in an optional by into_optional,
// which costs one more coroutine frame.
template <class T, bool kDefault = std::is_default_constructible_v<T>>
struct ChildCompletion {
  static constexpr bool kDirect = true;
  using Signature = void(std::exception_ptr, T);
};
template <class T>
struct ChildCompletion<T, false> {
  static constexpr bool kDirect = false;
  using Signature = void(std::exception_ptr, std::optional<T>);
};
template <>
struct ChildCompletion<void, false> {
  static constexpr bool kDirect = true;
  using Signature = void(std::exception_ptr);
};

// Runs `task` as a child task on the caller's executor until it ends or is
// stopped; `arm(race)` sets up what stops it and returns an object kept
// alive meanwhile (a timer, a registration). `finish(outcome)` makes the
// result: nullopt when the stop came first (the task was then cancelled and
// awaited), otherwise the task's value (std::monostate for `void`); an
// exception of the task is rethrown. Cancelling the caller cancels the task.
// Unlike first_of there is no second task, and nothing is thrown when the
// task ends first: every connection runs two of these, so the result is
// made here rather than in a frame of the caller's.
template <class T, class Arm, class Finish>
auto run_stoppable(Task<T> task, Arm arm, Finish finish)
    -> Task<std::invoke_result_t<Finish, std::optional<typename OutcomeOf<T>::type>>> {
  namespace asio = boost::asio;
  using Value = typename OutcomeOf<T>::type;
  using Completion = ChildCompletion<T>;
  auto race = std::make_shared<StopRace>(co_await asio::this_coro::executor);
  const auto armed = arm(race);
  // A named local, not a temporary inside the co_await (see base/sync.cpp).
  auto initiation = [race, task = std::move(task)](auto handler) mutable {
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      outer.assign([race](asio::cancellation_type type) {
        asio::dispatch(race->ex, [race, type] { race->signal.emit(type); });
      });
    }
    auto done = [race, handler = std::move(handler)](std::exception_ptr failure,
                                                     auto&&... value) mutable {
      race->finished = true;
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(failure), std::forward<decltype(value)>(value)...);
    };
    auto bound = asio::bind_cancellation_slot(race->signal.slot(), std::move(done));
    if constexpr (Completion::kDirect) {
      asio::co_spawn(race->ex, std::move(task), std::move(bound));
    } else {
      asio::co_spawn(race->ex, into_optional(std::move(task)), std::move(bound));
    }
  };
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto outcome = co_await asio::async_initiate<decltype(token), typename Completion::Signature>(
      std::move(initiation), token);
  if (race->stopped) co_return finish(std::optional<Value>());
  if (auto failure = std::get<0>(outcome)) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<T>) {
    co_return finish(std::optional<Value>(std::in_place));
  } else if constexpr (Completion::kDirect) {
    co_return finish(std::optional<Value>(std::move(std::get<1>(outcome))));
  } else {
    co_return finish(std::move(std::get<1>(outcome)));
  }
}

}  // namespace detail

struct Elapsed {};

// Runs `op` bounded by `limit`; when the time runs out first the operation is
// cancelled (and abandoned) and Elapsed is returned. An exception of `op` is
// rethrown at once. A limit beyond the clock's range is no limit: Asio
// saturates the expiry instead of letting it wrap around.
template <class T>
Task<std::expected<T, Elapsed>> with_timeout(std::chrono::steady_clock::duration limit,
                                             Task<T> op) {
  auto arm = [limit](const std::shared_ptr<detail::StopRace>& race) {
    boost::asio::steady_timer timer(race->ex, limit);
    timer.async_wait([race](const boost::system::error_code& ec) {
      if (!ec) race->stop();
    });
    return timer;
  };
  auto finish = [](std::optional<typename detail::OutcomeOf<T>::type> outcome) {
    if (!outcome) return std::expected<T, Elapsed>(std::unexpected(Elapsed{}));
    if constexpr (std::is_void_v<T>) {
      return std::expected<void, Elapsed>{};
    } else {
      return std::expected<T, Elapsed>(std::move(*outcome));
    }
  };
  // Not a coroutine: the race's frame is the only one.
  return detail::run_stoppable(std::move(op), std::move(arm), std::move(finish));
}

namespace detail {

template <class T>
Task<std::expected<T, Elapsed>> run_deadline(TaskStop* stop,
                                             std::chrono::steady_clock::duration limit,
                                             Task<T> op) {
  stop->arm(limit);
  // The value is returned from where it is awaited: the frame holds it once.
  std::exception_ptr failure;
  bool expired = false;  // a value came, but after the deadline
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      if (!stop->disarm()) co_return std::expected<void, Elapsed>{};
    } else {
      T value = co_await std::move(op);
      if (!stop->disarm()) co_return std::move(value);
    }
    expired = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!expired && !stop->disarm()) std::rethrow_exception(failure);
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (stop->stopped()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::unexpected(Elapsed{});
}

}  // namespace detail

// with_timeout for a task with a TaskStop of its own (`stop`, null for none):
// the deadline is the task's, so no second task runs. When the time runs out
// first, the operation is cancelled as with_timeout cancels it and Elapsed is
// returned; the calling task goes on uncancelled, unless its stop came
// meanwhile, which ends it (operation_aborted is thrown).
template <class T>
Task<std::expected<T, Elapsed>> with_deadline(TaskStop* stop,
                                              std::chrono::steady_clock::duration limit,
                                              Task<T> op) {
  // Not a coroutine: one frame either way.
  if (stop == nullptr) return with_timeout(limit, std::move(op));
  return detail::run_deadline(stop, limit, std::move(op));
}

// Runs `task` until it ends or `token` is cancelled, whichever comes first
// (the task is then cancelled and awaited): the task's value (std::monostate
// for `void`), or nullopt when the token came first. An exception of the
// task is rethrown.
template <class T>
Task<std::optional<typename detail::OutcomeOf<T>::type>> until_cancelled(CancellationToken token,
                                                                         Task<T> task) {
  // The token may be cancelled on any thread; the decision is made on the
  // task's executor.
  auto arm = [token = std::move(token)](const std::shared_ptr<detail::StopRace>& race) {
    return token.on_cancel([race] { boost::asio::post(race->ex, [race] { race->stop(); }); });
  };
  auto finish = [](std::optional<typename detail::OutcomeOf<T>::type> outcome) { return outcome; };
  return detail::run_stoppable(std::move(task), std::move(arm), std::move(finish));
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
