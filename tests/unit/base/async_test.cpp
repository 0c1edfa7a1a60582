// The async toolkit: semaphore, tokens, trackers, task handles, queue,
// blocking pool, prefixed stream and event capture.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "wayvane/base/blocking.h"
#include "wayvane/base/cancel.h"
#include "wayvane/base/events.h"
#include "wayvane/base/net.h"
#include "wayvane/base/prefixed_stream.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/sync.h"
#include "wayvane/base/thread.h"

namespace wayvane::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lines that tasks on several threads report, in arrival order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

class AsyncTest : public ::testing::Test {
 protected:
  Runtime rt{4, "test-rt"};
};

TEST_F(AsyncTest, SemaphoreCancelledWaiterTakesNoPermit) {
  rt.block_on([]() -> Task<void> {
    auto sem = AsyncSemaphore::create(2);
    auto p1 = co_await sem->acquire();
    auto p2 = co_await sem->acquire();
    EXPECT_TRUE(p1 && p2);
    EXPECT_EQ(sem->available_permits(), 0u);
    // A waiter that gives up must leave no trace.
    auto timed = co_await with_timeout(20ms, sem->acquire());
    EXPECT_FALSE(timed.has_value());
    p1->release();
    EXPECT_EQ(sem->available_permits(), 1u);
    auto p3 = co_await sem->acquire();
    EXPECT_TRUE(p3.has_value());
    EXPECT_EQ(sem->available_permits(), 0u);
  }());
}

TEST_F(AsyncTest, SemaphoreHandsPermitToWaiterAndCloseWakesAll) {
  rt.block_on([this]() -> Task<void> {
    auto sem = AsyncSemaphore::create(1);
    auto held = co_await sem->acquire();
    std::atomic<int> got{0};
    auto count_acquired = [](std::shared_ptr<AsyncSemaphore> sem, std::atomic<int>& hits,
                             bool want_permit) -> Task<void> {
      auto p = co_await sem->acquire();
      if (p.has_value() == want_permit) ++hits;
    };
    auto waiter = spawn(rt.make_strand(), count_acquired(sem, got, true));
    co_await sleep_for(10ms);
    held->release();
    co_await waiter.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(sem->available_permits(), 1u);

    auto held2 = co_await sem->acquire();
    std::atomic<int> closed{0};
    auto w2 = spawn(rt.make_strand(), count_acquired(sem, closed, false));
    co_await sleep_for(10ms);
    sem->close();
    co_await w2.join();
    EXPECT_EQ(closed.load(), 1);
    EXPECT_FALSE((co_await sem->acquire()).has_value());
  }());
}

TEST_F(AsyncTest, SemaphoreStressNeverLosesPermits) {
  auto sem = AsyncSemaphore::create(3);
  std::atomic<int> inside{0}, max_inside{0};
  rt.block_on([&]() -> Task<void> {
    std::vector<TaskHandle> tasks;
    auto worker = [](std::shared_ptr<AsyncSemaphore> sem, std::atomic<int>& inside,
                     std::atomic<int>& max_inside, int i) -> Task<void> {
      for (int k = 0; k < 20; ++k) {
        // Every third attempt gives up quickly, racing grants with cancellation.
        auto limit =
            (i + k) % 3 == 0 ? std::chrono::microseconds(50) : std::chrono::microseconds(100000);
        auto p = co_await with_timeout(limit, sem->acquire());
        if (!p || !*p) continue;
        int now = ++inside;
        int prev = max_inside.load();
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
        }
        co_await sleep_for(std::chrono::microseconds(100));
        --inside;
      }
    };
    for (int i = 0; i < 64; ++i) {
      tasks.push_back(spawn(rt.make_strand(), worker(sem, inside, max_inside, i)));
    }
    for (auto& t : tasks) co_await t.join();
  }());
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(sem->available_permits(), 3u);
}

