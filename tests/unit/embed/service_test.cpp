// The start, readiness and handle logic against a scripted supervisor: the
// temporary file, the threads, every failure path and the reload rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "wayvane/embed/service.h"

namespace wayvane::embed {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfig = R"(
[[listeners]]
name = "a"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "b"
bind = "[::1]:1080"
protocols = ["socks5"]
)";

class FakeState final : public ServiceState {
 public:
  std::atomic<bool> ready_flag{false};
  std::atomic<int> installs{0};
  SnapshotInfo snapshot;
  RecordedAddresses recorded;
  std::mutex mutex;

  std::atomic<bool> closed_flag{false};

  bool ready() const override { return ready_flag.load(); }
  bool listeners_closed() const override { return closed_flag.load(); }
  SnapshotInfo current_snapshot() const override { return snapshot; }
  RecordedAddresses recorded_addresses() const override { return recorded; }
  std::uint64_t active_connections() const override { return 3; }
  std::uint64_t udp_associations_active() const override { return 4; }
  std::chrono::steady_clock::time_point started_at() const override {
    return std::chrono::steady_clock::now();
  }
  std::string metrics_text() const override { return "# EOF\n"; }
  std::optional<std::string> refusal(const config::RuntimeConfig&) const override {
    return std::nullopt;
  }
  std::mutex& reload_mutex() override { return mutex; }
  std::string reload_source;  // empty: the start-up file
  void set_reload_source(const std::string& path) override { reload_source = path; }
  std::expected<ReloadOutcome, std::string> install(config::RuntimeConfig config) override {
    ++installs;
    if (config.upstreams.size() == 1) return std::unexpected(std::string("no such group"));
    snapshot.generation += 1;
    return ReloadOutcome{snapshot.generation, config.upstreams.size()};
  }
};

enum class Script {
  ReadyThenServe,
  FailAtOnce,
  NeverReady,
  Throw,
  ReadyThenLinger,
  BindThenLinger
};

// Scripted run(): becomes ready or not, then serves until stopped (and, for
// ReadyThenLinger, until let go).
struct Control {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool let_go = false;
  std::atomic<int> stops{0};
  std::atomic<bool> ran{false};
  std::string path_seen;
  // BindThenLinger: the socket its run binds, the port it got.
  int socket = -1;
  std::atomic<int> port{0};
};

// A listening socket on 127.0.0.1 (port 0: any); its port, -1 when the
// bind fails.
int listen_on(int& fd, int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    fd = -1;
    return -1;
  }
  return ntohs(address.sin_port);
}

class FakeSupervisor final : public StartedSupervisor {
 public:
  FakeSupervisor(Script script, std::shared_ptr<FakeState> state, std::shared_ptr<Control> control)
      : script_(script), state_(std::move(state)), control_(std::move(control)) {}

  std::shared_ptr<ServiceState> state() const override { return state_; }
  std::function<void()> shutdown_trigger() const override {
    return [control = control_] {
      ++control->stops;
      std::lock_guard lock(control->mutex);
      control->stopped = true;
      control->changed.notify_all();
    };
  }
  std::expected<void, std::string> run() override {
    control_->ran = true;
    switch (script_) {
      case Script::FailAtOnce:
        return std::unexpected(std::string("listener bind error on 127.0.0.1:1: in use"));
      case Script::Throw:
        throw std::runtime_error("boom");
      case Script::ReadyThenServe:
      case Script::ReadyThenLinger:
        state_->ready_flag = true;
        break;
      case Script::NeverReady:
        break;
      case Script::BindThenLinger:
        control_->port = listen_on(control_->socket, 0);
        break;
    }
    std::unique_lock lock(control_->mutex);
    control_->changed.wait(lock, [&] { return control_->stopped; });
    state_->ready_flag = false;
    if (script_ == Script::BindThenLinger) {
      // A stop that takes its time to get to the listeners, then drains
      // until let go.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::close(control_->socket);
      state_->closed_flag = true;
      lock.lock();
      control_->changed.wait(lock, [&] { return control_->let_go; });
    }
    if (script_ == Script::ReadyThenLinger) {
      control_->changed.wait(lock, [&] { return control_->let_go; });
    }
    return {};
  }

