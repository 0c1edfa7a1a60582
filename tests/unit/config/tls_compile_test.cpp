// Listener TLS compilation against certificate material made by the openssl
// command: PKCS#8 keys compile, PKCS#1 keys are refused, and a key that
// belongs to another certificate compiles with a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config_test_util.h"
#include "wayvane/config/compile.h"
#include "wayvane/config/load.h"

namespace wayvane::config {
namespace {

using testing::doc;
using testing::TempDir;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ListenerTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto d = dir_.path().string();
    // Two self-signed pairs (PKCS#8 keys) and a PKCS#1 copy of the first key.
    const std::string script = fmt::format(
        "cd '{0}' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout a.key -out a.crt -days 2 "
        "-subj /CN=localhost && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout b.key -out b.crt -days 2 "
        "-subj /CN=localhost && "
        "openssl pkey -in a.key -traditional -out a-pkcs1.key",
        d);
    const std::string command = "(" + script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl failed";
    ASSERT_TRUE(slurp(dir_.path() / "a.key").starts_with("-----BEGIN PRIVATE KEY-----"));
    ASSERT_TRUE(slurp(dir_.path() / "a-pkcs1.key").starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  }

  std::string file(const char* name) const { return (dir_.path() / name).string(); }

  std::string listener(const std::string& cert, const std::string& key,
                       std::string_view extra = "") const {
    return fmt::format(
        "[[listeners]]\nname = \"secure\"\nbind = \"127.0.0.1:8443\"\nprotocols = "
        "[\"http\"]\n[listeners.tls]\ncert = '{}'\nkey = '{}'\n{}\n",
        cert, key, extra);
  }

  TempDir dir_;
};

TEST_F(ListenerTls, Pkcs8PairCompilesWithItsBytesAndAlpn) {
  std::vector<ConfigWarning> warnings;
  auto compiled = compile_config(
      doc(listener(file("a.crt"), file("a.key"), "alpn = [\"h2\", \"http/1.1\"]")), &warnings);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
  EXPECT_TRUE(warnings.empty());
  const auto& tls = compiled->listeners.at(0).tls;
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(tls->cert_pem, slurp(file("a.crt")));
  EXPECT_EQ(tls->key_pem, slurp(file("a.key")));
  EXPECT_EQ(tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));

  auto plain = compile_config(doc(listener(file("a.crt"), file("a.key"))));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->listeners.at(0).tls->alpn.empty());
}

TEST_F(ListenerTls, RefusedMaterialNamesTheProblem) {
  const std::string no_key =
      "configuration error at listeners[0].tls: listener 'secure': invalid TLS config: no private "
      "key found in PEM data";
  EXPECT_EQ(testing::compile_error(listener(file("a.crt"), file("a-pkcs1.key"))), no_key);
  EXPECT_EQ(testing::compile_error(listener(file("a.crt"), file("a.crt"))), no_key);
  EXPECT_EQ(testing::compile_error(listener(file("a.key"), file("a.key"))),
            "configuration error at listeners[0].tls: listener 'secure': invalid TLS config: no "
            "certificates found in PEM data");
  const auto broken = dir_.write("broken.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  EXPECT_THAT(testing::compile_error(listener(broken.string(), file("a.key"))),
              ::testing::StartsWith("configuration error at listeners[0].tls: listener 'secure': "
                                    "invalid TLS config: PEM parsing error: "));
  // The certificate is read (and found) before the key is looked for.
  EXPECT_EQ(testing::compile_error(listener(file("a.crt"), file("missing.key"))),
            "configuration error at listeners[0].tls.key: listener 'secure': failed to read key "
            "file: No such file or directory (os error 2)");
  EXPECT_EQ(testing::compile_error(listener(file("missing.crt"), file("missing.key"))),
            "configuration error at listeners[0].tls.cert: listener 'secure': failed to read cert "
            "file: No such file or directory (os error 2)");
}

// The key of another certificate passes every PEM check; compilation keeps
// accepting it but says so, instead of leaving it to failing handshakes.
TEST_F(ListenerTls, MismatchedPairCompilesWithAWarning) {
  std::vector<ConfigWarning> warnings;
  auto compiled = compile_config(doc(listener(file("a.crt"), file("b.key"))), &warnings);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].to_string(),
            "warning at listeners[0].tls: listener 'secure' TLS certificate and private key cannot "
            "be used together (key values mismatch) \u2014 every TLS handshake on this listener "
            "will fail");

  // The start-up loader reports it after the review's warnings; the reload
  // loader reports nothing.
  const auto path = dir_.write(
      "config.toml", listener(file("a.crt"), file("b.key")) +
                         "[[listeners]]\nname = \"open\"\nbind = \"0.0.0.0:1080\"\nprotocols = "
                         "[\"socks5\"]\n");
  auto loaded = load_and_validate_with_warnings(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  ASSERT_EQ(loaded->warnings.size(), 2u);
  EXPECT_EQ(loaded->warnings[0].location, "listeners[1].bind");
  EXPECT_EQ(loaded->warnings[1].location, "listeners[0].tls");
  EXPECT_TRUE(load_and_compile(path).has_value());
}

}  // namespace
}  // namespace wayvane::config
