#include "wayvane/base/signals.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "wayvane/base/sync.h"
#include "wayvane/base/thread.h"

namespace wayvane::base {

namespace {

constexpr std::size_t kKindCount = 3;
constexpr std::array<int, kKindCount> kNumbers{SIGINT, SIGTERM, SIGHUP};

std::uint8_t bit(std::size_t index) { return static_cast<std::uint8_t>(1u << index); }

// What the signal handler reads: lock-free atomics, and the previous
// disposition, written before the handler is installed and never again.
struct HandlerSlot {
  std::atomic<int> subscribers{0};
  // A byte for this signal is in the pipe and not yet read; keeps the pipe
  // from filling up under a signal storm (at most one byte per signal).
  std::atomic<bool> queued{false};
  struct sigaction previous {};
  bool installed = false;  // guarded by the dispatcher's mutex
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constinit std::array<HandlerSlot, kKindCount> g_slots{};
constinit std::atomic<int> g_pipe_write{-1};
constinit std::atomic<int> g_pipe_read{-1};
// Run on the reader thread before a default action ends the process.
constinit std::atomic<void (*)()> g_cleanup{nullptr};
// A byte above the signal indexes asks the reader for the cleanup and the
// default action of the signal `byte - kKindCount`; sent once.
constinit std::atomic<bool> g_ending{false};
// The process that made the pipe. A forked child that gets a signal before
// its fork handler has run (a signal sent while it waited for its first
// turn on a CPU is delivered right then) still has the parent's handler,
// subscriptions and pipe: the signal must not reach the parent's service.
constinit std::atomic<pid_t> g_pipe_owner{0};

int index_of(int signo) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (kNumbers[i] == signo) return static_cast<int>(i);
  }
  return -1;
}

// Only async-signal-safe calls from here to on_signal.
void reraise_with_default(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  // The signal is blocked while its handler runs: it is delivered again, to
  // the default action, as soon as the handler returns.
  ::raise(signo);
}

void chain_previous(const struct sigaction& previous, int signo, siginfo_t* info, void* context,
                    bool subscribed) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signo, info, context);
      return;
    }
  } else if (previous.sa_handler == SIG_IGN) {
    return;
  } else if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(signo);
    return;
  }
  // The default action of all three signals ends the process; a subscribed
  // service takes its place.
  if (subscribed) return;
  const int fd = g_pipe_write.load(std::memory_order_acquire);
  // A forked child whose fork handler has not run yet holds the parent's
  // pipe: the parent's reader must not end the parent for the child's signal.
  if (signo != SIGINT && fd >= 0 && g_cleanup.load(std::memory_order_acquire) != nullptr &&
      ::getpid() == g_pipe_owner.load(std::memory_order_acquire)) {
    // Already on its way: the process ends as soon as the cleanup is done.
    if (g_ending.exchange(true, std::memory_order_acq_rel)) return;
    const auto byte = static_cast<unsigned char>(kKindCount + index_of(signo));
    if (::write(fd, &byte, 1) == 1) return;
  }
  reraise_with_default(signo);
}

void on_signal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (int index = index_of(signo); index >= 0) {
    HandlerSlot& slot = g_slots[index];
    const bool subscribed = slot.subscribers.load(std::memory_order_acquire) > 0 &&
                            ::getpid() == g_pipe_owner.load(std::memory_order_acquire);
    if (subscribed && !slot.queued.exchange(true, std::memory_order_acq_rel)) {
      const auto byte = static_cast<unsigned char>(index);
      const int fd = g_pipe_write.load(std::memory_order_acquire);
      if (fd < 0 || ::write(fd, &byte, 1) != 1) slot.queued.store(false, std::memory_order_release);
    }
    chain_previous(slot.previous, signo, info, context, subscribed);
  }
  errno = saved_errno;
}

}  // namespace

struct SignalSubscription::State {
  std::uint8_t mask = 0;  // the kinds subscribed to, one bit each
  // Guarded by the dispatcher's mutex.
  std::uint8_t pending = 0;
  std::uint8_t next_turn = 0;
  bool closed = false;
  std::shared_ptr<Parker> parker;
};

