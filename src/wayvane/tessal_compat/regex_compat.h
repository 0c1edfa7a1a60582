// Host patterns written for a backtracking engine: compiled by the linear-time
// engine (RE2) where it can, by the backtracking engine (PCRE2) where it must
// (look-around, back-references), and the tessal rule file that lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayvane::tessal_compat {

inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::size_t kMaxRuleEntries = 10000;
// A rule file larger than this is refused unread: room for the 10,000
// entries at some 400 bytes a line, comments included, where host patterns
// run to a few dozen bytes.
inline constexpr std::size_t kMaxRuleFileBytes = 4 * 1024 * 1024;
// Diagnostics kept for one rule file; one more says how many were left out.
inline constexpr std::size_t kMaxRuleDiagnostics = 100;

class RegexCompileError {
 public:
  enum class Kind : std::uint8_t { TooLong, Invalid, Unreadable };

  static RegexCompileError too_long(std::size_t length) {
    return RegexCompileError(Kind::TooLong, length, {}, {});
  }
  static RegexCompileError invalid(std::string pattern, std::string message) {
    return RegexCompileError(Kind::Invalid, 0, std::move(pattern), std::move(message));
  }
  // A rule file that cannot be read: no pattern was compiled.
  static RegexCompileError unreadable(std::string message) {
    return RegexCompileError(Kind::Unreadable, 0, {}, std::move(message));
  }

  Kind kind() const { return kind_; }
  // "pattern too long: {} bytes (max 4096)",
  // "failed to compile regex '{}': {}", or the read failure's own text.
  std::string to_string() const;

 private:
  RegexCompileError(Kind kind, std::size_t length, std::string pattern, std::string message)
      : kind_(kind), length_(length), pattern_(std::move(pattern)), message_(std::move(message)) {}
  Kind kind_;
  std::size_t length_;
  std::string pattern_;
  std::string message_;
};

// A compiled pattern. Matching by the backtracking engine runs under a
// match limit, so a catastrophic pattern ends with no answer instead of
// hanging.
class CompatRegex {
 public:
  enum class Engine : std::uint8_t { Standard, Backtracking };

  static std::expected<CompatRegex, RegexCompileError> compile(std::string_view pattern);

  Engine engine() const { return engine_; }
  // Whether the pattern matches somewhere in `subject`; nothing when the
  // backtracking engine gave up at its match limit.
  std::optional<bool> search(std::string_view subject) const;

 private:
  struct Impl;
  CompatRegex(Engine engine, std::shared_ptr<const Impl> impl)
      : engine_(engine), impl_(std::move(impl)) {}
  Engine engine_;
  std::shared_ptr<const Impl> impl_;
};

// A rule file's path as messages show it: a NUL byte as "\0", a line feed
// as "\n", other control characters as "\xNN".
std::string printable_path(std::string_view path);

struct TessalRuleEntry {
  std::string pattern;  // trimmed, never empty
  // The engine that accepted the pattern: a translation needs to know
  // without compiling the pattern again.
  CompatRegex::Engine engine = CompatRegex::Engine::Standard;
  friend bool operator==(const TessalRuleEntry&, const TessalRuleEntry&) = default;
};

struct RuleDiagnostic {
  enum Severity : std::uint8_t { Note = 0, Warning = 1, Error = 2 };
  std::string message;
  std::uint8_t severity = Note;
  friend bool operator==(const RuleDiagnostic&, const RuleDiagnostic&) = default;
};

// A loaded rule file: "pattern -> block|reject" per line, '#' comments.
struct TessalRuleFile {
  std::vector<TessalRuleEntry> entries;
  // At most kMaxRuleDiagnostics line diagnostics, then the entry-limit one
  // when reading stopped there, then one that counts what was left out.
  std::vector<RuleDiagnostic> diagnostics;

  // Fails only when the file cannot be read ("failed to read '{path}':
  // {why}"): a name holding a NUL byte, anything but a regular file (a FIFO
  // or a device is refused without blocking), more than kMaxRuleFileBytes,
  // or not UTF-8. Every problem of a line is a diagnostic, and reading goes
  // on.
  static std::expected<TessalRuleFile, RegexCompileError> load(const std::string& path);
  // The same over text already read.
  static TessalRuleFile parse(std::string_view text);
};

}  // namespace wayvane::tessal_compat