TEST_F(AsyncTest, CancellationReachesChildrenOnly) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  int callbacks = 0;
  auto reg = grandchild.on_cancel([&] { ++callbacks; });
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(callbacks, 1);
  parent.cancel();
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST_F(AsyncTest, CancelledWaitCompletesFromAnotherThread) {
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  rt.block_on([&]() -> Task<void> {
    co_await token.cancelled();
    EXPECT_TRUE(token.is_cancelled());
    // An already-cancelled token completes at once.
    co_await token.cancelled();
  }());
  canceller.join();
}

TEST_F(AsyncTest, RunUntilCancelledAbandonsTheTask) {
  CancellationToken token;
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 10ms);
    t.async_wait([&](auto) { token.cancel(); });
    bool finished = co_await run_until_cancelled(token, sleep_for(1h));
    EXPECT_FALSE(finished);
    EXPECT_TRUE(co_await run_until_cancelled(CancellationToken(), sleep_for(1ms)));
  }());
}

// A value that cannot be default-constructed travels too.
struct Named {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
};

Task<Named> named_after(std::chrono::milliseconds delay, std::string name) {
  co_await sleep_for(delay);
  co_return Named(std::move(name));
}

// Sleeps for an hour; records how it ended before `until_cancelled` returns.
Task<std::unique_ptr<int>> sleeper(std::shared_ptr<std::string> ended) {
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error& e) {
    *ended = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    throw;
  }
  co_return std::make_unique<int>(1);
}

TEST_F(AsyncTest, UntilCancelledGivesTheValueOrStopsTheTaskFromAnyThread) {
  rt.block_on([]() -> Task<void> {
    // The task ends first: its value, also when it is not default-constructible.
    CancellationToken idle;
    auto named = co_await until_cancelled(idle, named_after(1ms, "first"));
    EXPECT_EQ(named ? named->name : "<stopped>", "first");
    idle.cancel();  // after the end: changes nothing
    auto number = co_await until_cancelled(CancellationToken(), []() -> Task<std::unique_ptr<int>> {
      co_return std::make_unique<int>(7);
    }());
    EXPECT_EQ(number && *number ? **number : 0, 7);

    // The token comes first, cancelled on another thread: the task is
    // cancelled and awaited before the caller goes on.
    CancellationToken token;
    std::thread canceller([token] {
      std::this_thread::sleep_for(20ms);
      token.cancel();
    });
    auto ended = std::make_shared<std::string>("running");
    auto stopped = co_await until_cancelled(token, sleeper(ended));
    canceller.join();
    EXPECT_FALSE(stopped.has_value());
    EXPECT_EQ(*ended, "aborted");

    // A token cancelled before the start stops the task at its first wait.
    auto again = co_await until_cancelled(token, named_after(1h, "never"));
    EXPECT_FALSE(again.has_value());
  }());
}

Task<int> fail_now() {
  throw std::runtime_error("broken");
  co_return 0;
}

