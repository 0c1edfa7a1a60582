#include "wayvane/base/events.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>

namespace wayvane::base {

namespace {

struct Config {
  // Lowest level that goes to standard error; 255 = nothing.
  std::uint8_t stderr_level = 255;
  std::shared_ptr<spdlog::logger> logger;
};

const Config& config() {
  static const Config cfg = [] {
    Config c;
    if (const char* env = std::getenv("WAYVANE_LOG")) {
      if (auto level = parse_level(env)) {
        c.stderr_level = static_cast<std::uint8_t>(*level);
        c.logger = std::make_shared<spdlog::logger>(
            "wayvane", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        c.logger->set_level(spdlog::level::trace);
        c.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
      }
    }
    return c;
  }();
  return cfg;
}

std::mutex g_capture_mu;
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
  return spdlog::level::info;
}

}  // namespace

struct EventCapture::Shared {
  mutable std::mutex mu;
  std::vector<Event> events;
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
  if (span) {
    for (const auto& f : span->fields) {
      if (f.name == name) return f.value;
    }
  }
  return std::nullopt;
}

bool event_enabled(Level level) {
  return g_capture_on.load(std::memory_order_relaxed) ||
         static_cast<std::uint8_t>(level) >= config().stderr_level;
}

void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields, const Span* span) {
  const auto& cfg = config();
  if (static_cast<std::uint8_t>(level) >= cfg.stderr_level && cfg.logger) {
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
  if (g_capture_on.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mu);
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
  g_capture_on.store(true, std::memory_order_release);
}

EventCapture::~EventCapture() {
  std::lock_guard lock(g_capture_mu);
  g_capture_on.store(false, std::memory_order_release);
  g_capture.reset();
}

std::vector<Event> EventCapture::events() const {
  std::lock_guard lock(shared_->mu);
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
