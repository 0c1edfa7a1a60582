// The listener rule of a reload, the reload of the configuration file with
// its counters and events, health state kept across it, and reloads from
// two threads at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "harness.h"
#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/config/load.h"
#include "wayvane/routing/health_manager.h"
#include "wayvane/runtime/reload.h"
#include "wayvane/runtime/supervisor.h"

namespace wayvane::runtime {
namespace {

using wayvane::testing::TempDir;

// Builds the baseline listener that the cases below vary: only the name, the TCP bind and SOCKS5
// are set. Every other field keeps its default, so each case changes exactly the field it is
// about.
config::ListenerConfig listener(std::string name, std::string bind = "127.0.0.1:1080") {
  config::ListenerConfig l;
  l.name = std::move(name);
  l.bind = std::move(bind);
  l.protocols = {core::ProtocolId::Socks5};
  return l;
}

// Parses socket-address text for the UDP bind fields, which hold a parsed SocketAddress rather
// than a string like `bind`.
config::SocketAddress address(const char* text) { return *config::parse_socket_address(text); }

// Each case copies `current`, applies `change` to the copy and compares the two. The rules the
// table pins down are these. Listeners are matched by position, and count, name, TCP bind and Unix
// presence or path must stay the same. Only UDP binds added on a specific address and transparent
// tables that turn interception on are refused. Everything else is accepted.
TEST(ClassifyListeners, RefusesWhatNeedsARestartAndAcceptsTheRest) {
  struct Case {
    const char* name;
    std::vector<config::ListenerConfig> current;
    std::function<void(std::vector<config::ListenerConfig>&)> change;
    std::string reason;  // empty: accepted
  };
  // `two` puts its second listener on 1081 so that the two binds differ from each other.
  const auto one = std::vector{listener("a")};
  const auto two = std::vector{listener("a"), listener("b", "127.0.0.1:1081")};
  // Variants that already carry a UDP bind, a transparent table or a Unix socket, so that cases
  // can change or drop that part.
  auto with_udp = one;
  with_udp[0].udp = config::CompiledListenerUdpConfig{};
  with_udp[0].udp->bind = address("127.0.0.1:5000");
  auto transparent = one;
  transparent[0].transparent = config::CompiledTransparentConfig{"redir", true};
  auto unix_socket = one;
  unix_socket[0].unix = config::CompiledUnixListenerConfig{"/run/wayvane/a.sock"};

  const Case cases[] = {
      {"unchanged", two, [](auto&) {}, ""},
      {"listener added", one, [](auto& l) { l.push_back(listener("b")); },
       "listener count changed (1 -> 2); restart required"},
      {"order swapped", two, [](auto& l) { std::swap(l[0], l[1]); },
       "listener name changed ('a' -> 'b'); restart required"},
      {"bind changed", one, [](auto& l) { l[0].bind = "127.0.0.1:2000"; },
       "listener bind address changed for 'a': '127.0.0.1:1080' -> '127.0.0.1:2000'; restart "
       "required"},
      {"udp bind changed", with_udp, [](auto& l) { l[0].udp->bind = address("127.0.0.1:5001"); },
       "UDP bind address changed for 'a': '127.0.0.1:5000' -> '127.0.0.1:5001'; restart required"},
      {"udp added on a specific address", one,
       [](auto& l) {
         l[0].udp = config::CompiledListenerUdpConfig{};
         l[0].udp->bind = address("127.0.0.1:5000");
       },
       "UDP bind address added for 'a': '127.0.0.1:5000'; restart required"},
      {"udp added on 0.0.0.0", one,
       [](auto& l) {
         l[0].udp = config::CompiledListenerUdpConfig{};
         l[0].udp->bind = address("0.0.0.0:5000");
       },
       ""},
      {"udp dropped", with_udp, [](auto& l) { l[0].udp.reset(); }, ""},
      {"udp limits changed", with_udp, [](auto& l) { l[0].udp->max_associations = 1; }, ""},
      {"transparent disabled", transparent, [](auto& l) { l[0].transparent->enabled = false; },
       "transparent config changed for 'a': enabled true -> false; restart required"},
      {"transparent table dropped", transparent, [](auto& l) { l[0].transparent.reset(); }, ""},
      {"transparent enabled by a new table", one,
       [](auto& l) {
         l[0].transparent = config::CompiledTransparentConfig{"redir", true};
       },
       "transparent proxy enabled for 'a'; restart required"},
      {"disabled transparent table added", one,
       [](auto& l) {
         l[0].transparent = config::CompiledTransparentConfig{"redir", false};
       },
       ""},
      {"unix removed", unix_socket, [](auto& l) { l[0].unix.reset(); },
       "unix socket removed for 'a'; restart required"},
      {"unix path spelled differently", unix_socket,
       [](auto& l) { l[0].unix->path = "/run//wayvane/./a.sock/"; }, ""},
      {"unix file renamed", unix_socket, [](auto& l) { l[0].unix->path = "/run/wayvane/b.sock"; },
       "unix socket path changed for 'a': '/run/wayvane/a.sock' -> '/run/wayvane/b.sock'; "
       "restart required"},
      {"unix added", one, [](auto& l) { l[0].unix = config::CompiledUnixListenerConfig{"/x/a"}; },
       "unix socket added for 'a'; restart required"},
      {"protocols, auth and limit changed", one,
       [](auto& l) {
         l[0].protocols = {core::ProtocolId::Http};
         l[0].connection_limit = 1;
         l[0].auth = config::model::AuthConfig{"password", "u", "p", std::nullopt};
       },
       ""},
  };
  for (const auto& c : cases) {
    auto next = c.current;
    c.change(next);
    // An accepted pair yields no reason, and `value_or("")` maps that to the empty string the
    // table uses for "accepted".
    EXPECT_EQ(classify_listeners(c.current, next).value_or(""), c.reason) << c.name;
  }
}

// One HTTP listener on an OS-chosen port and two upstreams that differ only in id, each with a
// one-hour probe interval. Tests derive other versions by text replacement. "changed" comes last,
// so `rfind("1h")` lands on its interval.
constexpr const char* kConfig = R"(
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]

[[upstreams]]
id = "kept"
uri = "socks5://127.0.0.1:9"
[upstreams.health]
interval = "1h"

[[upstreams]]
id = "changed"
uri = "socks5://127.0.0.1:9"
[upstreams.health]
interval = "1h"
)";

