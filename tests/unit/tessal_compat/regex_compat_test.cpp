// Pattern compilation with the two engines and the tessal rule file loader.
#include "wayvane/tessal_compat/regex_compat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace wayvane::tessal_compat {
namespace {

// Each write goes to a new temp file named by process id and a per-test counter, so parallel test
// processes and repeated writes in one test never share a path. TearDown deletes every file the
// test wrote.
class RuleFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("wayvane-tessal-rules-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter_++) + ".txt");
    // Binary mode writes "\r\n" unchanged, which the CRLF test relies on.
    std::ofstream(path, std::ios::binary) << text;
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths_) std::filesystem::remove(p);
  }

 private:
  std::vector<std::filesystem::path> paths_;
  // The counter restarts with each test's fixture, so the process id is what keeps concurrent runs
  // apart.
  int counter_ = 0;
};

// Plain patterns, including the empty one, anchors, alternation groups and character classes, get
// the Standard engine. Look-ahead, back-references and look-behind need Backtracking, and an
// unbalanced parenthesis is refused.
TEST(CompatRegex, EngineChoice) {
  const struct {
    const char* pattern;
    std::optional<CompatRegex::Engine> engine;  // nothing: refused
  } cases[] = {
      {R"(ads\.example)", CompatRegex::Engine::Standard},
      {"", CompatRegex::Engine::Standard},
      {R"((^|\.)example\.com$)", CompatRegex::Engine::Standard},
      {R"(ads[0-9]+\.example)", CompatRegex::Engine::Standard},
      {R"(^(?!www\.).*\.example$)", CompatRegex::Engine::Backtracking},
      {R"((a)\1)", CompatRegex::Engine::Backtracking},
      {R"((?<=x)y)", CompatRegex::Engine::Backtracking},
      {"a(", std::nullopt},
  };
  for (const auto& c : cases) {
    auto compiled = CompatRegex::compile(c.pattern);
    if (!c.engine) {
      ASSERT_FALSE(compiled) << c.pattern;
      // The refusal message quotes the pattern, then the engine's own error follows the colon.
      EXPECT_TRUE(compiled.error().to_string().starts_with("failed to compile regex 'a(': "))
          << compiled.error().to_string();
      continue;
    }
    ASSERT_TRUE(compiled) << c.pattern << ": " << compiled.error().to_string();
    EXPECT_EQ(compiled->engine(), *c.engine) << c.pattern;
  }
  auto lookahead = CompatRegex::compile(R"(^(?!www\.).*\.example$)");
  // search returns an optional, so true and false here mean a definite answer; the empty case is
  // tested below.
  EXPECT_EQ(lookahead->search("ads.example"), true);
  EXPECT_EQ(lookahead->search("www.example"), false);
  // Literal text is searched without the engine, with its answers.
  auto literal = CompatRegex::compile(R"((^|\.)example\.com$)");
  // "example.com" matches through the ^ branch of the group. "badexample.com" fails because the
  // character before "example" is 'd', not a dot.
  EXPECT_EQ(literal->search("a.example.com"), true);
  EXPECT_EQ(literal->search("example.com"), true);
  EXPECT_EQ(literal->search("badexample.com"), false);
}

