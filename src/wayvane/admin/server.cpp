// The only translation unit that includes Beast.
#include "wayvane/admin/server.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <ctime>

#include "wayvane/admin/routes.h"
#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/config/address.h"

namespace wayvane::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using base::Task;

namespace {

constexpr std::string_view kTarget = "wayvane_admin::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a closing connection keeps reading what the client still sends
// (an unread body), so that the close does not reset the connection before
// the client has read the answer.
constexpr std::chrono::seconds kLingerLimit{1};
constexpr std::size_t kLingerBytes = 1 << 20;
// What one read for the start of a request asks for.
constexpr std::size_t kReadChunk = 1024;

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// One connection: its socket and whether the time limit closed it. Shared
// with the limit's timer handler, which may run after the coroutine ended.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool timed_out = false;

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

// How a connection ended: nothing to report, or the error's text.
using Ending = std::expected<void, std::string>;

std::string error_text(const boost::system::error_code& ec) {
  return base::IoError::from_code(ec).to_string();
}

template <class Response>
void set_common_fields(Response& res, const AdminResponse& answer, bool keep_alive) {
  res.set(http::field::content_type, answer.content_type);
  res.set(http::field::date, http_date());
  res.keep_alive(keep_alive);
}

Task<boost::system::error_code> send(Connection& conn, const AdminResponse& answer,
                                     unsigned version, bool head, bool keep_alive) {
  if (head) {
    // The headers a GET would get, the length included, and no body.
    http::response<http::empty_body> res{static_cast<http::status>(answer.status), version};
    set_common_fields(res, answer, keep_alive);
    res.set(http::field::content_length, std::to_string(answer.body.size()));
    auto [ec, n] = co_await http::async_write(conn.socket, res, kTuple);
    co_return ec;
  }
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  set_common_fields(res, answer, keep_alive);
  res.body() = answer.body;
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(conn.socket, res, kTuple);
  co_return ec;
}

// Ends the sending side, then reads (and drops) what the client still sends
// for a short while, so that unread input does not turn the close into a
// reset that could destroy the answer in flight.
Task<void> linger_close(const std::shared_ptr<Connection>& shared, asio::steady_timer& timer) {
  auto& conn = *shared;
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (conn.timed_out) co_return;
  // Replaces the connection's time limit, which cannot be far off anyway.
  timer.expires_after(kLingerLimit);
  timer.async_wait([weak = std::weak_ptr<Connection>(shared)](const boost::system::error_code& ec) {
    if (auto c = weak.lock(); c && !ec) c->close();
  });
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    drained += n;
  }
}

// The fields a request is answered from, copied out of Beast's message.
struct Parsed {
  std::string method;
  std::string target;
  std::string accept;  // every Accept header, joined
  unsigned version = 11;
  bool keep_alive = true;
};

template <class Request>
std::string joined_accept(const Request& req) {
  std::string accept;
  const auto [first, last] = req.equal_range(http::field::accept);
  for (auto field = first; field != last; ++field) {
    if (!accept.empty()) accept += ", ";
    accept.append(field->value().data(), field->value().size());
  }
  return accept;
}

// Drops the empty lines (CR LF, or a bare LF) in front of the next request
// line, reading more while the buffer holds nothing else: some clients send
// a stray CR LF after a body. End of stream there is the client's close
// between requests (http::error::end_of_stream).
Task<boost::system::error_code> skip_empty_lines(Connection& conn, beast::flat_buffer& buffer) {
  for (;;) {
    const auto* data = static_cast<const char*>(buffer.data().data());
    const std::string_view held(data, buffer.size());
    if (held.starts_with("\r\n")) {
      buffer.consume(2);
      continue;
    }
    if (held.starts_with('\n')) {
      buffer.consume(1);
      continue;
    }
    // A lone CR may still become an empty line; anything else is the
    // request, for the parser to judge.
    if (!held.empty() && held != "\r") co_return boost::system::error_code{};
    auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kReadChunk), kTuple);
    buffer.commit(n);
    if (ec == asio::error::eof) co_return make_error_code(http::error::end_of_stream);
    if (ec) co_return ec;
  }
}

// Reads the body after the header: at most kBodyLimit bytes, sending
// "100 Continue" first when the client waits for it. `whole` is false when
// the body was not consumed (too large, or the read failed).
Task<RequestBody> read_body(Connection& conn, beast::flat_buffer& buffer,
                            http::request_parser<http::string_body>& parser, bool& whole) {
  RequestBody body;
  whole = true;
  if (parser.is_done()) co_return body;
  const auto declared = parser.content_length();
  if (declared && *declared > kBodyLimit) {
    whole = false;
    body.error = "request body too large";
    co_return body;
  }
  const auto& req = parser.get();
  // HTTP/1.0 has no interim answers: a 1.0 client takes "100 Continue" for
  // the final one.
  if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    http::response<http::empty_body> proceed{http::status::continue_, req.version()};
    auto [ec, n] = co_await http::async_write(conn.socket, proceed, kTuple);
    if (ec) {
      whole = false;
      body.error = "failed to read request body";
      co_return body;
    }
  }
  parser.body_limit(kBodyLimit);
  auto [ec, n] = co_await http::async_read(conn.socket, buffer, parser, kTuple);
  if (ec) {
    whole = false;
    body.error =
        ec == http::error::body_limit ? "request body too large" : "failed to read request body";
    co_return body;
  }
  body.data = std::move(parser.get().body());
  co_return body;
}

