// Coroutine synchronisation primitives: a one-shot parking slot, an async
// semaphore, a task tracker, spawned-task handles and an unbounded queue.
// All of them may be used from any thread; none holds a lock across a wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "wayvane/base/cancel.h"
#include "wayvane/base/io.h"

namespace wayvane::base {

using Executor = boost::asio::any_io_executor;

// A one-shot slot a single coroutine parks in until another thread wakes it.
// Held shared by a Parker's waker while it queues the woken handler, and
// exclusively by a Runtime from the join of its threads until its io_context
// is gone: Asio still touches an io_context after queueing a handler from a
// thread outside it (it signals a sleeping worker after unlocking), while the
// handler may already have run and let the runtime end.
std::shared_mutex& wake_post_mutex();

// Holds wake_post_mutex() exclusively for a Runtime's teardown and marks the
// holding thread: services shut down with the io_context may wake parked
// tasks from that thread, and those wakes must not wait for the lock their
// own thread holds.
class WakeFenceTeardown {
 public:
  WakeFenceTeardown() = default;
  WakeFenceTeardown(WakeFenceTeardown&&) = delete;
  ~WakeFenceTeardown();
  void hold();

 private:
  bool held_ = false;
};

// Waking and cancelling are mutually exclusive: exactly one of them decides
// how `wait` completes, so a wake that reports success always reaches the
// waiter (nothing handed over through a wake is ever lost).
class Parker : public std::enable_shared_from_this<Parker> {
 public:
  static std::shared_ptr<Parker> create() { return std::make_shared<Parker>(); }

  // Completes when woken; throws boost::system::system_error
  // (operation_aborted) when the awaiting operation is cancelled first.
  Task<void> wait();
  // Returns false when the waiter was cancelled (or already woken).
  bool wake();
  bool is_woken() const;

  struct Handler;
  struct State;
  Parker();
  ~Parker();

 private:
  std::shared_ptr<State> state_;
};

class AsyncSemaphore;

// One permit of an AsyncSemaphore, given back on destruction.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : sem_(std::move(other.sem_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }
  void release();
  explicit operator bool() const { return sem_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<AsyncSemaphore> sem) : sem_(std::move(sem)) {}
  std::shared_ptr<AsyncSemaphore> sem_;
};

// A counting semaphore with first-come first-served waiters. A waiter that is
// cancelled never takes a permit with it.
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  static std::shared_ptr<AsyncSemaphore> create(std::size_t permits) {
    return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
  }
  struct Closed {};
  // Waits for a permit; fails with Closed once the semaphore is closed.
  Task<std::expected<SemaphorePermit, Closed>> acquire();
  std::optional<SemaphorePermit> try_acquire();
  std::size_t available_permits() const;
  void add_permits(std::size_t n);
  // Wakes every waiter with Closed; later acquires fail at once.
  void close();
  bool is_closed() const;

 private:
  friend class SemaphorePermit;
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  void release_one();
  mutable std::mutex mu_;
  std::size_t permits_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Parker>> waiters_;
  // Waiters a release handed its permit to (told apart from a close() wake).
  std::unordered_set<const Parker*> granted_;
};

// What stops a task that TaskTracker spawns with a stop token, made before
// the task so that the task can hold it too: it then bounds a stage of its
// own work by a deadline without a second task. When the deadline passes
// first, what the task waits on is cancelled as a stop cancels it (terminal
// cancellation), and disarm() tells the two apart. Used on the task's
// executor only; the task may keep a plain pointer, as the spawn keeps this
// alive until the task has ended.
class TaskStop : public std::enable_shared_from_this<TaskStop> {
 public:
  static std::shared_ptr<TaskStop> create(const Executor& ex);
  explicit TaskStop(const Executor& ex);

  // Arms a deadline `limit` from now (none is armed). A limit beyond the
  // clock's range never passes.
  void arm(std::chrono::steady_clock::duration limit);
  // Disarms it; true when it had passed and cancelled the task, whose
  // cancellation state then still shows the cancellation.
  bool disarm();
  // Whether the task's stop token has stopped it.
  bool stopped() const { return stopped_; }

