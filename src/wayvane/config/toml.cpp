/*
 * Parses TOML text into a `Document` whose nodes sit in one vector and refer to each other by
 * `NodeId`, and turns a parse failure into a located, readable message. `Parser` walks the bytes
 * once by recursive descent. Table headers move `current_`, the table that later top-level
 * key/value lines fill, while values, arrays and inline tables become child nodes linked through
 * entries and items. Each node's `Origin`, together with a per-header or per-inline-table section
 * number, decides whether a later header or dotted key may reopen that table. The first fault
 * stops parsing, and `ReadError::render` then maps its byte span to a line and column with a caret
 * line.
 */
#include "wayvane/config/toml.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "wayvane/base/text.h"

namespace wayvane::config::toml {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  // The lead byte fixes both the sequence length and the top bits of the code point.
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  std::size_t length;
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. For example,
  // lead 0xC3 gives cp 0x03, and continuation 0xA9 then makes (0x03 << 6) | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, not as short.
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    // Every continuation byte must have the form 10xxxxxx.
    if ((cont & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cont & 0x3F);
  }
  // These are three-byte overlong forms and the UTF-16 surrogate range, which no valid sequence
  // may encode.
  if (length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  // This catches four-byte overlong forms, and also F4 leads whose continuation bytes push the
  // value past U+10FFFF.
  if (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return length;
}

// Number of code points in `s`, or nullopt when it is not valid UTF-8.
std::optional<std::size_t> count_code_points(std::string_view s) {
  // Each step jumps over one whole sequence, so any single bad byte makes the whole count nullopt.
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = utf8_length_at(s, i);
    if (length == 0) return std::nullopt;
    i += length;
    ++count;
  }
  return count;
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Tab is the only C0 byte let through. Line feed and carriage return count as control here, so
// callers test for them before calling this.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

std::string display_key(std::string_view key) {
  // A key made only of bare-key characters is shown as is. Anything else, the empty key included,
  // goes through `base::debug_quote`.
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) {
    return std::string(key);
  }
  return base::debug_quote(key);
}

std::string display_path(const std::vector<std::string>& path) {
  // Segments are joined with dots, each shown by `display_key`, so a path of "a" and "b c" shows
  // as a, then a dot, then the quoted second key.
  std::string out;
  for (const auto& key : path) {
    if (!out.empty()) out += '.';
    out += display_key(key);
  }
  return out;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024 and 2000 give 29, 1900 gives 28. `month` must already be in 1..12
  // because it indexes `kDays`.
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// One segment of a dotted key: its decoded text, plus the byte span of its source form for error
// positions.
struct KeySegment {
  std::string text;
  Span span;
};

// Marked transparent so that, with `std::equal_to<>`, lookups take a `string_view` without
// building a `std::string`.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Tables with up to this many entries are searched linearly; only larger ones get an entry in
// `indexes_`.
constexpr std::size_t kIndexThreshold = 16;

}  // namespace

// Recursive descent over the bytes of the text. Every function returns false
// after recording the one syntax fault in `error_`.
class Parser {
 public:
  explicit Parser(std::string_view text) : src_(text) {
    // The reservation is only a guess of one node per 16 bytes; the vector still grows as needed.
    // The root table is added first, so it gets id 0.
    doc_.nodes_.reserve(text.size() / 16 + 4);
    const NodeId root = add_node(Kind::Table, Origin::Root);
    (void)root;
  }

  std::expected<Document, ReadError> run() {
    // The source text is attached only on failure, so `render` can turn the byte span into a line
    // and column.
    if (!parse_document()) {
      error_->attach_document(src_);
      return std::unexpected(std::move(*error_));
    }
    return std::move(doc_);
  }

 private:
  using Index = std::unordered_map<std::string, std::uint32_t, TransparentHash, std::equal_to<>>;

  // ---- faults -----------------------------------------------------------

  Span char_span(std::size_t at) const {
    // A position at or past the end gives an empty span at the end of the text.
    if (at >= src_.size()) return {src_.size(), src_.size()};
    const std::size_t length = utf8_length_at(src_, at);
    // A byte that starts no valid UTF-8 sequence still gets a one-byte span, so the caret has
    // something to mark.
    return {at, at + (length == 0 ? 1 : length)};
  }

  // Stores the message with the span of the character at `at`, then returns false so callers can
  // write `return fail(...)`.
  bool fail(std::size_t at, std::string message) {
    error_.emplace(std::move(message));
    error_->set_position_if_unset(char_span(at));
    return false;
  }

  bool fail_duplicate(std::size_t at, std::string_view what, std::string_view key,
                      const std::vector<std::string>& table_path) {
    // A non-empty `what` becomes a first line. For example, what "invalid dotted key", key "a" and
    // path ["x"] give "invalid dotted key" then "duplicate key `a` in table `x`". The key itself
    // is printed raw, while the path goes through `display_path`.
    std::string message(what);
    if (!message.empty()) message += '\n';
    if (table_path.empty()) {
      message += fmt::format("duplicate key `{}` in document root", key);
    } else {
      message += fmt::format("duplicate key `{}` in table `{}`", key, display_path(table_path));
    }
    return fail(at, std::move(message));
  }

  bool check_depth(std::uint32_t depth, std::size_t at) {
    // Depths above `kMaxDepth` are refused before a node is added, which bounds the recursion of
    // `parse_value` on deeply nested input.
    if (depth <= kMaxDepth) return true;
    return fail(at, fmt::format("invalid nesting\nmore than {} levels of nested tables and arrays",
                                kMaxDepth));
  }

  // ---- tree -------------------------------------------------------------

  Node& at(NodeId id) { return doc_.nodes_[id]; }

  NodeId add_node(Kind kind, Origin origin) {
    // A node's id is its index. Because `emplace_back` can reallocate, a `Node&` taken from `at()`
    // must not be used after a later `add_node`.
    const auto id = static_cast<NodeId>(doc_.nodes_.size());
    Node& node = doc_.nodes_.emplace_back();
    node.kind = kind;
    node.origin = origin;
    return id;
  }

