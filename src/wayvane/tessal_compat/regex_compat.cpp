/*
 * Compiles a host pattern into one of three forms and loads rule files made of such patterns.
 * CompatRegex::compile tries literal text first, then RE2 (a small memory budget, then the default
 * one), then PCRE2 with a match context holding backtracking limits. Whichever form succeeds is
 * kept in a shared Impl, and search dispatches on the member that is set. TessalRuleFile::load
 * reads the file within kMaxRuleFileBytes, checks that it is UTF-8 and passes the text to parse,
 * which turns each line into an entry or a diagnostic. Diagnostics pass through DiagnosticList,
 * whose finish must run once after the last line so that the left-out count comes last.
 */
#include "wayvane/tessal_compat/regex_compat.h"

// Must come before pcre2.h, which needs the code unit width to map the generic names used here
// (pcre2_compile, pcre2_match and the rest) to their 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>

#include "wayvane/base/file.h"
#include "wayvane/base/literal_pattern.h"
#include "wayvane/base/text.h"

namespace wayvane::tessal_compat {

namespace {

// Backtracking steps allowed for one match; enough for any sane host
// pattern, small enough that a catastrophic one gives up in milliseconds.
constexpr std::uint32_t kMatchLimit = 100000;

// The linear-time engine's memory budget for a first compile (its default
// is 8 MiB).
constexpr std::int64_t kQuickCompileBudget = 512 * 1024;

// pcre2_get_error_message returns the text's length without its terminating zero, or a negative
// code when the error code is unknown or the buffer too short; the bare number stands in then.
std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

// TooLong reports the length and the limit, Unreadable the read failure's text unchanged, and
// Invalid, the remaining kind, the pattern with the engine's message.
std::string RegexCompileError::to_string() const {
  if (kind_ == Kind::TooLong) {
    return fmt::format("pattern too long: {} bytes (max {})", length_, kMaxPatternBytes);
  }
  if (kind_ == Kind::Unreadable) return message_;
  return fmt::format("failed to compile regex '{}': {}", pattern_, message_);
}

// After a successful compile exactly one of literal, re2 and pcre is set, and context may stay
// null beside pcre. Copying is deleted because the destructor frees the raw PCRE2 pointers;
// CompatRegex holds the Impl through a shared_ptr, so copies of a compiled pattern share one
// program.
struct CompatRegex::Impl {
  // One of the three.
  std::optional<base::LiteralPattern> literal;
  std::unique_ptr<re2::RE2> re2;
  pcre2_code* pcre = nullptr;
  pcre2_match_context* context = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Either pointer may be null: the context when its creation failed, the code when compile
  // returned before reaching PCRE2 or PCRE2 failed.
  ~Impl() {
    if (context != nullptr) pcre2_match_context_free(context);
    if (pcre != nullptr) pcre2_code_free(pcre);
  }
};

std::expected<CompatRegex, RegexCompileError> CompatRegex::compile(std::string_view pattern) {
  // The length check comes before any engine sees the pattern: 4096 bytes pass and 4097 give
  // TooLong.
  if (pattern.size() > kMaxPatternBytes) {
    return std::unexpected(RegexCompileError::too_long(pattern.size()));
  }
  auto impl = std::make_shared<Impl>();
  // Literal text is what the linear-time engine accepts, without its
  // compile.
  impl->literal = base::LiteralPattern::parse(pattern);
  // A literal pattern is answered by LiteralPattern::matches in search, and no RE2 object is built
  // for it.
  if (impl->literal) return CompatRegex(Engine::Standard, std::move(impl));
  const re2::StringPiece piece(pattern.data(), pattern.size());
  re2::RE2::Options options;
  // Compile failures are expected here, since PCRE2 is tried next, so RE2 is kept from logging
  // them.
  options.set_log_errors(false);
  // A small memory budget first: compiling then skips analyses sized by the
  // budget, several times cheaper for a long pattern, and a program that
  // fits in it fits in the default one too. Only a program too large for it
  // is compiled again with the default budget, which decides.
  re2::RE2::Options small = options;
  small.set_max_mem(kQuickCompileBudget);
  impl->re2 = std::make_unique<re2::RE2>(piece, small);
  // Only a program too large for the small budget is compiled again; a syntax RE2 does not accept,
  // such as look-around or back-references, is already refused by the first compile.
  if (impl->re2->error_code() == re2::RE2::ErrorPatternTooLarge) {
    impl->re2 = std::make_unique<re2::RE2>(piece, options);
  }
  if (impl->re2->ok()) return CompatRegex(Engine::Standard, std::move(impl));
  // Cleared so that search, which checks re2 before pcre, never takes a failed RE2 object for the
  // compiled form.
  impl->re2.reset();

  int code = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed, so the pattern needs no terminating zero; on failure PCRE2 sets code and
  // the offset in the pattern where compiling stopped.
  impl->pcre = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &code,
                             &offset, nullptr);
  if (impl->pcre == nullptr) {
    return std::unexpected(RegexCompileError::invalid(
        std::string(pattern), fmt::format("{} at offset {}", pcre2_error_text(code), offset)));
  }
  // The match context carries the limits into every pcre2_match call in search; the depth limit
  // reuses the step limit's number.
  impl->context = pcre2_match_context_create(nullptr);
  if (impl->context != nullptr) {
    pcre2_set_match_limit(impl->context, kMatchLimit);
    pcre2_set_depth_limit(impl->context, kMatchLimit);
  }
  return CompatRegex(Engine::Backtracking, std::move(impl));
}

std::optional<bool> CompatRegex::search(std::string_view subject) const {
  // Dispatch follows the order in which compile tried the forms; RE2's PartialMatch is unanchored,
  // so like the other two it finds the pattern anywhere in subject.
  if (impl_->literal) return impl_->literal->matches(subject);
  if (impl_->re2) {
    return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *impl_->re2);
  }
  // Match data is created and freed on each call; a failed allocation gives no answer, the same as
  // a hit limit.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->pcre, nullptr);
  if (data == nullptr) return std::nullopt;
  const int rc = pcre2_match(impl_->pcre, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, data, impl_->context);
  pcre2_match_data_free(data);
  // Any non-negative code is a match, zero included, which means the output vector was too small
  // to hold every group.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::nullopt;  // match or depth limit, or another engine error
}