// A started (not running) service and what its main task would hold.
class ReloadTest : public ::testing::Test {
 protected:
  // Writes the file and starts the supervisor without running it, then keeps its RuntimeState. It
  // then fills the health slot with a manager on the test runtime, so reloads have probes to
  // replace or stop.
  void SetUp() override {
    write(kConfig);
    auto started = ServiceSupervisor::start(path());
    ASSERT_TRUE(started) << started.error().to_string();
    supervisor_.emplace(std::move(*started));
    state_ = supervisor_->state();
    health_->manager = std::make_unique<routing::HealthManager>(rt_.executor(), health_token_);
  }
  // The manager is dropped under the slot's mutex, the same lock the tests hold when they inspect
  // it.
  void TearDown() override {
    std::lock_guard lock(health_->mu);
    health_->manager.reset();
  }

  std::string path() const { return dir_.file("service.toml"); }
  void write(const std::string& text) const { std::ofstream(path(), std::ios::trunc) << text; }
  // Runs one file reload to completion on the test runtime, with the same state, health slot and
  // cancellation token each time.
  void reload() {
    rt_.block_on(reload_config_file(state_, health_, rt_.executor(), health_token_));
  }
  std::uint64_t counter(metrics::Family family) const {
    return state_->metrics->counter_value(family);
  }
  // The generation of the snapshot currently installed, which only an accepted reload advances.
  std::uint64_t generation() const { return state_->current_snapshot()->generation; }

  TempDir dir_;
  // Two worker threads run the reload coroutines and the health manager.
  base::Runtime rt_{2};
  base::CancellationToken health_token_;
  std::shared_ptr<HealthSlot> health_ = std::make_shared<HealthSlot>();
  // Optional because the supervisor can only be emplaced after `start` has succeeded. It stays
  // alive for the whole test.
  std::optional<ServiceSupervisor> supervisor_;
  std::shared_ptr<RuntimeState> state_;
  // Records the events emitted during the test, which the assertions query by message and field.
  base::EventCapture capture_;
};