 private:
  Script script_;
  std::shared_ptr<FakeState> state_;
  std::shared_ptr<Control> control_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wayvane-embed-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    state_ = std::make_shared<FakeState>();
    state_->snapshot.listeners = {{"a", "127.0.0.1:0", {"http"}, false},
                                  {"b", "[::1]:1080", {"socks5"}, true},
                                  {"c", "/run/c.sock", {"http"}, false}};
    control_ = std::make_shared<Control>();
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  StartOptions options(Script script) {
    StartOptions options;
    options.launcher = [this, script](const std::string& path)
        -> std::expected<std::unique_ptr<StartedSupervisor>, std::string> {
      control_->path_seen = path;
      return std::make_unique<FakeSupervisor>(script, state_, control_);
    };
    return options;
  }

  std::expected<WayvaneHandle, WayvaneError> start(StartOptions options) {
    auto service = WayvaneService::from_toml_str(kConfig);
    EXPECT_TRUE(service.has_value());
    return WayvaneService::start_blocking(std::move(*service), std::move(options));
  }

  bool dir_empty() const { return fs::is_empty(dir_); }

  // Background work ends by itself: true once `done()` within a generous
  // bound.
  template <class Done>
  static bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void let_go() {
    std::lock_guard lock(control_->mutex);
    control_->let_go = true;
    control_->changed.notify_all();
  }

  std::string dir_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<FakeState> state_;
  std::shared_ptr<Control> control_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST_F(ServiceTest, ReadyStartKeepsAPrivateFileUntilShutdown) {
  auto handle = start(options(Script::ReadyThenServe));
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  ASSERT_TRUE(handle->temp_path().has_value());
  const std::string path = *handle->temp_path();
  EXPECT_EQ(path, control_->path_seen);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_));
  EXPECT_TRUE(
      fs::path(path).filename().string().starts_with(fmt::format("wayvane-embed-{}-", ::getpid())));
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(path), kConfig);

  handle->shutdown_blocking();
  EXPECT_EQ(control_->stops.load(), 1);
  EXPECT_FALSE(fs::exists(path));
  handle->shutdown_blocking();
  EXPECT_EQ(control_->stops.load(), 1);
}

TEST_F(ServiceTest, DroppingTheHandleStopsTheService) {
  {
    auto handle = start(options(Script::ReadyThenServe));
    ASSERT_TRUE(handle.has_value());
    WayvaneHandle moved = std::move(*handle);
  }
  EXPECT_EQ(control_->stops.load(), 1);
  EXPECT_FALSE(state_->ready());
  EXPECT_TRUE(dir_empty());
}

TEST_F(ServiceTest, StatusAndAddressesFallBackToTheBindText) {
  state_->recorded.listeners = {config::parse_socket_address("127.0.0.1:4321").value()};
  state_->recorded.admin = config::parse_socket_address("127.0.0.1:9090").value();
  state_->snapshot.generation = 7;
  state_->snapshot.upstream_count = 2;
  auto handle = start(options(Script::ReadyThenServe));
  ASSERT_TRUE(handle.has_value());
  const ServiceStatus status = handle->status();
  ASSERT_EQ(status.listeners.size(), 3u);
  EXPECT_EQ(status.listeners[0].local_addr.to_string(), "127.0.0.1:4321");
  EXPECT_EQ(status.listeners[1].local_addr.to_string(), "[::1]:1080");
  EXPECT_EQ(status.listeners[2].local_addr.to_string(), "0.0.0.0:0");
  EXPECT_TRUE(status.listeners[1].udp_enabled);
  EXPECT_EQ(status.generation, 7u);
  EXPECT_TRUE(status.readiness);
  EXPECT_EQ(status.active_connections, 3u);
  EXPECT_EQ(status.udp_associations_active, 4u);
  EXPECT_EQ(status.uptime_secs, 0u);
  EXPECT_EQ(status.listener_count, 3u);
  EXPECT_EQ(status.upstream_count, 2u);
  const BoundAddresses addresses = handle->bound_addresses();
  ASSERT_EQ(addresses.listeners.size(), 3u);
  EXPECT_EQ(addresses.listeners[2].name, "c");
  EXPECT_EQ(addresses.listeners[2].addr.to_string(), "0.0.0.0:0");
  ASSERT_TRUE(addresses.admin.has_value());
  EXPECT_EQ(addresses.admin->to_string(), "127.0.0.1:9090");
}

TEST_F(ServiceTest, LauncherFailureIsAStartupErrorAndRemovesTheFile) {
  StartOptions options;
  options.launcher =
      [](const std::string&) -> std::expected<std::unique_ptr<StartedSupervisor>, std::string> {
    return std::unexpected(std::string("configuration error: nope"));
  };
  auto handle = start(std::move(options));
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().to_string(), "startup error: configuration error: nope");
  EXPECT_TRUE(dir_empty());
}

