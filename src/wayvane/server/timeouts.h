// Bounding an operation by one of the connection's timeouts. Internal to the
// server's translation units.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>

#include "wayvane/base/runtime.h"

namespace wayvane::server {

// A limit so large that now + limit does not fit the clock means no limit.
inline bool deadline_overflows(std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return limit > std::chrono::steady_clock::duration::max() - now;
}

// Runs `op` until it finishes or `limit` has passed, whichever comes first;
// the loser is cancelled and awaited. Every connection goes through this
// twice, so it stays cheap: the operation runs as one task of its own and the
// timer as a plain wait, which ends without an exception when cancelled.
template <class T>
base::Task<std::expected<T, base::Elapsed>> within(std::chrono::steady_clock::duration limit,
                                                   base::Task<T> op) {
  namespace asio = boost::asio;
  if (deadline_overflows(limit)) co_return co_await std::move(op);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 1) co_return std::unexpected(base::Elapsed{});
  if (failure) std::rethrow_exception(failure);
  co_return std::move(value);
}

}  // namespace wayvane::server
