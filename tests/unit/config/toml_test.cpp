#include "wayvane/config/toml.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "wayvane/config/model.h"

namespace wayvane::config::toml {
namespace {

const Node& child(const Document& doc, const Node& table, std::string_view key) {
  for (const Entry& entry : table.entries) {
    if (entry.key == key) return doc.node(entry.value);
  }
  throw std::out_of_range(std::string(key));
}

std::string fault(std::string_view text) {
  auto doc = parse(text);
  if (doc) return "accepted";
  return doc.error().render();
}

// Runs `body` on a thread whose stack is only 1 MiB, like a small embedding
// host thread.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto* task = new std::function<void()>(body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* fn = static_cast<std::function<void()>*>(arg);
                  (*fn)();
                  delete fn;
                  return nullptr;
                },
                task),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(TomlFloat, DescriptionIsShortestDigitsWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {1e23, "100000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e3, "1000.0"},
      {3.14, "3.14"},
      {-2.5e-3, "-0.0025"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << text;
}

TEST(TomlDescribe, ValuesAreNamedAsInMessages) {
  auto doc = parse(
      "s = \"q\\\"b\\\\t\\tr\\rn\\n0\\u0000e\\u001b'\"\n"
      "i = 0x10\nn = -7\nf = 1e3\nb = false\nd = 1979-05-27\nt = {}\na = []\n");
  ASSERT_TRUE(doc) << doc.error().render();
  const auto& root = doc->root();
  const auto describe_key = [&](std::string_view key) {
    for (const Entry& e : root.entries) {
      if (e.key == key) return describe(*doc, e.value);
    }
    return std::string("?");
  };
  EXPECT_EQ(describe_key("s"), R"(string "q\"b\\t\tr\rn\n0\0e\u{1b}'")");
  EXPECT_EQ(describe_key("i"), "integer `16`");
  EXPECT_EQ(describe_key("n"), "integer `-7`");
  EXPECT_EQ(describe_key("f"), "floating point `1000.0`");
  EXPECT_EQ(describe_key("b"), "boolean `false`");
  EXPECT_EQ(describe_key("d"), "map");
  EXPECT_EQ(describe_key("t"), "map");
  EXPECT_EQ(describe_key("a"), "sequence");
}

TEST(TomlTree, KeepsDocumentOrderSpansAndOrigins) {
  const std::string text =
      "z = 1\na.b = 2\n[t]\n\"q k\" = 'v'\n[x.y]\n[[arr]]\n[[arr]]\nin = { k = [1] }\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << doc.error().render();
  const Node& root = doc->root();
  std::vector<std::string> keys;
  for (const Entry& e : root.entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "t", "x", "arr"}));

  const auto span_text = [&](Span s) { return text.substr(s.start, s.end - s.start); };
  EXPECT_EQ(span_text(root.entries[0].key_span), "z");
  EXPECT_EQ(span_text(*doc->node(root.entries[0].value).position()), "1");

  const Node& a = child(*doc, root, "a");
  EXPECT_EQ(a.origin, Origin::Dotted);
  EXPECT_FALSE(a.position());

  const Node& t = child(*doc, root, "t");
  EXPECT_EQ(t.origin, Origin::Header);
  EXPECT_EQ(span_text(*t.position()), "[t]");
  EXPECT_EQ(span_text(t.entries[0].key_span), "\"q k\"");
  EXPECT_EQ(t.entries[0].key, "q k");

  const Node& x = child(*doc, root, "x");
  EXPECT_EQ(x.origin, Origin::Implied);
  EXPECT_FALSE(x.position());
  EXPECT_EQ(span_text(root.entries[3].key_span), "x");

  const Node& arr = child(*doc, root, "arr");
  EXPECT_EQ(arr.origin, Origin::ArrayOfTables);
  EXPECT_FALSE(arr.position());
  ASSERT_EQ(arr.items.size(), 2u);
  EXPECT_EQ(span_text(*doc->node(arr.items[1]).position()), "[[arr]]");
  EXPECT_EQ(span_text(root.entries[4].key_span), "arr");  // the key in the first header

  const Node& in = child(*doc, doc->node(arr.items[1]), "in");
  EXPECT_EQ(in.origin, Origin::Inline);
  EXPECT_EQ(span_text(*in.position()), "{ k = [1] }");
  EXPECT_EQ(span_text(*child(*doc, in, "k").position()), "[1]");
}

