#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/loopback.h"
#include "support/memory_stream.h"
#include "support/test_pki.h"
#include "wayvane/base/net.h"
#include "wayvane/transport/tls/client.h"
#include "wayvane/transport/tls/pem.h"
#include "wayvane/transport/tls/server.h"
#include "wayvane/transport/tls/transport.h"

namespace wayvane::transport::tls {
namespace {

using testing::run_task;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki(testing::TestPki::create()); }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    if (!pki_->ok) FAIL() << "openssl command-line tool unavailable";
#ifndef WAYVANE_TLS_TEST_ROOTS
    GTEST_SKIP() << "release build: no way to trust a test CA";
#endif
  }
  static testing::TestPki* pki_;

  std::shared_ptr<const ServerConfig> server_config(std::vector<std::string> alpn = {}) {
    auto b = TlsServerConfigBuilder{}.with_certificate_pem(pki_->read("server.crt"));
    auto k = std::move(*b).with_key_pem(pki_->read("server.key"));
    auto built = std::move(*k).with_alpn(std::move(alpn)).build();
    EXPECT_TRUE(built) << built.error().to_string();
    return *built;
  }
  std::shared_ptr<const ClientConfig> client_config(std::vector<std::string> alpn = {},
                                                    bool insecure = false, bool trust_ca = true) {
    TlsClientConfigBuilder b = std::move(*TlsClientConfigBuilder{}.with_system_roots());
#ifdef WAYVANE_TLS_TEST_ROOTS
    if (trust_ca) b = std::move(*std::move(b).with_test_root_pem(pki_->read("ca.crt")));
#endif
    b.insecure = insecure;
    return *std::move(b).with_alpn(std::move(alpn)).build();
  }
};
testing::TestPki* TlsTest::pki_ = nullptr;

std::string pem_error(const std::expected<TlsServerConfigBuilder, TlsError>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST_F(TlsTest, PemTable) {
  const std::string cert = pki_->read("server.crt");
  const std::string ca = pki_->read("ca.crt");
  const std::string key = pki_->read("server.key");
  const std::string cert_der = (*read_pem_sections(cert, "CERTIFICATE"))[0];
  auto chain = TlsServerConfigBuilder{}.with_certificate_pem(key + cert + ca);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->cert_chain.size(), 2u);
  EXPECT_EQ(chain->cert_chain[0], cert_der);
  auto two = TlsServerConfigBuilder{}.with_key_pem(key + pki_->read("other.key"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two->key, (*read_pem_sections(key, "PRIVATE KEY"))[0]);

  const std::string truncated = cert.substr(0, cert.find("-----END"));
  const std::string garbage_cert = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string huge = "-----BEGIN CERTIFICATE-----\n" +
                           std::string(10 * 1024 * 1024 + 4, 'A') + "\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    bool certificate;  // with_certificate_pem, else with_key_pem
    std::string pem;
    std::string result;
  };
  const Case cases[] = {
      {"no certificate section", true, key, "no certificates found in PEM data"},
      {"PKCS#1 key", false, pki_->read("rsa.key"), "no private key found in PEM data"},
      {"SEC1 key", false, pki_->read("ec.key"), "no private key found in PEM data"},
      {"missing end marker", true, truncated,
       "PEM parsing error: missing section end marker: [45, 45, 45, 45, 45, 69, 78, 68, 32, 67, "
       "69, 82, 84, 73, 70, 73, 67, 65, 84, 69, 45, 45, 45, 45, 45]"},
      {"start marker without dashes", true, "-----BEGIN X\n",
       "PEM parsing error: illegal section start: [45, 45, 45, 45, 45, 66, 69, 71, 73, 78, 32, "
       "88]"},
      {"bad Base64", true, garbage_cert,
       "PEM parsing error: base64 decode error: invalid byte 33, offset 0"},
      {"section over 10 MB", true, huge,
       "PEM parsing error: PEM section exceeds maximum allowed size of 10 MB"},
      // Only the wanted label is decoded; the key scan ends at the first key.
      {"broken section of another label", true,
       "-----BEGIN X509 CRL-----\n!!!!\n-----END X509 CRL-----\n" + cert, "ok"},
      {"broken section after the key", false, key + truncated, "ok"},
      // A start marker abandons a section left open before it.
      {"unterminated section then a good one", true, truncated + cert, "ok"},
  };
  for (const auto& c : cases) {
    auto r = c.certificate ? TlsServerConfigBuilder{}.with_certificate_pem(c.pem)
                           : TlsServerConfigBuilder{}.with_key_pem(c.pem);
    EXPECT_EQ(pem_error(r), c.result) << c.name;
  }

  EXPECT_EQ(TlsServerConfigBuilder{}.build().error().to_string(),
            "private key is required but not provided");
  TlsServerConfigBuilder key_only;
  key_only.key = "x";
  EXPECT_EQ(std::move(key_only).build().error().to_string(),
            "certificate chain is required but not provided");
  auto mismatch = std::move(*TlsServerConfigBuilder{}.with_certificate_pem(cert))
                      .with_key_pem(pki_->read("other.key"));
  auto built = std::move(*mismatch).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), TlsError::Kind::Handshake);
  EXPECT_TRUE(built.error().to_string().starts_with("TLS handshake failed: "))
      << built.error().to_string();
}

