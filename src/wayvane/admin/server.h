// The admin HTTP/1 endpoint: one TCP listener whose connections are served
// one request after another (keep-alive and pipelining, HEAD, Expect:
// 100-continue) through `handle_request`, each connection for at most 30 s.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "wayvane/admin/state.h"
#include "wayvane/base/cancel.h"
#include "wayvane/base/io.h"
#include "wayvane/base/sync.h"

namespace wayvane::admin {

class AdminError {
 public:
  enum class Kind : std::uint8_t { Bind, Accept };
  static AdminError bind(base::IoError error) { return AdminError(Kind::Bind, std::move(error)); }
  static AdminError accept(base::IoError error) {
    return AdminError(Kind::Accept, std::move(error));
  }

  Kind kind() const { return kind_; }
  const base::IoError& io_error() const { return io_; }
  // "bind error: {}" or "accept error: {}" with the I/O error's text.
  std::string to_string() const;

 private:
  AdminError(Kind kind, base::IoError io) : kind_(kind), io_(std::move(io)) {}
  Kind kind_;
  base::IoError io_;
};

class AdminServer {
 public:
  // Every connection is dropped this long after it was accepted, whatever
  // it is doing.
  static constexpr std::chrono::seconds kConnectionTimeLimit{30};

  // Binds and listens on `bind` (a socket address literal such as
  // "127.0.0.1:9090"); `token` ends the accept loop.
  static std::expected<AdminServer, AdminError> bind(const base::Executor& ex,
                                                     const std::string& bind,
                                                     base::CancellationToken token);

  AdminServer(AdminServer&&) noexcept;
  AdminServer& operator=(AdminServer&&) noexcept;
  ~AdminServer();

  std::expected<boost::asio::ip::tcp::endpoint, base::IoError> local_addr() const;

  // For tests: a shorter per-connection limit. Call before `run`.
  void set_connection_time_limit(std::chrono::steady_clock::duration limit);

  // Accepts until the token is cancelled (success) or an accept fails for
  // good (the listener is then closed and the error returned). A process
  // short of descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS,
  // ENOMEM) or a client gone before it was taken (ECONNABORTED) is logged
  // at WARN ("admin accept error: {}; retrying"), and the loop accepts
  // again after 100 ms. Each connection runs detached on a strand of its
  // own with a copy of `state`; connections outlive the loop.
  static base::Task<std::expected<void, AdminError>> run(AdminServer server, AdminState state);

  struct Impl;

 private:
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wayvane::admin