namespace {

using State = SignalSubscription::State;

struct Dispatcher {
  std::mutex mu;
  std::vector<std::shared_ptr<State>> subscribers;
  bool reader_started = false;
};

void forget_in_forked_child();

// Never destroyed: the reader thread and late signals may outlive static
// destruction.
Dispatcher& dispatcher() {
  static auto* instance = [] {
    auto* created = new Dispatcher;
    // Held across a fork, so the child finds it in a known state.
    ::pthread_atfork([] { dispatcher().mu.lock(); }, [] { dispatcher().mu.unlock(); },
                     forget_in_forked_child);
    return created;
  }();
  return *instance;
}

// A forked child has no reader thread and runs none of its parent's
// services: it must not write into the parent's pipe (the parent would take
// the child's signals for its own) nor swallow its own signals. The child
// forgets every subscription and the pipe, and its signals go back to the
// dispositions found before the dispatcher installed its handler. Runs in
// the child right after the fork, with the dispatcher's lock held.
void forget_in_forked_child() {
  Dispatcher& d = dispatcher();
  for (std::size_t i = 0; i < kKindCount; ++i) {
    HandlerSlot& slot = g_slots[i];
    slot.subscribers.store(0, std::memory_order_relaxed);
    slot.queued.store(false, std::memory_order_relaxed);
    if (slot.installed) {
      ::sigaction(kNumbers[i], &slot.previous, nullptr);
      slot.installed = false;
    }
  }
  g_ending.store(false, std::memory_order_relaxed);
  for (const int fd : {g_pipe_write.exchange(-1), g_pipe_read.exchange(-1)}) {
    if (fd >= 0) ::close(fd);
  }
  // The child's copies of the parent's subscriptions end here; unsubscribing
  // one later finds it gone and changes nothing.
  for (const auto& sub : d.subscribers) sub->closed = true;
  d.subscribers.clear();
  d.reader_started = false;
  d.mu.unlock();
}

void fan_out(std::size_t index) {
  std::vector<std::shared_ptr<Parker>> to_wake;
  {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mu);
    for (const auto& sub : d.subscribers) {
      if (!(sub->mask & bit(index))) continue;
      sub->pending |= bit(index);
      if (sub->parker) to_wake.push_back(std::move(sub->parker));
    }
  }
  for (const auto& parker : to_wake) parker->wake();
}

// On the reader thread, which blocks every signal: the signal goes to the
// process, whose other threads take it with its default action.
void end_with_default(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  ::kill(::getpid(), signo);
}

void reader_loop(int fd) {
  set_current_thread_name("wayvane-signals");
  std::array<unsigned char, 16> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      const std::size_t index = buf[i];
      if (index >= 2 * kKindCount) continue;
      if (index >= kKindCount) {
        if (auto* cleanup = g_cleanup.load(std::memory_order_acquire)) cleanup();
        end_with_default(kNumbers[index - kKindCount]);
        continue;
      }
      // Cleared before the fan-out: a delivery during it queues a new byte.
      g_slots[index].queued.store(false, std::memory_order_release);
      fan_out(index);
    }
  }
}

IoResult<void> start_reader_locked() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_os(errno));
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(IoError::from_os(err));
  }
  // The reader thread blocks every signal, so it never runs a handler itself.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int err = 0;
  try {
    std::thread(reader_loop, fds[0]).detach();
  } catch (const std::system_error& e) {
    err = e.code().value();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(IoError::from_os(err));
  }
  g_pipe_owner.store(::getpid(), std::memory_order_release);
  g_pipe_read.store(fds[0], std::memory_order_release);
  g_pipe_write.store(fds[1], std::memory_order_release);
  return {};
}

// The current disposition of `signo` is "ignore".
bool is_ignored(int signo) {
  struct sigaction current {};
  if (::sigaction(signo, nullptr, &current) != 0) return false;
  return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
}

IoResult<void> install_locked(std::size_t index) {
  HandlerSlot& slot = g_slots[index];
  if (slot.installed) return {};
  const int signo = kNumbers[index];
  struct sigaction previous {};
  if (::sigaction(signo, nullptr, &previous) != 0) {
    return std::unexpected(IoError::from_os(errno));
  }
  slot.previous = previous;
  const bool previous_is_function =
      (previous.sa_flags & SA_SIGINFO)
          ? previous.sa_sigaction != nullptr
          : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
  struct sigaction ours {};
  ours.sa_sigaction = on_signal;
  sigemptyset(&ours.sa_mask);
  // Keep the restart behaviour a chained handler chose: the Python
  // interpreter wants interrupted system calls to return EINTR.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK |
                  (previous_is_function ? (previous.sa_flags & SA_RESTART) : SA_RESTART);
  if (::sigaction(signo, &ours, nullptr) != 0) return std::unexpected(IoError::from_os(errno));
  slot.installed = true;
  return {};
}

std::optional<SignalKind> take_pending_locked(State& st) {
  for (std::size_t step = 0; step < kKindCount; ++step) {
    const std::size_t index = (st.next_turn + step) % kKindCount;
    if (st.pending & bit(index)) {
      st.pending &= static_cast<std::uint8_t>(~bit(index));
      st.next_turn = static_cast<std::uint8_t>((index + 1) % kKindCount);
      return static_cast<SignalKind>(index);
    }
  }
  return std::nullopt;
}

}  // namespace

