// The process-wide signal dispatcher. Handlers stay installed for the life of
// a process, so every case runs in a forked child of its own (forked before
// this process ever subscribes) and reports through its exit status; a child
// that hangs is ended by its own alarm.
#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "wayvane/base/runtime.h"
#include "wayvane/base/signals.h"

namespace wayvane::base {
namespace {

using namespace std::chrono_literals;

// Inside a child: report the failed condition and its line as the exit code.
#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
      return __LINE__ % 250 + 1;                                                    \
    }                                                                               \
  } while (0)

struct ChildResult {
  int status = 0;
  std::string marks;  // what the child wrote to its mark pipe
};

int g_mark_fd = -1;
// Lets a child say how far it got before ending in a way its exit code cannot show.
void mark(char c) { (void)!::write(g_mark_fd, &c, 1); }

ChildResult run_in_child(const std::function<int()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_mark_fd = fds[1];
    ::alarm(30);
    ::_exit(body());
  }
  ::close(fds[1]);
  ChildResult result;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.marks.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

void expect_clean_exit(const ChildResult& r) {
  ASSERT_TRUE(WIFEXITED(r.status)) << "child ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << "see the child's message above";
}

// The next delivery, or nothing when none comes within a generous bound.
std::optional<SignalKind> next_within(Runtime& rt, SignalSubscription& sub) {
  auto r = rt.block_on(with_timeout(10s, sub.next()));
  if (!r) return std::nullopt;
  return *r;
}

TEST(Signals, EverySubscriberReceivesEachSignal) {
  expect_clean_exit(run_in_child([] {
    Runtime rt(2);
    auto both = SignalSubscription::create({SignalKind::Hangup, SignalKind::Terminate});
    auto hangup_only = SignalSubscription::create({SignalKind::Hangup});
    CHILD_CHECK(both && hangup_only);
    ::raise(SIGHUP);
    CHILD_CHECK(next_within(rt, *both) == SignalKind::Hangup);
    CHILD_CHECK(next_within(rt, *hangup_only) == SignalKind::Hangup);
    ::raise(SIGTERM);
    CHILD_CHECK(next_within(rt, *both) == SignalKind::Terminate);
    // A subscriber that did not ask for SIGTERM never sees it.
    auto marker = SignalSubscription::create({SignalKind::Terminate});
    ::raise(SIGTERM);
    CHILD_CHECK(next_within(rt, *marker) == SignalKind::Terminate);
    CHILD_CHECK(!hangup_only->try_next());
    return 0;
  }));
}

TEST(Signals, UntakenDeliveriesCoalesceAndWaitForTheNextCall) {
  expect_clean_exit(run_in_child([] {
    Runtime rt(2);
    auto sub = SignalSubscription::create({SignalKind::Hangup});
    auto marker = SignalSubscription::create({SignalKind::Terminate});
    CHILD_CHECK(sub && marker);
    for (int i = 0; i < 3; ++i) ::raise(SIGHUP);
    // The reader handles deliveries in order: once the later SIGTERM has
    // arrived, every SIGHUP has been handed out.
    ::raise(SIGTERM);
    CHILD_CHECK(next_within(rt, *marker) == SignalKind::Terminate);
    CHILD_CHECK(sub->try_next() == SignalKind::Hangup);
    CHILD_CHECK(!sub->try_next());
    // A delivery after the pending one was taken is a new one.
    ::raise(SIGHUP);
    CHILD_CHECK(next_within(rt, *sub) == SignalKind::Hangup);
    return 0;
  }));
}

TEST(Signals, CancelledWaitLosesNothingAndPendingKindsTakeTurns) {
  expect_clean_exit(run_in_child([] {
    Runtime rt(2);
    auto sub = SignalSubscription::create(
        {SignalKind::Interrupt, SignalKind::Terminate, SignalKind::Hangup});
    CHILD_CHECK(sub);
    auto timed_out = rt.block_on(with_timeout(20ms, sub->next()));
    CHILD_CHECK(!timed_out);
    ::raise(SIGHUP);
    CHILD_CHECK(next_within(rt, *sub) == SignalKind::Hangup);

    auto marker = SignalSubscription::create({SignalKind::Terminate});
    ::raise(SIGINT);
    ::raise(SIGHUP);
    ::raise(SIGTERM);
    CHILD_CHECK(next_within(rt, *marker) == SignalKind::Terminate);
    std::vector<SignalKind> taken;
    for (int i = 0; i < 3; ++i) {
      auto k = next_within(rt, *sub);
      CHILD_CHECK(k);
      taken.push_back(*k);
    }
    std::sort(taken.begin(), taken.end());
    CHILD_CHECK(
        (taken == std::vector{SignalKind::Interrupt, SignalKind::Terminate, SignalKind::Hangup}));
    CHILD_CHECK(!sub->try_next());
    return 0;
  }));
}