TEST(TomlStrings, MultiLineStringsNormaliseCrlf) {
  auto doc = parse("a = \"\"\"\r\none\r\ntwo \\\r\n   three\"\"\"\r\nb = '''\r\nx\r\ny'''\r\n");
  ASSERT_TRUE(doc) << doc.error().render();
  EXPECT_EQ(child(*doc, doc->root(), "a").text, "one\ntwo three");
  EXPECT_EQ(child(*doc, doc->root(), "b").text, "x\ny");
}

TEST(TomlFaults, AreRefusedAtTheOffendingCharacter) {
  struct Case {
    const char* text;
    const char* first_line;
  };
  const Case cases[] = {
      {"[\n", "TOML parse error at line 1, column 2"},
      {"a = 9223372036854775808\n", "TOML parse error at line 1, column 5"},
      {"a = -9223372036854775809\n", "TOML parse error at line 1, column 5"},
      {"a = \"\xc3\x28\"\n", "TOML parse error at line 1, column 6"},
      {"# \xff\n", "TOML parse error at line 1, column 3"},
      {"a = 1\r\nb = 2\rc = 3\n", "TOML parse error at line 2, column 6"},
      {"a = { b = 1 }\na.c = 2\n", "TOML parse error at line 2, column 1"},
      {"[a]\nb.c = 1\n[a.b]\n", "TOML parse error at line 3, column 4"},
      {"a = \"\\e\"\n", "TOML parse error at line 1, column 7"},
      {"a = 1 b = 2\n", "TOML parse error at line 1, column 7"},
      {"a = {b = 1,}\n", "TOML parse error at line 1, column 12"},
  };
  for (const Case& c : cases) {
    const std::string rendered = fault(c.text);
    EXPECT_TRUE(rendered.starts_with(std::string(c.first_line) + "\n")) << c.text << "\n"
                                                                        << rendered;
    EXPECT_EQ(rendered.back(), '\n');
    // At most three message lines follow the four-line frame.
    EXPECT_LE(std::count(rendered.begin(), rendered.end(), '\n'), 7) << rendered;
  }
  EXPECT_EQ(parse("a = 9223372036854775807\nb = -9223372036854775808\n").has_value(), true);
}

TEST(TomlFaults, DuplicateKeysUseTheFixedTexts) {
  EXPECT_TRUE(fault("a = 1\na = 2\n").ends_with("duplicate key `a` in document root\n"));
  EXPECT_TRUE(fault("[t.u]\nk = 1\nk = 2\n").ends_with("duplicate key `k` in table `t.u`\n"));
  EXPECT_TRUE(fault("[t]\n[t]\n").ends_with("duplicate key `t` in document root\n"));
  EXPECT_TRUE(fault("x = {a = 1, a = 2}\n").ends_with("duplicate key `a` in table `x`\n"));
  // A large table is indexed; duplicates are still found.
  std::string big;
  for (int i = 0; i < 1000; ++i) big += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  ASSERT_TRUE(parse(big));
  EXPECT_TRUE(fault(big + "k500 = 1\n").ends_with("duplicate key `k500` in document root\n"));
}

TEST(TomlRender, FrameWithoutPositionAndEmptyText) {
  ReadError bare("something failed");
  EXPECT_EQ(bare.render(), "something failed\n");
  bare.add_key("b");
  bare.add_key("a");
  EXPECT_EQ(bare.render(), "something failed\nin `a.b`\n");
  EXPECT_EQ(bare.key_path(), (std::vector<std::string>{"a", "b"}));

  ReadError empty("oops");
  empty.set_position_if_unset(Span{0, 0});
  empty.set_position_if_unset(Span{3, 4});  // the first position stays
  empty.attach_document("");
  EXPECT_EQ(empty.render(), "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\noops\n");
}

// Columns count the characters of the offending line up to the position; a
// position that starts a multi-byte character falls back to its byte offset.
TEST(TomlRender, ColumnsCountCharactersOfTheLine) {
  struct Case {
    std::string_view text;
    Span span;
    const char* first_line;
  };
  const Case cases[] = {
      {"h\xc3\xa9llo = 1", {3, 4}, "TOML parse error at line 1, column 3"},
      {"\xc3\xa9\xc3\xa9\nab", {6, 7}, "TOML parse error at line 2, column 2"},
      {"ab", {2, 2}, "TOML parse error at line 1, column 3"},
      {"ab\n", {3, 3}, "TOML parse error at line 1, column 4"},
      {"a = \"\xc3\xa9", {7, 7}, "TOML parse error at line 1, column 7"},
      {"a = \"\xc3\xb6\" \xc3\xa9\n", {9, 11}, "TOML parse error at line 1, column 10"},
  };
  for (const Case& c : cases) {
    ReadError error("m");
    error.set_position_if_unset(c.span);
    error.attach_document(c.text);
    const std::string rendered = error.render();
    EXPECT_TRUE(rendered.starts_with(std::string(c.first_line) + "\n")) << c.text << "\n"
                                                                        << rendered;
  }
  ReadError at_end("m");
  at_end.set_position_if_unset(Span{7, 7});
  at_end.attach_document("a = \"\xc3\xa9");
  EXPECT_EQ(at_end.render(),
            "TOML parse error at line 1, column 7\n  |\n1 | a = \"\xc3\xa9\n  |       ^\nm\n");
}

