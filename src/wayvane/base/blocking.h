// A process-wide pool of worker threads for calls that block (name
// resolution, file reads). Coroutines hand work to it and park until done.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "wayvane/base/sync.h"

namespace wayvane::base {

// Runs `fn` on a blocking worker thread. Cancelling the awaiting operation
// abandons the wait at once; a call already running finishes on its worker and
// its result is discarded.
void post_blocking(std::function<void()> fn);

// Runs `fn` on the pool and completes with its result; an exception thrown by
// `fn` is rethrown to the awaiting coroutine.
template <class F>
auto spawn_blocking(F fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  struct Shared {
    std::optional<R> result;
    std::exception_ptr failure;
    std::shared_ptr<Parker> done = Parker::create();
  };
  auto shared = std::make_shared<Shared>();
  post_blocking([shared, fn = std::move(fn)]() mutable {
    try {
      shared->result.emplace(fn());
    } catch (...) {
      shared->failure = std::current_exception();
    }
    // The waiter is the result's only owner once woken, so the result (a
    // thrown exception included) is released on the thread that consumes it.
    // An exception's reference count lives in the uninstrumented C++ runtime,
    // where ThreadSanitizer would not see this worker hand it over.
    const auto done = shared->done;
    shared.reset();
    done->wake();
  });
  co_await shared->done->wait();
  if (shared->failure) std::rethrow_exception(shared->failure);
  co_return std::move(*shared->result);
}

}  // namespace wayvane::base
