// Test-only driver: runs one service from a configuration file the way the
// embedding layer will, so that tests can drive a whole service from outside
// (signals, real clients).
//
//   wayvane_run_service CONFIG [--sigint-probe] [--in-runtime]
//
// Prints "ready" and then one line "listener NAME ADDRESS" per configured
// listener ("-" for none) and "admin ADDRESS" when the admin endpoint runs,
// on standard output once the service is ready, and
// "stopped" when `run` has returned. A start failure is printed as
// "start error: {}" on standard error (exit 2), a failed run as "run error:
// {}" (exit 1).
//
// --sigint-probe installs a SIGINT handler of its own before the service
// starts; the handler writes "sigint handler" to standard output. After the
// service has stopped the driver waits (at most 20 s) for one more SIGINT
// and exits 0 only when the handler saw it (exit 3 otherwise).
// --in-runtime calls `run` from a thread that runs an Asio context.
//
// Under ThreadSanitizer every thread but one blocks SIGINT, SIGTERM and
// SIGHUP, and that one sleeps in a loop. TSan runs a signal handler only
// when the receiving thread is in a call it intercepts as blocking (or next
// enters one); a service's idle workers sit in pthread_cond_wait, which is
// not such a call, so a signal the kernel handed to one of them would never
// be handled. The handler and the dispatcher behind it are unchanged.
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "wayvane/runtime/accept_loops.h"
#include "wayvane/runtime/supervisor.h"

namespace {

std::atomic<int> g_sigint_count{0};

void own_sigint_handler(int) {
  g_sigint_count.fetch_add(1);
  static const char kLine[] = "sigint handler\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
}

#if defined(__SANITIZE_THREAD__)
void route_stop_signals_to_one_sleeping_thread() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signo);
  // Threads started from here on, the service's included, inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }).detach();
}
#endif

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONFIG [--sigint-probe] [--in-runtime]\n", argv[0]);
    return 64;
  }
  bool sigint_probe = false;
  bool in_runtime = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sigint-probe") == 0) sigint_probe = true;
    if (std::strcmp(argv[i], "--in-runtime") == 0) in_runtime = true;
  }
#if defined(__SANITIZE_THREAD__)
  route_stop_signals_to_one_sleeping_thread();
#endif
  if (sigint_probe) {
    struct sigaction action {};
    action.sa_handler = own_sigint_handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
  }

  auto supervisor = wayvane::runtime::ServiceSupervisor::start(argv[1]);
  if (!supervisor) {
    std::fprintf(stderr, "start error: %s\n", supervisor.error().to_string().c_str());
    return 2;
  }
  auto state = supervisor->state();

  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished.load() && std::chrono::steady_clock::now() < limit) {
      if (state->ready.load()) {
        print_line("ready");
        const auto listeners = state->current_snapshot()->listeners;
        const auto addrs = state->listener_addrs();
        for (std::size_t i = 0; i < listeners.size(); ++i) {
          const auto& addr = i < addrs.size() ? addrs[i] : std::nullopt;
          print_line(fmt::format("listener {} {}", listeners[i].name,
                                 addr ? wayvane::runtime::endpoint_text(*addr) : "-"));
        }
        if (const auto admin = state->admin_addr()) {
          print_line(fmt::format("admin {}", wayvane::runtime::endpoint_text(*admin)));
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::expected<void, wayvane::runtime::RuntimeError> result;
  if (in_runtime) {
    boost::asio::io_context context;
    std::promise<std::expected<void, wayvane::runtime::RuntimeError>> done;
    boost::asio::post(context, [&] { done.set_value(supervisor->run()); });
    context.run();
    result = done.get_future().get();
  } else {
    result = supervisor->run();
  }
  finished.store(true);
  watcher.join();
  // Taken before "stopped" is printed: a test sends its next SIGINT only
  // after reading that line.
  const int sigints_while_running = g_sigint_count.load();
  print_line("stopped");
  if (!result) {
    std::fprintf(stderr, "run error: %s\n", result.error().to_string().c_str());
    return 1;
  }
  if (sigint_probe) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_sigint_count.load() == sigints_while_running &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return g_sigint_count.load() > sigints_while_running ? 0 : 3;
  }
  return 0;
}
