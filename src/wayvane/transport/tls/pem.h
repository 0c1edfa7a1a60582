// An RFC 7468 scanner: finds every "-----BEGIN <label>-----" section of a
// text and decodes its Base64 body. Deliberately not the TLS library's PEM
// reader, which would also accept key formats this system refuses.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wayvane::transport::tls {

struct PemSection {
  std::string label;
  std::string der;
};

// The sections in text order, or the reader's message: "missing section end
// marker: [..]", "illegal section start: [..]" (byte values in decimal),
// "base64 decode error: {}", "PEM section exceeds maximum allowed size of 10 MB".
std::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text);

}  // namespace wayvane::transport::tls