Task<Ending> serve_requests(const std::shared_ptr<Connection>& shared, const AdminState& state,
                            asio::steady_timer& timer) {
  auto& conn = *shared;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The limit is applied once the header is known (see read_body): a
    // body too large for the explainer still gets an answer.
    parser.body_limit(boost::none);
    auto ec = co_await skip_empty_lines(conn, buffer);
    if (!ec) {
      auto [read_ec, n] = co_await http::async_read_header(conn.socket, buffer, parser, kTuple);
      ec = read_ec;
    }
    if (conn.timed_out) co_return Ending{};
    if (ec == http::error::end_of_stream) co_return Ending{};
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::partial_message) {
        // A request that cannot be parsed gets a plain refusal, then the
        // connection ends.
        co_await send(conn, build_text_response(400, "bad request"), 11, false, false);
        co_await linger_close(shared, timer);
      }
      co_return std::unexpected(error_text(ec));
    }

    const auto& req = parser.get();
    Parsed parsed{std::string(req.method_string()), std::string(req.target()), joined_accept(req),
                  req.version(), req.keep_alive()};
    bool whole = true;
    RequestBody body = co_await read_body(conn, buffer, parser, whole);
    if (conn.timed_out) co_return Ending{};

    const AdminRequest request{parsed.method, parsed.target, std::move(body), parsed.accept};
    const AdminResponse answer = handle_request(request, state);
    const bool keep_alive = parsed.keep_alive && whole;
    const auto written =
        co_await send(conn, answer, parsed.version, parsed.method == "HEAD", keep_alive);
    if (conn.timed_out) co_return Ending{};
    if (written) co_return std::unexpected(error_text(written));
    if (!keep_alive) {
      co_await linger_close(shared, timer);
      co_return Ending{};
    }
  }
}

Task<void> serve_connection(tcp::socket socket, AdminState state,
                            std::chrono::steady_clock::duration limit) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  // The time limit closes the socket, which ends whatever operation is
  // pending; timer and connection run on the connection's strand.
  asio::steady_timer timer(conn->socket.get_executor(), limit);
  timer.async_wait([weak = std::weak_ptr<Connection>(conn)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      c->timed_out = true;
      c->close();
    }
  });
  Ending ending;
  try {
    ending = co_await serve_requests(conn, state, timer);
  } catch (const std::exception& e) {
    ending = std::unexpected(std::string(e.what()));
  }
  if (conn->timed_out) {
    base::debug(kTarget, "admin connection timed out");
  } else if (!ending) {
    base::debug(kTarget, fmt::format("admin connection error: {}", ending.error()));
  }
  timer.cancel();
  conn->close();
}

// An accept that failed so leaves the listener sound: out of descriptors,
// buffers or memory for a moment (proxy clients alone can exhaust the
// descriptors), or a client that gave up before it was taken.
bool is_transient_accept_error(const base::IoError& error) {
  return base::is_resource_exhaustion(error) || error.raw_os_error() == ECONNABORTED;
}

// How long the loop waits after a transient failure before it accepts
// again: an immediate retry would meet the same shortage.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

Task<std::tuple<boost::system::error_code, tcp::socket>> accept_one(tcp::acceptor& acceptor,
                                                                    base::Executor strand) {
  co_return co_await acceptor.async_accept(strand, kTuple);
}

}  // namespace

std::string AdminError::to_string() const {
  return fmt::format("{}: {}", kind_ == Kind::Bind ? "bind error" : "accept error",
                     io_.to_string());
}

struct AdminServer::Impl {
  explicit Impl(const base::Executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  base::CancellationToken token;
  std::chrono::steady_clock::duration connection_limit = kConnectionTimeLimit;
};

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdminServer::AdminServer(AdminServer&&) noexcept = default;
AdminServer& AdminServer::operator=(AdminServer&&) noexcept = default;
AdminServer::~AdminServer() = default;

std::expected<AdminServer, AdminError> AdminServer::bind(const base::Executor& ex,
                                                         const std::string& bind,
                                                         base::CancellationToken token) {
  auto address = config::parse_socket_address(bind);
  if (!address) {
    return std::unexpected(AdminError::bind(
        base::IoError::with_kind(base::IoError::Kind::InvalidInput, address.error())));
  }
  const tcp::endpoint endpoint(address->ip, address->port);
  auto impl = std::make_unique<Impl>(ex);
  impl->token = std::move(token);
  boost::system::error_code ec;
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(AdminError::bind(base::IoError::from_code(ec)));
  return AdminServer(std::move(impl));
}

std::expected<tcp::endpoint, base::IoError> AdminServer::local_addr() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(base::IoError::from_code(ec));
  return endpoint;
}

void AdminServer::set_connection_time_limit(std::chrono::steady_clock::duration limit) {
  impl_->connection_limit = limit;
}

Task<std::expected<void, AdminError>> AdminServer::run(AdminServer server, AdminState state) {
  auto& impl = *server.impl_;
  const auto ex = impl.acceptor.get_executor();
  for (;;) {
    const auto strand = base::serial_executor(ex);
    auto accepted = co_await base::until_cancelled(impl.token, accept_one(impl.acceptor, strand));
    if (!accepted) co_return std::expected<void, AdminError>{};
    auto& [ec, socket] = *accepted;
    if (ec) {
      auto error = base::IoError::from_code(ec);
      if (is_transient_accept_error(error)) {
        base::warn(kTarget, fmt::format("admin accept error: {}; retrying", error.to_string()));
        auto paused =
            co_await base::until_cancelled(impl.token, base::sleep_for(kAcceptRetryPause));
        if (!paused) co_return std::expected<void, AdminError>{};
        continue;
      }
      boost::system::error_code ignored;
      impl.acceptor.close(ignored);
      co_return std::unexpected(AdminError::accept(std::move(error)));
    }
    // Detached: nobody awaits a connection, and it outlives the loop.
    asio::co_spawn(strand, serve_connection(std::move(socket), state, impl.connection_limit),
                   asio::detached);
  }
}

}  // namespace wayvane::admin
