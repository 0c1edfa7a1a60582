// Regular expressions that are only literal text: alternatives of literal
// strings, each held to the start of the text, to its end, to both or to
// neither. Block lists are mostly such patterns ("ads\.example\.com",
// "^(ads|track)\.example$", "(^|\.)example\.com$"); recognising them spares
// the regex engine's compile (about a millisecond and some 60 KB for a
// 4,000-byte literal) and its search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayvane::base {

// A pattern of the regular-expression syntax the host rules use (RE2's, with
// its default options) that is made of literal text only:
//
//   pattern := branch ('|' branch)*
//   branch  := ['^'] piece* ['$']        at most one group per branch
//   piece   := literal | group
//   group   := ('(' | '(?:') inner ('|' inner)* ')'
//   inner   := ['^'] literal* ['$']      '^' only in a group that opens the
//                                        branch, '$' only in one that ends it
//   literal := a printable ASCII character but \ . + * ? ( ) | [ ] { } ^ $
//            | '\' followed by ASCII punctuation other than '_'
//            | valid UTF-8 beyond ASCII
//
// It answers exactly what the engine's unanchored search answers: '^' and '$'
// hold a match to the start and the end of the whole text (the engine's
// default is single-line), and the rest is compared byte for byte, case
// included. Anything else (classes, repeats, flags, escapes of letters or
// digits, control characters, nested groups) is not recognised and is left
// to the engine, and so is every pattern over kMaxBytes.
class LiteralPattern {
 public:
  // The engine's default memory budget compiles literal text of some
  // 700,000 bytes; a recognised pattern compiles to at most two
  // instructions per byte, so the engine accepts every pattern recognised
  // here.
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  // Nothing when the pattern is not literal text as above, or when its
  // branches spelt out would hold more than four times its bytes.
  static std::optional<LiteralPattern> parse(std::string_view pattern);

  // Whether the pattern is found in `text`.
  bool matches(std::string_view text) const;

 private:
  // Byte strings sorted (as unsigned bytes) in one buffer, searched by what
  // a text starts with.
  class SortedLiterals {
   public:
    SortedLiterals() = default;
    explicit SortedLiterals(std::vector<std::string_view> items);

    bool empty() const { return ends_.empty(); }
    bool holds(std::string_view text) const;
    // Whether some item is a prefix of `text`, read backwards when
    // `backwards` (the items are then stored reversed).
    bool has_prefix_of(std::string_view text, bool backwards) const;
    // Whether some item is found anywhere in `text`.
    bool found_in(std::string_view text) const;

   private:
    std::size_t size() const { return ends_.size(); }
    std::size_t begin_of(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
    std::string_view at(std::size_t i) const {
      return std::string_view(bytes_).substr(begin_of(i), ends_[i] - begin_of(i));
    }
    template <class ByteAt>
    bool has_prefix(ByteAt byte_at, std::size_t length) const;

    std::string bytes_;
    std::vector<std::uint32_t> ends_;  // where each item ends in bytes_
    // The first bytes of the items, as a 256-bit set.
    std::array<std::uint64_t, 4> first_bytes_{};
  };

  LiteralPattern() = default;

  bool always_ = false;      // an empty alternative held to at most one end
  SortedLiterals whole_;     // held to both ends: the whole text
  SortedLiterals starts_;    // held to the start
  SortedLiterals ends_;      // held to the end (stored reversed)
  SortedLiterals anywhere_;  // held to neither
};

}  // namespace wayvane::base
