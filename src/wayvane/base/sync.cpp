#include "wayvane/base/sync.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace wayvane::base {

namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Parker

struct Parker::Handler {
  virtual ~Handler() = default;
  virtual void complete(error_code ec) = 0;
};

namespace {

// Set on the thread that holds wake_post_mutex() exclusively (WakeFenceTeardown).
thread_local bool tearing_down_runtime = false;

template <class H>
struct HandlerImpl final : Parker::Handler {
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<H, asio::any_io_executor>>(),
      asio::execution::outstanding_work.tracked))>;

  HandlerImpl(H&& h, const asio::any_io_executor& fallback)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler, fallback),
                          asio::execution::outstanding_work.tracked)) {}

  void complete(error_code ec) override {
    // The thread that tears a runtime down already holds the lock.
    std::shared_lock fence(wake_post_mutex(), std::defer_lock);
    if (!tearing_down_runtime) fence.lock();
    // The waker's thread must hold no counted work once the handler is
    // queued: the handler may run and its runtime be torn down before this
    // call returns. The count travels with the handler instead.
    //
    // Nor may it hold the last reference to a strand then: a strand's state
    // unlinks itself from its io_context's strand service when released, so
    // the copies of the executor that posting leaves on this thread would
    // touch a destroyed io_context. A handler bound to a strand therefore
    // first hops through the strand's inner executor (an io_context's is a
    // plain pointer) and is posted to the strand from one of the runtime's
    // threads, which the runtime outlives.
    using Strand = asio::strand<asio::any_io_executor>;
    if (const auto* strand = work.template target<Strand>()) {
      const auto inner =
          asio::prefer(strand->get_inner_executor(), asio::execution::outstanding_work.untracked);
      asio::post(inner, [h = std::move(handler), w = std::move(work), ec]() mutable {
        post_to(std::move(h), std::move(w), ec);
      });
      return;
    }
    post_to(std::move(handler), std::move(work), ec);
  }

  static void post_to(H&& h, WorkExecutor&& w, error_code ec) {
    const auto queue = asio::prefer(w, asio::execution::outstanding_work.untracked);
    asio::post(queue, [h = std::move(h), w = std::move(w), ec]() mutable { std::move(h)(ec); });
  }

  H handler;
  WorkExecutor work;
};

}  // namespace

class ParkedService;

std::shared_mutex& wake_post_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

void WakeFenceTeardown::hold() {
  wake_post_mutex().lock();
  held_ = true;
  tearing_down_runtime = true;
}

WakeFenceTeardown::~WakeFenceTeardown() {
  if (!held_) return;
  tearing_down_runtime = false;
  wake_post_mutex().unlock();
}

struct Parker::State {
  enum class Phase : std::uint8_t { Idle, Waiting, Woken, Cancelled };
  std::mutex mu;
  Phase phase = Phase::Idle;
  std::unique_ptr<Parker::Handler> handler;
  ParkedService* service = nullptr;  // where the parked handler is registered
};

// Knows every handler parked on an execution context. A parked coroutine and
// its Parker keep each other alive; when the context shuts down with such a
// coroutine still parked, this service destroys the handler (and with it the
// coroutine frame), as the context does with its own pending operations.
class ParkedService : public asio::execution_context::service {
 public:
  using key_type = ParkedService;
  static inline asio::execution_context::id id;

  explicit ParkedService(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Parker::State>& st) {
    std::lock_guard lock(mu_);
    parked_[st.get()] = st;
  }
  void remove(Parker::State* st) {
    std::lock_guard lock(mu_);
    parked_.erase(st);
  }