// The first branch to end decides, also when it throws: a failing operation
// must not be held until the timer (or the token) fires, and a cancelled
// caller sees a plain operation_aborted.
TEST_F(AsyncTest, TimeoutsAndTokenRacesEndWithTheFirstOutcome) {
  rt.block_on([this]() -> Task<void> {
    const auto start = std::chrono::steady_clock::now();
    std::string seen;
    try {
      (void)co_await with_timeout(10s, fail_now());
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    EXPECT_EQ(seen, "broken");
    try {
      auto fail_void = []() -> Task<void> { co_await fail_now(); };
      (void)co_await run_until_cancelled(CancellationToken(), fail_void());
    } catch (const std::runtime_error& e) {
      seen += "+again";
    }
    EXPECT_EQ(seen, "broken+again");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // A limit beyond the clock's range is no limit, not a timer that wraps
    // around and expires at once.
    auto slow = []() -> Task<int> {
      co_await sleep_for(20ms);
      co_return 7;
    };
    auto unlimited = co_await with_timeout(std::chrono::steady_clock::duration::max(), slow());
    EXPECT_EQ(unlimited.value_or(0), 7);

    auto outcome = std::make_shared<std::string>();
    auto waiter = [](std::shared_ptr<std::string> outcome) -> Task<void> {
      try {
        (void)co_await with_timeout(1h, sleep_for(1h));
        *outcome = "returned";
      } catch (const boost::system::system_error& e) {
        *outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
      } catch (const std::exception& e) {
        *outcome = std::string("other: ") + e.what();
      }
    };
    auto handle = spawn(rt.make_strand(), waiter(outcome));
    co_await sleep_for(20ms);
    handle.abort();
    co_await handle.join();
    EXPECT_EQ(*outcome, "aborted");
  }());
}

TEST_F(AsyncTest, TrackerWaitsForClosedAndEmpty) {
  TaskTracker tracker;
  std::atomic<int> done{0};
  auto work = [](std::atomic<int>& done, int i) -> Task<void> {
    co_await sleep_for(std::chrono::milliseconds(i));
    ++done;
  };
  for (int i = 0; i < 10; ++i) tracker.spawn(rt.make_strand(), work(done, i));
  tracker.close();
  rt.block_on(tracker.wait());
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(tracker.len(), 0u);
}

// A tracked task with a stop token: the token's cancellation ends the wait
// the task is in, and the task sees afterwards that it was stopped; a task
// that ended before the token is cancelled is left alone; a token cancelled
// already stops the task at its first wait.
TEST_F(AsyncTest, TrackerStopTokenCancelsTheTaskItself) {
  auto seen = std::make_shared<Seen>();
  auto task = [](std::shared_ptr<Seen> seen, std::string name,
                 std::chrono::milliseconds wait) -> Task<void> {
    std::string ended = "slept";
    try {
      co_await sleep_for(wait);
    } catch (const boost::system::system_error& e) {
      ended = e.code() == boost::asio::error::operation_aborted ? "aborted" : "failed";
    }
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    const bool stopped = state.cancelled() != boost::asio::cancellation_type::none;
    seen->add(name + ": " + ended + (stopped ? ", stopped" : ""));
  };
  TaskTracker tracker;
  CancellationToken parent;
  CancellationToken early;
  early.cancel();
  tracker.spawn(rt.make_strand(), task(seen, "long", 1h), parent);
  tracker.spawn(rt.make_strand(), task(seen, "short", 1ms), parent);
  tracker.spawn(rt.make_strand(), task(seen, "early", 1h), early);
  rt.block_on(sleep_for(100ms));
  parent.cancel();
  tracker.close();
  rt.block_on(tracker.wait());
  std::sort(seen->lines.begin(), seen->lines.end());
  EXPECT_EQ(seen->lines, (std::vector<std::string>{"early: aborted, stopped",
                                                   "long: aborted, stopped", "short: slept"}));
  EXPECT_EQ(tracker.len(), 0u);
}

// A task spawned uncounted that holds the tracker's token itself: the count
// lives as long as the token, whether the task keeps it or hands it to work
// that outlives it; the stop token stops the task as with spawn.
TEST_F(AsyncTest, SelfCountedTaskCountsAsLongAsItsToken) {
  TaskTracker tracker;
  CancellationToken stop;
  auto handed = std::make_shared<std::optional<TaskTracker::Token>>();
  auto hands_on = [](TaskTracker::Token count,
                     std::shared_ptr<std::optional<TaskTracker::Token>> to) -> Task<void> {
    to->emplace(std::move(count));
    co_return;
  };
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto waits = [](TaskTracker::Token, std::shared_ptr<std::atomic<bool>> stopped) -> Task<void> {
    try {
      co_await sleep_for(1h);
    } catch (const boost::system::system_error&) {
      stopped->store(true);
    }
  };
  tracker.spawn_self_counted(rt.make_strand(), hands_on(tracker.token(), handed), stop);
  tracker.spawn_self_counted(rt.make_strand(), waits(tracker.token(), stopped), stop);
  rt.block_on(sleep_for(50ms));
  EXPECT_EQ(tracker.len(), 2u);
  stop.cancel();
  tracker.close();
  for (int i = 0; i < 200 && tracker.len() != 1; ++i) rt.block_on(sleep_for(5ms));
  EXPECT_TRUE(stopped->load());
  EXPECT_EQ(tracker.len(), 1u);  // the handed-on count
  handed->reset();
  rt.block_on(tracker.wait());
  EXPECT_EQ(tracker.len(), 0u);
}

// A task's own deadline bounds one stage (no second task): in time, the
// stage's value; too late, Elapsed, and the task goes on uncancelled and can
// arm the next deadline; a stop during the stage still ends the task.
TEST_F(AsyncTest, TaskDeadlineBoundsAStageAndTheTaskGoesOn) {
  auto seen = std::make_shared<Seen>();
  auto in_time = [](TaskTracker::Token, TaskStop* stop, std::shared_ptr<Seen> seen) -> Task<void> {
    auto value = co_await with_deadline(stop, 200ms, []() -> Task<int> {
      co_await sleep_for(1ms);
      co_return 7;
    }());
    // Past the disarmed deadline: nothing cancels this.
    co_await sleep_for(300ms);
    seen->add(fmt::format("in time: {}", value ? *value : -1));
  };
  auto too_late = [](TaskTracker::Token, TaskStop* stop, std::shared_ptr<Seen> seen) -> Task<void> {
    auto first = co_await with_deadline(stop, 20ms, sleep_for(1h));
    co_await sleep_for(1ms);
    auto second = co_await with_deadline(stop, 1h, sleep_for(1ms));
    auto third = co_await with_deadline(stop, 20ms, sleep_for(1h));
    seen->add(fmt::format("too late: {} {} {}", first.has_value(), second.has_value(),
                          third.has_value()));
  };
  auto stopped = [](TaskTracker::Token, TaskStop* stop, std::shared_ptr<Seen> seen) -> Task<void> {
    try {
      (void)co_await with_deadline(stop, 1h, sleep_for(1h));
      seen->add("stopped: not stopped");
    } catch (const boost::system::system_error& e) {
      seen->add(fmt::format("stopped: {}", e.code() == asio::error::operation_aborted));
    }
  };
  auto failing = [](TaskTracker::Token, TaskStop* stop, std::shared_ptr<Seen> seen) -> Task<void> {
    try {
      (void)co_await with_deadline(stop, 1h, []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("broken");
      }());
    } catch (const std::runtime_error& e) {
      seen->add(fmt::format("failing: {}", e.what()));
    }
  };
  TaskTracker tracker;
  CancellationToken calm;
  CancellationToken stopping;
  auto spawn = [&](auto body, const CancellationToken& token) {
    auto ex = rt.make_strand();
    auto stop = TaskStop::create(ex);
    TaskStop* own = stop.get();
    tracker.spawn_self_counted(ex, body(tracker.token(), own, seen), token, std::move(stop));
  };
  spawn(in_time, calm);
  spawn(too_late, calm);
  spawn(stopped, stopping);
  spawn(failing, calm);
  rt.block_on(sleep_for(50ms));
  stopping.cancel();
  tracker.close();
  rt.block_on(tracker.wait());
  std::sort(seen->lines.begin(), seen->lines.end());
  EXPECT_EQ(seen->lines, (std::vector<std::string>{"failing: broken", "in time: 7", "stopped: true",
                                                   "too late: false true false"}));
}

