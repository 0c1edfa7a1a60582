// An RFC 7468 scanner: finds the "-----BEGIN <label>-----" sections of a text
// and decodes the Base64 body of those with a wanted label. Deliberately not
// the TLS library's PEM reader, which would also accept key formats this
// system refuses.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wayvane::transport::tls {

// The DER contents of the sections labelled `label`, in text order. Sections
// of other labels are skipped without being decoded. With `first_only` the
// scan ends at the first wanted section, so nothing after it is looked at.
//
// Failures are the reader's message: "missing section end marker: [..]" (the
// expected end marker), "illegal section start: [..]" (the line), both as
// byte values in decimal; "base64 decode error: {}"; "PEM section exceeds
// maximum allowed size of 10 MB".
std::expected<std::vector<std::string>, std::string> read_pem_sections(std::string_view text,
                                                                       std::string_view label,
                                                                       bool first_only = false);

}  // namespace wayvane::transport::tls
