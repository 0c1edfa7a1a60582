#include "wayvane/embed/service.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "wayvane/base/events.h"
#include "wayvane/base/signals.h"
#include "wayvane/base/text.h"
#include "wayvane/base/thread.h"

namespace wayvane::embed {

namespace {

constexpr std::string_view kTarget = "wayvane_embed";

std::atomic<std::uint64_t> temp_config_counter{0};

// The temporary files written and not removed yet, each with the process
// that wrote it. They hold the configuration's secrets, so those still
// present when the process ends are removed then: at exit (a handle the
// interpreter never collected, say one reachable from a daemon thread), from
// the interpreter's finalization (remove_all_temp_configs, which the Python
// module registers: a program ended by an uncaught KeyboardInterrupt never
// reaches exit), and before SIGTERM or SIGHUP ends the process by their
// default action. A forked child inherits the list but owns none of the
// files: its parent's services still read them. Never destroyed: the exit
// hook may run after static destructors.
struct LiveTempFiles {
  std::mutex mutex;
  std::map<std::string, pid_t> paths;
};

LiveTempFiles& live_temp_files() {
  static LiveTempFiles* files = [] {
    auto* created = new LiveTempFiles;
    std::atexit(remove_all_temp_configs);
    // A failure leaves the signals' default action as it was: the files
    // then go only on the other ways the process ends.
    (void)base::set_termination_cleanup(remove_all_temp_configs);
    // The child of a fork has one thread: a lock another thread of the
    // parent held at the fork would never be released.
    ::pthread_atfork(nullptr, nullptr, [] { new (&live_temp_files().mutex) std::mutex; });
    return created;
  }();
  return *files;
}

// The random part of a temporary file's name: 16 hexadecimal digits.
std::string random_name_part() {
  std::array<unsigned char, 8> bytes{};
  // OpenSSL's generator seeds itself from the kernel; it fails only without
  // any entropy source, where no name could be kept from others anyway.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string text;
  for (const unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

std::expected<void, int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

WayvaneError temp_write_error(int errnum) {
  return WayvaneError::config(
      fmt::format("failed to write temp config: {}", base::os_error_text(errnum)));
}

struct Ready {
  std::shared_ptr<ServiceState> state;
  std::function<void()> shutdown;
  std::thread run_thread;
  std::shared_ptr<RunEnd> run_end;
  std::string path;
};

// The one-message channel from the start-up thread to the caller.
struct StartChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<Ready, WayvaneError>> message;
  bool sender_gone = false;
  // The caller gave the start up and receives nothing any more.
  bool abandoned = false;
  // The run thread was started: the service may have bound sockets. Set
  // only while the start is not abandoned, so final once it is.
  bool run_started = false;
  // After the start was abandoned: the sockets the service bound are
  // closed; what is left of its stop goes on without the caller.
  bool sockets_released = false;

  // Takes `value` when the caller still waits for it; otherwise leaves it
  // with the sender, who then owns what it holds, and returns false.
  bool send(std::expected<Ready, WayvaneError>& value) {
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    if (!message) message.emplace(std::move(value));
    changed.notify_all();
    return true;
  }
  bool is_abandoned() {
    std::lock_guard lock(mutex);
    return abandoned;
  }
  // False when the start was abandoned: nothing may run then.
  bool begin_run() {
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    run_started = true;
    return true;
  }
  void release_sockets() {
    std::lock_guard lock(mutex);
    sockets_released = true;
    changed.notify_all();
  }
};

// Marks the sending end gone however the start-up thread ends.
class SenderGuard {
 public:
  explicit SenderGuard(std::shared_ptr<StartChannel> channel) : channel_(std::move(channel)) {}
  ~SenderGuard() {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
    channel_->changed.notify_all();
  }
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;

 private:
  std::shared_ptr<StartChannel> channel_;
};

struct RunOutcome {
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
  // The run's error; written before `finished` is set, read after the join.
  std::optional<std::string> error;
  std::shared_ptr<RunEnd> end = std::make_shared<RunEnd>();
};

void run_thread_main(std::unique_ptr<StartedSupervisor> supervisor,
                     std::shared_ptr<RunOutcome> outcome) {
  base::set_current_thread_name("wayvane-embed-run");
  try {
    auto result = supervisor->run();
    if (!result) {
      base::error(kTarget, fmt::format("supervisor exited with error: {}", result.error()));
      outcome->error = std::move(result.error());
    }
  } catch (...) {
    outcome->panicked.store(true);
  }
  supervisor.reset();
  outcome->finished.store(true);
  outcome->end->mark();
}

// `reload_source`: the file a SIGHUP reloads instead of `path`, if any.
void startup_thread_main(std::shared_ptr<StartChannel> channel, std::string path,
                         std::optional<std::string> reload_source, StartOptions options) {
  base::set_current_thread_name("wayvane-embed-rt");
  SenderGuard guard(channel);
  std::expected<std::unique_ptr<StartedSupervisor>, std::string> started;
  try {
    started = options.launcher(path);
  } catch (...) {
    // Ends the thread without a message: the caller reports "startup
    // channel dropped". The file goes here too, for a caller that has
    // given the start up.
    remove_temp_config(path);
    return;
  }
  if (!started) {
    remove_temp_config(path);
    std::expected<Ready, WayvaneError> failed =
        std::unexpected(WayvaneError::startup(std::move(started.error())));
    channel->send(failed);
    return;
  }
  std::unique_ptr<StartedSupervisor> supervisor = std::move(*started);
  std::shared_ptr<ServiceState> state = supervisor->state();
  std::function<void()> shutdown = supervisor->shutdown_trigger();
  if (reload_source) {
    // Before the run: no SIGHUP is taken until then.
    std::lock_guard lock(state->reload_mutex());
    state->set_reload_source(*reload_source);
  }
  auto outcome = std::make_shared<RunOutcome>();
  std::thread run_thread;
  if (!channel->begin_run()) {
    // Given up before anything was bound: nothing is left to stop.
    shutdown();
    supervisor.reset();
    remove_temp_config(path);
    return;
  }
  try {
    run_thread = std::thread(run_thread_main, std::move(supervisor), outcome);
  } catch (const std::system_error& error) {
    remove_temp_config(path);
    std::expected<Ready, WayvaneError> failed =
        std::unexpected(WayvaneError::startup(base::os_error_text(error.code().value())));
    channel->send(failed);
    return;
  }

  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    // A caller that gave the start up gets nothing: the service is stopped
    // as after a readiness timeout.
    if (channel->is_abandoned()) break;
    if (state->ready()) {
      std::expected<Ready, WayvaneError> ready =
          Ready{state, shutdown, std::move(run_thread), outcome->end, path};
      if (channel->send(ready)) return;
      run_thread = std::move(ready->run_thread);
      break;
    }
    // A service that ended without becoming ready never will: report it at
    // once instead of waiting out the timeout.
    if (outcome->finished.load()) break;
    if (std::chrono::steady_clock::now() - begin > options.readiness_timeout) break;
    std::this_thread::sleep_for(options.poll_interval);
  }
  shutdown();
  if (channel->is_abandoned()) {
    // The caller waits until the sockets the service bound are closed, so
    // that a new start may bind them again at once.
    while (!state->listeners_closed() && !outcome->finished.load()) {
      std::this_thread::sleep_for(options.poll_interval);
    }
    channel->release_sockets();
  }
  run_thread.join();
  if (outcome->panicked.load()) base::debug(kTarget, "runtime thread panicked");
  remove_temp_config(path);
  // A run that failed (a port in use, say) names its cause; only a service
  // that never got ready in time is a timeout.
  std::expected<Ready, WayvaneError> failed =
      std::unexpected(WayvaneError::startup(outcome->error.value_or("readiness timeout")));
  channel->send(failed);
}

}  // namespace

std::expected<WayvaneService, WayvaneError> WayvaneService::from_toml_str(std::string_view text) {
  auto config = WayvaneConfig::from_toml_str(text);
  if (!config) return std::unexpected(std::move(config.error()));
  return WayvaneService(std::move(*config));
}

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  // A relative directory is taken from where the process is now: the file
  // must stay reachable after the program changes directory.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(dir, error);
  if (error) return dir;
  return absolute.string();
}