  void shutdown() override {
    std::unordered_map<Parker::State*, std::weak_ptr<Parker::State>> parked;
    {
      std::lock_guard lock(mu_);
      parked.swap(parked_);
    }
    for (auto& [raw, weak] : parked) {
      auto st = weak.lock();
      if (!st) continue;
      std::unique_ptr<Parker::Handler> handler;
      {
        std::lock_guard lock(st->mu);
        st->service = nullptr;
        if (st->phase == Parker::State::Phase::Waiting) {
          st->phase = Parker::State::Phase::Cancelled;
          handler = std::move(st->handler);
        }
      }
      handler.reset();  // destroys the parked coroutine without resuming it
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<Parker::State*, std::weak_ptr<Parker::State>> parked_;
};

namespace {
// Takes the parked handler out of `st` (lock held by the caller's guard).
std::unique_ptr<Parker::Handler> take_parked(Parker::State& st, ParkedService*& service) {
  service = st.service;
  st.service = nullptr;
  return std::move(st.handler);
}
}  // namespace

Parker::Parker() : state_(std::make_shared<State>()) {}
Parker::~Parker() = default;

Task<void> Parker::wait() {
  auto st = state_;
  auto ex = co_await asio::this_coro::executor;
  // The initiation is a named local: g++ 12 destroys lambda temporaries of a
  // co_await expression twice.
  auto initiation = [st, ex](auto handler) {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(st->mu);
    if (st->phase == State::Phase::Woken || st->phase == State::Phase::Cancelled) {
      auto ec = st->phase == State::Phase::Woken ? error_code{}
                                                 : error_code(asio::error::operation_aborted);
      lock.unlock();
      HandlerImpl<H>(std::move(handler), ex).complete(ec);
      return;
    }
    auto& service = asio::use_service<ParkedService>(asio::query(ex, asio::execution::context));
    st->handler = std::make_unique<HandlerImpl<H>>(std::move(handler), ex);
    st->phase = State::Phase::Waiting;
    st->service = &service;
    service.add(st);
    if (slot.is_connected()) {
      slot.assign([st](asio::cancellation_type) {
        std::unique_lock lock(st->mu);
        if (st->phase != State::Phase::Waiting) return;
        st->phase = State::Phase::Cancelled;
        ParkedService* service = nullptr;
        auto h = take_parked(*st, service);
        lock.unlock();
        if (service) service->remove(st.get());
        h->complete(asio::error::operation_aborted);
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      std::move(initiation), asio::use_awaitable);
}

bool Parker::wake() {
  std::unique_lock lock(state_->mu);
  switch (state_->phase) {
    case State::Phase::Idle:
      state_->phase = State::Phase::Woken;
      return true;
    case State::Phase::Waiting: {
      state_->phase = State::Phase::Woken;
      ParkedService* service = nullptr;
      auto h = take_parked(*state_, service);
      lock.unlock();
      if (service) service->remove(state_.get());
      h->complete({});
      return true;
    }
    default:
      return false;
  }
}

bool Parker::is_woken() const {
  std::lock_guard lock(state_->mu);
  return state_->phase == State::Phase::Woken;
}

// ---------------------------------------------------------------------------
// Semaphore

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::move(other.sem_);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (auto sem = std::move(sem_)) sem->release_one();
}

Task<std::expected<SemaphorePermit, AsyncSemaphore::Closed>> AsyncSemaphore::acquire() {
  auto self = shared_from_this();
  std::shared_ptr<Parker> parker;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return std::unexpected(Closed{});
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return SemaphorePermit(self);
    }
    parker = Parker::create();
    waiters_.push_back(parker);
  }
  try {
    co_await parker->wait();
  } catch (...) {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), parker);
    if (it != waiters_.end()) waiters_.erase(it);
    throw;
  }
  // Woken: a release handed us its permit unless the wake came from close().
  std::lock_guard lock(mu_);
  if (closed_ && granted_.erase(parker.get()) == 0) co_return std::unexpected(Closed{});
  granted_.erase(parker.get());
  co_return SemaphorePermit(self);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (closed_ || permits_ == 0 || !waiters_.empty()) return std::nullopt;
  --permits_;
  return SemaphorePermit(shared_from_this());
}

std::size_t AsyncSemaphore::available_permits() const {
  std::lock_guard lock(mu_);
  return permits_;
}

void AsyncSemaphore::add_permits(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) release_one();
}

void AsyncSemaphore::release_one() {
  std::unique_lock lock(mu_);
  while (!waiters_.empty()) {
    auto parker = std::move(waiters_.front());
    waiters_.pop_front();
    granted_.insert(parker.get());
    // wake() fails only for a waiter that was cancelled; its permit stays here.
    if (parker->wake()) return;
    granted_.erase(parker.get());
  }
  ++permits_;
}

