/*
 * Checks the SOCKS5 and SOCKS4 client handshakes against a MemoryStream that replays canned server
 * bytes and records everything the client writes. Each case compares the exact bytes sent and the
 * result or error text. A sentinel appended after the server's bytes shows whether the client
 * consumed the whole reply and nothing beyond it. WriteLog sits between a client and the memory
 * stream to record how each message is split into writes and where flushes fall.
 */
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/protocol/socks/socks4_client.h"
#include "wayvane/protocol/socks/socks5_client.h"

namespace wayvane::protocol::socks {
namespace {

using testing::bytes;
using testing::MemoryStream;
using testing::run_task;

// A successful SOCKS5 reply, ten bytes: version 5, status 0, a reserved byte, then address type 1
// with a zero IPv4 address and zero port.
const std::string kOkReply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

TEST(Socks5Client, ExchangesBytesExactly) {
  struct Case {
    const char* name;
    SocksAddr target;
    std::optional<Socks5Credentials> credentials;
    std::string server;   // everything the server sends
    std::string written;  // everything the client must send
    std::string result;   // "ok" or the error text
  };
  // One byte over the 255 that the one-byte length field of a credential can carry.
  const std::string user256(256, 'u');
  // With no credentials the client offers only method 0 (5, 1, 0); with credentials it offers 0
  // and 2, and sends the user/pass subnegotiation only if the server picks 2. A domain request is
  // 5, 1, 0, type 3, the name length (11 for "example.com"), the name, then port 443 as 0x01 0xBB.
  const Case cases[] = {
      {"no credentials", SocksAddr::domain("example.com", 443), std::nullopt,
       bytes({5, 0}) + kOkReply,
       bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB}), "ok"},
      {"credentials offered, no auth chosen", SocksAddr::ipv4({10, 0, 0, 1}, 80),
       Socks5Credentials{"bob", "pw"}, bytes({5, 0}) + kOkReply,
       bytes({5, 2, 0, 2, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), "ok"},
      {"user/pass", SocksAddr::ipv4({10, 0, 0, 1}, 80), Socks5Credentials{"bob", "pw"},
       bytes({5, 2, 1, 0}) + kOkReply,
       bytes({5, 2, 0, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'w', 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), "ok"},
      {"auth refused", SocksAddr::ipv4({10, 0, 0, 1}, 80), Socks5Credentials{"bob", "pw"},
       bytes({5, 2, 1, 1}), bytes({5, 2, 0, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'w'}),
       "authentication failed"},
      {"user/pass chosen without credentials", SocksAddr::ipv4({1, 2, 3, 4}, 1), std::nullopt,
       bytes({5, 2}), bytes({5, 1, 0}), "unsupported authentication method: 2"},
      {"no acceptable method", SocksAddr::ipv4({1, 2, 3, 4}, 1), std::nullopt, bytes({5, 0xFF}),
       bytes({5, 1, 0}), "method negotiation failed"},
      {"256-byte user name", SocksAddr::ipv4({1, 2, 3, 4}, 1), Socks5Credentials{user256, "p"},
       bytes({5, 2}), bytes({5, 2, 0, 2}), "credentials too long (max 255 bytes)"},
      {"wrong version", SocksAddr::ipv4({1, 2, 3, 4}, 1), std::nullopt, bytes({4, 0}),
       bytes({5, 1, 0}), "unsupported SOCKS version: 4"},
      {"REP 5", SocksAddr::ipv4({10, 0, 0, 1}, 80), std::nullopt,
       bytes({5, 0, 5, 5, 0, 1, 10, 0, 0, 1, 0, 80}),
       bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}),
       "connection failed: SOCKS5 server returned error: 0x05"},
      {"reply domain not UTF-8", SocksAddr::ipv4({10, 0, 0, 1}, 80), std::nullopt,
       bytes({5, 0, 5, 0, 0, 3, 1, 0xFF, 0, 80}), bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}),
       "malformed message: invalid domain in reply: invalid utf-8 sequence of 1 bytes from index "
       "0"},
      {"failed reply with bad domain", SocksAddr::ipv4({10, 0, 0, 1}, 80), std::nullopt,
       bytes({5, 0, 5, 1, 0, 3, 1, 0xFF, 0, 80}), bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}),
       "connection failed: SOCKS5 server returned error: 0x01"},
      {"reply ATYP 2", SocksAddr::ipv4({10, 0, 0, 1}, 80), std::nullopt,
       bytes({5, 0, 5, 0, 0, 2, 0, 80}), bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}),
       "unsupported address type: 2"},
      {"domain too long", SocksAddr::domain(std::string(256, 'd'), 80), std::nullopt, bytes({5, 0}),
       bytes({5, 1, 0, 5, 1, 0}), "address too long"},
  };
  // "TUNNEL" after each server script stands for tunnel data that a correct client leaves unread.
  for (const auto& c : cases) {
    auto [stream, state] = MemoryStream::make(c.server + "TUNNEL");
    auto r = run_task(socks5_connect(*stream, c.target, c.credentials));
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.result) << c.name;
    EXPECT_EQ(state->output, c.written) << c.name;
    // The sentinel is checked only where the client read a whole reply; the other cases stop
    // earlier, and how much they read is not checked.
    if (c.result == "ok" || c.result.starts_with("connection failed") ||
        c.result.starts_with("malformed")) {
      // The whole reply is consumed, nothing more.
      EXPECT_EQ(state->remaining(), "TUNNEL") << c.name;
    }
  }
}