IoResult<void> set_termination_cleanup(void (*cleanup)()) {
  g_cleanup.store(cleanup, std::memory_order_release);
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mu);
  if (!d.reader_started) {
    if (auto started = start_reader_locked(); !started) return std::unexpected(started.error());
    d.reader_started = true;
  }
  for (const SignalKind kind : {SignalKind::Terminate, SignalKind::Hangup}) {
    if (auto installed = install_locked(static_cast<std::size_t>(kind)); !installed) {
      return std::unexpected(installed.error());
    }
  }
  return {};
}

int signal_number(SignalKind kind) { return kNumbers[static_cast<std::size_t>(kind)]; }

std::string_view signal_name(SignalKind kind) {
  switch (kind) {
    case SignalKind::Interrupt:
      return "SIGINT";
    case SignalKind::Terminate:
      return "SIGTERM";
    case SignalKind::Hangup:
      return "SIGHUP";
  }
  return "?";
}

IoResult<SignalSubscription> SignalSubscription::create(std::initializer_list<SignalKind> kinds) {
  auto state = std::make_shared<State>();
  for (SignalKind kind : kinds) state->mask |= bit(static_cast<std::size_t>(kind));

  {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mu);
    // The shell starts background jobs (and nohup its commands) with SIGINT
    // ignored, so that a Ctrl-C meant for the foreground leaves them alone;
    // a program keeps it so.
    const std::size_t interrupt = static_cast<std::size_t>(SignalKind::Interrupt);
    if ((state->mask & bit(interrupt)) && is_ignored(SIGINT)) {
      state->mask &= static_cast<std::uint8_t>(~bit(interrupt));
    }
    if (!d.reader_started) {
      if (auto started = start_reader_locked(); !started) return std::unexpected(started.error());
      d.reader_started = true;
    }
    for (std::size_t i = 0; i < kKindCount; ++i) {
      if (!(state->mask & bit(i))) continue;
      if (auto installed = install_locked(i); !installed) {
        return std::unexpected(installed.error());
      }
    }
    d.subscribers.push_back(state);
    for (std::size_t i = 0; i < kKindCount; ++i) {
      if (state->mask & bit(i)) g_slots[i].subscribers.fetch_add(1, std::memory_order_release);
    }
  }
  // Built without the lock: the moved-from temporary's destructor takes it.
  return SignalSubscription(std::move(state));
}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    state_ = std::move(other.state_);
  }
  return *this;
}

SignalSubscription::~SignalSubscription() { unsubscribe(); }

// The state pointer itself is read and cleared under the dispatcher's lock:
// another thread may unsubscribe while a wait is in progress.
void SignalSubscription::unsubscribe() {
  std::shared_ptr<Parker> parker;
  {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mu);
    auto st = std::move(state_);
    if (!st) return;
    // Not found: a subscription inherited through a fork, already forgotten.
    if (std::erase(d.subscribers, st) != 0) {
      for (std::size_t i = 0; i < kKindCount; ++i) {
        if (st->mask & bit(i)) g_slots[i].subscribers.fetch_sub(1, std::memory_order_release);
      }
    }
    st->closed = true;
    parker = std::move(st->parker);
  }
  if (parker) parker->wake();
}

bool SignalSubscription::is_subscribed() const {
  std::lock_guard lock(dispatcher().mu);
  return state_ != nullptr;
}

std::optional<SignalKind> SignalSubscription::try_next() {
  std::lock_guard lock(dispatcher().mu);
  if (!state_) return std::nullopt;
  return take_pending_locked(*state_);
}

Task<SignalKind> SignalSubscription::next() {
  // The frame keeps the state: unsubscribing from another thread ends the
  // wait instead of leaving it dangling.
  std::shared_ptr<State> st;
  {
    std::lock_guard lock(dispatcher().mu);
    st = state_;
  }
  if (!st) throw boost::system::system_error(boost::asio::error::bad_descriptor);
  for (;;) {
    std::optional<SignalKind> taken;
    std::shared_ptr<Parker> parker;
    {
      std::lock_guard lock(dispatcher().mu);
      if (st->closed) throw boost::system::system_error(boost::asio::error::operation_aborted);
      taken = take_pending_locked(*st);
      if (!taken) {
        parker = Parker::create();
        st->parker = parker;
      }
    }
    if (taken) co_return *taken;
    // Cancellation throws here and leaves `pending` as it is.
    co_await parker->wait();
  }
}

}  // namespace wayvane::base