namespace {

// Keeps the first kMaxRuleDiagnostics diagnostics of a file and counts the
// rest, so that a large file of bad lines costs a bounded list.
class DiagnosticList {
 public:
  // Holds a reference to the caller's vector, so the list must not outlive it, and entries already
  // in the vector count toward the cap.
  explicit DiagnosticList(std::vector<RuleDiagnostic>& out) : out_(out) {}

  // Example: 130 warnings leave 100 kept messages, left_out_ at 30 and worst_left_out_ at Warning;
  // finish then adds "30 more diagnostics..." as a Warning.
  void add(std::string message, std::uint8_t severity) {
    if (out_.size() < kMaxRuleDiagnostics) {
      out_.push_back({std::move(message), severity});
      return;
    }
    ++left_out_;
    worst_left_out_ = std::max(worst_left_out_, severity);
  }
  // Added past the cap: the reason reading stopped is never left out.
  void add_always(std::string message, std::uint8_t severity) {
    out_.push_back({std::move(message), severity});
  }
  // Appends one summary at the severity of the worst dropped message, or nothing when nothing was
  // dropped.
  void finish() {
    if (left_out_ == 0) return;
    out_.push_back({fmt::format("{} more diagnostics of this rule file left out", left_out_),
                    worst_left_out_});
  }

 private:
  std::vector<RuleDiagnostic>& out_;
  std::size_t left_out_ = 0;
  // Starts at Note, the lowest severity, so taking the max over dropped messages yields the worst
  // of them.
  std::uint8_t worst_left_out_ = RuleDiagnostic::Note;
};

}  // namespace

