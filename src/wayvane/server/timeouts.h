// Bounding an operation by one of the connection's timeouts. Internal to the
// server's translation units.
#pragma once

#include <chrono>
#include <expected>

#include "wayvane/base/runtime.h"

namespace wayvane::server {

// A limit so large that now + limit does not fit the clock means no limit.
inline bool deadline_overflows(std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return limit > std::chrono::steady_clock::duration::max() - now;
}

template <class T>
base::Task<std::expected<T, base::Elapsed>> unbounded(base::Task<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` until it finishes or `limit` has passed, whichever comes first;
// the loser is cancelled and awaited. A limit beyond the clock's range is
// no limit.
template <class T>
base::Task<std::expected<T, base::Elapsed>> within(std::chrono::steady_clock::duration limit,
                                                   base::Task<T> op) {
  if (deadline_overflows(limit)) return unbounded(std::move(op));
  return base::with_timeout(limit, std::move(op));
}

}  // namespace wayvane::server