void AsyncSemaphore::close() {
  std::deque<std::shared_ptr<Parker>> waiters;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->wake();
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---------------------------------------------------------------------------
// TaskTracker

struct TaskTracker::State {
  std::mutex mu;
  std::size_t count = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Parker>> waiters;

  void notify_if_done_locked(std::vector<std::shared_ptr<Parker>>& out) {
    if (closed && count == 0) out.swap(waiters);
  }
};

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Token TaskTracker::token() const {
  std::lock_guard lock(state_->mu);
  ++state_->count;
  return Token(state_);
}

TaskTracker::Token& TaskTracker::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    Token old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskTracker::Token::~Token() {
  if (!state_) return;
  std::vector<std::shared_ptr<Parker>> wake;
  {
    std::lock_guard lock(state_->mu);
    --state_->count;
    state_->notify_if_done_locked(wake);
  }
  for (auto& p : wake) p->wake();
}

namespace {

// The task's completion handler holds the tracker's count (no frame of its
// own around the task) and drops an escaping exception.
struct TrackedEnd {
  TaskTracker::Token token;
  void operator()(const std::exception_ptr&) const {}
};

// Runs `task` on `ex`, stopped by `stop` through `own`; `end` is the
// completion handler's own state (destroyed once the task has ended).
template <class End>
void spawn_with_stop(const Executor& ex, Task<void> task, const CancellationToken& stop,
                     std::shared_ptr<TaskStop> own, End end) {
  // The completion handler owns the stop, whose signal must outlive the
  // task bound to its slot.
  TaskStop& st = *own;
  asio::co_spawn(
      ex, std::move(task),
      asio::bind_cancellation_slot(
          st.slot(), [own, end = std::move(end)](std::exception_ptr) mutable { own->finish(); }));
  // Registered only now: a token cancelled already calls back at once, and
  // the emission must not race the binding above.
  // The posted handler holds the stop, so that it is released on the
  // executor, not here; the callback itself holds it weakly (small enough
  // to need no allocation of its own).
  st.keep(stop.on_cancel([weak = std::weak_ptr<TaskStop>(own)] {
    if (auto st = weak.lock()) {
      const Executor ex = st->executor();
      asio::post(ex, [st = std::move(st)] { st->stop(); });
    }
  }));
}

}  // namespace

void TaskTracker::spawn(const Executor& ex, Task<void> task) const {
  asio::co_spawn(ex, std::move(task), TrackedEnd{token()});
}

void TaskTracker::spawn(const Executor& ex, Task<void> task, const CancellationToken& stop) const {
  spawn_with_stop(ex, std::move(task), stop, TaskStop::create(ex), TrackedEnd{token()});
}

void TaskTracker::spawn_self_counted(const Executor& ex, Task<void> task,
                                     const CancellationToken& stop) const {
  spawn_with_stop(ex, std::move(task), stop, TaskStop::create(ex), TrackedEnd{});
}

void TaskTracker::spawn_self_counted(const Executor& ex, Task<void> task,
                                     const CancellationToken& stop,
                                     std::shared_ptr<TaskStop> own) const {
  spawn_with_stop(ex, std::move(task), stop, std::move(own), TrackedEnd{});
}

// ---------------------------------------------------------------------------
// TaskStop

std::shared_ptr<TaskStop> TaskStop::create(const Executor& ex) {
  return std::make_shared<TaskStop>(ex);
}

TaskStop::TaskStop(const Executor& ex) : timer_(ex) {}

void TaskStop::arm(std::chrono::steady_clock::duration limit) {
  armed_ = true;
  expired_ = false;
  const std::uint64_t generation = ++generation_;
  timer_.expires_after(limit);
  timer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    auto self = weak.lock();
    // A deadline disarmed after it passed has a newer generation.
    if (ec || !self || !self->armed_ || self->generation_ != generation) return;
    self->expired_ = true;
    self->cancel();
  });
}

bool TaskStop::disarm() {
  if (!armed_) return false;
  armed_ = false;
  ++generation_;
  if (expired_) return true;
  timer_.cancel();
  return false;
}

void TaskStop::stop() {
  stopped_ = true;
  cancel();
}

void TaskStop::cancel() {
  if (!finished_) signal_.emit(asio::cancellation_type::terminal);
}

void TaskTracker::close() const {
  std::vector<std::shared_ptr<Parker>> wake;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->notify_if_done_locked(wake);
  }
  for (auto& p : wake) p->wake();
}

void TaskTracker::reopen() const {
  std::lock_guard lock(state_->mu);
  state_->closed = false;
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t TaskTracker::len() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

Task<void> TaskTracker::wait() const {
  std::shared_ptr<Parker> parker;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed && state_->count == 0) co_return;
    parker = Parker::create();
    state_->waiters.push_back(parker);
  }
  co_await parker->wait();
}

// ---------------------------------------------------------------------------
// TaskHandle

struct TaskHandle::State {
  explicit State(Executor e) : ex(std::move(e)) {}
  Executor ex;
  asio::cancellation_signal signal;  // touched only on `ex`
  std::mutex mu;
  bool finished = false;
  bool ok = false;
  std::vector<std::shared_ptr<Parker>> joiners;
};

TaskHandle spawn(const Executor& ex, Task<void> task) {
  auto st = std::make_shared<TaskHandle::State>(ex);
  // The completion handler owns the state: the cancellation signal must
  // outlive the coroutine that is bound to its slot.
  auto on_done = [st](std::exception_ptr failure) {
    std::vector<std::shared_ptr<Parker>> joiners;
    {
      std::lock_guard lock(st->mu);
      st->finished = true;
      st->ok = failure == nullptr;
      joiners.swap(st->joiners);
    }
    for (auto& j : joiners) j->wake();
  };
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), std::move(on_done)));
  return TaskHandle(st);
}

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->ex, [st = state_] {
    {
      std::lock_guard lock(st->mu);
      if (st->finished) return;
    }
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

Task<bool> TaskHandle::join() const {
  if (!state_) co_return false;
  std::shared_ptr<Parker> parker;
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) co_return state_->ok;
    parker = Parker::create();
    state_->joiners.push_back(parker);
  }
  co_await parker->wait();
  std::lock_guard lock(state_->mu);
  co_return state_->ok;
}

void TaskSet::spawn(const Executor& ex, Task<void> task) {
  auto handle = base::spawn(ex, std::move(task));
  std::lock_guard lock(mu_);
  handles_.remove_if([](const TaskHandle& h) { return h.is_finished(); });
  handles_.push_back(std::move(handle));
}

void TaskSet::abort_all() {
  std::list<TaskHandle> handles;
  {
    std::lock_guard lock(mu_);
    handles.swap(handles_);
  }
  for (auto& h : handles) h.abort();
}

std::size_t TaskSet::len() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& h : handles_) n += h.is_finished() ? 0 : 1;
  return n;
}

}  // namespace wayvane::base
