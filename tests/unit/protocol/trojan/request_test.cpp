// The Trojan password hash, request encoder and request reader.
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/protocol/trojan/request.h"

namespace wayvane::protocol::trojan {
namespace {

using testing::bytes;
using testing::MemoryStream;
using testing::run_task;

const auto kPassword = base::as_bytes("trojan-pass");
// SHA-224 digests computed with Python's hashlib.
constexpr std::string_view kHash = "91b75cfd587767890daedf3574a60a2f0ba6853a9b8b1820bf471f57";
constexpr std::string_view kEmptyHash = "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";

// Builds a TargetAddr from IP text; the text must parse as an address.
core::TargetAddr ip(const char* text, std::uint16_t port) {
  return core::TargetAddr::from_ip(*core::parse_ip_address(text), port);
}

// The hash is lowercase hex and the check compares bytes exactly. An uppercase copy, a different
// password and a hash one character short are each refused.
TEST(TrojanHash, DigestAndConstantTimeCheck) {
  EXPECT_EQ(password_hash(kPassword), kHash);
  EXPECT_EQ(password_hash({}), kEmptyHash);
  EXPECT_TRUE(trojan_check_password(base::as_bytes(kHash), kPassword));
  std::string upper(kHash);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(trojan_check_password(base::as_bytes(upper), kPassword));
  EXPECT_FALSE(trojan_check_password(base::as_bytes(kHash), base::as_bytes("other")));
  EXPECT_FALSE(trojan_check_password(base::as_bytes(kHash.substr(1)), kPassword));
}

// A request is the 56-character hex hash, CR LF, command 1, ATYP 3, the host length, the host
// text, a big-endian port and CR LF. IP targets are sent as text with ATYP 3 as well, and 8080
// appears as 0x1F 0x90.
TEST(TrojanRequest, EncodesTheHostAsText) {
  struct Case {
    core::TargetAddr target;
    std::string result;  // bytes after the hash and CR LF, or the error text
  };
  const Case cases[] = {
      {core::TargetAddr::from_domain("example.com", 443),
       bytes({1, 3, 11}) + "example.com" + bytes({1, 0xBB, 13, 10})},
      {ip("192.0.2.10", 80), bytes({1, 3, 10}) + "192.0.2.10" + bytes({0, 80, 13, 10})},
      {ip("2001:db8::1", 8080), bytes({1, 3, 11}) + "2001:db8::1" + bytes({0x1F, 0x90, 13, 10})},
      {core::TargetAddr::from_domain(std::string(256, 'a'), 1),
       "protocol error: invalid domain length: 256 (must be 1-255)"},
      {core::TargetAddr::from_domain("", 1),
       "protocol error: invalid domain length: 0 (must be 1-255)"},
  };
  for (const auto& c : cases) {
    const auto request = encode_trojan_request(c.target, kPassword);
    // An encoding error is compared by text, and the wire check is skipped.
    if (!request) {
      EXPECT_EQ(request.error().to_string(), c.result);
      continue;
    }
    const std::string wire(request->begin(), request->end());
    EXPECT_EQ(wire, std::string(kHash) + "\r\n" + c.result);
  }
  // 56 + 2 + 1 + 1 + 1 + 11 + 2 + 2 bytes, whatever the password.
  EXPECT_EQ(encode_trojan_request(core::TargetAddr::from_domain("example.com", 443), {})->size(),
            76u);
}

// Each input is followed by "payload", which must be all that remains after a successful read. The
// cases also show that the command is judged before the address type is read.
TEST(TrojanRequest, ReaderTakesExactlyTheRequest) {
  const std::string head = std::string(kHash) + "\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::string result;  // the target, or the error text
  };
  const Case cases[] = {
      {"domain", head + bytes({1, 3, 11}) + "example.com" + bytes({1, 0xBB, 13, 10}) + "payload",
       "example.com:443"},
      {"IPv4", head + bytes({1, 1, 10, 0, 0, 1, 0, 80, 13, 10}) + "payload", "10.0.0.1:80"},
      {"IPv6", head + bytes({1, 4}) + std::string(15, '\0') + bytes({1, 0, 80, 13, 10}) + "payload",
       "[::1]:80"},
      {"wrong hash", std::string(kEmptyHash) + "\r\n" + bytes({1, 3, 1, 'a', 0, 80, 13, 10}),
       "authentication failed"},
      {"no CR LF after the hash", std::string(kHash) + "xx",
       "protocol error: missing CRLF after hash"},
      {"UDP ASSOCIATE", head + bytes({3, 1}),
       "protocol error: unsupported command: 0x03 (only CONNECT is supported)"},
      {"a bad command is refused before anything follows it", head + bytes({0x7F}),
       "protocol error: unsupported command: 0x7f (only CONNECT is supported)"},
      {"cut after the command", head + bytes({1}), "IO error: failed to fill whole buffer"},
      {"empty domain", head + bytes({1, 3, 0}), "protocol error: empty domain"},
      {"bad domain", head + bytes({1, 3, 1, 0xFF, 0, 80}), "protocol error: invalid domain UTF-8"},
      {"unknown address type", head + bytes({1, 5}), "protocol error: unsupported ATYP: 0x05"},
      {"no trailing CR LF", head + bytes({1, 1, 10, 0, 0, 1, 0, 80, 10, 13}),
       "protocol error: missing trailing CRLF"},
      {"cut short", head + bytes({1, 3, 11}) + "exam", "IO error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto [stream, state] = MemoryStream::make(c.input);
    // The lambda turns the read into a Task<std::string> so targets and errors compare as one
    // string.
    const std::string result = run_task([](base::AsyncStream& s) -> base::Task<std::string> {
      auto target = co_await read_trojan_request(s, kPassword);
      co_return target ? target->to_string() : target.error().to_string();
    }(*stream));
    EXPECT_EQ(result, c.result) << c.name;
    // Only successful targets contain ':' without "error". "authentication failed" has no colon
    // and every protocol or IO text contains "error", so unread bytes are checked only after
    // success.
    if (result == c.result && c.result.find(':') != std::string::npos &&
        c.result.find("error") == std::string::npos) {
      EXPECT_EQ(state->remaining(), "payload") << c.name;
    }
  }
}

}  // namespace
}  // namespace wayvane::protocol::trojan