std::expected<std::string, WayvaneError> write_temp_config(std::string_view text) {
  const std::uint64_t counter = temp_config_counter.fetch_add(1);
  std::string directory = temp_directory();
  if (directory.back() != '/') directory += '/';

  // Created exclusively, never through a symbolic link, under a name nobody
  // can guess beforehand; a name someone else holds is left alone and
  // another one drawn.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  constexpr int kAttempts = 16;
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    path = directory +
           fmt::format("wayvane-embed-{}-{}-{}.toml", ::getpid(), counter, random_name_part());
    fd = ::open(path.c_str(), kFlags, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(temp_write_error(errno));
  {
    LiveTempFiles& live = live_temp_files();
    std::lock_guard lock(live.mutex);
    live.paths.insert_or_assign(path, ::getpid());
  }
  auto written = write_all(fd, text);
  const int close_result = ::close(fd);
  if (!written || close_result != 0) {
    const int error = written ? errno : written.error();
    remove_temp_config(path);
    return std::unexpected(temp_write_error(error));
  }
  return path;
}

void remove_temp_config(const std::string& path) {
  ::unlink(path.c_str());
  LiveTempFiles& live = live_temp_files();
  std::lock_guard lock(live.mutex);
  live.paths.erase(path);
}

void remove_all_temp_configs() {
  LiveTempFiles& live = live_temp_files();
  std::lock_guard lock(live.mutex);
  const pid_t self = ::getpid();
  for (const auto& [path, owner] : live.paths) {
    if (owner == self) ::unlink(path.c_str());
  }
  live.paths.clear();
}

std::expected<WayvaneHandle, WayvaneError> WayvaneService::start_blocking(WayvaneService service,
                                                                          StartOptions options) {
  if (!options.launcher) options.launcher = runtime_supervisor_launcher();
  // Asked on this thread only: the start-up thread never sees it.
  const Interrupt interrupt = std::exchange(options.interrupt, Interrupt());
  auto channel = std::make_shared<StartChannel>();
  auto path = write_temp_config(service.config_.text());
  if (!path) return std::unexpected(std::move(path.error()));

  try {
    // It ends by itself once it has answered (or found the start given up).
    std::thread(startup_thread_main, channel, *path, service.config_.source_path(),
                std::move(options))
        .detach();
  } catch (const std::system_error& error) {
    remove_temp_config(*path);
    return std::unexpected(WayvaneError::startup(base::os_error_text(error.code().value())));
  }

  std::optional<std::expected<Ready, WayvaneError>> message;
  {
    std::unique_lock lock(channel->mutex);
    const bool answered = wait_interruptibly(
        channel->changed, lock, [&] { return channel->message || channel->sender_gone; },
        interrupt);
    if (!answered) {
      channel->abandoned = true;
      // What the service bound is closed before the caller hears of the
      // interruption; the rest of the stop goes on in the background.
      channel->changed.wait(lock, [&] {
        return !channel->run_started || channel->sockets_released || channel->sender_gone;
      });
      return std::unexpected(WayvaneError::startup("start interrupted"));
    }
    message = std::move(channel->message);
  }
  if (!message) {
    remove_temp_config(*path);
    return std::unexpected(WayvaneError::startup("startup channel dropped"));
  }
  if (!*message) return std::unexpected(std::move(message->error()));
  Ready& ready = **message;
  return WayvaneHandle(std::move(ready.path), std::move(ready.state), std::move(ready.shutdown),
                       std::move(ready.run_thread), std::move(ready.run_end));
}

}  // namespace wayvane::embed
