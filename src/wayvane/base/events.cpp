/*
 * Reads WAYVANE_LOG once into a Config. The Config holds per-target levels and, only when some
 * level is enabled, a standard-error spdlog logger. event_enabled is the cheap gate used by the
 * inline helpers. emit_event then applies the per-target level and formats one line from the
 * level, target, span fields, message and event fields. Separately, it appends a copy of the event
 * to the installed EventCapture. The capture is published through a mutex-guarded pointer plus an
 * atomic flag, so with no capture installed the check costs one relaxed load.
 */
#include "wayvane/base/events.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "wayvane/base/text.h"

namespace wayvane::base {

namespace {

// This sits above every Level value, so a filter set to it passes nothing; "off" reads as this
// value.
constexpr std::uint8_t kNothing = 255;

// One "target=level" entry of WAYVANE_LOG: events whose target is `target`
// or lies below it ("wayvane_server" covers "wayvane_server::execute").
struct Directive {
  std::string target;
  std::uint8_t level;
};

struct Config {
  // Lowest level that goes to standard error for any target; kNothing when
  // nothing does. The quick check of event_enabled.
  std::uint8_t stderr_level = kNothing;
  // Level of the targets no directive names.
  std::uint8_t default_level = kNothing;
  std::vector<Directive> directives;
  std::shared_ptr<spdlog::logger> logger;

  // The level that applies to `target`: the longest directive that covers
  // it, else the default.
  std::uint8_t level_for(std::string_view target) const {
    std::uint8_t level = default_level;
    std::size_t matched = 0;
    for (const auto& d : directives) {
      // A directive covers a target on an exact match or on a prefix that ends at a "::" boundary:
      // "wayvane" covers "wayvane::x" but not "wayvane_server".
      const bool covers =
          target.starts_with(d.target) &&
          (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"));
      // Using >= lets a later directive of equal length override an earlier one, so
      // "a=debug,a=warn" gives warn for a.
      if (covers && d.target.size() >= matched) {
        matched = d.target.size();
        level = d.level;
      }
    }
    return level;
  }
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A level name as WAYVANE_LOG takes it: parse_level's names and "off".
std::optional<std::uint8_t> filter_level(std::string_view text) {
  if (auto level = parse_level(text)) return static_cast<std::uint8_t>(*level);
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return kNothing;
  return std::nullopt;
}

// Reads "level", "target=level" and comma lists of both into `c`; false
// (with `c` unchanged) for anything else.
bool read_filter(std::string_view text, Config& c) {
  Config read;
  // Looping while start <= size, with the comma clamped to size, makes the entry after the last
  // comma get read too. Empty entries such as those from ",," are skipped.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view entry = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      const auto level = filter_level(entry);
      if (!level) return false;
      // A later bare level replaces an earlier one.
      read.default_level = *level;
      continue;
    }
    const std::string_view target = trim(entry.substr(0, eq));
    const auto level = filter_level(trim(entry.substr(eq + 1)));
    if (target.empty() || !level) return false;
    read.directives.push_back({std::string(target), *level});
  }
  c.default_level = read.default_level;
  c.directives = std::move(read.directives);
  return true;
}

// What an unset or empty WAYVANE_LOG gives: nothing. A value that does not
// read gives the configuration's default level, info, and one line on
// standard error, so that a typing error does not silently turn logging off.
Config read_config() {
  Config c;
  const char* env = std::getenv("WAYVANE_LOG");
  if (env == nullptr || trim(env).empty()) return c;
  if (!read_filter(env, c)) {
    // read_filter left c unchanged on failure, so no directive applies and every target logs at
    // info.
    c.default_level = static_cast<std::uint8_t>(Level::Info);
    const std::string note = fmt::format(
        "wayvane: WAYVANE_LOG value {} not understood; logging at level info (give a level "
        "such as debug, or a list such as info,wayvane_server=debug)\n",
        debug_quote(env));
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, note.data(), note.size());
  }
  // stderr_level is the lowest of all configured levels, so event_enabled can reject an event
  // without looking at targets. For example, "warn,x=debug" gives debug.
  c.stderr_level = c.default_level;
  for (const auto& d : c.directives) c.stderr_level = std::min(c.stderr_level, d.level);
  if (c.stderr_level != kNothing) {
    c.logger = std::make_shared<spdlog::logger>("wayvane",
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // The logger passes everything, because all filtering is done before it is called.
    c.logger->set_level(spdlog::level::trace);
    c.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  }
  return c;
}

const Config& config() {
  static const Config cfg = read_config();
  return cfg;
}

std::mutex g_capture_mu;
// The flag lets emit_event skip the mutex when no capture is installed. g_capture holds the Shared
// as void because that type is defined further down this file.
std::atomic<bool> g_capture_on{false};
std::shared_ptr<void> g_capture;  // EventCapture::Shared

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  // Reached only for a value outside the named levels.
  return spdlog::level::info;
}

}  // namespace