// Records every write and flush made through it, then passes them on.
class WriteLog final : public base::AsyncStream {
 public:
  // Keeps a reference to `log`, which must outlive the wrapper.
  WriteLog(base::StreamPtr inner, std::vector<std::string>& log)
      : inner_(std::move(inner)), log_(log) {}
  // Reads pass straight through and are not logged.
  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    // Logs the whole buffer offered before the inner stream writes it, so the log shows how the
    // client split its messages.
    log_.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    return inner_->write_some(buf);
  }
  base::Task<base::IoResult<void>> flush() override {
    log_.emplace_back("<flush>");
    return inner_->flush();
  }
  // Shutdown passes through unlogged.
  base::Task<base::IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  base::StreamPtr inner_;
  std::vector<std::string>& log_;
};

// Each part of each message is its own complete write, in order, and every
// message ends with a flush; SOCKS4 is a single write without a flush.
TEST(SocksClients, OneWritePerPart) {
  using Log = std::vector<std::string>;
  {
    Log log;
    // The server picks method 2, accepts the credentials with 1, 0, then sends the success reply.
    auto [inner, state] = MemoryStream::make(bytes({5, 2, 1, 0}) + kOkReply);
    WriteLog stream(std::move(inner), log);
    ASSERT_TRUE(run_task(socks5_connect(stream, SocksAddr::domain("example.com", 443),
                                        Socks5Credentials{"bob", "pw"})));
    // The greeting splits into version and count, then the method list. The credentials split into
    // version and user length, user, password length, password. The request splits into the fixed
    // header, type and name length, name, and port.
    EXPECT_EQ(log, (Log{bytes({5, 2}), bytes({0, 2}), "<flush>", bytes({1, 3}), "bob", bytes({2}),
                        "pw", "<flush>", bytes({5, 1, 0}), bytes({3, 11}), "example.com",
                        bytes({1, 0xBB}), "<flush>"}));
  }
  {
    Log log;
    auto [inner, state] = MemoryStream::make(bytes({5, 0}) + kOkReply);
    WriteLog stream(std::move(inner), log);
    ASSERT_TRUE(run_task(socks5_connect(stream, SocksAddr::ipv4({10, 0, 0, 1}, 80), std::nullopt)));
    // An IPv4 request splits into the fixed header, address type 1, the four address bytes and the
    // port.
    EXPECT_EQ(log, (Log{bytes({5, 1}), bytes({0}), "<flush>", bytes({5, 1, 0}), bytes({1}),
                        bytes({10, 0, 0, 1}), bytes({0, 80}), "<flush>"}));
  }
  {
    Log log;
    auto [inner, state] = MemoryStream::make(bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}));
    WriteLog stream(std::move(inner), log);
    ASSERT_TRUE(run_task(socks4_connect(stream, core::TargetAddr::from_domain("a.b", 80), "u")));
    EXPECT_EQ(log, (Log{bytes({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'a', '.', 'b', 0})}));
  }
}

