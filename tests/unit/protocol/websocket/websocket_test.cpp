// The WebSocket tunnel client against a scripted server on the other end of
// a socket pair: the opening handshake, how messages map to reads, and the
// frames that writes, pongs and the half-close put on the wire. (The real
// peer, python3-websockets, is in tests/interop.)
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <boost/asio/local/connect_pair.hpp>

#include <array>
#include <string>
#include <vector>

#include "wayvane/base/events.h"
#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"
#include "wayvane/protocol/websocket/client.h"

namespace wayvane::protocol::websocket {
namespace {

using base::Task;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A server frame (never masked).
std::string frame(int opcode, std::string_view payload, bool fin = true) {
  // The first byte is FIN (0x80) plus the opcode. The mask bit in the second byte stays clear, as
  // for frames a server sends.
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // Lengths under 126 fit in one byte, lengths up to 0xFFFF use marker 126 and 16 bits, and larger
  // ones use 127 and 64 bits, all big-endian.
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> shift));
    }
  }
  out.append(payload);
  return out;
}

// The client's frames, unmasked: (opcode, payload).
std::vector<std::pair<int, std::string>> client_frames(std::string_view wire) {
  std::vector<std::pair<int, std::string>> frames;
  // Decodes only the 7-bit and 16-bit length forms. A frame is two header bytes, an optional
  // two-byte length, a 4-byte mask key and the payload XORed with key[i % 4]. Example: "hello"
  // takes 2+4+5 = 11 bytes.
  while (wire.size() >= 2) {
    const auto b1 = static_cast<std::uint8_t>(wire[1]);
    EXPECT_TRUE(b1 & 0x80) << "client frames are masked";
    std::size_t len = b1 & 0x7F, at = 2;
    if (len == 126) {
      len = static_cast<std::uint8_t>(wire[2]) << 8 | static_cast<std::uint8_t>(wire[3]);
      at = 4;
    }
    const std::string_view key = wire.substr(at, 4);
    std::string payload(wire.substr(at + 4, len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    frames.emplace_back(wire[0] & 0x0F, std::move(payload));
    wire.remove_prefix(at + 4 + len);
  }
  return frames;
}

std::string accept_for(const std::string& key) {
  // The accept value is base64 of SHA-1 over the key joined with the fixed WebSocket handshake
  // suffix.
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest.data(), &len, EVP_sha1(), nullptr);
  std::string out(64, '\0');
  // A 20-byte SHA-1 digest encodes to 28 base64 characters, so the 64-byte buffer is cut to the
  // length EVP_EncodeBlock returns.
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), len));
  return out;
}

struct ServerScript {
  std::string status = "101 Switching Protocols";
  // When true, the server answers "AAAA" instead of the computed accept value.
  bool wrong_accept = false;
  std::string frames;  // sent right after the answer head, then our side ends
};

struct ServerSaw {
  std::string request_head;
  std::string after_head;  // the client's frames
};

Task<void> serve(base::StreamPtr stream, ServerScript script, std::shared_ptr<ServerSaw> saw) {
  std::array<std::uint8_t, 4096> buf{};
  std::string in;
  // Reads until the blank line. Bytes read past it are already client frames and stay in `in`.
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) co_return;
    in.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  const auto end = in.find("\r\n\r\n") + 4;
  saw->request_head = in.substr(0, end);
  in.erase(0, end);
  // The key is the rest of the Sec-WebSocket-Key header line, found by searching the request head.
  const auto key_at = saw->request_head.find("Sec-WebSocket-Key: ") + 19;
  const std::string key =
      saw->request_head.substr(key_at, saw->request_head.find("\r\n", key_at) - key_at);
  const std::string answer = fmt::format(
      "HTTP/1.1 {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n{}",
      script.status, script.wrong_accept ? "AAAA" : accept_for(key), script.frames);
  // The answer head and the scripted frames go out in one write. The server then shuts down its
  // sending side, so the client reads end of stream after the last scripted frame.
  if (!co_await base::write_all(*stream, base::as_bytes(answer))) co_return;
  (void)co_await stream->shutdown();
  // From here the server records everything the client sends until the socket ends or errors.
  saw->after_head = in;
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) co_return;
    saw->after_head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Connects a client (limit `max`) to a scripted server and runs `body` on
