// Test helpers: a throw-away CA and a server certificate for localhost and
// 127.0.0.1, made with the openssl command-line tool in a temporary directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace wayvane::testing {

struct TestPki {
  std::filesystem::path dir;
  bool ok = false;

  std::string path(const char* name) const { return (dir / name).string(); }
  std::string read(const char* name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs a shell command inside the directory; true on exit status 0.
  bool sh(const std::string& command) const {
    const std::string full = "cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }

  // ca.crt/ca.key, server.crt/server.key (PKCS#8, EC P-256, CN localhost,
  // SAN localhost and 127.0.0.1), other.key (a key of no certificate),
  // rsa.key (PKCS#1) and ec.key (SEC1) forms of server.key's kind.
  static TestPki create() {
    TestPki pki;
    char tmpl[] = "/tmp/wayvane-pki-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return pki;
    pki.dir = tmpl;
    pki.ok = pki.sh(
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "keyUsage=digitalSignature\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.crt -subj '/CN=wayvane test CA' -days 2 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
        "&& "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
        "-out server.csr -subj /CN=localhost && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
        "-out server.crt -days 2 -extfile ext.cnf && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key && "
        "openssl ec -in server.key -out ec.key && "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.key && "
        "openssl rsa -in rsa8.key -traditional -out rsa.key");
    return pki;
  }

  ~TestPki() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  TestPki() = default;
  TestPki(TestPki&& other) noexcept : dir(std::move(other.dir)), ok(other.ok) { other.dir.clear(); }
};

}  // namespace wayvane::testing