TEST_F(ServiceTest, LauncherThatThrowsIsAStartupChannelDrop) {
  StartOptions options;
  options.launcher =
      [](const std::string&) -> std::expected<std::unique_ptr<StartedSupervisor>, std::string> {
    throw std::runtime_error("boom");
  };
  auto handle = start(std::move(options));
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().to_string(), "startup error: startup channel dropped");
  EXPECT_TRUE(dir_empty());
}

// A temporary directory whose name is not UTF-8 is used byte for byte: the
// runtime is given the real file, and the file is removed again.
TEST_F(ServiceTest, NonUtf8TemporaryDirectoryIsKeptAsBytes) {
  const std::string odd = dir_ + "/caf\xe9-\xff";
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  ::setenv("TMPDIR", odd.c_str(), 1);
  auto handle = start(options(Script::ReadyThenServe));
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  const std::string path = control_->path_seen;
  EXPECT_TRUE(path.starts_with(odd + "/wayvane-embed-")) << path;
  EXPECT_EQ(slurp(path), kConfig);
  handle->shutdown_blocking();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(odd));
}

TEST_F(ServiceTest, ServiceThatEndsWithoutReadinessFailsAtOnce) {
  // A run that failed names its cause; one that ended without a word
  // (it threw) can only be reported as never ready.
  const std::pair<Script, const char*> cases[] = {
      {Script::FailAtOnce, "startup error: listener bind error on 127.0.0.1:1: in use"},
      {Script::Throw, "startup error: readiness timeout"},
  };
  for (const auto& [script, expected] : cases) {
    StartOptions start_options = options(script);
    // Far longer than the test may take: the failure must not wait for it.
    start_options.readiness_timeout = std::chrono::minutes(10);
    auto handle = start(std::move(start_options));
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().to_string(), expected);
    EXPECT_TRUE(control_->ran);
    EXPECT_TRUE(dir_empty());
  }
}

TEST_F(ServiceTest, ReadinessTimeoutStopsTheServiceAndRemovesTheFile) {
  StartOptions start_options = options(Script::NeverReady);
  start_options.readiness_timeout = std::chrono::milliseconds(20);
  auto handle = start(std::move(start_options));
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().to_string(), "startup error: readiness timeout");
  EXPECT_EQ(control_->stops.load(), 1);
  EXPECT_TRUE(dir_empty());
}

TEST_F(ServiceTest, TemporaryFileCreation) {
  // Someone else's files under the names the process id and the counter
  // alone would give: a regular file and a symbolic link. Neither is
  // touched; every file gets a random part of its own.
  const std::string prefix = fmt::format("{}/wayvane-embed-{}-", dir_, ::getpid());
  auto first = write_temp_config("one");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->starts_with(prefix));
  const std::uint64_t counter = std::stoull(first->substr(prefix.size()));
  const auto predictable = [&](std::uint64_t n) { return fmt::format("{}{}.toml", prefix, n); };
  { std::ofstream(predictable(counter + 1)) << "someone else's"; }
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlink(victim.c_str(), predictable(counter + 2).c_str()), 0);

  const std::regex name(fmt::format("{}(\\d+)-[0-9a-f]{{16}}\\.toml", prefix));
  std::vector<std::string> written{*first};
  for (const char* text : {"two", "three"}) {
    auto path = write_temp_config(text);
    ASSERT_TRUE(path.has_value()) << path.error().to_string();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(*path, parts, name)) << *path;
    EXPECT_EQ(std::stoull(parts[1]), counter + written.size());
    EXPECT_EQ(slurp(*path), text);
    struct stat info {};
    ASSERT_EQ(::lstat(path->c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    written.push_back(*path);
  }
  EXPECT_EQ(slurp(predictable(counter + 1)), "someone else's");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(predictable(counter + 2)));
  for (const std::string& path : written) remove_temp_config(path);
}

TEST_F(ServiceTest, RelativeTemporaryDirectoryIsMadeAbsolute) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  ::setenv("TMPDIR", ".", 1);
  auto path = write_temp_config("text");
  fs::current_path(before);
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(fs::path(*path).is_absolute()) << *path;
  EXPECT_TRUE(fs::equivalent(fs::path(*path).parent_path(), dir_));
  EXPECT_EQ(slurp(*path), "text");
  remove_temp_config(*path);
  EXPECT_TRUE(dir_empty());
}

