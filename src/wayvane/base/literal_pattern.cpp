#include "wayvane/base/literal_pattern.h"

#include <algorithm>
#include <ranges>

#include "wayvane/base/text.h"

namespace wayvane::base {

namespace {

// The printable ASCII characters that stand for themselves. The others have
// a meaning of their own to the engine ('{', '}' and ']' are literal to it in
// most places, but not here).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = true;
  for (const char c : std::string_view("\\.+*?()|[]{}^$"))
    plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// What a backslash makes literal: ASCII punctuation. '_' is left to the
// engine, which has refused "\_" in some versions.
bool escapable(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`' && c != '_') ||
         (c >= '{' && c <= '~');
}

// One literal string of a pattern, held to the text's start and end or not;
// its bytes are [begin, begin + length) of the reader's spelt text.
struct Alternative {
  bool start = false;
  bool end = false;
  std::size_t begin = 0;
  std::size_t length = 0;
};

// Reads a pattern by the grammar of literal_pattern.h and spells out its
// branches, one after another in one text; any other syntax ends the
// reading.
class Reader {
 public:
  explicit Reader(std::string_view pattern) : pattern_(pattern) {
    // Most patterns spell out as many bytes as they hold, or fewer, in one
    // alternative per '|' or fewer.
    spelt_.reserve(pattern.size());
    alternatives_.reserve(static_cast<std::size_t>(std::ranges::count(pattern, '|')) + 1);
  }

  bool read() {
    for (;;) {
      if (!branch()) return false;
      if (at_end()) return true;
      ++pos_;  // '|'
    }
  }
  std::string& spelt() { return spelt_; }
  const std::vector<Alternative>& alternatives() const { return alternatives_; }

 private:
  bool at_end() const { return pos_ == pattern_.size(); }
  char next() const { return pattern_[pos_]; }

  // Appends the literal at the reading position, and the plain characters
  // that follow it, to `out`.
  bool literal(std::string& out) {
    std::size_t end = pos_;
    while (end < pattern_.size() && kPlain[static_cast<unsigned char>(pattern_[end])]) ++end;
    if (end != pos_) {
      out += pattern_.substr(pos_, end - pos_);
      pos_ = end;
      return true;
    }
    const auto c = static_cast<unsigned char>(next());
    if (c == '\\') {
      if (pos_ + 1 == pattern_.size() || !escapable(pattern_[pos_ + 1])) return false;
      out += pattern_[pos_ + 1];
      pos_ += 2;
      return true;
    }
    if (c < 0x80) return false;
    // A run of bytes beyond ASCII is literal when it is whole characters.
    while (end < pattern_.size() && static_cast<unsigned char>(pattern_[end]) >= 0x80) ++end;
    const std::string_view run = pattern_.substr(pos_, end - pos_);
    if (!is_valid_utf8(run)) return false;
    out += run;
    pos_ = end;
    return true;
  }

  // A group's alternatives, from its '(' to its ')', into inner_ and
  // inner_text_.
  bool group() {
    ++pos_;
    if (!at_end() && next() == '?') {
      if (pos_ + 1 == pattern_.size() || pattern_[pos_ + 1] != ':') return false;
      pos_ += 2;
    }
    for (;;) {
      Alternative alternative;
      alternative.begin = inner_text_.size();
      if (!at_end() && next() == '^') {
        alternative.start = true;
        ++pos_;
      }
      while (!at_end() && next() != '|' && next() != ')' && next() != '$') {
        if (!literal(inner_text_)) return false;
      }
      if (!at_end() && next() == '$') {
        alternative.end = true;
        ++pos_;
      }
      if (at_end() || (next() != '|' && next() != ')')) return false;
      alternative.length = inner_text_.size() - alternative.begin;
      inner_.push_back(alternative);
      if (next() == ')') {
        ++pos_;
        return true;
      }
      ++pos_;
    }
  }

  // One branch, up to the '|' that ends it or the end, spelt out.
  bool branch() {
    bool start = false;
    bool end = false;
    if (!at_end() && next() == '^') {
      start = true;
      ++pos_;
    }
    before_.clear();
    after_.clear();
    inner_.clear();
    inner_text_.clear();
    bool grouped = false;
    while (!at_end() && next() != '|') {
      if (next() == '$') {
        end = true;
        ++pos_;
        if (!at_end() && next() != '|') return false;
        break;
      }
      if (next() == '(') {
        if (grouped) return false;
        grouped = true;
        if (!group()) return false;
        continue;
      }
      if (!literal(grouped ? after_ : before_)) return false;
    }
    if (!grouped) inner_.emplace_back();
    const std::string_view inner_text = inner_text_;
    for (const Alternative& inner : inner_) {
      // An anchor inside a group holds only where nothing stands between
      // the group and that end of the branch.
      if ((inner.start && !before_.empty()) || (inner.end && !after_.empty())) return false;
      Alternative spelt{start || inner.start, end || inner.end, spelt_.size(), 0};
      spelt_ += before_;
      spelt_ += inner_text.substr(inner.begin, inner.length);
      spelt_ += after_;
      if (spelt_.size() > 4 * pattern_.size()) return false;
      spelt.length = spelt_.size() - spelt.begin;
      alternatives_.push_back(spelt);
    }
    return true;
  }

  std::string_view pattern_;
  std::size_t pos_ = 0;
  std::string spelt_;
  std::vector<Alternative> alternatives_;
  // The branch being read; kept to reuse their memory.
  std::string before_;
  std::string after_;
  std::string inner_text_;
  std::vector<Alternative> inner_;
};

}  // namespace

LiteralPattern::SortedLiterals::SortedLiterals(std::vector<std::string_view> items) {
  // std::string_view orders by unsigned bytes, as has_prefix compares them.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::size_t total = 0;
  for (const auto item : items) total += item.size();
  bytes_.reserve(total);
  ends_.reserve(items.size());
  for (const auto item : items) {
    bytes_ += item;
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    if (!item.empty()) {
      const auto byte = static_cast<unsigned char>(item.front());
      first_bytes_[byte >> 6] |= std::uint64_t{1} << (byte & 63);
    }
  }
}

bool LiteralPattern::SortedLiterals::holds(std::string_view text) const {
  if (size() == 1) return at(0) == text;
  const auto indices = std::views::iota(std::size_t{0}, size());
  const auto found =
      std::ranges::partition_point(indices, [&](std::size_t i) { return at(i) < text; });
  return found != indices.end() && at(*found) == text;
}

template <class ByteAt>
bool LiteralPattern::SortedLiterals::has_prefix(ByteAt byte_at, std::size_t length) const {
  // The items in [lo, hi) are those that begin with the text's first
  // `depth` bytes. The shortest of them sorts first: it is a prefix of the
  // text exactly when its length is `depth`. Otherwise all of them are
  // longer, and they are in the order of their byte at `depth`.
  std::size_t lo = 0;
  std::size_t hi = size();
  for (std::size_t depth = 0; lo < hi; ++depth) {
    if (hi - lo == 1) {
      // One candidate left: the rest of it is compared at once.
      const std::string_view item = at(lo);
      if (item.size() > length) return false;
      for (std::size_t i = depth; i < item.size(); ++i) {
        if (item[i] != byte_at(i)) return false;
      }
      return true;
    }
    if (ends_[lo] - begin_of(lo) == depth) return true;
    if (depth == length) return false;
    const auto byte = static_cast<unsigned char>(byte_at(depth));
    const auto byte_of = [&](std::size_t i) {
      return static_cast<unsigned char>(bytes_[begin_of(i) + depth]);
    };
    const auto range = std::views::iota(lo, hi);
    lo = *std::ranges::partition_point(range, [&](std::size_t i) { return byte_of(i) < byte; });
    hi = *std::ranges::partition_point(std::views::iota(lo, hi),
                                       [&](std::size_t i) { return byte_of(i) == byte; });
  }
  return false;
}

bool LiteralPattern::SortedLiterals::has_prefix_of(std::string_view text, bool backwards) const {
  if (backwards) {
    return has_prefix([&](std::size_t i) { return text[text.size() - 1 - i]; }, text.size());
  }
  return has_prefix([&](std::size_t i) { return text[i]; }, text.size());
}

bool LiteralPattern::SortedLiterals::found_in(std::string_view text) const {
  if (size() == 1) return text.find(at(0)) != std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if ((first_bytes_[byte >> 6] >> (byte & 63) & 1) == 0) continue;
    if (has_prefix_of(text.substr(pos), false)) return true;
  }
  return false;
}

std::optional<LiteralPattern> LiteralPattern::parse(std::string_view pattern) {
  if (pattern.size() > kMaxBytes) return std::nullopt;
  Reader reader(pattern);
  if (!reader.read()) return std::nullopt;
  std::string& spelt = reader.spelt();
  LiteralPattern out;
  // The alternatives by the ends they are held to.
  enum Held : std::size_t { Anywhere = 0, Start = 1, End = 2, Whole = 3 };
  const auto held_by = [](const Alternative& a) {
    return static_cast<Held>(std::size_t{a.start} | std::size_t{a.end} << 1);
  };
  std::array<std::vector<std::string_view>, 4> held;
  std::array<std::size_t, 4> counts{};
  for (const Alternative& alternative : reader.alternatives()) ++counts[held_by(alternative)];
  for (std::size_t i = 0; i < held.size(); ++i) held[i].reserve(counts[i]);
  for (const Alternative& alternative : reader.alternatives()) {
    const Held by = held_by(alternative);
    // An empty text is found at either end of every text.
    if (alternative.length == 0 && by != Whole) {
      out.always_ = true;
      return out;
    }
    if (by == End) {
      const auto at = spelt.begin() + static_cast<std::ptrdiff_t>(alternative.begin);
      std::reverse(at, at + static_cast<std::ptrdiff_t>(alternative.length));
    }
    held[by].push_back(std::string_view(spelt).substr(alternative.begin, alternative.length));
  }
  out.anywhere_ = SortedLiterals(std::move(held[Anywhere]));
  out.starts_ = SortedLiterals(std::move(held[Start]));
  out.ends_ = SortedLiterals(std::move(held[End]));
  out.whole_ = SortedLiterals(std::move(held[Whole]));
  return out;
}

bool LiteralPattern::matches(std::string_view text) const {
  if (always_) return true;
  if (!whole_.empty() && whole_.holds(text)) return true;
  if (!starts_.empty() && starts_.has_prefix_of(text, false)) return true;
  if (!ends_.empty() && ends_.has_prefix_of(text, true)) return true;
  return !anywhere_.empty() && anywhere_.found_in(text);
}

}  // namespace wayvane::base