std::atomic<int> g_own_handler_calls{0};
void own_handler(int) { ++g_own_handler_calls; }

TEST(Signals, HandlerInstalledBeforeIsCalledWithAndAfterSubscribers) {
  expect_clean_exit(run_in_child([] {
    struct sigaction own {};
    own.sa_handler = own_handler;
    sigemptyset(&own.sa_mask);
    CHILD_CHECK(::sigaction(SIGINT, &own, nullptr) == 0);

    Runtime rt(2);
    {
      auto sub = SignalSubscription::create({SignalKind::Interrupt});
      CHILD_CHECK(sub);
      ::raise(SIGINT);
      CHILD_CHECK(next_within(rt, *sub) == SignalKind::Interrupt);
      CHILD_CHECK(g_own_handler_calls == 1);
    }
    // The last subscriber is gone: the host's handler still gets Ctrl-C.
    ::raise(SIGINT);
    ::raise(SIGINT);
    CHILD_CHECK(g_own_handler_calls == 3);
    return 0;
  }));
}

TEST(Signals, DefaultActionAppliesOnlyWhileNobodySubscribes) {
  const ChildResult r = run_in_child([] {
    Runtime rt(2);
    auto sub = SignalSubscription::create({SignalKind::Terminate});
    CHILD_CHECK(sub);
    ::raise(SIGTERM);
    CHILD_CHECK(next_within(rt, *sub) == SignalKind::Terminate);
    mark('s');  // survived SIGTERM while subscribed
    sub->unsubscribe();
    ::raise(SIGTERM);
    mark('x');
    return 0;
  });
  EXPECT_EQ(r.marks, "s");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "exit status " << WEXITSTATUS(r.status);
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
}

// The cleanup runs only where the default action is about to end the
// process, and the process then ends by that signal all the same.
TEST(Signals, TerminationCleanupRunsBeforeTheDefaultAction) {
  const ChildResult r = run_in_child([] {
    CHILD_CHECK(set_termination_cleanup([] { mark('c'); }));
    Runtime rt(2);
    auto sub = SignalSubscription::create({SignalKind::Terminate});
    CHILD_CHECK(sub);
    ::raise(SIGTERM);
    CHILD_CHECK(next_within(rt, *sub) == SignalKind::Terminate);
    mark('s');  // subscribed: no cleanup, no end
    sub->unsubscribe();
    ::raise(SIGHUP);
    std::this_thread::sleep_for(10s);
    mark('x');
    return 0;
  });
  EXPECT_EQ(r.marks, "sc");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "exit status " << WEXITSTATUS(r.status);
  EXPECT_EQ(WTERMSIG(r.status), SIGHUP);
}

TEST(Signals, IgnoredSignalStaysIgnoredWithoutSubscribers) {
  expect_clean_exit(run_in_child([] {
    CHILD_CHECK(::signal(SIGHUP, SIG_IGN) != SIG_ERR);
    Runtime rt(2);
    auto sub = SignalSubscription::create({SignalKind::Hangup});
    CHILD_CHECK(sub);
    ::raise(SIGHUP);
    CHILD_CHECK(next_within(rt, *sub) == SignalKind::Hangup);
    sub->unsubscribe();
    ::raise(SIGHUP);
    return 0;
  }));
}

// A program started with SIGINT ignored (in the background, under nohup)
// keeps it ignored: a subscription neither installs a handler for it nor
// sees it, and still gets the other signals it asked for.
TEST(Signals, InterruptIgnoredAtSubscriptionStaysIgnored) {
  expect_clean_exit(run_in_child([] {
    CHILD_CHECK(::signal(SIGINT, SIG_IGN) != SIG_ERR);
    Runtime rt(2);
    auto sub = SignalSubscription::create({SignalKind::Interrupt, SignalKind::Terminate});
    CHILD_CHECK(sub);
    struct sigaction current {};
    CHILD_CHECK(::sigaction(SIGINT, nullptr, &current) == 0);
    CHILD_CHECK(!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN);
    ::raise(SIGINT);
    ::raise(SIGTERM);
    CHILD_CHECK(next_within(rt, *sub) == SignalKind::Terminate);
    CHILD_CHECK(!sub->try_next().has_value());
    return 0;
  }));
}