TEST_F(ServiceTest, RemovingAllTemporaryFilesTakesEveryLiveOne) {
  auto one = write_temp_config("one");
  auto two = write_temp_config("two");
  ASSERT_TRUE(one && two);
  remove_all_temp_configs();
  EXPECT_TRUE(dir_empty());
}

TEST_F(ServiceTest, UnwritableDirectoryFailsBeforeAnyThread) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  auto handle = start(options(Script::ReadyThenServe));
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().to_string(),
            "config error: failed to write temp config: No such file or directory (os error 2)");
  EXPECT_FALSE(control_->ran);
}

TEST_F(ServiceTest, ReloadRules) {
  state_->snapshot.listeners = {{"a", "127.0.0.1:0", {"http"}, false},
                                {"b", "[::1]:1080", {"socks5"}, false}};
  auto handle = start(options(Script::ReadyThenServe));
  ASSERT_TRUE(handle.has_value());

  auto same = handle->reload_toml_str(kConfig);
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_EQ(*same, (ReloadOutcome{1, 0}));

  const std::string config = kConfig;
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = config;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {replaced("name = \"b\"", "name = \"c\""),
       "reload error: listener name changed ('b' -> 'c'); restart required"},
      {replaced("[::1]:1080", "[::1]:1081"),
       "reload error: listener bind changed for 'b'; restart required"},
      {config + "[[listeners]]\nname = \"z\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"http\"]\n",
       "reload error: listener count changed (2 -> 3); restart required"},
      {"version = 9", "reload error: unsupported config version: 9"},
      {config + "[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:1\"\n",
       "reload error: snapshot build: no such group"},
  };
  for (const Case& c : cases) {
    auto result = handle->reload_toml_str(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind(), WayvaneError::Kind::Reload);
    EXPECT_EQ(result.error().to_string(), c.message);
  }
  // Only the snapshot build was reached among the failures.
  EXPECT_EQ(state_->installs.load(), 2);
  // A protocol change passes the listener rule.
  EXPECT_TRUE(handle->reload_toml_str(replaced("[\"socks5\"]", "[\"socks4\"]")).has_value());
}

// An interrupt that asks to stop from its `n`-th question on.
Interrupt stop_at(int n) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  return Interrupt([asked, n] { return ++*asked >= n; });
}

TEST_F(ServiceTest, InterruptedStartIsGivenUpAndCleanedUpBehind) {
  // Asked while the service never gets ready, and while the launcher is
  // still at work: either way the caller returns at once, and the start-up
  // thread stops what had started and removes the file.
  for (const bool slow_launcher : {false, true}) {
    control_ = std::make_shared<Control>();
    StartOptions start_options = options(Script::NeverReady);
    if (slow_launcher) {
      start_options = options(Script::ReadyThenServe);
      auto launch = std::move(start_options.launcher);
      start_options.launcher = [launch, this](const std::string& path) {
        std::unique_lock lock(control_->mutex);
        control_->changed.wait(lock, [&] { return control_->let_go; });
        lock.unlock();
        return launch(path);
      };
    }
    start_options.readiness_timeout = std::chrono::minutes(10);
    start_options.interrupt = stop_at(2);
    auto handle = start(std::move(start_options));
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().to_string(), "startup error: start interrupted");
    if (slow_launcher) {
      EXPECT_FALSE(control_->ran);
      let_go();
    }
    EXPECT_TRUE(eventually([&] { return control_->stops.load() == 1 && dir_empty(); }))
        << "slow launcher: " << slow_launcher;
    EXPECT_FALSE(state_->ready());
  }
}

TEST_F(ServiceTest, InterruptedStartClosesWhatItBoundBeforeItReturns) {
  // The service has bound a port and takes its time to stop: the caller
  // hears of the interruption only once that port is free again, and can
  // bind it at once; the rest of the stop ends in the background.
  StartOptions start_options = options(Script::BindThenLinger);
  start_options.readiness_timeout = std::chrono::minutes(10);
  start_options.interrupt = Interrupt([this] { return control_->port.load() != 0; });
  auto handle = start(std::move(start_options));
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().to_string(), "startup error: start interrupted");
  ASSERT_GT(control_->port.load(), 0);
  int again = -1;
  EXPECT_EQ(listen_on(again, control_->port.load()), control_->port.load());
  if (again >= 0) ::close(again);
  EXPECT_FALSE(dir_empty());
  let_go();
  EXPECT_TRUE(eventually([&] { return dir_empty(); }));
}

