// How a blocking call of this layer lets its caller stop it midway. The
// Python module hands one to every call that may wait long, so that Ctrl-C
// (a signal handler that raises) ends the wait as it ends Python's own
// blocking calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace wayvane::embed {

// The longest a call that takes an active Interrupt waits between two
// questions.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{100};

// A request, from any thread, that the calls on one object stop at once:
// a close() of a stream while another thread's read waits on it. Once
// requested it stays requested. Unlike an Interrupt's question, which a
// waiting call asks between slices, the request wakes the waiting calls.
class CancelSignal {
 public:
  // Throws std::system_error when no event descriptor can be made.
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Any thread, any number of times.
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Readable once requested; a poll(2) waits on it beside its own descriptor.
  int fd() const { return fd_; }

  // While the returned guard lives, `wake` runs (on the requesting thread)
  // when the signal is requested, or at once when it has been already. The
  // guard's destructor waits for a `wake` that is running.
  class Waker {
   public:
    Waker() = default;
    Waker(Waker&& other) noexcept
        : signal_(std::exchange(other.signal_, nullptr)), it_(other.it_) {}
    Waker& operator=(Waker&& other) noexcept {
      if (this != &other) {
        reset();
        signal_ = std::exchange(other.signal_, nullptr);
        it_ = other.it_;
      }
      return *this;
    }
    ~Waker() { reset(); }

   private:
    friend class CancelSignal;
    using Entry = std::list<std::function<void()>>::iterator;
    Waker(const CancelSignal* signal, Entry it) : signal_(signal), it_(it) {}
    void reset() noexcept;
    const CancelSignal* signal_ = nullptr;
    Entry it_;
  };
  [[nodiscard]] Waker on_request(std::function<void()> wake) const;

 private:
  std::atomic<bool> requested_{false};
  int fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::list<std::function<void()>> wakers_;
};

// A call given an active Interrupt waits in slices of at most
// kInterruptCheckInterval and asks `requested()` between them, on the
// calling thread, with none of its own locks held. Once the answer is yes
// the call gives its operation up (each call says what is left of it) and
// reports that it was interrupted. An Interrupt may also watch a
// CancelSignal, whose request ends the wait at once and counts as a yes.
// An inactive Interrupt (default) is never asked: its calls wait without
// slices.
class Interrupt {
 public:
  Interrupt() = default;
  explicit Interrupt(std::function<bool()> requested) : requested_(std::move(requested)) {}

  // This interrupt, also watching `cancel` (which must outlive the calls).
  Interrupt watching(const CancelSignal& cancel) const {
    Interrupt both = *this;
    both.cancel_ = &cancel;
    return both;
  }

  bool active() const { return static_cast<bool>(requested_) || cancel_ != nullptr; }
  // Whether the call must ask between slices; a CancelSignal alone wakes it.
  bool sliced() const { return static_cast<bool>(requested_); }
  // Asks once. Keeps answering yes after the first yes is not required of
  // the function; callers ask at most until the first yes.
  bool requested() const { return cancelled() || (requested_ && requested_()); }
  // The watched CancelSignal was requested (no question asked).
  bool cancelled() const { return cancel_ != nullptr && cancel_->requested(); }
  const CancelSignal* cancel() const { return cancel_; }

 private:
  std::function<bool()> requested_;
  const CancelSignal* cancel_ = nullptr;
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
  CancelSignal::Waker waker;
  if (const CancelSignal* cancel = interrupt.cancel()) {
    lock.unlock();
    waker = cancel->on_request([&changed, mutex = lock.mutex()] {
      std::lock_guard wake(*mutex);
      changed.notify_all();
    });
    lock.lock();
  }
  const auto woken = [&] { return done() || interrupt.cancelled(); };
  bool finished = true;
  for (;;) {
    const bool ready = interrupt.sliced() ? changed.wait_for(lock, kInterruptCheckInterval, woken)
                                          : (changed.wait(lock, woken), true);
    if (ready && done()) break;
    lock.unlock();
    const bool stop = interrupt.requested();
    lock.lock();
    if (stop && !done()) {
      finished = false;
      break;
    }
  }
  if (interrupt.cancel() != nullptr) {
    // The waker takes the signal's lock, then this one: it goes without
    // this one held.
    lock.unlock();
    waker = CancelSignal::Waker();
    lock.lock();
  }
  return finished || done();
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