  // Index of `key` in the entries of `table`, or -1. Large tables get a hash
  // index so that a document of many keys stays linear.
  std::int64_t find(NodeId table, std::string_view key) {
    const auto& entries = at(table).entries;
    // Below the threshold a linear scan is used; the index only exists once `add_entry` has pushed
    // entry number 17.
    if (entries.size() <= kIndexThreshold) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].key == key) return static_cast<std::int64_t>(i);
      }
      return -1;
    }
    // `operator[]` is reached only for tables past the threshold, whose index `add_entry` has
    // already filled.
    const Index& index = indexes_[table];
    const auto it = index.find(key);
    return it == index.end() ? -1 : static_cast<std::int64_t>(it->second);
  }

  void add_entry(NodeId table, std::string key, Span key_span, NodeId value) {
    auto& entries = at(table).entries;
    // No duplicate check happens here; every caller runs `find` first and fails on a hit.
    entries.push_back(Entry{std::move(key), key_span, value});
    // On the 17th entry the index is built from all existing entries; after that each new entry is
    // added to it one at a time, so index and entries stay in step.
    if (entries.size() == kIndexThreshold + 1) {
      Index& index = indexes_[table];
      for (std::size_t i = 0; i < entries.size(); ++i) {
        index.emplace(entries[i].key, static_cast<std::uint32_t>(i));
      }
    } else if (entries.size() > kIndexThreshold + 1) {
      indexes_[table].emplace(entries.back().key, static_cast<std::uint32_t>(entries.size() - 1));
    }
  }

  // ---- lexical helpers --------------------------------------------------

  bool eof() const { return pos_ >= src_.size(); }
  char peek(std::size_t ahead = 0) const {
    // Past the end this returns '\0'. Where '\0' could also be a real byte, callers check `eof()`
    // as well.
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  bool looking_at(std::string_view text) const { return src_.substr(pos_).starts_with(text); }

  void skip_ws() {
    while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t')) ++pos_;
  }

  // At '#': skips the comment up to (not including) its line end.
  bool skip_comment() {
    // Entered at '#'. The line end is left in place so the caller consumes it. Tab is allowed, and
    // other bytes are checked as UTF-8 or for control characters.
    ++pos_;
    while (pos_ < src_.size()) {
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == '\n') return true;
      if (c == '\r') {
        // A carriage return counts as a line end only when a line feed follows; a lone one is
        // refused.
        if (peek(1) == '\n') return true;
        return fail(pos_, "invalid comment\ncarriage return must be followed by a line feed");
      }
      if (c >= 0x80) {
        const std::size_t length = utf8_length_at(src_, pos_);
        if (length == 0) return fail(pos_, "invalid comment\ninvalid UTF-8");
        pos_ += length;
        continue;
      }
      if (is_control(c)) return fail(pos_, "invalid comment\ncontrol characters are not allowed");
      ++pos_;
    }
    return true;
  }

  // Blanks, comments and line ends between the elements of an array.
  bool skip_array_space() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      // Unlike `skip_ws`, this also eats line feeds, since array elements may span lines.
      if (c == ' ' || c == '\t' || c == '\n') {
        ++pos_;
      } else if (c == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else if (c == '#') {
        if (!skip_comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // After a key/value pair or a header: blanks, an optional comment, then a
  // line end or the end of the text.
  bool end_of_line(std::string_view what) {
    // `what` names the construct for the message, "table header" or "key-value pair".
    skip_ws();
    if (eof()) return true;
    if (peek() == '#') {
      if (!skip_comment()) return false;
    }
    if (eof() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) return true;
    // Anything else left on the line, such as a second value after `a = 1 2`, fails here.
    return fail(pos_, fmt::format("invalid {}\nexpected newline, `#`", what));
  }

  // ---- document ---------------------------------------------------------

  bool parse_document() {
    // A UTF-8 byte order mark is skipped, but only at the very start of the text.
    if (looking_at("\xEF\xBB\xBF")) pos_ = 3;
    while (true) {
      // Each pass handles one top-level line: blank, comment, header or key/value pair.
      skip_ws();
      if (eof()) return true;
      const char c = peek();
      if (c == '\n') {
        ++pos_;
        continue;
      }
      if (c == '\r') {
        if (peek(1) == '\n') {
          pos_ += 2;
          continue;
        }
        return fail(pos_, "invalid newline\nexpected `\\n`, `\\r\\n`");
      }
      if (c == '#') {
        if (!skip_comment()) return false;
        continue;
      }
      if (c == '[') {
        if (!parse_header()) return false;
        if (!end_of_line("table header")) return false;
        continue;
      }
      if (is_key_start(c)) {
        // Top-level pairs go into `current_`, the table of the latest header (the root before any
        // header). `current_path_` is passed along for messages.
        if (!parse_keyval(current_, current_path_)) return false;
        if (!end_of_line("key-value pair")) return false;
        continue;
      }
      return fail(pos_, "invalid key\nexpected bare key, `\"`, `'`, `[`, `#`, newline");
    }
  }

  static bool is_key_start(char c) { return is_bare_key_char(c) || c == '"' || c == '\''; }

  // Reads one or more dot-separated segments, with blanks allowed around the dots. For example, `a
  // . "b c" . 'd'` gives three segments. Quoted segments are stored decoded, and `pos_` ends after
  // any blanks that follow the last segment.
  bool parse_key(std::vector<KeySegment>& out) {
    out.clear();
    while (true) {
      skip_ws();
      KeySegment segment;
      segment.span.start = pos_;
      const char c = peek();
      // The `eof()` test matters because past the end `peek` gives '\0'.
      if (eof() || !is_key_start(c)) {
        return fail(pos_, "invalid key\nexpected bare key, `\"`, `'`");
      }
      if (c == '"') {
        if (!parse_basic_string(segment.text)) return false;
      } else if (c == '\'') {
        if (!parse_literal_string(segment.text)) return false;
      } else {
        const std::size_t start = pos_;
        while (pos_ < src_.size() && is_bare_key_char(src_[pos_])) ++pos_;
        segment.text.assign(src_.substr(start, pos_ - start));
      }
      segment.span.end = pos_;
      out.push_back(std::move(segment));
      skip_ws();
      if (peek() == '.') {
        ++pos_;
        continue;
      }
      return true;
    }
  }

  // `key = value` inside `table`, whose dotted path (for messages) is `path`.
  bool parse_keyval(NodeId table, std::vector<std::string>& path) {
    // Every segment but the last names a table, which is created as `Dotted` or, under the rules
    // below, reused. The last segment must be a new key in that table.
    std::vector<KeySegment> segments;
    if (!parse_key(segments)) return false;
    if (peek() != '=') return fail(pos_, "invalid key-value pair\nexpected `.`, `=`");
    ++pos_;
    skip_ws();

    // `path` is borrowed from the caller; segments are pushed while walking and the length is cut
    // back once the value is stored.
    const std::size_t path_length = path.size();
    NodeId parent = table;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      const KeySegment& segment = segments[i];
      const std::int64_t found = find(parent, segment.text);
      if (found < 0) {
        // A new table sits one level below its parent, and the depth is checked before the node is
        // added.
        const std::uint32_t depth = at(parent).depth + 1;
        if (!check_depth(depth, segment.span.start)) return false;
        const NodeId child = add_node(Kind::Table, Origin::Dotted);
        at(child).depth = depth;
        // The section stamp lets later dotted keys in the same header or inline table extend this
        // table, and stops them anywhere else.
        at(child).section = section_;
        add_entry(parent, segment.text, segment.span, child);
        parent = child;
      } else {
        const NodeId child = at(parent).entries[static_cast<std::size_t>(found)].value;
        Node& node = at(child);
        // Dotted keys may extend a table that dotted keys of this same
        // section created, or one that a deeper header only implied.
        const bool extendable =
            node.is_table() && (node.origin == Origin::Implied ||
                                (node.origin == Origin::Dotted && node.section == section_));
        if (!extendable) {
          return fail_duplicate(segment.span.start, "invalid dotted key", segment.text, path);
        }
        // Dotted keys take over a table that a header only implied. For example, `[a.b.c]` then
        // `[a]` with `b.d = 1` makes a.b Dotted under `[a]`'s section, and a later `[a.b]` header
        // can no longer open it.
        if (node.origin == Origin::Implied) {
          node.origin = Origin::Dotted;
          node.section = section_;
        }
        parent = child;
      }
      path.push_back(segment.text);
    }

    KeySegment& last = segments.back();
    // The last segment must be new in its parent table, whatever kind of node already holds that
    // name.
    if (find(parent, last.text) >= 0) {
      return fail_duplicate(last.span.start, "", last.text, path);
    }
    const std::uint32_t depth = at(parent).depth + 1;
    // While the value is parsed, `path` includes the key, so nested faults name the full path.
    path.push_back(last.text);
    NodeId value;
    if (!parse_value(depth, path, value)) return false;
    path.resize(path_length);
    // The entry is added only after its value parsed, so the key is not yet visible while its own
    // value (for example an inline table) is read.
    add_entry(parent, std::move(last.text), last.span, value);
    return true;
  }

  bool parse_header() {
    const std::size_t start = pos_;
    // `[[` opens an array-of-tables header. With a blank between the brackets it is a table header
    // whose key starts with '[', and `parse_key` refuses that.
    const bool array = looking_at("[[");
    pos_ += array ? 2 : 1;
    std::vector<KeySegment> segments;
    if (!parse_key(segments)) return false;
    if (array) {
      if (!looking_at("]]"))
        return fail(pos_, "invalid array of tables header\nexpected `.`, `]]`");
      pos_ += 2;
    } else {
      if (peek() != ']') return fail(pos_, "invalid table header\nexpected `.`, `]`");
      ++pos_;
    }
    const Span header{start, pos_};
    const std::string_view what = array ? "invalid array of tables header" : "invalid table header";
    // Each header opens a fresh section number, so tables made by dotted keys under earlier
    // headers cannot be extended from here.
    section_ = next_section_++;

    std::vector<std::string> path;
    NodeId table = Document::kRoot;
    // Walks every segment but the last, creating `Implied` tables where the name is missing.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      const KeySegment& segment = segments[i];
      const std::int64_t found = find(table, segment.text);
      if (found < 0) {
        const std::uint32_t depth = at(table).depth + 1;
        if (!check_depth(depth, segment.span.start)) return false;
        const NodeId child = add_node(Kind::Table, Origin::Implied);
        at(child).depth = depth;
        add_entry(table, segment.text, segment.span, child);
        table = child;
      } else {
        const NodeId child = at(table).entries[static_cast<std::size_t>(found)].value;
        const Node& node = at(child);
        // Header- and dotted-origin tables can be walked into, but a table written inline cannot.
        if (node.is_table() && node.origin != Origin::Inline) {
          table = child;
        } else if (node.is_array() && node.origin == Origin::ArrayOfTables) {
          // A segment naming an array of tables walks into its latest element; for example
          // `[fruit.variety]` after `[[fruit]]` fills the newest fruit. That array always has an
          // element, because it is created in the same call that pushes one.
          table = node.items.back();
        } else {
          return fail_duplicate(segment.span.start, what, segment.text, path);
        }
      }
      path.push_back(segment.text);
    }

    KeySegment& last = segments.back();
    const std::int64_t found = find(table, last.text);
    // A plain header may create a table, or claim one that a deeper header only implied, for
    // example `[a.b]` then `[a]`. A second `[a]`, or a table made by dotted keys or written
    // inline, fails as a duplicate.
    if (!array) {
      if (found < 0) {
        const std::uint32_t depth = at(table).depth + 1;
        if (!check_depth(depth, last.span.start)) return false;
        const NodeId child = add_node(Kind::Table, Origin::Header);
        at(child).depth = depth;
        at(child).has_span = true;
        at(child).span = header;
        add_entry(table, last.text, last.span, child);
        current_ = child;
      } else {
        const NodeId child = at(table).entries[static_cast<std::size_t>(found)].value;
        Node& node = at(child);
        if (!node.is_table() || node.origin != Origin::Implied) {
          return fail_duplicate(last.span.start, what, last.text, path);
        }
        // Once claimed, the table is `Header`, so this path refuses it the next time.
        node.origin = Origin::Header;
        node.has_span = true;
        node.span = header;
        current_ = child;
      }
    } else {
      // An array-of-tables header reuses an existing array only if earlier `[[...]]` headers made
      // it; an inline array with the same name is a duplicate.
      NodeId array_id;
      if (found < 0) {
        const std::uint32_t depth = at(table).depth + 1;
        if (!check_depth(depth, last.span.start)) return false;
        array_id = add_node(Kind::Array, Origin::ArrayOfTables);
        at(array_id).depth = depth;
        add_entry(table, last.text, last.span, array_id);
      } else {
        array_id = at(table).entries[static_cast<std::size_t>(found)].value;
        const Node& node = at(array_id);
        if (!node.is_array() || node.origin != Origin::ArrayOfTables) {
          return fail_duplicate(last.span.start, what, last.text, path);
        }
      }
      const std::uint32_t depth = at(array_id).depth + 1;
      if (!check_depth(depth, last.span.start)) return false;
      // Every `[[...]]` header appends a fresh element table and makes it current, one level below
      // the array.
      const NodeId element = add_node(Kind::Table, Origin::Header);
      at(element).depth = depth;
      at(element).has_span = true;
      at(element).span = header;
      at(array_id).items.push_back(element);
      current_ = element;
    }
    path.push_back(std::move(last.text));
    // `current_path_` is only for messages about the pairs that follow.
    current_path_ = std::move(path);
    return true;
  }

  // ---- values -----------------------------------------------------------

  NodeId add_scalar(Kind kind, std::size_t start) {
    // The span runs from `start` to the current position, so this must be called after the value's
    // bytes are consumed.
    const NodeId id = add_node(kind, Origin::Scalar);
    at(id).has_span = true;
    at(id).span = {start, pos_};
    return id;
  }

  bool parse_value(std::uint32_t depth, std::vector<std::string>& path, NodeId& out) {
    // The first character picks the kind of value: quote, bracket, brace, `true`/`false`, or a
    // number-like start.
    const std::size_t start = pos_;
    if (eof()) {
      return fail(pos_,
                  "invalid value\nexpected string, integer, float, boolean, date-time, array, "
                  "inline table");
    }
    const char c = peek();
    if (c == '"' || c == '\'') {
      std::string text;
      bool ok;
      // Triple quotes are tested before single ones, so `""` stays an empty basic string while
      // `"""` opens a multi-line one.
      if (looking_at("\"\"\"")) {
        ok = parse_ml_basic_string(text);
      } else if (looking_at("'''")) {
        ok = parse_ml_literal_string(text);
      } else if (c == '"') {
        ok = parse_basic_string(text);
      } else {
        ok = parse_literal_string(text);
      }
      if (!ok) return false;
      out = add_scalar(Kind::String, start);
      at(out).text = std::move(text);
      return true;
    }
    if (c == '[') return parse_array(depth, path, out);
    if (c == '{') return parse_inline_table(depth, path, out);
    // These words are matched as a prefix only. Whatever follows, for example the `x` in `truex`,
    // is refused later by `end_of_line` or by the array or inline-table separators.
    if (looking_at("true") || looking_at("false")) {
      const bool value = c == 't';
      pos_ += value ? 4 : 5;
      out = add_scalar(Kind::Boolean, start);
      at(out).boolean = value;
      return true;
    }
    // 'i' and 'n' let `inf` and `nan` through without a sign.
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      return parse_number_or_datetime(out);
    }
    return fail(pos_,
                "invalid value\nexpected string, integer, float, boolean, date-time, array, "
                "inline table");
  }

  bool parse_array(std::uint32_t depth, std::vector<std::string>& path, NodeId& out) {
    // The array checks its own depth, and its elements are parsed one level deeper.
    if (!check_depth(depth, pos_)) return false;
    const std::size_t start = pos_;
    ++pos_;
    const NodeId array = add_node(Kind::Array, Origin::InlineArray);
    at(array).depth = depth;
    while (true) {
      if (!skip_array_space()) return false;
      // An empty array, or the `]` after a trailing comma, ends the loop here; the `eof()` test
      // stops a '\0' from `peek` being mistaken for a real byte.
      if (peek() == ']' && !eof()) {
        ++pos_;
        break;
      }
      NodeId element;
      // Element kinds are not compared, so mixed arrays such as `[1, "a"]` are accepted.
      if (!parse_value(depth + 1, path, element)) return false;
      at(array).items.push_back(element);
      if (!skip_array_space()) return false;
      if (!eof() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!eof() && peek() == ']') {
        ++pos_;
        break;
      }
      return fail(pos_, "invalid array\nexpected `,`, `]`");
    }
    at(array).has_span = true;
    at(array).span = {start, pos_};
    out = array;
    return true;
  }

  bool parse_inline_table(std::uint32_t depth, std::vector<std::string>& path, NodeId& out) {
    if (!check_depth(depth, pos_)) return false;
    const std::size_t start = pos_;
    ++pos_;
    // The table is `Inline`, so no header or outside dotted key can add to it later.
    const NodeId table = add_node(Kind::Table, Origin::Inline);
    at(table).depth = depth;
    // Dotted keys inside may extend each other, but nothing outside may.
    const std::uint32_t saved_section = section_;
    section_ = next_section_++;
    // Only blanks are skipped inside braces, never line ends, so an inline table must stay on one
    // line.
    skip_ws();
    if (!eof() && peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        skip_ws();
        // After a comma a key must follow, so a trailing comma before `}` fails here.
        if (eof() || !is_key_start(peek())) {
          return fail(pos_, "invalid inline table\nexpected bare key, `\"`, `'`");
        }
        // Pairs are added through `parse_keyval` with the caller's `path`, so nested faults name
        // the key that holds this table.
        if (!parse_keyval(table, path)) return false;
        skip_ws();
        if (!eof() && peek() == ',') {
          ++pos_;
          continue;
        }
        if (!eof() && peek() == '}') {
          ++pos_;
          break;
        }
        return fail(pos_, "invalid inline table\nexpected `,`, `}`");
      }
    }
    section_ = saved_section;
    at(table).has_span = true;
    at(table).span = {start, pos_};
    out = table;
    return true;
  }

  // ---- strings ----------------------------------------------------------

  // Copies one UTF-8 character at pos_ into `out`, or fails.
  bool take_utf8(std::string& out, std::string_view what) {
    // Only the exact bytes of a valid sequence are copied; `what` names the string kind in the
    // message.
    const std::size_t length = utf8_length_at(src_, pos_);
    if (length == 0) return fail(pos_, fmt::format("invalid {}\ninvalid UTF-8", what));
    out.append(src_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  bool parse_escape(std::string& out) {
    // Entered at the backslash; on success `pos_` is just past the whole escape.
    ++pos_;  // the backslash
    if (eof()) return fail(pos_, "invalid escape sequence\nexpected `\"`");
    const char c = src_[pos_];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        const std::size_t first = pos_ + 1;
        char32_t value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          // Past the end '\0' stands in, which is not a hex digit, so a cut-off escape fails at
          // that offset.
          const char h = first + i < src_.size() ? src_[first + i] : '\0';
          int nibble;
          if (h >= '0' && h <= '9') {
            nibble = h - '0';
          } else if (h >= 'a' && h <= 'f') {
            nibble = h - 'a' + 10;
          } else if (h >= 'A' && h <= 'F') {
            nibble = h - 'A' + 10;
          } else {
            return fail(first + i, "invalid unicode escape\nexpected hexadecimal digit");
          }
          value = (value << 4) | static_cast<char32_t>(nibble);
        }
        // Eight digits can go beyond Unicode: `\U00110000` and the surrogates U+D800 to U+DFFF are
        // refused.
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
          return fail(pos_, "invalid unicode escape\nnot a Unicode scalar value");
        }
        base::append_utf8(out, value);
        // `pos_` jumps past the digits and the function returns early, skipping the
        // single-character advance below.
        pos_ = first + digits;
        return true;
      }
      default:
        return fail(pos_,
                    "invalid escape sequence\nexpected `b`, `f`, `n`, `r`, `t`, `u`, `U`, `\\`, "
                    "`\"`");
    }
    ++pos_;
    return true;
  }

  bool parse_basic_string(std::string& out) {
    // Runs of ordinary bytes are appended in one piece. The inner loop stops only at a quote, a
    // backslash, a non-ASCII byte or a control byte, which the code below then handles. A tab is
    // copied as is.
    ++pos_;
    while (true) {
      const std::size_t run = pos_;
      while (pos_ < src_.size()) {
        const auto c = static_cast<unsigned char>(src_[pos_]);
        if (c == '"' || c == '\\' || c >= 0x80 || is_control(c)) break;
        ++pos_;
      }
      out.append(src_.substr(run, pos_ - run));
      if (eof()) return fail(pos_, "invalid basic string\nexpected `\"`");
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (c >= 0x80) {
        if (!take_utf8(out, "basic string")) return false;
      } else if (c == '\n' || c == '\r') {
        return fail(pos_, "invalid basic string\nexpected `\"`");
      } else {
        return fail(pos_, "invalid basic string\ncontrol characters must be escaped");
      }
    }
  }

  bool parse_literal_string(std::string& out) {
    ++pos_;
    // Literal strings have no escapes, so the result is the exact source slice between the quotes,
    // taken once the closing quote is found.
    const std::size_t start = pos_;
    while (true) {
      if (eof()) return fail(pos_, "invalid literal string\nexpected `'`");
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == '\'') {
        out.assign(src_.substr(start, pos_ - start));
        ++pos_;
        return true;
      }
      if (c >= 0x80) {
        // Non-ASCII bytes are only checked as UTF-8 here; they are copied with the rest of the
        // slice at the end.
        if (utf8_length_at(src_, pos_) == 0) {
          return fail(pos_, "invalid literal string\ninvalid UTF-8");
        }
        pos_ += utf8_length_at(src_, pos_);
      } else if (c == '\n' || c == '\r') {
        return fail(pos_, "invalid literal string\nexpected `'`");
      } else if (is_control(c)) {
        return fail(pos_, "invalid literal string\ncontrol characters are not allowed");
      } else {
        ++pos_;
      }
    }
  }

  // A line end right after the opening delimiter is not part of the string; either LF or CRLF is
  // dropped.
  void skip_first_newline() {
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    }
  }

  // At a run of `quote` characters inside a multi-line string: up to two
  // quotes are content; three to five close it, the extra ones being content.
  bool closing_quotes(std::string& out, char quote) {
    std::size_t count = 0;
    while (pos_ + count < src_.size() && src_[pos_ + count] == quote) ++count;
    if (count < 3) {
      out.append(count, quote);
      pos_ += count;
      return false;
    }
    count = std::min<std::size_t>(count, 5);
    out.append(count - 3, quote);
    pos_ += count;
    return true;
  }

  bool parse_ml_basic_string(std::string& out) {
    pos_ += 3;
    skip_first_newline();
    while (true) {
      const std::size_t run = pos_;
      while (pos_ < src_.size()) {
        const auto c = static_cast<unsigned char>(src_[pos_]);
        // Line feeds are allowed raw in multi-line strings, so they stay inside the copied run.
        if (c == '"' || c == '\\' || c >= 0x80 || (is_control(c) && c != '\n')) break;
        ++pos_;
      }
      out.append(src_.substr(run, pos_ - run));
      if (eof()) return fail(pos_, "invalid multiline basic string\nexpected `\"\"\"`");
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == '"') {
        if (closing_quotes(out, '"')) return true;
      } else if (c == '\\') {
        // A backslash that ends a line removes the line end and all blanks
        // and line ends after it.
        std::size_t p = pos_ + 1;
        while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t')) ++p;
        const bool line_end =
            p < src_.size() &&
            (src_[p] == '\n' || (src_[p] == '\r' && p + 1 < src_.size() && src_[p + 1] == '\n'));
        if (line_end) {
          pos_ = p;
          while (pos_ < src_.size()) {
            const char w = src_[pos_];
            if (w == ' ' || w == '\t' || w == '\n') {
              ++pos_;
            } else if (w == '\r' && peek(1) == '\n') {
              pos_ += 2;
            } else {
              break;
            }
          }
        } else if (!parse_escape(out)) {
          return false;
        }
      } else if (c == '\r') {
        if (peek(1) != '\n') {
          return fail(pos_,
                      "invalid multiline basic string\ncarriage return must be followed "
                      "by a line feed");
        }
        // A CRLF line end is stored as a single line feed.
        out += '\n';
        pos_ += 2;
      } else if (c >= 0x80) {
        if (!take_utf8(out, "multiline basic string")) return false;
      } else {
        return fail(pos_, "invalid multiline basic string\ncontrol characters must be escaped");
      }
    }
  }

  bool parse_ml_literal_string(std::string& out) {
    // Works like the basic variant, but with no escapes and no line-ending backslash.
    pos_ += 3;
    skip_first_newline();
    while (true) {
      const std::size_t run = pos_;
      while (pos_ < src_.size()) {
        const auto c = static_cast<unsigned char>(src_[pos_]);
        if (c == '\'' || c >= 0x80 || (is_control(c) && c != '\n')) break;
        ++pos_;
      }
      out.append(src_.substr(run, pos_ - run));
      if (eof()) return fail(pos_, "invalid multiline literal string\nexpected `'''`");
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == '\'') {
        if (closing_quotes(out, '\'')) return true;
      } else if (c == '\r') {
        if (peek(1) != '\n') {
          return fail(pos_,
                      "invalid multiline literal string\ncarriage return must be followed "
                      "by a line feed");
        }
        out += '\n';
        pos_ += 2;
      } else if (c >= 0x80) {
        if (!take_utf8(out, "multiline literal string")) return false;
      } else {
        return fail(pos_, "invalid multiline literal string\ncontrol characters are not allowed");
      }
    }
  }

  // ---- numbers and date-times -------------------------------------------

  bool digits_at(std::size_t at, std::size_t count) const {
    // Bounds are checked first, so callers may test offsets past the end without their own guard.
    if (at + count > src_.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(src_[at + i])) return false;
    }
    return true;
  }

  // The caller must have checked the digits with `digits_at`; for example "07" gives 7.
  int number_at(std::size_t at, std::size_t count) const {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 10 + (src_[at + i] - '0');
    return value;
  }

  // Checks "HH:MM:SS[.frac]" at `p`; on success `p` is just past it.
  bool parse_time(std::size_t& p) {
    // Works on the local offset `p`, not `pos_`, so a failed time leaves the cursor untouched.
    // Fault positions point at the exact field.
    if (!digits_at(p, 2)) return fail(p, "invalid time\nexpected two-digit hour");
    if (p + 2 >= src_.size() || src_[p + 2] != ':')
      return fail(p + 2, "invalid time\nexpected `:`");
    if (!digits_at(p + 3, 2)) return fail(p + 3, "invalid time\nexpected two-digit minute");
    if (p + 5 >= src_.size() || src_[p + 5] != ':')
      return fail(p + 5, "invalid time\nexpected `:`");
    if (!digits_at(p + 6, 2)) return fail(p + 6, "invalid time\nexpected two-digit second");
    if (number_at(p, 2) > 23) return fail(p, "invalid time\nhour out of range");
    if (number_at(p + 3, 2) > 59) return fail(p + 3, "invalid time\nminute out of range");
    // A second of 60 is allowed for leap seconds.
    if (number_at(p + 6, 2) > 60) return fail(p + 6, "invalid time\nsecond out of range");
    p += 8;
    if (p < src_.size() && src_[p] == '.') {
      ++p;
      if (p >= src_.size() || !is_digit(src_[p])) {
        return fail(p, "invalid time\nexpected fractional digits");
      }
      while (p < src_.size() && is_digit(src_[p])) ++p;
    }
    return true;
  }

  // Only checks the form and records the kind and span; no numeric fields are stored in the node.
  bool parse_datetime(NodeId& out) {
    const std::size_t start = pos_;
    std::size_t p = start;
    Kind kind;
    // Four digits and a dash mean a date; otherwise the value must be a local time.
    if (digits_at(start, 4) && peek(4) == '-') {
      if (!digits_at(start + 5, 2))
        return fail(start + 5, "invalid date\nexpected two-digit month");
      if (start + 7 >= src_.size() || src_[start + 7] != '-') {
        return fail(start + 7, "invalid date\nexpected `-`");
      }
      if (!digits_at(start + 8, 2)) return fail(start + 8, "invalid date\nexpected two-digit day");
      const int year = number_at(start, 4);
      const int month = number_at(start + 5, 2);
      const int day = number_at(start + 8, 2);
      if (month < 1 || month > 12) return fail(start + 5, "invalid date\nmonth out of range");
      if (day < 1 || day > days_in_month(year, month)) {
        return fail(start + 8, "invalid date\nday out of range");
      }
      p = start + 10;
      const char sep = p < src_.size() ? src_[p] : '\0';
      // A space separates a time only when two digits and ':' follow it, so `1979-05-27 # note`
      // stays a local date while `1979-05-27 07:32:00` becomes a date-time.
      const bool with_time =
          sep == 'T' || sep == 't' ||
          (sep == ' ' && digits_at(p + 1, 2) && p + 3 < src_.size() && src_[p + 3] == ':');
      if (!with_time) {
        kind = Kind::LocalDate;
      } else {
        // Moves past the separator to the first hour digit.
        ++p;
        if (!parse_time(p)) return false;
        const char z = p < src_.size() ? src_[p] : '\0';
        if (z == 'Z' || z == 'z') {
          ++p;
          kind = Kind::OffsetDateTime;
        } else if (z == '+' || z == '-') {
          const std::size_t o = p + 1;
          // An offset must be exactly `HH:MM` after the sign.
          if (!digits_at(o, 2) || o + 2 >= src_.size() || src_[o + 2] != ':' ||
              !digits_at(o + 3, 2)) {
            return fail(o, "invalid offset\nexpected `HH:MM`");
          }
          if (number_at(o, 2) > 23 || number_at(o + 3, 2) > 59) {
            return fail(o, "invalid offset\nout of range");
          }
          p = o + 5;
          kind = Kind::OffsetDateTime;
        } else {
          kind = Kind::LocalDateTime;
        }
      }
    } else {
      if (!parse_time(p)) return false;
      kind = Kind::LocalTime;
    }
    pos_ = p;
    out = add_scalar(kind, start);
    return true;
  }

  // Digits (of `radix`) with single underscores between them, starting at
  // token[j]; at least one digit is required.
  bool scan_digits(std::string_view token, std::size_t base, std::size_t& j, int radix) {
    // `base` is the token's offset in the source, so fault positions point into the text.
    const auto is_radix_digit = [radix](char c) {
      switch (radix) {
        case 2:
          return c == '0' || c == '1';
        case 8:
          return c >= '0' && c <= '7';
        case 16:
          return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        default:
          return is_digit(c);
      }
    };
    if (j >= token.size() || !is_radix_digit(token[j])) {
      return fail(base + j, "invalid number\nexpected digit");
    }
    ++j;
    while (j < token.size()) {
      if (is_radix_digit(token[j])) {
        ++j;
      } else if (token[j] == '_') {
        // Each underscore must sit between two digits: "1_000" passes, while "1__0" and "1_" fail
        // at the underscore.
        if (j + 1 >= token.size() || !is_radix_digit(token[j + 1])) {
          return fail(base + j, "invalid number\nunderscore must stand between digits");
        }
        j += 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool parse_number_or_datetime(NodeId& out) {
    // A date or time prefix sends the value to `parse_datetime` before it can be read as a number.
    if ((digits_at(pos_, 4) && peek(4) == '-') || (digits_at(pos_, 2) && peek(2) == ':')) {
      return parse_datetime(out);
    }
    const std::size_t start = pos_;
    std::size_t end = pos_;
    // The token takes all letters, digits, signs, dots and underscores, so an input like `12abc`
    // is read whole and refused below rather than split.
    while (end < src_.size()) {
      const char c = src_[end];
      if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' ||
          c == '-' || c == '.') {
        ++end;
      } else {
        break;
      }
    }
    const std::string_view token = src_.substr(start, end - start);
    std::size_t j = 0;
    // `token` is never empty, because `parse_value` only calls here at a digit, sign, 'i' or 'n',
    // all of which the loop above takes.
    const bool has_sign = token[0] == '+' || token[0] == '-';
    const bool negative = token[0] == '-';
    if (has_sign) ++j;
    const std::string_view body = token.substr(j);

    // Special floats may carry a sign: `+inf`, `-inf`, `nan`, `-nan`.
    if (body == "inf" || body == "nan") {
      pos_ = end;
      out = add_scalar(Kind::Float, start);
      if (body == "inf") {
        at(out).number = negative ? -HUGE_VAL : HUGE_VAL;
      } else {
        // `-nan` keeps its sign bit by negating the NaN.
        at(out).number = negative ? -std::nan("") : std::nan("");
      }
      return true;
    }

    int radix = 10;
    // Radix prefixes are lower case only and allow no sign. For example, `0xDEAD_beef` loses its
    // underscore and parses in base 16 as 3735928559.
    if (body.size() >= 2 && body[0] == '0' &&
        (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (has_sign) return fail(start, "invalid integer\nsign is not allowed with a radix prefix");
      radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      j += 2;
      const std::size_t digits_start = j;
      if (!scan_digits(token, start, j, radix)) return false;
      // All of the token must be digits, so `0x1.5` fails at the dot.
      if (j != token.size()) return fail(start + j, "invalid integer\nexpected digit");
      std::string clean;
      for (char c : token.substr(digits_start)) {
        if (c != '_') clean += c;
      }
      std::int64_t value = 0;
      const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value, radix);
      // `from_chars` into int64 refuses values past INT64_MAX, so `0xFFFFFFFFFFFFFFFF` gives the
      // range message.
      if (result.ec != std::errc{}) {
        return fail(start, "invalid integer\nnumber out of the signed 64-bit range");
      }
      pos_ = end;
      out = add_scalar(Kind::Integer, start);
      at(out).integer = value;
      return true;
    }

    const std::size_t int_start = j;
    if (!scan_digits(token, start, j, 10)) return false;
    // The count includes underscores, so `007` and `0_1` both fail, while `0` and `0.5` pass.
    if (token[int_start] == '0' && j - int_start > 1) {
      return fail(start + int_start + 1, "invalid number\nleading zeros are not allowed");
    }
    bool is_float = false;
    // A fraction needs digits after the dot: `1.` fails, and `.5` never gets here because '.'
    // cannot start a value.
    if (j < token.size() && token[j] == '.') {
      is_float = true;
      ++j;
      if (!scan_digits(token, start, j, 10)) return false;
    }
    if (j < token.size() && (token[j] == 'e' || token[j] == 'E')) {
      is_float = true;
      ++j;
      // The exponent may carry its own sign, as in `1e-5` or `2E+3`.
      if (j < token.size() && (token[j] == '+' || token[j] == '-')) ++j;
      if (!scan_digits(token, start, j, 10)) return false;
    }
    // Leftover characters, as in `1.5x`, are refused.
    if (j != token.size()) return fail(start + j, "invalid number\nexpected digit, `.`, `e`");

    std::string clean;
    clean.reserve(token.size());
    for (char c : token) {
      // `from_chars` takes no leading '+', so plus signs go along with the underscores: `+1_000`
      // becomes "1000". A '-' is kept because `from_chars` accepts it in front.
      if (c != '_' && c != '+') clean += c;
    }
    // An exponent sign was dropped with the '+' above; only '+' can go.
    pos_ = end;
    if (!is_float) {
      std::int64_t value = 0;
      // The int64 range includes its minimum, so `-9223372036854775808` parses.
      const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value);
      if (result.ec != std::errc{}) {
        return fail(start, "invalid integer\nnumber out of the signed 64-bit range");
      }
      out = add_scalar(Kind::Integer, start);
      at(out).integer = value;
      return true;
    }
    double value = 0.0;
    const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                                        std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large gives an infinity, too small a zero, as IEEE 754 rounding does.
      const std::size_t e = clean.find_first_of("eE");
      const bool tiny = e != std::string::npos && e + 1 < clean.size() && clean[e + 1] == '-';
      // The sign of the exponent picks the direction: `1e-400` becomes 0.0 and `-1e400` becomes
      // negative infinity.
      value = tiny ? 0.0 : HUGE_VAL;
      if (negative) value = -value;
    } else if (result.ec != std::errc{} || result.ptr != clean.data() + clean.size()) {
      return fail(start, "invalid float");
    }
    out = add_scalar(Kind::Float, start);
    at(out).number = value;
    return true;
  }

  // A view of the caller's text, which must outlive the parser.
  std::string_view src_;
  std::size_t pos_ = 0;
  // The tree being built; `run` moves it out on success.
  Document doc_;
  // Empty until `fail` stores the fault that stops parsing.
  std::optional<ReadError> error_;
  // The table that top-level key/value lines go into, moved by each header.
  NodeId current_ = Document::kRoot;
  // The dotted path of `current_`, kept for messages.
  std::vector<std::string> current_path_;
  // Section of the current header or inline table; 0 until the first header. A `Dotted` table can
  // only be extended under the same number.
  std::uint32_t section_ = 0;
  // Source of fresh section numbers; headers and inline tables each take one.
  std::uint32_t next_section_ = 1;
  // Hash indexes, keyed by table id, for tables past `kIndexThreshold` entries.
  std::unordered_map<NodeId, Index> indexes_;
};