  // For the spawn: the slot the task is bound to, the stop and the task's
  // end.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  void stop();
  void finish() { finished_ = true; }
  Executor executor() { return timer_.get_executor(); }
  void keep(CancellationToken::Registration registration) {
    registration_ = std::move(registration);
  }

 private:
  void cancel();

  boost::asio::cancellation_signal signal_;
  boost::asio::steady_timer timer_;
  CancellationToken::Registration registration_;
  std::uint64_t generation_ = 0;  // of the armed deadline
  bool armed_ = false;
  bool expired_ = false;
  bool finished_ = false;
  bool stopped_ = false;
};

// Counts live tasks; `wait` completes once the tracker is closed and every
// tracked task has ended.
class TaskTracker {
 public:
  TaskTracker();
  // Runs `task` on `ex` as a tracked, detached coroutine. Exceptions escaping
  // the task are swallowed (a task reports its own failures).
  void spawn(const Executor& ex, Task<void> task) const;
  // The same, and `stop` cancels the task (terminal cancellation, delivered
  // on `ex` unless the task has ended): the operation it waits on ends with
  // operation_aborted, and its cancellation state
  // (this_coro::cancellation_state) shows afterwards that it was stopped.
  // Unlike racing the task against the token, this costs no second task.
  void spawn(const Executor& ex, Task<void> task, const CancellationToken& stop) const;
  // The same for a task that carries its own count: it was given this
  // tracker's token() before the spawn and holds it in its frame, so that it
  // can hand the count to work that outlives the task (a relay that runs on
  // completion handlers once the task has returned).
  void spawn_self_counted(const Executor& ex, Task<void> task, const CancellationToken& stop) const;
  // The same with the task's stop made beforehand (TaskStop::create(ex)), so
  // that the task can bound its stages with it.
  void spawn_self_counted(const Executor& ex, Task<void> task, const CancellationToken& stop,
                          std::shared_ptr<TaskStop> own) const;
  void close() const;
  void reopen() const;
  bool is_closed() const;
  std::size_t len() const;
  Task<void> wait() const;

  struct State;

  // Held by a tracked piece of work; the tracker counts it until destroyed.
  class Token {
   public:
    Token() = default;
    Token(Token&&) noexcept = default;
    Token& operator=(Token&& other) noexcept;
    ~Token();

   private:
    friend class TaskTracker;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Token token() const;

 private:
  std::shared_ptr<State> state_;
};

// A handle to a spawned coroutine: join it, or abort it (terminal
// cancellation delivered on the task's own executor).
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool is_finished() const;
  // Completes when the task ended; true when it ran to completion without an
  // escaping exception and was not aborted.
  Task<bool> join() const;

  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Spawns `task` on `ex` and returns its handle. The task keeps running when the
// handle is dropped.
TaskHandle spawn(const Executor& ex, Task<void> task);

// A set of abortable tasks (for example one probe task per upstream).
class TaskSet {
 public:
  void spawn(const Executor& ex, Task<void> task);
  void abort_all();
  std::size_t len() const;
  ~TaskSet() { abort_all(); }

 private:
  mutable std::mutex mu_;
  std::list<TaskHandle> handles_;
};

// Multi-producer queue without a bound; `recv` waits for an item and yields
// nullopt once the queue is closed and drained.
template <class T>
class UnboundedQueue {
 public:
  static std::shared_ptr<UnboundedQueue> create() { return std::make_shared<UnboundedQueue>(); }

  // Returns false (and drops the item) when the queue is closed.
  bool send(T item) {
    std::shared_ptr<Parker> to_wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      to_wake = take_waiter_locked();
    }
    if (to_wake) to_wake->wake();
    return true;
  }

  Task<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<Parker> parker;
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (closed_) co_return std::nullopt;
        parker = Parker::create();
        waiter_ = parker;
      }
      co_await parker->wait();
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    std::shared_ptr<Parker> to_wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      to_wake = take_waiter_locked();
    }
    if (to_wake) to_wake->wake();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::shared_ptr<Parker> take_waiter_locked() {
    auto w = std::move(waiter_);
    waiter_.reset();
    return w;
  }
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<Parker> waiter_;  // single consumer
};

}  // namespace wayvane::base