TEST(CompatRegex, LengthCap) {
  // The cap counts bytes and is inclusive: 4096 compiles, while 4097 is refused with both numbers
  // in the message.
  auto too_long = CompatRegex::compile(std::string(4097, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "pattern too long: 4097 bytes (max 4096)");
  EXPECT_TRUE(CompatRegex::compile(std::string(4096, 'a')));
}

TEST(CompatRegex, CatastrophicPatternGivesUpInsteadOfHanging) {
  // The look-ahead forces the backtracking engine; without a match limit
  // this search runs for ages.
  auto compiled = CompatRegex::compile(R"(^(?=a)(a+)+$)");
  ASSERT_TRUE(compiled);
  ASSERT_EQ(compiled->engine(), CompatRegex::Engine::Backtracking);
  // The trailing '!' keeps $ from ever matching, so the nested quantifier tries every way to split
  // the 40 a's. An empty optional means the engine gave up, which is different from a plain false.
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_EQ(compiled->search(subject), std::nullopt);
}

TEST_F(RuleFileTest, LinesAndDiagnostics) {
  const auto path = write(
      "# comment\n"
      "\n"
      "ads\\.example -> block\n"                   // line 3
      "  track\\.example   ->   reject  \n"        // line 4
      "^(?!www\\.).*\\.example$ -> block\n"        // line 5: note
      "a( -> block\n"                              // line 6: error
      "x -> allow\n"                               // line 7: warning
      "x\n"                                        // line 8: warning
      "-> block\n"                                 // line 9: empty pattern
      "a->b -> block\n"                            // line 10: complex rule
      "\u3000spaced\\.example -> block\u3000\n");  // line 11: Unicode space trimmed
  auto file = TessalRuleFile::load(path.string());
  ASSERT_TRUE(file) << file.error().to_string();
  const std::vector<TessalRuleEntry> entries{
      {"ads\\.example"},
      {"track\\.example"},
      {"^(?!www\\.).*\\.example$", CompatRegex::Engine::Backtracking},
      {"spaced\\.example"}};
  EXPECT_EQ(file->entries, entries);
  ASSERT_EQ(file->diagnostics.size(), 6u);
  EXPECT_EQ(file->diagnostics[0].severity, RuleDiagnostic::Note);
  EXPECT_TRUE(file->diagnostics[0].message.starts_with(
      "line 5: pattern '^(?!www\\.).*\\.example$' compiled with the backtracking regex engine"))
      << file->diagnostics[0].message;
  EXPECT_EQ(file->diagnostics[1].severity, RuleDiagnostic::Error);
  EXPECT_TRUE(file->diagnostics[1].message.starts_with(
      "line 6: failed to compile regex 'a(': failed to compile regex 'a(': "))
      << file->diagnostics[1].message;
  // An action other than block or reject is kept out of the entries and gets a warning pointing to
  // structured TOML rules.
  EXPECT_EQ(file->diagnostics[2],
            (RuleDiagnostic{"line 7: complex rule 'x' -> 'allow' cannot be auto-translated; use "
                            "wayvane TOML [[rules]] with structured matchers",
                            RuleDiagnostic::Warning}));
  EXPECT_EQ(file->diagnostics[3],
            (RuleDiagnostic{"line 8: unrecognized format 'x'; expected 'pattern -> action'",
                            RuleDiagnostic::Warning}));
  // An empty pattern would match every host: one stray line must not block
  // all traffic.
  EXPECT_EQ(file->diagnostics[4],
            (RuleDiagnostic{"line 9: empty pattern before '->' would block every host; line "
                            "ignored",
                            RuleDiagnostic::Error}));
  EXPECT_EQ(file->diagnostics[5],
            (RuleDiagnostic{"line 10: complex rule 'a' -> 'b -> block' cannot be auto-translated; "
                            "use wayvane TOML [[rules]] with structured matchers",
                            RuleDiagnostic::Warning}));
}

TEST_F(RuleFileTest, DiagnosticsAreCappedAndCounted) {
  // This makes 1 note, 150 warnings and 1 error: 152 diagnostics. 100 are kept, which is why the
  // summary counts 52.
  std::string text = "(?=a)b -> block\n";  // a note first
  for (int i = 0; i < 150; ++i) text += "junk\n";
  text += "c( -> block\nok -> block\n";
  auto file = TessalRuleFile::load(write(text).string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->entries.size(), 2u);
  ASSERT_EQ(file->diagnostics.size(), kMaxRuleDiagnostics + 1);
  EXPECT_EQ(file->diagnostics[99].message,
            "line 100: unrecognized format 'junk'; expected 'pattern -> action'");
  // The summary carries the worst severity among what it stands for.
  EXPECT_EQ(
      file->diagnostics.back(),
      (RuleDiagnostic{"52 more diagnostics of this rule file left out", RuleDiagnostic::Error}));

  // The entry limit's diagnostic is never left out, and comes before the
  // count.
  std::string many;
  for (int i = 0; i < 120; ++i) many += "junk\n";
  // Using <= writes one rule line past kMaxRuleEntries.
  for (std::size_t i = 0; i <= kMaxRuleEntries; ++i)
    many += "h" + std::to_string(i) + " -> block\n";
  auto over = TessalRuleFile::load(write(many).string());
  ASSERT_TRUE(over);
  // The 120 junk warnings fill the cap with 20 to spare. The limit error is then appended past the
  // cap, and the summary counts only the 20 dropped warnings, so its severity stays Warning.
  ASSERT_EQ(over->diagnostics.size(), kMaxRuleDiagnostics + 2);
  EXPECT_EQ(over->diagnostics[kMaxRuleDiagnostics].message,
            "rule file exceeds maximum of 10000 entries; remaining lines ignored");
  EXPECT_EQ(
      over->diagnostics.back(),
      (RuleDiagnostic{"20 more diagnostics of this rule file left out", RuleDiagnostic::Warning}));
}

TEST_F(RuleFileTest, CrlfReadsLikeLf) {
  // The LF version yields one entry ('a') and two diagnostics: a format warning for 'b' and a
  // compile error for 'c('.
  const std::string unix_text = "# c\na -> block\nb\nc( -> reject\n";
  std::string windows_text;
  for (char c : unix_text) {
    // Put '\r' before each '\n'.
    if (c == '\n') windows_text += '\r';
    windows_text += c;
  }
  auto lf = TessalRuleFile::load(write(unix_text).string());
  auto crlf = TessalRuleFile::load(write(windows_text).string());
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(lf->entries, crlf->entries);
  EXPECT_EQ(lf->diagnostics, crlf->diagnostics);
  EXPECT_EQ(crlf->entries.size(), 1u);
  EXPECT_EQ(crlf->diagnostics.size(), 2u);
}

TEST_F(RuleFileTest, EntryLimit) {
  // Builds n distinct, valid block rules.
  const auto rules = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
      text += "host" + std::to_string(i) + "\\.example -> block\n";
    return text;
  };
  // Exactly the limit loads in full with no diagnostics.
  auto exact = TessalRuleFile::load(write(rules(10000)).string());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->entries.size(), 10000u);
  EXPECT_TRUE(exact->diagnostics.empty());

  // Past the limit nothing is looked at, not even a malformed line; failed
  // lines before it do not count.
  auto over = TessalRuleFile::load(write("bad(( -> block\n" + rules(10001) + "junk\n").string());
  ASSERT_TRUE(over);
  EXPECT_EQ(over->entries.size(), 10000u);
  ASSERT_EQ(over->diagnostics.size(), 2u);
  EXPECT_EQ(over->diagnostics[1],
            (RuleDiagnostic{"rule file exceeds maximum of 10000 entries; remaining lines ignored",
                            RuleDiagnostic::Error}));
}

