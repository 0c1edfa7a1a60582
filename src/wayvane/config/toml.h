// A positioned TOML 1.0 reader: parses a document into an ordered tree whose
// tables keep their entries in document order and whose keys, values, headers
// and arrays of tables carry byte spans into the text, and the one error value
// (ReadError) in which every failure of reading a configuration ends.
//
// Pure functions: no shared state, no locale; any number of documents may be
// parsed at once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayvane::config::toml {

// Half-open byte range [start, end) of the document text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Nesting cap across headers, dotted keys, inline tables and arrays. Deeper
// documents are refused as a positioned syntax fault, which bounds the
// recursion of everything that walks the tree.
inline constexpr std::size_t kMaxDepth = 128;

enum class Kind : std::uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  Table,
};

// How a table or array came to be; decides its span and which later
// definitions may extend it.
enum class Origin : std::uint8_t {
  Scalar,         // any non-container value
  Root,           // the document's root table
  Header,         // a table opened by `[a.b]`, or one element of `[[a.b]]`
  Inline,         // `{ ... }`
  Dotted,         // created by a dotted key `a.b = 1`
  Implied,        // created by a deeper header only (`a` of `[a.b]`)
  InlineArray,    // `[ ... ]`
  ArrayOfTables,  // the array made by `[[a]]` headers
};

using NodeId = std::uint32_t;

struct Entry {
  std::string key;  // decoded key segment
  Span key_span;    // the segment as written (quotes included)
  NodeId value;
};

struct Node {
  Kind kind = Kind::Table;
  Origin origin = Origin::Scalar;
  bool has_span = false;
  // Scalars: the literal; inline tables and arrays: brackets included; header
  // tables: the whole header. Dotted, implied tables and arrays of tables
  // have no span of their own (has_span is false).
  Span span;
  std::string text;  // decoded string value
  std::int64_t integer = 0;
  double number = 0.0;
  bool boolean = false;
  std::vector<Entry> entries;  // tables, in document order
  std::vector<NodeId> items;   // arrays, in document order
  // Parser bookkeeping kept with the node: nesting depth and, for dotted
  // tables, the section (header) that created them.
  std::uint32_t depth = 0;
  std::uint32_t section = 0;

  bool is_table() const { return kind == Kind::Table; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_datetime() const {
    return kind == Kind::OffsetDateTime || kind == Kind::LocalDateTime || kind == Kind::LocalDate ||
           kind == Kind::LocalTime;
  }
  std::optional<Span> position() const {
    return has_span ? std::optional<Span>(span) : std::nullopt;
  }
};

// The one failure value of reading: a message, an optional position, the key
// path from the root to the failing value, and the document text once the
// document entry attached it.
class ReadError {
 public:
  explicit ReadError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const std::optional<Span>& position() const { return position_; }
  // Keys outermost first; array positions never enter it.
  std::vector<std::string> key_path() const;

  // A position once set is never replaced: the innermost one wins.
  void set_position_if_unset(std::optional<Span> span) {
    if (!position_ && span) position_ = span;
  }
  // Puts `key` in front of the key path.
  void add_key(std::string key) { reversed_path_.push_back(std::move(key)); }
  void attach_document(std::string_view text) { document_.emplace(text); }

  // "TOML parse error at line L, column C", the gutter, the line, the carets
  // and the message; always ends with a line feed.
  std::string render() const;

 private:
  std::string message_;
  std::optional<Span> position_;
  std::vector<std::string> reversed_path_;
  std::optional<std::string> document_;
};

// A parsed document; node 0 is the root table. Nodes live in one vector, so
// destroying a document never recurses.
class Document {
 public:
  static constexpr NodeId kRoot = 0;
  const Node& node(NodeId id) const { return nodes_[id]; }
  const Node& root() const { return nodes_[kRoot]; }
  std::size_t size() const { return nodes_.size(); }

 private:
  friend class Parser;
  std::vector<Node> nodes_;
};

// Parses `text` as a TOML 1.0 document. A syntax fault comes back as a read
// error positioned at the one character where it was found (an empty span at
// the end of the text), with the document text attached.
std::expected<Document, ReadError> parse(std::string_view text);

// How a value is named in "invalid type" and "invalid value" messages:
// string "...", integer `1`, floating point `1.0`, boolean `true`, map,
// sequence. Date-times are described as map.
std::string describe(const Document& doc, NodeId id);

// Shortest round-trip decimal digits without exponent, ".0" appended when no
// '.' is present; inf, -inf and NaN for the non-finite values.
std::string format_float(double value);

}  // namespace wayvane::config::toml