TEST(TomlDepth, DeepDocumentsGiveAPositionedFaultEvenOnASmallStack) {
  std::string deep_header = "[rules";
  for (int i = 0; i < 250000; ++i) deep_header += ".not";
  deep_header += "]\n";
  std::string deep_arrays = "a = " + std::string(100000, '[');
  std::string deep_headers_brackets(100000, '[');
  std::string deep_inline = "a = ";
  for (int i = 0; i < 100000; ++i) deep_inline += "{a=";
  std::string deep_dotted = "a";
  for (int i = 0; i < 200000; ++i) deep_dotted += ".a";
  deep_dotted += " = 1\n";

  on_small_stack([&] {
    for (const std::string* text :
         {&deep_header, &deep_arrays, &deep_headers_brackets, &deep_inline, &deep_dotted}) {
      auto doc = parse(*text);
      ASSERT_FALSE(doc);
      EXPECT_TRUE(doc.error().position().has_value());
      EXPECT_TRUE(doc.error().render().starts_with("TOML parse error at line 1, column "));
      auto config = model::ConfigFile::deserialize(*text);
      EXPECT_FALSE(config);
    }
  });
  EXPECT_TRUE(fault(deep_header).find("invalid nesting") != std::string::npos);

  // A match expression nested close to the cap reads on a small stack too:
  // trials deeper than their own cap simply do not fit.
  std::string deep_match = "{ host_exact = \"x\" }";
  for (int i = 0; i < 120; ++i) deep_match = "{ not = " + deep_match + " }";
  const std::string rule = "rules = [{ id = \"r\", match = " + deep_match + " }]\n";
  ASSERT_TRUE(parse(rule)) << fault(rule);
  on_small_stack([&] {
    auto config = model::ConfigFile::deserialize(rule);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "data did not match any variant of untagged enum MatchExprConfig");
  });

  // Nesting up to the cap still parses.
  std::string ok = "a = " + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  EXPECT_TRUE(parse(ok)) << fault(ok);
}

// Switches LC_ALL to a locale whose decimal point is a comma. When none is
// installed, one is compiled from the system's locale sources into `dir` and
// found through LOCPATH.
bool use_decimal_comma_locale(const std::filesystem::path& dir) {
  const auto comma = [] { return std::string_view(std::localeconv()->decimal_point) == ","; };
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) && comma()) return true;
  }
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  (void)std::system(command.c_str());
  ::setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") && comma();
}

TEST(TomlThreads, ParsesConcurrentlyUnderAnotherLocale) {
  // A host program may switch the C locale; numbers must not follow it.
  std::string scratch = (std::filesystem::temp_directory_path() / "wayvane-locale-XXXXXX").string();
  ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const bool switched = use_decimal_comma_locale(scratch);
  EXPECT_TRUE(switched) << "no locale with a decimal comma (scripts/setup installs `locales`)";

  std::string text;
  while (text.size() < (1u << 20)) {
    text += "[[upstreams]]\nid = \"u" + std::to_string(text.size()) +
            "\"\nuri = \"socks5://127.0.0.1:1080\"\nh2 = { max_frame_size = 16384 }\n";
  }
  text += "health.failures_to_unhealthy = 2.5e0\n";  // the last upstream's health
  const std::string want_message = "invalid type: floating point `2.5`, expected u32";
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto doc = parse("f = 1.5e3\n" + text);
      results[i] = doc ? format_float(doc->node(doc->root().entries[0].value).number) : "error";
      auto config = model::ConfigFile::deserialize(text);
      results[i] += config ? std::string("accepted") : config.error().render();
    });
  }
  for (auto& t : threads) t.join();
  std::setlocale(LC_ALL, saved.c_str());
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(scratch);

  EXPECT_TRUE(results[0].starts_with("1500.0TOML parse error at line ")) << results[0];
  EXPECT_TRUE(results[0].ends_with("\n" + want_message + "\n")) << results[0];
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
}  // namespace wayvane::config::toml