// the adapter; the server's view comes back once the client is gone.
template <class Body>
std::shared_ptr<ServerSaw> run_against(ServerScript script, std::size_t max, Body body,
                                       std::string url = "ws://127.0.0.1:8080") {
  // A one-thread runtime runs both ends on one executor.
  base::Runtime runtime(1, "ws-unit");
  auto saw = std::make_shared<ServerSaw>();
  auto task = [](ServerScript script, std::size_t max, Body body, std::string url,
                 std::shared_ptr<ServerSaw> saw) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    // The server is spawned before the client connects so the handshake has a peer to answer it.
    auto server = base::spawn(
        ex, serve(std::make_unique<base::UnixStream>(std::move(b)), std::move(script), saw));
    {
      // The client lives in this inner scope. Dropping it closes its socket, which ends the
      // server's read loop so the join below can finish.
      auto client = co_await WebSocketTunnelClient(max).connect_over_stream(
          url, std::make_unique<base::UnixStream>(std::move(a)));
      co_await body(client);
    }
    co_await server.join();
  };
  // The 10-second timeout bounds a test in which either side hangs.
  runtime.block_on(
      base::with_timeout(10s, task(std::move(script), max, std::move(body), std::move(url), saw)));
  return saw;
}

using Adapter = std::expected<base::StreamPtr, WebSocketError>;

// What each read gave: the bytes, "EOF", or "ERR:" and the error text.
Task<std::vector<std::string>> reads(base::AsyncStream& stream, std::size_t buffer, int count) {
  std::vector<std::string> out;
  std::vector<std::uint8_t> buf(buffer);
  // Each entry is one read_some call, so a message split across reads shows as several entries.
  for (int i = 0; i < count; ++i) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      out.push_back("ERR:" + n.error().to_string());
    } else if (*n == 0) {
      out.push_back("EOF");
    } else {
      out.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  co_return out;
}

TEST(WebSocketTunnel, MessagesMapToReads) {
  struct Case {
    const char* name;
    std::string frames;
    std::size_t buffer;
    std::size_t max;
    std::vector<std::string> expected;
  };
  // Bigger than 0xFFFF, so frame() uses the 64-bit length form.
  const std::string big(16 * 1024 * 1024, 'b');
  // Message boundaries never merge: a 10-byte message read into a 4-byte buffer gives 4, 4, 2. An
  // empty message reads as 0 bytes (EOF), yet later messages still arrive. Over the limit, 5+4 = 9
  // > 8 fails that message only. The masked case is FIN+binary, mask bit with length 1, key "abcd"
  // and payload "x", seven bytes.
  const std::vector<Case> cases{
      {"a message larger than the buffer",
       frame(2, "0123456789"),
       4,
       kMaxMessageSize,
       {"0123", "4567", "89", "EOF"}},
      {"a text message is skipped",
       frame(1, "text") + frame(2, "abc"),
       64,
       kMaxMessageSize,
       {"abc", "EOF"}},
      {"fragments with a ping between",
       frame(2, "ab", false) + frame(9, "p") + frame(0, "cd"),
       64,
       kMaxMessageSize,
       {"abcd", "EOF"}},
      {"a Close ends the stream",
       frame(8, "") + frame(2, "late"),
       64,
       kMaxMessageSize,
       {"EOF", "EOF"}},
      {"an empty message reads as end of stream",
       frame(2, "") + frame(2, "x"),
       64,
       kMaxMessageSize,
       {"EOF", "x", "EOF"}},
      {"over the limit, counted across fragments, then the next message",
       frame(2, "abcdefgh") + frame(2, "12345", false) + frame(0, "6789") + frame(2, "ok"),
       64,
       8,
       {"abcdefgh", "ERR:message too large: 9 > 8", "ok", "EOF"}},
      {"exactly 16 MiB is delivered", frame(2, big), big.size(), kMaxMessageSize, {big, "EOF"}},
      {"a masked server frame",
       std::string("\x82\x81"
                   "abcd"
                   "x",
                   7),
       64,
       kMaxMessageSize,
       {"ERR:protocol error: received a masked frame from the server"}},
      {"the stream ends inside a frame",
       std::string("\x82\x05"
                   "ab",
                   4),
       64,
       kMaxMessageSize,
       {"ERR:protocol error: connection reset without closing handshake"}},
      // A fragment's 64-bit length once wrapped the message size back to 0.
      {"a fragment length that overflows the message size",
       frame(2, "a", false) + std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10) + "zzzz",
       64,
       kMaxMessageSize,
       {"ERR:protocol error: connection reset without closing handshake"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects the events logged while this case runs, so the text-frame warning can be counted.
    base::EventCapture events;
    std::vector<std::string> got;
    auto saw = run_against({.frames = c.frames}, c.max, [&](Adapter& client) -> Task<void> {
      if (!client) {
        ADD_FAILURE() << client.error().to_string();
        co_return;
      }
      // Reads exactly as many times as entries are expected.
      got = co_await reads(**client, c.buffer, static_cast<int>(c.expected.size()));
    });
    EXPECT_EQ(got, c.expected);
    const auto warnings = events.with_message("received text frame on WebSocket tunnel, skipping");
    // The warning must appear once only in the case whose first frame is text.
    EXPECT_EQ(warnings.size(), c.frames.starts_with(frame(1, "text")) ? 1u : 0u);
    // The ping is answered with its payload.
    if (c.frames.find(frame(9, "p")) != std::string::npos) {
      // A pong (opcode 10) carrying the ping's payload is the first frame the client sends.
      const auto frames = client_frames(saw->after_head);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames[0], (std::pair<int, std::string>{10, "p"}));
    }
  }
}