TEST_F(AsyncTest, AbortedTaskJoinsAsNotOk) {
  rt.block_on([this]() -> Task<void> {
    auto h = spawn(rt.make_strand(), sleep_for(1h));
    auto ok = spawn(rt.make_strand(), sleep_for(1ms));
    h.abort();
    EXPECT_FALSE(co_await h.join());
    EXPECT_TRUE(co_await ok.join());
  }());
}

TEST_F(AsyncTest, QueueDeliversInOrderThenEnds) {
  auto q = UnboundedQueue<int>::create();
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) q->send(i);
    q->close();
  });
  rt.block_on([&]() -> Task<void> {
    int expected = 0;
    while (auto v = co_await q->recv()) EXPECT_EQ(*v, expected++);
    EXPECT_EQ(expected, 1000);
  }());
  producer.join();
  EXPECT_FALSE(q->send(1));
}

TEST_F(AsyncTest, QueueItemSurvivesACancelledReceive) {
  rt.block_on([]() -> Task<void> {
    auto q = UnboundedQueue<std::string>::create();
    auto gave_up = co_await with_timeout(20ms, q->recv());
    EXPECT_FALSE(gave_up.has_value());
    // The abandoned receiver must not swallow what is sent next.
    EXPECT_TRUE(q->send("kept"));
    EXPECT_EQ(co_await q->recv(), "kept");
  }());
}