TEST_F(ServiceTest, InterruptedShutdownFinishesInTheBackground) {
  auto handle = start(options(Script::ReadyThenLinger));
  ASSERT_TRUE(handle.has_value());
  const std::string path = *handle->temp_path();
  EXPECT_FALSE(handle->shutdown_blocking(stop_at(2)));
  EXPECT_EQ(control_->stops.load(), 1);
  // The handle let go; the stop it began ends on its own.
  EXPECT_FALSE(handle->temp_path().has_value());
  EXPECT_TRUE(fs::exists(path));
  let_go();
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
  EXPECT_TRUE(handle->shutdown_blocking());
  EXPECT_EQ(control_->stops.load(), 1);

  // A stop that ends before the interrupt asks is simply complete.
  control_ = std::make_shared<Control>();
  auto quick = start(options(Script::ReadyThenServe));
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(quick->shutdown_blocking(Interrupt([] { return true; })));
  EXPECT_EQ(control_->stops.load(), 1);
  EXPECT_TRUE(dir_empty());
}

// What a SIGHUP reloads: the user's file for a service made from one, and
// after a reload from text that text, in a private file that replaces the
// handle's earlier one. A failed reload leaves no file behind.
TEST_F(ServiceTest, SighupReloadsTheUsersFileThenTheLastTextReloaded) {
  const std::string users = dir_ + "/users.toml";
  std::ofstream(users) << kConfig;
  auto config = WayvaneConfig::from_toml_file(users);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->source_path(), users);
  state_->snapshot.listeners = {{"a", "127.0.0.1:0", {"http"}, false},
                                {"b", "[::1]:1080", {"socks5"}, false}};
  auto handle = WayvaneService::start_blocking(WayvaneService(std::move(*config)),
                                               options(Script::ReadyThenServe));
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  const std::string started = *handle->temp_path();
  EXPECT_EQ(control_->path_seen, started);
  EXPECT_EQ(state_->reload_source, users);

  const std::string text = std::string(kConfig) + "# reloaded\n";
  ASSERT_TRUE(handle->reload_toml_str(text).has_value());
  const std::string reloaded = *handle->temp_path();
  EXPECT_NE(reloaded, started);
  EXPECT_EQ(state_->reload_source, reloaded);
  EXPECT_EQ(slurp(reloaded), text);
  EXPECT_FALSE(fs::exists(started));
  struct stat info {};
  ASSERT_EQ(::lstat(reloaded.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The snapshot build fails: nothing changes, no file stays.
  const auto failed =
      handle->reload_toml_str(text + "[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:1\"\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(state_->reload_source, reloaded);
  EXPECT_EQ(*handle->temp_path(), reloaded);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.path() != users;
  EXPECT_EQ(files, 1u);

  handle->shutdown_blocking();
  EXPECT_FALSE(fs::exists(reloaded));
  EXPECT_TRUE(fs::exists(users));
}

// A relative name is made absolute when the file is read: the program may
// change its directory before it sends SIGHUP.
TEST_F(ServiceTest, ConfigurationFromARelativeNameRemembersItAbsolute) {
  std::ofstream(dir_ + "/relative.toml") << kConfig;
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto config = WayvaneConfig::from_toml_file("relative.toml");
  fs::current_path(cwd);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->source_path(), dir_ + "/relative.toml");
  EXPECT_FALSE(WayvaneConfig::from_toml_str(kConfig)->source_path().has_value());
}

TEST(WayvaneErrorTest, DisplayTexts) {
  EXPECT_EQ(WayvaneError::config("x").to_string(), "config error: x");
  EXPECT_EQ(WayvaneError::runtime("x").to_string(), "runtime error: x");
  EXPECT_EQ(WayvaneError::startup("x").to_string(), "startup error: x");
  EXPECT_EQ(WayvaneError::reload("x").to_string(), "reload error: x");
  EXPECT_EQ(WayvaneError::shutdown("x").to_string(), "shutdown error: x");
  EXPECT_EQ(WayvaneError::unsupported_feature("f", "d").to_string(), "unsupported feature: f: d");
  EXPECT_EQ(WayvaneError::internal("x").to_string(), "internal error: x");
}

}  // namespace
}  // namespace wayvane::embed