// "hello" goes out as one binary frame. An empty write returns 0 yet still sends an empty binary
// frame, shutdown sends a Close with an empty payload, and any later write fails.
TEST(WebSocketTunnel, WritesAreOneBinaryMessageEachAndShutdownSendsClose) {
  std::string after_shutdown;
  auto saw = run_against({.frames = frame(2, "after our close")}, kMaxMessageSize,
                         [&](Adapter& client) -> Task<void> {
                           auto& s = **client;
                           EXPECT_EQ(co_await s.write_some(base::as_bytes("hello")), 5u);
                           EXPECT_EQ(co_await s.write_some({}), 0u);
                           EXPECT_TRUE(co_await s.shutdown());
                           auto late = co_await s.write_some(base::as_bytes("x"));
                           EXPECT_FALSE(late);
                           if (!late) after_shutdown = late.error().to_string();
                           // Reading goes on after our Close.
                           auto got = co_await reads(s, 64, 2);
                           EXPECT_EQ(got, (std::vector<std::string>{"after our close", "EOF"}));
                         });
  EXPECT_EQ(after_shutdown, "protocol error: sending after closing is not allowed");
  const auto frames = client_frames(saw->after_head);
  // Exactly these three frames, in order, with nothing after the Close.
  EXPECT_EQ(frames, (std::vector<std::pair<int, std::string>>{{2, "hello"}, {2, ""}, {8, ""}}));
}

// The stream is already connected, so the URL's host and port only shape the request. The success
// case checks that they appear in the Host line.
TEST(WebSocketTunnel, OpeningHandshake) {
  struct Case {
    const char* name;
    ServerScript script;
    std::string url;
    std::string expected;  // "" for success
  };
  const std::vector<Case> cases{
      {"ipv4 host with port", {}, tunnel_url(false, "127.0.0.1", 8080), ""},
      {"not switching protocols",
       {.status = "403 Forbidden"},
       "ws://127.0.0.1:1",
       "connection failed: HTTP error: 403 Forbidden"},
      {"wrong accept value",
       {.wrong_accept = true},
       "ws://127.0.0.1:1",
       "connection failed: protocol error: Sec-WebSocket-Accept does not match the key"},
      {"not a WebSocket URL",
       {},
       "http://127.0.0.1:1",
       "connection failed: URL error: unsupported URL \"http://127.0.0.1:1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto saw = run_against(
        c.script, kMaxMessageSize,
        [&](Adapter& client) -> Task<void> {
          // On failure the adapter holds the error; on success nothing is read or written.
          if (!client) error = client.error().to_string();
          co_return;
        },
        c.url);
    EXPECT_EQ(error, c.expected);
    if (c.expected.empty()) {
      EXPECT_TRUE(saw->request_head.starts_with("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"))
          << saw->request_head;
      EXPECT_NE(saw->request_head.find("Upgrade: websocket\r\n"), std::string::npos);
      EXPECT_NE(saw->request_head.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    }
  }
}

TEST(WebSocketTunnel, UrlsAndErrorTexts) {
  EXPECT_EQ(tunnel_url(true, "203.0.113.5", 8080), "wss://203.0.113.5:8080");
  // An IPv6 literal host is put in brackets.
  EXPECT_EQ(tunnel_url(false, "2001:db8::5", 8080), "ws://[2001:db8::5]:8080");
  EXPECT_EQ(tunnel_url(false, "edge.example", 80), "ws://edge.example:80");
  EXPECT_EQ(WebSocketError::message_too_large(17, 16).debug_string(),
            "MessageTooLarge { size: 17, max: 16 }");
  EXPECT_EQ(WebSocketError::handshake("x").to_string(), "WebSocket handshake failed: x");
  // A message-too-large error maps to InvalidData, while a protocol error maps to Other.
  EXPECT_EQ(WebSocketError::message_too_large(17, 16).to_io_error().kind(),
            base::IoError::Kind::InvalidData);
  EXPECT_EQ(WebSocketError::protocol("y").to_io_error().kind(), base::IoError::Kind::Other);
}

}  // namespace
}  // namespace wayvane::protocol::websocket