TEST(Socks4Client, RequestBytesAndReplies) {
  struct Case {
    core::TargetAddr target;
    std::optional<std::string_view> user;
    std::string reply;
    std::string written;
    std::string result;
  };
  const std::string user255(255, 'u');
  const std::string user256(256, 'u');
  const auto ip = [](const char* s) { return *core::parse_ip_address(s); };
  // A request is version 4, command 1, the port big-endian, the IPv4 address and a zero-ended user
  // ID, empty when none is given; reply byte 1 carries the status, 0x5A for granted. A 256-byte
  // user ID and an IPv6 target fail before anything is written.
  const Case cases[] = {
      {core::TargetAddr::from_ip(ip("192.0.2.7"), 80), "bob", bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}),
       bytes({4, 1, 0, 80, 192, 0, 2, 7, 'b', 'o', 'b', 0}), "ok"},
      {core::TargetAddr::from_domain("example.com", 80), std::nullopt,
       bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}),
       bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "example.com" + bytes({0}), "ok"},
      {core::TargetAddr::from_ip(ip("10.0.0.1"), 1), user255, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}),
       bytes({4, 1, 0, 1, 10, 0, 0, 1}) + user255 + bytes({0}), "ok"},
      {core::TargetAddr::from_ip(ip("10.0.0.1"), 1), std::string_view(user256), "", "",
       "user ID exceeds maximum length of 255 bytes"},
      {core::TargetAddr::from_ip(ip("::1"), 1), std::nullopt, "", "",
       "unsupported address type for SOCKS4"},
      {core::TargetAddr::from_ip(ip("10.0.0.1"), 1), std::nullopt,
       bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), bytes({4, 1, 0, 1, 10, 0, 0, 1, 0}),
       "connection failed: failed to connect to target"},
      {core::TargetAddr::from_ip(ip("10.0.0.1"), 1), std::nullopt,
       bytes({0, 0x5C, 0, 0, 0, 0, 0, 0}), bytes({4, 1, 0, 1, 10, 0, 0, 1, 0}),
       "connection failed: no identifying userid accepted"},
      {core::TargetAddr::from_ip(ip("10.0.0.1"), 1), std::nullopt,
       bytes({0, 0x5D, 0, 0, 0, 0, 0, 0}), bytes({4, 1, 0, 1, 10, 0, 0, 1, 0}),
       "connection failed: different userid than expected"},
      {core::TargetAddr::from_ip(ip("10.0.0.1"), 1), std::nullopt,
       bytes({0, 0x10, 0, 0, 0, 0, 0, 0}), bytes({4, 1, 0, 1, 10, 0, 0, 1, 0}),
       "unknown reply status: 16"},
      {core::TargetAddr::from_ip(ip("10.0.0.1"), 1), std::nullopt,
       bytes({4, 0x5A, 0, 0, 0, 0, 0, 0}), bytes({4, 1, 0, 1, 10, 0, 0, 1, 0}),
       "invalid SOCKS version: expected 0x04, got 0x04"},
  };
  for (const auto& c : cases) {
    // "DATA" stands for bytes after the eight-byte reply that the client must leave unread.
    auto [stream, state] = MemoryStream::make(c.reply + "DATA");
    auto r = run_task(socks4_connect(*stream, c.target, c.user));
    // The target's text labels failures, since these cases carry no name.
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.result) << c.target.to_string();
    EXPECT_EQ(state->output, c.written) << c.target.to_string();
    // Cases with no reply fail before reading anything, so the unread check is skipped for them.
    if (!c.reply.empty()) {
      EXPECT_EQ(state->remaining(), "DATA");
    }
  }
}

}  // namespace
}  // namespace wayvane::protocol::socks