struct EventCapture::Shared {
  mutable std::mutex mu;
  std::vector<Event> events;
  // Each event with a span gets its own heap copy of that span, and unique_ptr keeps its address
  // stable as the vector grows.
  std::vector<std::unique_ptr<Span>> spans;  // copies, so captured events stay valid
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  // Event fields take precedence over span fields of the same name.
  if (span) {
    for (const auto& f : span->fields) {
      if (f.name == name) return f.value;
    }
  }
  return std::nullopt;
}

bool event_enabled(Level level) {
  // While a capture is installed every level counts as enabled, since the capture collects all
  // levels.
  return g_capture_on.load(std::memory_order_relaxed) ||
         static_cast<std::uint8_t>(level) >= config().stderr_level;
}

void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields, const Span* span) {
  const auto& cfg = config();
  // The quick level check comes first, so level_for's scan of the directives runs only for levels
  // some target could accept.
  if (static_cast<std::uint8_t>(level) >= cfg.stderr_level && cfg.logger &&
      static_cast<std::uint8_t>(level) >= cfg.level_for(target)) {
    std::string line = fmt::format("{:>5} {}: ", level_name(level), target);
    if (span) {
      line += span->name;
      line += '{';
      bool first = true;
      for (const auto& f : span->fields) {
        if (!first) line += ' ';
        first = false;
        line += fmt::format("{}={}", f.name, f.value);
      }
      line += "}: ";
    }
    line += message;
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    cfg.logger->log(to_spdlog(level), "{}", line);
  }
  // Capturing ignores the WAYVANE_LOG filter: the capture receives the event whatever the
  // configuration says.
  if (g_capture_on.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mu);
    // g_capture is checked again under the lock, since the capture may have been destroyed between
    // the flag load and taking the lock.
    if (auto shared = std::static_pointer_cast<EventCapture::Shared>(g_capture)) {
      std::lock_guard inner(shared->mu);
      Event ev{level, std::string(target), std::string(message), std::vector<Field>(fields),
               nullptr};
      if (span) {
        shared->spans.push_back(std::make_unique<Span>(*span));
        ev.span = shared->spans.back().get();
      }
      shared->events.push_back(std::move(ev));
    }
  }
}

EventCapture::EventCapture() : shared_(std::make_shared<Shared>()) {
  std::lock_guard lock(g_capture_mu);
  g_capture = shared_;
  // Installing replaces whichever capture was installed before, which then stops receiving events.
  g_capture_on.store(true, std::memory_order_release);
}

EventCapture::~EventCapture() {
  std::lock_guard lock(g_capture_mu);
  g_capture_on.store(false, std::memory_order_release);
  g_capture.reset();
}

std::vector<Event> EventCapture::events() const {
  std::lock_guard lock(shared_->mu);
  // This returns a copy. The span pointers in the copy point into Shared's span storage, so they
  // stay valid only while this capture lives.
  return shared_->events;
}

std::vector<Event> EventCapture::with_message(std::string_view message) const {
  std::vector<Event> out;
  std::lock_guard lock(shared_->mu);
  for (const auto& e : shared_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace wayvane::base
