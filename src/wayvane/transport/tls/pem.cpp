/*
 * Scans text line by line for RFC 7468 sections and Base64-decodes the bodies whose label is
 * wanted. read_pem_sections keeps one section open at a time. A BEGIN line sets the end marker and
 * whether the section is wanted, later lines add their non-space bytes to the body, and the
 * matching END line decodes a wanted body through decode_base64.
 */
#include "wayvane/transport/tls/pem.h"

#include <fmt/format.h>

namespace wayvane::transport::tls {

namespace {

constexpr std::size_t kMaxSectionBytes = 10 * 1024 * 1024;

// Renders bytes as decimal values for error messages: the bytes 45 and 65 give "[45, 65]".
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict padded Base64 of a whole section body.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts as padding only in the last group and only in its third or fourth place. After
      // one '=', every later character must also be '=', so "AB=C" fails while "AB==" gives one
      // byte.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = b64_value(c)) < 0) {
        return std::unexpected(
            fmt::format("invalid byte {}, offset {}", static_cast<unsigned char>(c), i + k));
      }
    }
    // Packs four 6-bit values into 24 bits. One '=' keeps the top two bytes, two keep only the top
    // one.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_pem_sections(std::string_view text,
                                                                       std::string_view label,
                                                                       bool first_only) {
  std::vector<std::string> sections;
  bool inside = false;
  bool wanted = false;
  std::string end_marker;
  std::string body;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.starts_with("-----BEGIN ")) {
      // A new start marker also abandons a section left open before it.
      std::size_t dashes = 0;
      std::size_t label_end = line.size();
      // Walks back over '-' and ' ' to index 11, just after "-----BEGIN ". For "-----BEGIN
      // CERTIFICATE-----" the dashes start at index 22, so the label is "CERTIFICATE" and the end
      // marker is "-----END CERTIFICATE-----".
      for (std::size_t i = line.size(); i-- > 11;) {
        if (line[i] == '-') {
          ++dashes;
          label_end = i;
        } else if (line[i] != ' ') {
          break;
        }
      }
      if (dashes != 5) {
        return std::unexpected(fmt::format("illegal section start: {}", byte_list(line)));
      }
      const std::string_view section_label = line.substr(11, label_end - 11);
      end_marker = fmt::format("-----END {}-----", section_label);
      wanted = section_label == label;
      body.clear();
      inside = true;
      continue;
    }
    if (!inside) continue;
    // A line ends the section when it begins with the marker; anything after the marker is
    // ignored.
    if (line.starts_with(end_marker)) {
      inside = false;
      if (!wanted) continue;
      auto der = decode_base64(body);
      if (!der) return std::unexpected(fmt::format("base64 decode error: {}", der.error()));
      sections.push_back(std::move(*der));
      if (first_only) return sections;
      continue;
    }
    for (char c : line) {
      if (!is_space(c)) body.push_back(c);
    }
    // The limit counts collected Base64 text, including that of unwanted sections, which is
    // gathered but never decoded.
    if (body.size() > kMaxSectionBytes) {
      return std::unexpected("PEM section exceeds maximum allowed size of 10 MB");
    }
  }
  // A section still open at the end fails even when its label was unwanted, unless first_only had
  // already returned.
  if (inside)
    return std::unexpected(fmt::format("missing section end marker: {}", byte_list(end_marker)));
  return sections;
}

}  // namespace wayvane::transport::tls