TEST_F(AsyncTest, BlockingPoolResultAndAbandon) {
  rt.block_on([]() -> Task<void> {
    int v = co_await spawn_blocking([] { return 41 + 1; });
    EXPECT_EQ(v, 42);
    auto slow = co_await with_timeout(10ms, spawn_blocking([] {
                                        std::this_thread::sleep_for(200ms);
                                        return 1;
                                      }));
    EXPECT_FALSE(slow.has_value());
  }());
}

// A blocking job's completion wakes a task on a strand of a runtime that
// may be torn down as soon as that task has ended, while the pool thread is
// still returning from the wake. The pool thread must then hold nothing of
// the runtime (the asan build saw it drop the last reference to the strand
// after the io_context was gone).
TEST(BlockingPool, RuntimeTornDownRightAfterTheWokenTaskEnds) {
  for (int i = 0; i < 1000; ++i) {
    Runtime runtime(2, "teardown-rt");
    EXPECT_EQ(runtime.block_on(spawn_blocking([] { return 7; })), 7);
  }
}

TEST_F(AsyncTest, BlockingPoolThreadsAreNamedAndFailuresReachTheCaller) {
  rt.block_on([]() -> Task<void> {
    // Many jobs, so that several workers (also ones that ran nothing before)
    // report their names.
    for (int i = 0; i < 64; ++i) {
      auto names = co_await spawn_blocking([] {
        char os_name[16] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        return std::make_pair(current_thread_name(), std::string(os_name));
      });
      EXPECT_EQ(names.first, "wayvane-blocking");
      EXPECT_EQ(names.second, "wayvane-blockin");
    }
    // Many failures too: the caller reads each exception while the worker
    // that threw it lets go of the job.
    int caught = 0;
    for (int i = 0; i < 64; ++i) {
      try {
        co_await spawn_blocking([]() -> int { throw std::runtime_error("lookup failed"); });
      } catch (const std::runtime_error& e) {
        caught += std::string_view(e.what()) == "lookup failed" ? 1 : 0;
      }
    }
    EXPECT_EQ(caught, 64);
  }());
}

// One read and one write may be in flight on a stream at once, and a read
// abandoned by a timeout leaves the stream usable.
TEST_F(AsyncTest, StreamOperationsHonourCancellationAndRunConcurrently) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket a(ex);
    co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    TcpStream near(std::move(a));
    TcpStream far(co_await acceptor.async_accept(asio::use_awaitable));

    std::array<std::uint8_t, 16> buf{};
    auto idle = co_await with_timeout(20ms, near.read_some(buf));
    EXPECT_FALSE(idle.has_value());

    // A read parked on `near` while the same stream writes (in the other
    // direction) and the peer answers.
    auto read_one = [](TcpStream& s, std::array<std::uint8_t, 16>& into) -> Task<void> {
      auto n = co_await s.read_some(into);
      EXPECT_TRUE(n.has_value() && *n > 0);
    };
    auto reader = spawn(ex, read_one(near, buf));
    EXPECT_TRUE(co_await write_all(near, as_bytes("ping")));
    std::array<std::uint8_t, 4> got{};
    EXPECT_TRUE(co_await read_exact(far, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    EXPECT_TRUE(co_await write_all(far, as_bytes("pong")));
    EXPECT_TRUE(co_await reader.join());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "pong");

    // Half-close: the peer reads end of stream, and can still answer.
    EXPECT_TRUE(co_await near.shutdown());
    EXPECT_EQ(*co_await far.read_some(got), 0u);
    EXPECT_TRUE(co_await write_all(far, as_bytes("last")));
    EXPECT_TRUE(co_await read_exact(near, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "last");
  }());
}