// Replaces only the first occurrence of `from`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The first reload of the unchanged file is accepted and becomes generation 1. Each case after it
// must be counted as an attempt and as a failure, must leave generation 1 in force, and must log a
// message that starts with the expected text.
TEST_F(ReloadTest, EveryAttemptIsCountedAndOnlyAnAcceptedOneInstalls) {
  reload();
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(state_->metrics->gauge_value(metrics::Family::ConfigGeneration), 1);
  EXPECT_EQ(counter(metrics::Family::ReloadTotal), 1u);
  EXPECT_EQ(counter(metrics::Family::ReloadFailuresTotal), 0u);
  const auto done = capture_.with_message("config reloaded successfully");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("generation"), "1");
  EXPECT_EQ(done[0].field("upstreams"), "2");
  EXPECT_EQ(
      capture_.with_message(fmt::format("reload signal received, reloading config from {}", path()))
          .size(),
      1u);

  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: the file is deleted
    std::string message_prefix;
  };
  const Case cases[] = {
      {"renamed listener", replaced(kConfig, "\"web\"", "\"www\""),
       "reload rejected: listener name changed ('web' -> 'www'); restart required"},
      {"changed bind", replaced(kConfig, "127.0.0.1:0", "127.0.0.1:1"),
       "reload rejected: listener bind address changed for 'web': '127.0.0.1:0' -> "
       "'127.0.0.1:1'; restart required"},
      {"over 1 MiB", std::string(kConfig) + "#" + std::string(1 << 20, 'x') + "\n",
       fmt::format("reload failed (config load): failed to read config file: {}: config file "
                   "exceeds maximum size of 1048576 bytes",
                   path())},
      {"syntax error", "[[listeners]\n", "reload failed (config load): failed to parse TOML: "},
      // Two mistakes: one "configuration error at", the records named.
      {"invalid documents",
       replaced(replaced(kConfig, "socks5://127.0.0.1:9", "socks5://127.0.0.1:0"), "\"1h\"",
                "\"1 h\""),
       "reload failed (config load): configuration error at upstreams[0].uri: upstream 'kept': "
       "invalid upstream URI: socks5://127.0.0.1:0: invalid port: port cannot be 0; "
       "upstreams[0].health.interval: upstream 'kept': invalid duration: 1 h"},
      {"file deleted", std::nullopt,
       fmt::format("reload failed (config load): failed to read config file: {}: No such file or "
                   "directory (os error 2)",
                   path())},
  };
  // Every case is expected to fail. After the third case, for example, the totals are 4 attempts
  // and 3 failures.
  std::uint64_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with no text deletes the file instead of writing it.
    if (c.text) {
      write(*c.text);
    } else {
      std::filesystem::remove(path());
    }
    reload();
    ++failures;
    EXPECT_EQ(counter(metrics::Family::ReloadTotal), 1u + failures);
    EXPECT_EQ(counter(metrics::Family::ReloadFailuresTotal), failures);
    EXPECT_EQ(generation(), 1u);
    bool seen = false;
    // `rfind(prefix, 0) == 0` is a starts-with test. It runs over every event captured so far,
    // including those of earlier cases, so each prefix has to be specific to its own case.
    for (const auto& e : capture_.events()) {
      seen = seen || e.message.rfind(c.message_prefix, 0) == 0;
    }
    EXPECT_TRUE(seen) << c.message_prefix;
  }
}

// Both upstreams are marked Healthy first. After a reload, an upstream whose settings are
// unchanged must be the same object with its state kept. The changed one must be a new object back
// at Unknown, and the probes must run again for both.
TEST_F(ReloadTest, UnchangedUpstreamsKeepTheirHealthAndProbesRestart) {
  const auto before = state_->current_snapshot();
  before->upstreams.at("kept")->health().reset(routing::HealthState::Healthy);
  before->upstreams.at("changed")->health().reset(routing::HealthState::Healthy);

  // Only the second upstream's probe interval changes.
  std::string text = kConfig;
  // Only the last "1h" changes, which is the interval of "changed". `replace` returns `text`, so
  // the edited string is what gets written.
  write(text.replace(text.rfind("1h"), 2, "2h"));
  reload();
  const auto after = state_->current_snapshot();
  EXPECT_EQ(after->upstreams.at("kept"), before->upstreams.at("kept"));
  EXPECT_EQ(after->upstreams.at("kept")->health().state(), routing::HealthState::Healthy);
  EXPECT_NE(after->upstreams.at("changed"), before->upstreams.at("changed"));
  EXPECT_EQ(after->upstreams.at("changed")->health().state(), routing::HealthState::Unknown);
  {
    std::lock_guard lock(health_->mu);
    ASSERT_TRUE(health_->manager);
    // Two probe tasks, one per upstream, now run under the new manager.
    EXPECT_EQ(health_->manager->task_count(), 2u);
  }

  // Without upstreams the probes stop and the slot is left empty.
  write(std::string(kConfig).substr(0, std::string_view(kConfig).find("[[upstreams]]")));
  // The text is cut at the first upstream table, leaving only the listener. An accepted reload
  // without upstreams leaves no manager in the slot.
  reload();
  EXPECT_EQ(generation(), 2u);
  std::lock_guard lock(health_->mu);
  EXPECT_FALSE(health_->manager);
}

