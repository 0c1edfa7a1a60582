// Structured events: a level, a target (the module path that emits it, such as
// "wayvane_core::relay"), a message and named fields. By default events go
// nowhere; WAYVANE_LOG sends them to standard error: a level name ("debug",
// any case) for every target, or a comma list of a level and "target=level"
// entries ("info,wayvane_server=debug").
// Spans are passed explicitly: thread-locals do not follow coroutines.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayvane::base {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
  std::string name;
  std::string value;
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::to_string(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
};

// A named context whose fields are attached to every event emitted with it.
struct Span {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  const Span* span = nullptr;
  // The value of a field, from the event or its span.
  std::optional<std::string> field(std::string_view name) const;
};

using EventSink = std::function<void(const Event&)>;

// True when an event at `level` would go anywhere. Check it before building
// expensive fields.
bool event_enabled(Level level);

void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {}, const Span* span = nullptr);

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  if (event_enabled(Level::Trace)) emit_event(Level::Trace, target, message, fields, span);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  if (event_enabled(Level::Debug)) emit_event(Level::Debug, target, message, fields, span);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  if (event_enabled(Level::Info)) emit_event(Level::Info, target, message, fields, span);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  if (event_enabled(Level::Warn)) emit_event(Level::Warn, target, message, fields, span);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  if (event_enabled(Level::Error)) emit_event(Level::Error, target, message, fields, span);
}

// Collects every event (all levels) while alive; for tests that assert on
// events. Only one capture may be installed at a time.
class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;
  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> with_message(std::string_view message) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace wayvane::base