TEST_F(AsyncTest, IntervalFirstTickAtOnceThenEveryPeriodWithCatchUp) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Interval slow(ex, 1h);
    EXPECT_TRUE((co_await with_timeout(10s, slow.tick())).has_value());
    EXPECT_FALSE((co_await with_timeout(50ms, slow.tick())).has_value());

    constexpr auto kPeriod = 400ms;
    Interval every(ex, kPeriod);
    const auto start = std::chrono::steady_clock::now();
    co_await every.tick();
    co_await every.tick();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kPeriod);
    // Ticks missed while the owner was busy fire back to back: three of them
    // take far less than three periods.
    co_await sleep_for(4 * kPeriod);
    const auto behind = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) co_await every.tick();
    EXPECT_LT(std::chrono::steady_clock::now() - behind, 2 * kPeriod);
  }());
}

TEST_F(AsyncTest, PrefixedStreamNeverMixesPrefixAndInner) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    auto inner = std::make_unique<UnixStream>(std::move(a));
    UnixStream peer(std::move(b));
    co_await write_all(peer, as_bytes("INNER"));
    PrefixedStream s({'a', 'b', 'c'}, std::move(inner));
    std::array<std::uint8_t, 2> small{};
    EXPECT_EQ(*co_await s.read_some(small), 2u);
    std::array<std::uint8_t, 16> big{};
    // One prefix byte left: the read returns it alone, not followed by inner bytes.
    EXPECT_EQ(*co_await s.read_some(big), 1u);
    EXPECT_EQ(big[0], 'c');
    EXPECT_EQ(s.as_plain_tcp(), nullptr);
    std::array<std::uint8_t, 5> rest{};
    EXPECT_TRUE(co_await read_exact(s, rest));
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "INNER");
    // Vectored writes send only the first non-empty buffer.
    std::array<std::span<const std::uint8_t>, 3> bufs{as_bytes(""), as_bytes("xy"), as_bytes("z")};
    EXPECT_FALSE(s.is_write_vectored());
    EXPECT_EQ(*co_await s.write_vectored(bufs), 2u);
  }());
}

TEST(Events, CaptureSeesFieldsAndSpan) {
  EventCapture capture;
  Span span{"connection", {{"id", 7}}};
  info("wayvane_core::relay", "relay finished", {{"bytes", 12}, {"reason", "BothClosed"}}, &span);
  auto evs = capture.with_message("relay finished");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].target, "wayvane_core::relay");
  EXPECT_EQ(evs[0].level, Level::Info);
  EXPECT_EQ(evs[0].field("bytes"), "12");
  EXPECT_EQ(evs[0].field("id"), "7");
  EXPECT_EQ(parse_level("WARN"), Level::Warn);
  EXPECT_FALSE(parse_level("loud"));
}

TEST(Threads, OsNameIsTruncatedFullNameKept) {
  EXPECT_EQ(os_thread_name("wayvane-supervisor"), "wayvane-supervi");
  EXPECT_EQ(os_thread_name("short"), "short");
  // Never cut inside a UTF-8 sequence.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xc3\xa9"), "abcdefghijklmn");
  std::thread t([] {
    set_current_thread_name("wayvane-embed-rt-long");
    EXPECT_EQ(current_thread_name(), "wayvane-embed-rt-long");
  });
  t.join();
}

}  // namespace
}  // namespace wayvane::base

namespace wayvane::base {
namespace {

// A coroutine parked when its runtime goes away is destroyed with it (no
// leak of the frame, and the objects it owns are released).
TEST(RuntimeShutdown, ParkedCoroutineIsDestroyed) {
  auto alive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = alive;
  {
    Runtime rt{2, "shutdown-rt"};
    auto parker = Parker::create();
    auto park = [](std::shared_ptr<Parker> p, std::shared_ptr<int> owned) -> Task<void> {
      co_await p->wait();
    };
    auto handle = spawn(rt.make_strand(), park(parker, std::move(alive)));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handle.is_finished());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace wayvane::base