// Each call builds a fresh parser for the one text, since the parser's state is single-use.
std::expected<Document, ReadError> parse(std::string_view text) { return Parser(text).run(); }

std::vector<std::string> ReadError::key_path() const {
  // The path is stored innermost first, so reversing it gives the outermost key first.
  return {reversed_path_.rbegin(), reversed_path_.rend()};
}

std::string ReadError::render() const {
  std::string out;
  // Without both a position and the source text, only the message is given, plus the key path when
  // there is no position. For example, a stored path of "b" then "a" prints as "in `a.b`".
  if (!position_ || !document_) {
    out = message_;
    out += '\n';
    if (!position_ && !reversed_path_.empty()) {
      std::string joined;
      for (auto it = reversed_path_.rbegin(); it != reversed_path_.rend(); ++it) {
        if (!joined.empty()) joined += '.';
        joined += *it;
      }
      out += fmt::format("in `{}`\n", joined);
    }
    return out;
  }

  const std::string_view text = *document_;
  const std::size_t p = position_->start;
  std::size_t line = 1;
  std::size_t column;
  std::size_t line_start = 0;
  if (text.empty()) {
    column = p + 1;
  } else {
    // `q` clamps the position to the last byte; `past_end` counts how far beyond the text it lies,
    // and is added to the column.
    const std::size_t q = std::min(p, text.size() - 1);
    const std::size_t past_end = p - q;
    // At `q` 0 there is no earlier byte to search, which also keeps `q - 1` from wrapping.
    const std::size_t lf = q == 0 ? std::string_view::npos : text.rfind('\n', q - 1);
    line_start = lf == std::string_view::npos ? 0 : lf + 1;
    line += static_cast<std::size_t>(
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    // Characters of the line up to and including the byte at q; when those
    // bytes end inside a multi-byte character the byte count stands in.
    const auto chars = count_code_points(text.substr(line_start, q - line_start + 1));
    // The column is 1-based and counts code points. For example, in "a\nxé=" with the position at
    // '=' (byte 5), line_start is 2, the line is 2, and "xé=" holds 3 code points, so the column
    // is 3.
    column = 1 + past_end + (chars ? *chars - 1 : q - line_start);
  }
  std::string_view line_text;
  if (!text.empty()) {
    // The shown line ends before its line feed, or runs to the end of the text.
    const std::size_t line_end = text.find('\n', line_start);
    line_text = text.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                           : line_end - line_start);
  }
  const std::size_t width = fmt::formatted_size("{}", line);
  const std::size_t length = position_->end - position_->start;
  const std::size_t room = line_text.size() > column - 1 ? line_text.size() - (column - 1) : 0;
  // There is at least one caret, and no more than the span length or the bytes left on the line
  // from the column.
  const std::size_t carets = std::max<std::size_t>(1, std::min(length, room));
  const std::string gutter(width + 1, ' ');
  out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += fmt::format("{}|\n", gutter);
  out += fmt::format("{} | {}\n", line, line_text);
  // After the bar, `column` spaces put the first caret under the character itself: for column 1 it
  // lands at offset width + 3, the first offset of the line text.
  out += fmt::format("{}|{}{}\n", gutter, std::string(column, ' '), std::string(carets, '^'));
  out += message_;
  out += '\n';
  return out;
}

// NaN and the infinities get fixed spellings, and the sign of a NaN is not shown.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  // A negative sign is written first, so -0.0 comes out as "-0.0".
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  // `from_chars` refuses a leading '+', so it is stepped over before the exponent is read.
  const char* first = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  std::from_chars(first, exp_text.data() + exp_text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // The digits are laid out around the point. 1.5e-3 gives digits "15" and point -2, so "0.0015".
  // 1e20 gives "1", twenty zeros and ".0". 12.5 gives "12.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Document& doc, NodeId id) {
  const Node& node = doc.node(id);
  // Any other kind, tables and the date-time kinds among them, is described as "map".
  switch (node.kind) {
    case Kind::String:
      return "string " + base::debug_quote(node.text);
    case Kind::Integer:
      return fmt::format("integer `{}`", node.integer);
    case Kind::Float:
      return fmt::format("floating point `{}`", format_float(node.number));
    case Kind::Boolean:
      return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
    case Kind::Array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace wayvane::config::toml