TEST_F(RuleFileTest, ReadFailuresAndEmptyFile) {
  auto missing = TessalRuleFile::load("/nonexistent/wayvane/rules.txt");
  ASSERT_FALSE(missing);
  // The message includes the OS error text and its number.
  EXPECT_EQ(missing.error().to_string(),
            "failed to read '/nonexistent/wayvane/rules.txt': No such "
            "file or directory (os error 2)");
  // One invalid UTF-8 line rejects the whole file, even though the line before it is valid.
  auto not_utf8 = TessalRuleFile::load(write("a -> block\n\xff\xfe\n").string());
  ASSERT_FALSE(not_utf8);
  EXPECT_NE(not_utf8.error().to_string().find("stream did not contain valid UTF-8"),
            std::string::npos);
  // An empty file is a success with nothing in it.
  auto empty = TessalRuleFile::load(write("").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty() && empty->diagnostics.empty());

  // Only a regular file of at most kMaxRuleFileBytes is read; anything else
  // is refused at once (a FIFO nobody writes to included).
  const auto fifo = std::filesystem::temp_directory_path() /
                    ("wayvane-tessal-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The refusal reasons are a device, a FIFO, a directory, a file one byte over the size limit,
  // and a path with an embedded NUL. The last is built with an explicit length so the NUL is not
  // cut off.
  const std::pair<std::string, std::string> refused[] = {
      {"/dev/zero", "not a regular file"},
      {fifo.string(), "not a regular file"},
      {std::filesystem::temp_directory_path().string(), "not a regular file"},
      {write(std::string(kMaxRuleFileBytes + 1, '#')).string(),
       "rule file exceeds maximum size of 4194304 bytes"},
      {std::string("/tmp/a\0b", 8), "file name contained an unexpected NUL byte"},
  };
  for (const auto& [path, why] : refused) {
    auto loaded = TessalRuleFile::load(path);
    ASSERT_FALSE(loaded) << path;
    std::string shown = path;
    // In the expected message the NUL appears as the two characters \0.
    if (const auto nul = shown.find('\0'); nul != std::string::npos) shown.replace(nul, 1, "\\0");
    EXPECT_EQ(loaded.error().to_string(), "failed to read '" + shown + "': " + why);
  }
  std::filesystem::remove(fifo);
  // A file of exactly kMaxRuleFileBytes loads, so that limit is inclusive too; every line is a
  // comment.
  EXPECT_TRUE(TessalRuleFile::load(write(std::string(kMaxRuleFileBytes, '#')).string()));
}

TEST_F(RuleFileTest, PathologicalPatternsLoadQuickly) {
  // Nested quantifiers and deep groups: compiling never matches, and both
  // engines bound their own work, so the load ends.
  std::string deep(2000, '(');
  deep += std::string(2000, ')');
  // The lines are a nested quantifier with look-ahead, a back-reference after a repeated group,
  // and the deep nesting.
  const auto path = write("(a+)+$(?=b) -> block\n(.*a){20}\\1 -> block\n" + deep + " -> block\n");
  auto file = TessalRuleFile::load(path.string());
  ASSERT_TRUE(file);
  // Every line ends as an entry or as an error.
  const auto errors = std::ranges::count_if(
      file->diagnostics, [](const auto& d) { return d.severity == RuleDiagnostic::Error; });
  // Notes are not counted, so this sum checks that each of the 3 lines produced exactly one entry
  // or one error.
  EXPECT_EQ(file->entries.size() + static_cast<std::size_t>(errors), 3u);
}

}  // namespace
}  // namespace wayvane::tessal_compat