// NUL and line feed are tested first because both also fall in the general control range; a tab
// becomes \x09, and bytes from 0x80 up pass unchanged, so a UTF-8 name stays readable.
std::string printable_path(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Lines are numbered from 1, blank and comment lines included, so each message points at the line
// as it stands in the file.
TessalRuleFile TessalRuleFile::parse(std::string_view text) {
  TessalRuleFile file;
  DiagnosticList diagnostics(file.diagnostics);
  std::size_t line_number = 0;
  std::size_t start = 0;
  // A final newline ends the loop without an empty last line; text without one still yields its
  // last line through the npos branch.
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? text.npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    ++line_number;
    // A CRLF ending loses its carriage return before trimming.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_whitespace(line);
    if (line.empty() || line.starts_with('#')) continue;

    // The check runs only when another content line arrives: a file of exactly kMaxRuleEntries
    // entries followed only by comments gets no error.
    if (file.entries.size() >= kMaxRuleEntries) {
      diagnostics.add_always(
          fmt::format("rule file exceeds maximum of {} entries; remaining lines ignored",
                      kMaxRuleEntries),
          RuleDiagnostic::Error);
      break;
    }
    // The first "->" splits the line: in "a->b -> block" the pattern is "a" and the action "b ->
    // block", which gives the complex-rule warning.
    const auto arrow = line.find("->");
    if (arrow == std::string_view::npos) {
      diagnostics.add(fmt::format("line {}: unrecognized format '{}'; expected 'pattern -> action'",
                                  line_number, line),
                      RuleDiagnostic::Warning);
      continue;
    }
    const auto pattern = base::trim_unicode_whitespace(line.substr(0, arrow));
    const auto action = base::trim_unicode_whitespace(line.substr(arrow + 2));
    // Block and reject are treated alike, since an entry records no action.
    if (action != "block" && action != "reject") {
      diagnostics.add(
          fmt::format("line {}: complex rule '{}' -> '{}' cannot be auto-translated; use "
                      "wayvane TOML [[rules]] with structured matchers",
                      line_number, pattern, action),
          RuleDiagnostic::Warning);
      continue;
    }
    // An empty pattern matches every host: one stray line would block all
    // traffic.
    if (pattern.empty()) {
      diagnostics.add(fmt::format("line {}: empty pattern before '->' would block every host; "
                                  "line ignored",
                                  line_number),
                      RuleDiagnostic::Error);
      continue;
    }
    auto compiled = CompatRegex::compile(pattern);
    if (!compiled) {
      diagnostics.add(fmt::format("line {}: failed to compile regex '{}': {}", line_number, pattern,
                                  compiled.error().to_string()),
                      RuleDiagnostic::Error);
      continue;
    }
    // The entry is still kept; the note tells the user which engine accepted it.
    if (compiled->engine() == CompatRegex::Engine::Backtracking) {
      diagnostics.add(fmt::format("line {}: pattern '{}' compiled with the backtracking regex "
                                  "engine (look-around and back-references enabled)",
                                  line_number, pattern),
                      RuleDiagnostic::Note);
    }
    file.entries.push_back({std::string(pattern), compiled->engine()});
  }
  // Runs after the break too, so the summary follows the entry-limit error.
  diagnostics.finish();
  return file;
}

std::expected<TessalRuleFile, RegexCompileError> TessalRuleFile::load(const std::string& path) {
  // Every read failure carries the path with its control bytes escaped, as an Unreadable error
  // with no pattern.
  const auto fail = [&](std::string_view why) {
    return std::unexpected(RegexCompileError::unreadable(
        fmt::format("failed to read '{}': {}", printable_path(path), why)));
  };
  auto text =
      base::read_bounded_file(path, kMaxRuleFileBytes, "rule", base::FileKinds::RegularOnly);
  if (!text) return fail(text.error());
  // The whole text is checked before parsing, so a bad byte anywhere fails the load instead of a
  // single line.
  if (!base::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return parse(*text);
}

}  // namespace wayvane::tessal_compat
