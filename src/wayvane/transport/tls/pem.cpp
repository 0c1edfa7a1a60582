#include "wayvane/transport/tls/pem.h"

#include <fmt/format.h>

namespace wayvane::transport::tls {

namespace {

constexpr std::size_t kMaxSectionBytes = 10 * 1024 * 1024;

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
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
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace

std::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
  std::vector<PemSection> sections;
  bool inside = false;
  std::string label;
  std::string end_marker;
  std::string body;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    const std::string_view line = trim(raw);
    if (!inside) {
      if (!line.starts_with("-----BEGIN ")) continue;
      if (!line.ends_with("-----") || line.size() < 16) {
        return std::unexpected(fmt::format("illegal section start: {}", byte_list(raw)));
      }
      label = std::string(line.substr(11, line.size() - 16));
      end_marker = "-----END " + label + "-----";
      body.clear();
      inside = true;
      continue;
    }
    if (line.starts_with("-----END ")) {
      if (line != end_marker) continue;
      auto der = decode_base64(body);
      if (!der) return std::unexpected(fmt::format("base64 decode error: {}", der.error()));
      sections.push_back({std::move(label), std::move(*der)});
      inside = false;
      continue;
    }
    for (char c : line) {
      if (!is_space(c)) body.push_back(c);
    }
    if (body.size() > kMaxSectionBytes) {
      return std::unexpected("PEM section exceeds maximum allowed size of 10 MB");
    }
  }
  if (inside)
    return std::unexpected(fmt::format("missing section end marker: {}", byte_list(end_marker)));
  return sections;
}

}  // namespace wayvane::transport::tls
