// Test helpers for interop tests against third-party programs: finding and
// running them, waiting for their listening port, and connecting to loopback
// targets.
#pragma once

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/daemon.h"
#include "support/ports.h"
#include "wayvane/base/io.h"
#include "wayvane/base/net.h"
#include "wayvane/core/types.h"

namespace wayvane::testing {

// Whether `program` is on PATH.
inline bool have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// Runs a shell command (always under `timeout`, stderr dropped), returning its
// standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(("timeout 20 " + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

// A loopback port that was free a moment ago (a peer started next binds it).
inline std::uint16_t free_port() { return free_loopback_port(); }

// Polls 127.0.0.1:`port` for up to twenty seconds (a peer starts slowly on a
// machine busy with other builds and tests).
inline bool wait_listening(std::uint16_t port) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 400; ++i) {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A directory under /tmp removed with everything in it when the object dies.
struct TempDir {
  std::filesystem::path dir;
  explicit TempDir(const char* prefix = "wayvane-peer") {
    std::string tmpl = fmt::format("/tmp/{}-XXXXXX", prefix);
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  ~TempDir() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !dir.empty(); }
  std::string path(const char* name) const { return (dir / name).string(); }
};

// A plain TCP connection to `target` (resolved with the system resolver).
inline base::Task<base::IoResult<base::StreamPtr>> connect_to(const core::TargetAddr& target) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(
      target.host.to_string(), std::to_string(target.port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::IoError::from_code(ec));
  asio::ip::tcp::socket socket(ex);
  auto [cec, ep] =
      co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(base::IoError::from_code(cec));
  co_return std::make_unique<base::TcpStream>(std::move(socket));
}

}  // namespace wayvane::testing
