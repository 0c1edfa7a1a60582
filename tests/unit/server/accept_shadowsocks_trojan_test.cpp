// The Shadowsocks and Trojan inbound handshakes (with their counters and the
// Trojan fallback) and the two hop handlers, over in-memory streams.
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/protocol/shadowsocks/address.h"
#include "wayvane/protocol/shadowsocks/stream.h"
#include "wayvane/protocol/trojan/request.h"
#include "wayvane/server/accept.h"
#include "wayvane/server/hop_handlers.h"

namespace wayvane::server {
namespace {

namespace ss = protocol::shadowsocks;
using base::Task;
using core::ProtocolId;
using testing::bytes;
using testing::MemoryState;
using testing::MemoryStream;
using testing::run_task;

// Turns encrypted bytes into a string so they can be concatenated with the plain salt and with
// other chunks.
std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// What a Shadowsocks client sends: salt, then chunks from nonce 0.
struct SsClient {
  ss::CipherMethod method = ss::CipherMethod::Aes256Gcm;
  std::string password = "right";
  std::string salt = std::string(32, 'S');
  // The next nonce value. Each block call consumes one, so chunks must be built in wire order.
  std::uint64_t counter = 0;

  // The key is re-derived on every call, so a case lambda can change password or salt before
  // building any chunk and have it take effect.
  std::vector<std::uint8_t> key() const {
    return *ss::derive_key(method, base::as_bytes(password), base::as_bytes(salt));
  }
  // Encrypts one AEAD block under the current counter value, then advances the counter.
  std::string block(std::span<const std::uint8_t> plain) {
    return text(*ss::aead_encrypt_raw(method, key(), ss::NonceCounter(counter++).current(), plain));
  }
  // A chunk is the encrypted two-byte big-endian payload length followed by the encrypted payload.
  // For example, the 5-byte payload "hello" encodes its length as bytes 0x00 0x05.
  std::string chunk(const std::string& payload) {
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(payload.size() >> 8),
                                    static_cast<std::uint8_t>(payload.size())};
    // The length block is built in its own statement so it takes the lower nonce. The evaluation
    // order of the two operands of + is unspecified.
    std::string out = block(length);
    return out + block(base::as_bytes(payload));
  }
};

struct Accepted {
  std::string outcome;     // "tunnel <target>", or the error text
  std::string first_read;  // what the session stream reads first
  std::string written;     // what went to the client during the handshake
};

// Runs accept with a single allowed protocol and no plain authentication. On success it expects a
// PendingTunnel and reads once, up to 4096 bytes, from its stream. A failed read leaves first_read
// empty. The lambda captures nothing and takes everything as parameters, which are stored in the
// coroutine frame, so no reference to run_accept's locals outlives the call.
Accepted run_accept(ProtocolId protocol, std::string input,
                    std::optional<InboundShadowsocksConfig> shadowsocks,
                    std::optional<InboundTrojanConfig> trojan, ss::ShadowsocksMetrics* metrics) {
  auto [stream, state] = MemoryStream::make(std::move(input));
  return run_task([](base::StreamPtr s, std::shared_ptr<MemoryState> st, ProtocolId p,
                     std::optional<InboundShadowsocksConfig> ssc,
                     std::optional<InboundTrojanConfig> tc,
                     ss::ShadowsocksMetrics* m) -> Task<Accepted> {
    const std::vector<ProtocolId> protocols{p};
    auto r = co_await accept(std::move(s), protocols, InboundAuthentication::none(), ssc, tc,
                             nullptr, m);
    Accepted out;
    // Taken before the session read, so it holds only what the handshake itself sent.
    out.written = st->output;
    if (!r) {
      out.outcome = r.error().to_string();
      co_return out;
    }
    auto& tunnel = std::get<PendingTunnel>(*r);
    out.outcome =
        fmt::format("tunnel {} {}", core::to_string(tunnel.protocol), tunnel.target.to_string());
    std::vector<std::uint8_t> buf(4096);
    auto n = co_await tunnel.stream->read_some(buf);
    if (n) out.first_read.assign(reinterpret_cast<const char*>(buf.data()), *n);
    co_return out;
  }(std::move(stream), state, protocol, std::move(shadowsocks), std::move(trojan), metrics));
}

TEST(AcceptShadowsocks, FirstChunkAndCounters) {
  const std::string address = bytes({1, 10, 0, 0, 1, 0, 80});
  struct Case {
    const char* name;
    std::string method;
    std::function<std::string(SsClient&)> input;
    std::string outcome;
    std::string first_read;
    // sessions_total, decrypt failures, unsupported methods
    std::array<std::uint64_t, 3> counts;
  };
  const Case cases[] = {
      {"address and payload in the first chunk",
       "aes-256-gcm",
       [&](SsClient& c) {
         // Address and first payload share one chunk. The session's first read returns only
         // "hello", not the following chunk.
         std::string w = c.salt + c.chunk(address + "hello");
         return w + c.chunk("world");
       },
       "tunnel shadowsocks 10.0.0.1:80",
       "hello",
       {1, 0, 0}},
      {"address alone, payload in the next chunk",
       "AES-256-GCM",
       [&](SsClient& c) {
         // The first chunk holds only the address, so the first session read must come from the
         // second chunk.
         std::string w = c.salt + c.chunk(address);
         return w + c.chunk("world");
       },
       "tunnel shadowsocks 10.0.0.1:80",
       "world",
       {1, 0, 0}},
      {"wrong password",
       "aes-256-gcm",
       [&](SsClient& c) {
         // Only the client's key changes. The listener still uses "right", so the first block
         // fails its tag check and counts as a decrypt failure.
         c.password = "wrong";
         return c.salt + c.chunk(address);
       },
       "decryption failed: AEAD tag mismatch",
       "",
       {0, 1, 0}},
      {"payload block tampered",
       "aes-256-gcm",
       [&](SsClient& c) {
         auto w = c.salt + c.chunk(address);
         // Flips one bit in the final byte of the payload block. The length block still opens, but
         // the payload fails authentication.
         w.back() ^= 1;
         return w;
       },
       "decryption failed: AEAD tag mismatch",
       "",
       {0, 1, 0}},
      {"unknown address type",
       "aes-256-gcm",
       [&](SsClient& c) {
         // Address type 5 is rejected after decryption has succeeded, so neither the
         // decrypt-failure nor the session counters move.
         return c.salt + c.chunk(bytes({5, 1, 2}));
       },
       "invalid address: unknown ATYP: 0x05",
       "",
       {0, 0, 0}},
      {"cut inside the salt",
       "aes-256-gcm",
       [&](SsClient& c) { return c.salt.substr(0, 20); },
       "IO error: failed to fill whole buffer",
       "",
       {0, 0, 0}},
      {"legacy method configured",
       "rc4-md5",
       [&](SsClient& c) { return c.salt; },
       "legacy stream cipher 'rc4-md5' is not supported; use an AEAD method (aes-128-gcm, "
       "aes-256-gcm, chacha20-ietf-poly1305)",
       "",
       {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh metrics object and client per case, so counters start at zero and nonces start at 0.
    ss::ShadowsocksMetrics metrics;
    SsClient client;
    const auto got =
        run_accept(ProtocolId::Shadowsocks, c.input(client),
                   InboundShadowsocksConfig{c.method, "right"}, std::nullopt, &metrics);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.first_read, c.first_read);
    // Shadowsocks sends nothing to the client during the handshake, even when it fails.
    EXPECT_EQ(got.written, "");
    // The same expected count is used for total sessions, active sessions and active flows.
    EXPECT_EQ(metrics.tcp_sessions_total.load(), c.counts[0]);
    EXPECT_EQ(metrics.tcp_sessions_active.load(), c.counts[0]);
    EXPECT_EQ(metrics.tcp_active_flows.load(), c.counts[0]);
    EXPECT_EQ(metrics.tcp_decrypt_failures_total.load(), c.counts[1]);
    EXPECT_EQ(metrics.tcp_unsupported_method_rejects_total.load(), c.counts[2]);
  }
}

// One listener's configuration across connections: a salt whose first
// chunk opened is refused the next time; one that did not open is not held.
TEST(AcceptShadowsocks, RepeatedSaltIsRefusedLikeABadChunk) {
  const std::string address = bytes({1, 10, 0, 0, 1, 0, 80});
  const InboundShadowsocksConfig listener{"aes-256-gcm", "right"};
  ss::ShadowsocksMetrics metrics;
  // The client is taken by value, so each step builds its chunks from nonce 0. Every connection
  // reports into the same metrics.
  const auto connect = [&](SsClient client, const InboundShadowsocksConfig& config) {
    return run_accept(ProtocolId::Shadowsocks, client.salt + client.chunk(address + "hello"),
                      config, std::nullopt, &metrics)
        .outcome;
  };
  SsClient wrong;
  wrong.password = "wrong";
  SsClient other;
  other.salt = std::string(32, 'T');
  struct Step {
    const char* name;
    SsClient client;
    std::string outcome;
  };
  // Order matters. The wrong-password step uses the same salt as the steps after it, showing that
  // a salt whose chunk did not open is not recorded. Only after the first successful use does the
  // salt start being refused.
  const Step steps[] = {
      {"a wrong password does not take the salt", wrong, "decryption failed: AEAD tag mismatch"},
      {"first use", SsClient{}, "tunnel shadowsocks 10.0.0.1:80"},
      {"replayed", SsClient{}, "decryption failed: repeated salt"},
      {"replayed again", SsClient{}, "decryption failed: repeated salt"},
      {"another salt", other, "tunnel shadowsocks 10.0.0.1:80"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(connect(step.client, listener), step.outcome) << step.name;
  }
  // The wrong password plus the two replays: a repeated salt is counted like a failed tag.
  EXPECT_EQ(metrics.tcp_decrypt_failures_total.load(), 3u);
  // Only first use and the other salt opened sessions.
  EXPECT_EQ(metrics.tcp_sessions_total.load(), 2u);
  // Another listener has a filter of its own.
  EXPECT_EQ(connect(SsClient{}, InboundShadowsocksConfig{"aes-256-gcm", "right"}),
            "tunnel shadowsocks 10.0.0.1:80");
}

TEST(AcceptTrojan, RequestAuthenticationAndFallback) {
  const std::string hash = protocol::trojan::password_hash(base::as_bytes("right"));
  // The password hash, CRLF, then command 1, address type 3 with length 11 and the domain, two
  // port bytes that the outcome reads as 443, and a closing CRLF.
  const std::string request =
      hash + "\r\n" + bytes({1, 3, 11}) + "example.com" + bytes({1, 0xBB, 13, 10});
  const std::string http =
      "GET / HTTP/1.1\r\nHost: origin.example\r\nUser-Agent: test-client\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> fallback;
    std::string outcome;
    std::string first_read;
  };
  // With a failed password check and a fallback configured, the tunnel targets the fallback. Its
  // first read returns the whole input, so bytes consumed while checking are replayed. An
  // unparsable fallback surfaces as an error of its own. Input shorter than the hash fails even
  // when a fallback is set.
  const Case cases[] = {
      {"request then payload", request + "payload", std::nullopt, "tunnel trojan example.com:443",
       "payload"},
      {"wrong password, no fallback", http, std::nullopt, "authentication failed", ""},
      {"wrong password, fallback", http, "127.0.0.1:8080", "tunnel trojan 127.0.0.1:8080", http},
      {"fallback that does not parse", http, "no-port",
       "invalid trojan fallback address: invalid target format: no-port", ""},
      {"UDP ASSOCIATE command", hash + "\r\n" + bytes({3, 1}), std::nullopt,
       "protocol error: unsupported command: 0x03 (only CONNECT is supported)", ""},
      {"empty domain", hash + "\r\n" + bytes({1, 3, 0}), std::nullopt,
       "protocol error: empty domain", ""},
      {"fewer than 56 bytes", "short", "127.0.0.1:8080", "failed to fill whole buffer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trojan runs with no Shadowsocks configuration and no metrics.
    const auto got = run_accept(ProtocolId::Trojan, c.input, std::nullopt,
                                InboundTrojanConfig{"right", c.fallback}, nullptr);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.first_read, c.first_read);
    EXPECT_EQ(got.written, "");
  }
}

// Runs one hop handshake toward example.com:443 over an empty in-memory stream. It returns "ok" or
// the error text. state is an out-parameter so the caller can inspect what the handler wrote.
std::string hop_outcome(const core::HopHandler& handler, std::optional<uri::CredentialSpec> creds,
                        bool tls, std::shared_ptr<MemoryState>& state) {
  auto [stream, st] = MemoryStream::make("");
  state = st;
  uri::ProxyHopSpec hop;
  hop.host = "127.0.0.1";
  hop.port = 8388;
  hop.credentials = std::move(creds);
  hop.tls = tls;
  return run_task([](const core::HopHandler& h, base::StreamPtr s,
                     uri::ProxyHopSpec spec) -> Task<std::string> {
    auto r = co_await h.handshake(std::move(s), core::TargetAddr::from_domain("example.com", 443),
                                  spec, 0);
    co_return r ? std::string("ok") : r.error();
  }(handler, std::move(stream), std::move(hop)));
}

TEST(ShadowsocksHop, SaltAndAddressChunkThenCountsTheFlow) {
  auto metrics = std::make_shared<ss::ShadowsocksMetrics>();
  ShadowsocksHopHandler handler(metrics);
  std::shared_ptr<MemoryState> state;
  // Missing credentials are refused before any byte is written.
  EXPECT_EQ(hop_outcome(handler, std::nullopt, false, state),
            "shadowsocks requires credentials (method:password)");
  EXPECT_EQ(state->output, "");
  EXPECT_EQ(hop_outcome(handler, uri::CredentialSpec{"rc4-md5", "pw"}, false, state),
            "legacy stream cipher 'rc4-md5' is not supported; use an AEAD method (aes-128-gcm, "
            "aes-256-gcm, chacha20-ietf-poly1305)");
  // Only the legacy method attempt increments this counter.
  EXPECT_EQ(metrics->tcp_unsupported_method_rejects_total.load(), 1u);

  for (auto method : {ss::CipherMethod::Aes128Gcm, ss::CipherMethod::ChaCha20IetfPoly1305}) {
    SCOPED_TRACE(ss::method_name(method));
    // A fresh stream per method, so its output holds only this handshake.
    auto [stream, st] = MemoryStream::make("");
    uri::ProxyHopSpec hop;
    hop.credentials = uri::CredentialSpec{std::string(ss::method_name(method)), "pw"};
    auto opened = run_task([](const core::HopHandler& h, base::StreamPtr s,
                              uri::ProxyHopSpec spec) -> Task<std::optional<base::StreamPtr>> {
      auto r = co_await h.handshake(std::move(s), core::TargetAddr::from_domain("example.com", 443),
                                    spec, 0);
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }(handler, std::move(stream), hop));
    ASSERT_TRUE(opened && *opened);
    // The flow counts as active while the returned stream is held.
    EXPECT_EQ(metrics->tcp_active_flows.load(), 1u);
    // Salt, then one chunk holding only the address, under nonces 0 and 1.
    const std::size_t salt = ss::salt_length(method);
    const auto wire = base::as_bytes(st->output);
    // The key is derived from the salt read off the wire, as the receiving side would do.
    const auto key = *ss::derive_key(method, base::as_bytes("pw"), wire.first(salt));
    const auto address = *ss::encode_address(core::TargetAddr::from_domain("example.com", 443));
    // After the salt come an 18-byte length block (2 length bytes plus a 16-byte tag) and the
    // address block with its own 16-byte tag. Nothing else is sent.
    ASSERT_EQ(wire.size(), salt + 18 + address.size() + 16);
    // Only the address block is opened. It used nonce 1 because the length block took nonce 0.
    EXPECT_EQ(
        *ss::aead_decrypt_raw(method, key, ss::NonceCounter(1).current(), wire.subspan(salt + 18)),
        address);
    // Releasing the stream drops the active flow back to zero.
    opened->reset();
    EXPECT_EQ(metrics->tcp_active_flows.load(), 0u);
  }
  // One upstream session for each method that opened.
  EXPECT_EQ(metrics->tcp_upstream_sessions_total.load(), 2u);
}

TEST(TrojanHop, CredentialsAndTheChainsTlsLayer) {
  TrojanHopHandler handler(nullptr);
  std::shared_ptr<MemoryState> state;
  // Missing credentials fail before anything reaches the stream.
  EXPECT_EQ(hop_outcome(handler, std::nullopt, false, state),
            "protocol error: trojan requires credentials (password)");
  EXPECT_EQ(state->output, "");
  // A trojan+tls hop is already inside the chain's TLS: the request goes
  // straight onto it.
  EXPECT_EQ(hop_outcome(handler, uri::CredentialSpec{"", "pw"}, true, state), "ok");
  const auto request = protocol::trojan::encode_trojan_request(
      core::TargetAddr::from_domain("example.com", 443), base::as_bytes("pw"));
  // The stream receives exactly the encoded Trojan request for the target and password, with no
  // extra framing.
  EXPECT_EQ(state->output, text(*request));
}

}  // namespace
}  // namespace wayvane::server