// A listener setting outside the restart rule, here its protocol, is accepted. The generation
// advances, and exactly one warning says the running listener keeps its old settings.
TEST_F(ReloadTest, ChangedListenerSettingsInstallWithAWarning) {
  write(replaced(kConfig, "protocols = [\"http\"]", "protocols = [\"socks5\"]"));
  reload();
  EXPECT_EQ(generation(), 1u);
  const auto warnings = capture_.with_message(
      "listener 'web' settings changed; the running listener keeps its previous settings until "
      "the service is restarted");
  EXPECT_EQ(warnings.size(), 1u);
}

// The file a SIGHUP reads can be replaced (a reload from text names the file
// of its text): a reload that was reading the old file when that happened
// reads the new one before it installs anything.
TEST_F(ReloadTest, ASourceReplacedWhileItIsReadIsReadAnew) {
  const std::string slow = dir_.file("slow.toml");
  // A FIFO makes the reload's read block until a writer opens it, writes and closes.
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  const std::string next = dir_.file("next.toml");
  std::ofstream(next) << replaced(kConfig, "id = \"changed\"", "id = \"renamed\"");
  {
    // The source and its change counter are updated together under `reload_mutex`. Bumping the
    // counter is what lets a reload see that the source was replaced while it was reading.
    std::lock_guard lock(state_->reload_mutex);
    state_->reload_source = slow;
    ++state_->reload_source_changes;
  }
  // Runs on its own thread because the reload blocks on the FIFO.
  auto reloading = std::thread([&] { reload(); });
  // The reload now waits on the pipe: replace the source, then let it read.
  const int writer = ::open(slow.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  {
    std::lock_guard lock(state_->reload_mutex);
    // The source is replaced while the reload is still waiting for data from the old one.
    state_->reload_source = next;
    ++state_->reload_source_changes;
  }
  // The old text is written and the writer closed, which gives the reader its end of file and lets
  // the read finish.
  const std::string old_text = kConfig;
  ASSERT_EQ(::write(writer, old_text.data(), old_text.size()),
            static_cast<ssize_t>(old_text.size()));
  ::close(writer);
  reloading.join();

  // Only one attempt is counted and it succeeds with generation 1. The installed upstream
  // "renamed" exists only in next.toml, while the start message names the FIFO the reload began
  // with.
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(state_->current_snapshot()->upstreams.count("renamed"), 1u);
  EXPECT_EQ(counter(metrics::Family::ReloadTotal), 1u);
  EXPECT_EQ(counter(metrics::Family::ReloadFailuresTotal), 0u);
  EXPECT_EQ(
      capture_.with_message(fmt::format("reload signal received, reloading config from {}", slow))
          .size(),
      1u);
}

TEST_F(ReloadTest, ReloadsFromTwoThreadsGetDistinctConsecutiveGenerations) {
  constexpr int kEach = 200;
  // Compiled once and installed 200 times by a second thread, while this thread runs 200 file
  // reloads.
  const auto loaded = config::load_and_compile(path());
  ASSERT_TRUE(loaded);
  std::vector<std::uint64_t> from_text;
  std::thread text_reloads([&] {
    for (int i = 0; i < kEach; ++i) {
      // The direct installs take `reload_mutex` themselves, so they race the file reloads only for
      // that lock.
      std::lock_guard lock(state_->reload_mutex);
      // Only an install that returns a result records its generation.
      if (auto installed = install_runtime_config(*state_, *loaded)) {
        from_text.push_back(installed->generation);
      }
    }
  });
  for (int i = 0; i < kEach; ++i) reload();
  text_reloads.join();

  // Generations from both paths are merged. 400 distinct values running from 1 to 400 mean none
  // was repeated or skipped.
  std::set<std::uint64_t> seen(from_text.begin(), from_text.end());
  for (const auto& e : capture_.with_message("config reloaded successfully")) {
    seen.insert(std::stoull(*e.field("generation")));
  }
  EXPECT_EQ(seen.size(), 2u * kEach);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 2u * kEach);
  EXPECT_EQ(generation(), 2u * kEach);
  EXPECT_EQ(counter(metrics::Family::ReloadTotal), 2u * kEach);
  // The router in force belongs to the snapshot in force.
  EXPECT_EQ(state_->current_snapshot()->router.get(), state_->routing->current().get());
}

}  // namespace
}  // namespace wayvane::runtime
