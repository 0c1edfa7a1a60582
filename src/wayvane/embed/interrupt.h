// How a blocking call of this layer lets its caller stop it midway. The
// Python module hands one to every call that may wait long, so that Ctrl-C
// (a signal handler that raises) ends the wait as it ends Python's own
// blocking calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace wayvane::embed {

// The longest a call that takes an active Interrupt waits between two
// questions.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{100};

// A call given an active Interrupt waits in slices of at most
// kInterruptCheckInterval and asks `requested()` between them, on the
// calling thread, with none of its own locks held. Once the answer is yes
// the call gives its operation up (each call says what is left of it) and
// reports that it was interrupted. An inactive Interrupt (default) is never
// asked: its calls wait without slices.
class Interrupt {
 public:
  Interrupt() = default;
  explicit Interrupt(std::function<bool()> requested) : requested_(std::move(requested)) {}

  bool active() const { return static_cast<bool>(requested_); }
  // Asks once. Keeps answering yes after the first yes is not required of
  // the function; callers ask at most until the first yes.
  bool requested() const { return requested_ && requested_(); }

 private:
  std::function<bool()> requested_;
};

// Waits on `changed` (with `lock` held, as condition_variable::wait does)
// until `done()`; true then, false when `interrupt` asked to stop first.
// The lock is released while the interrupt is asked.
template <class Done>
bool wait_interruptibly(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                        Done done, const Interrupt& interrupt) {
  if (!interrupt.active()) {
    changed.wait(lock, done);
    return true;
  }
  while (!changed.wait_for(lock, kInterruptCheckInterval, done)) {
    lock.unlock();
    const bool stop = interrupt.requested();
    lock.lock();
    if (stop && !done()) return false;
  }
  return true;
}

// Takes `mutex`, waiting in slices while `interrupt` allows; false (not
// taken) when it asked to stop first.
template <class TimedMutex>
bool lock_interruptibly(TimedMutex& mutex, const Interrupt& interrupt) {
  if (!interrupt.active()) {
    mutex.lock();
    return true;
  }
  while (!mutex.try_lock_for(kInterruptCheckInterval)) {
    if (interrupt.requested()) return false;
  }
  return true;
}

}  // namespace wayvane::embed