// Forks from a process that subscribed: `body` runs in the grandchild; its
// wait status comes back.
int status_of_fork(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A child forked from a subscribed process neither stops its parent's
// service with its own signals nor survives them: it forgets the parent's
// subscriptions and pipe. A new subscription in the child works on its own.
TEST(Signals, ForkedChildForgetsItsParentsSubscriptions) {
  expect_clean_exit(run_in_child([] {
    Runtime rt(2);
    auto sub = SignalSubscription::create({SignalKind::Terminate, SignalKind::Hangup});
    CHILD_CHECK(sub);

    const int terminated = status_of_fork([] {
      ::raise(SIGTERM);
      return 0;
    });
    CHILD_CHECK(WIFSIGNALED(terminated) && WTERMSIG(terminated) == SIGTERM);

#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot start threads in a child forked from a
    // multi-threaded process (it ends the child), and the child's own
    // subscription needs a runtime; the rest of the case runs under it.
    const int own = status_of_fork([] {
      Runtime child_rt(1);
      auto child_sub = SignalSubscription::create({SignalKind::Hangup});
      if (!child_sub) return 10;
      ::raise(SIGHUP);
      if (next_within(child_rt, *child_sub) != SignalKind::Hangup) return 11;
      child_sub->unsubscribe();
      return 0;
    });
    CHILD_CHECK(WIFEXITED(own) && WEXITSTATUS(own) == 0);
#endif

    // Nothing of the children's signals reached this process.
    CHILD_CHECK(!rt.block_on(with_timeout(300ms, sub->next())));
    ::raise(SIGHUP);
    CHILD_CHECK(next_within(rt, *sub) == SignalKind::Hangup);
    return 0;
  }));
}

// A signal that reaches a forked child before the dispatcher's fork handler
// ran (one sent while the child waited for its first turn on a CPU) is the
// child's too, not its parent's. Here a fork handler registered before the
// dispatcher's raises it at that moment.
std::atomic<bool> g_raise_in_forked_child{false};

TEST(Signals, ASignalThatComesBeforeTheForkHandlerRanIsTheChilds) {
  expect_clean_exit(run_in_child([] {
    ::pthread_atfork(nullptr, nullptr, [] {
      if (g_raise_in_forked_child) ::raise(SIGTERM);
    });
    Runtime rt(2);
    auto sub = SignalSubscription::create({SignalKind::Terminate});
    CHILD_CHECK(sub);
    g_raise_in_forked_child = true;
    const int status = status_of_fork([] { return 0; });
    g_raise_in_forked_child = false;
    CHILD_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    CHILD_CHECK(!rt.block_on(with_timeout(300ms, sub->next())));
    return 0;
  }));
}

TEST(Signals, SubscriptionsComeAndGoFromManyThreads) {
  expect_clean_exit(run_in_child([] {
    Runtime rt(2);
    auto keeper = SignalSubscription::create({SignalKind::Hangup});
    CHILD_CHECK(keeper);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 300 && !stop; ++i) {
          auto sub = SignalSubscription::create({SignalKind::Hangup, SignalKind::Interrupt});
          if (!sub) {
            ++failures;
            continue;
          }
          SignalSubscription moved = std::move(*sub);
          (void)moved.try_next();
        }
      });
    }
    for (int i = 0; i < 100; ++i) ::raise(SIGHUP);
    for (auto& t : threads) t.join();
    CHILD_CHECK(failures == 0);
    CHILD_CHECK(next_within(rt, *keeper) == SignalKind::Hangup);

    // Unsubscribing from another thread ends a wait in progress.
    auto waited = SignalSubscription::create({SignalKind::Hangup});
    CHILD_CHECK(waited);
    std::thread ender([&] {
      std::this_thread::sleep_for(50ms);
      waited->unsubscribe();
    });
    bool ended = false;
    try {
      (void)rt.block_on(waited->next());
    } catch (const boost::system::system_error&) {
      ended = true;  // operation_aborted, or bad_descriptor if it ended first
    }
    ender.join();
    CHILD_CHECK(ended);
    CHILD_CHECK(!waited->is_subscribed());
    return 0;
  }));
}

TEST(Signals, NamesAndNumbers) {
  EXPECT_EQ(signal_number(SignalKind::Interrupt), SIGINT);
  EXPECT_EQ(signal_number(SignalKind::Terminate), SIGTERM);
  EXPECT_EQ(signal_number(SignalKind::Hangup), SIGHUP);
  EXPECT_EQ(signal_name(SignalKind::Interrupt), "SIGINT");
  EXPECT_EQ(signal_name(SignalKind::Terminate), "SIGTERM");
  EXPECT_EQ(signal_name(SignalKind::Hangup), "SIGHUP");
}

}  // namespace
}  // namespace wayvane::base