TEST(TlsServerName, DnsNamesAndAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},    {"a-b.example.com.", true},
      {"_srv.example", true}, {"1password.com", true},
      {"bad name", false},    {"-a.example", false},
      {"a..b", false},        {"256.1.1.1", false},
      {"example.123", false}, {"", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_dns_name(name), valid) << name;
}

TEST_F(TlsTest, BuiltinRootsAreCompiledIn) {
  EXPECT_GT(builtin_roots().size(), 100u);
  EXPECT_TRUE(TlsClientConfigBuilder{}.with_system_roots());
}

struct Outcome {
  std::string client;  // what the client read, or its error
  std::string server;  // what the server read, or its error
  std::string alpn;
};

// Client sends a request and half-closes; the server reads to the end, then
// answers and closes; the client must still read the whole answer.
base::Task<Outcome> exchange(std::shared_ptr<const ServerConfig> server_cfg,
                             std::shared_ptr<const ClientConfig> client_cfg, std::string name,
                             std::size_t response_size) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [client_sock, server_sock] = co_await testing::tcp_pair();
  Outcome out;
  auto read_all = [](base::AsyncStream& s) -> base::Task<std::string> {
    std::string data;
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n) co_return data + "<error: " + n.error().to_string() + ">";
      if (*n == 0) co_return data;
      data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  auto server = [&]() -> base::Task<void> {
    auto tls =
        co_await tls_accept(server_cfg, std::make_unique<base::TcpStream>(std::move(server_sock)));
    if (!tls) {
      out.server = tls.error().to_string();
      co_return;
    }
    out.server = co_await read_all(**tls);
    const std::string response(response_size, 'r');
    (void)co_await base::write_all(**tls, base::as_bytes(response));
    (void)co_await (*tls)->shutdown();
  };
  auto client = [&]() -> base::Task<void> {
    auto tls = co_await tls_connect(std::make_unique<base::TcpStream>(std::move(client_sock)),
                                    client_cfg, name);
    if (!tls) {
      out.client = tls.error().to_string();
      co_return;
    }
    out.alpn = static_cast<TlsStream&>(**tls).alpn_protocol();
    (void)co_await base::write_all(**tls, base::as_bytes("request"));
    (void)co_await (*tls)->shutdown();
    const std::string got = co_await read_all(**tls);
    out.client = got.size() == response_size && got.find_first_not_of('r') == std::string::npos
                     ? "full response"
                     : got.substr(0, 200);
  };
  co_await (server() && client());
  co_return out;
}

TEST_F(TlsTest, HalfCloseDeliversTheFullResponse) {
  auto out = run_task(exchange(server_config({"h2", "http/1.1"}), client_config({"http/1.1"}),
                               "localhost", 300000));
  EXPECT_EQ(out.server, "request");
  EXPECT_EQ(out.client, "full response");
  EXPECT_EQ(out.alpn, "http/1.1");
}

TEST_F(TlsTest, AlpnNegotiation) {
  using Protocols = std::vector<std::string>;
  struct Case {
    Protocols server;
    Protocols client;
    std::string result;  // the agreed protocol ("" for none) or the client's error
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {{"h2"}, {}, ""},  // an empty list sends no ALPN extension
      {{}, {"h2"}, ""},
      {{"h2"}, {"http/1.1"}, "I/O error: tlsv1 alert no application protocol"},
  };
  for (const auto& c : cases) {
    auto out =
        run_task(exchange(server_config(c.server), client_config(c.client), "localhost", 10));
    EXPECT_EQ(out.client == "full response" ? out.alpn : out.client, c.result) << c.result;
  }
}

TEST_F(TlsTest, VerificationByNameAndAddress) {
  EXPECT_EQ(run_task(exchange(server_config(), client_config(), "127.0.0.1", 10)).client,
            "full response");
  auto wrong = run_task(exchange(server_config(), client_config(), "example.com", 10));
  EXPECT_TRUE(wrong.client.starts_with("I/O error: certificate verify failed")) << wrong.client;
  auto untrusted =
      run_task(exchange(server_config(), client_config({}, false, false), "localhost", 10));
  EXPECT_TRUE(untrusted.client.starts_with("I/O error: certificate verify failed"))
      << untrusted.client;
  auto insecure =
      run_task(exchange(server_config(), client_config({}, true, false), "example.com", 10));
  EXPECT_EQ(insecure.client, "full response");
}

TEST_F(TlsTest, InvalidServerNameWritesNothing) {
  auto [stream, state] = testing::MemoryStream::make("");
  auto r = run_task(tls_connect(std::move(stream), client_config(), "bad name"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid server name: bad name");
  EXPECT_TRUE(state->output.empty());
}

TEST_F(TlsTest, PlainTextClientFailsTheServerHandshake) {
  auto [stream, state] = testing::MemoryStream::make("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = run_task(tls_accept(server_config(), std::move(stream)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TlsError::Kind::Io);
  EXPECT_TRUE(r.error().to_string().starts_with("I/O error: ")) << r.error().to_string();
}

}  // namespace
}  // namespace wayvane::transport::tls
