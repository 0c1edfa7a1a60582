// Handshake cost of the inbound protocols and TLS handshake rates.
//
// 1. SOCKS5 (no auth, user/password) and HTTP CONNECT, server side: CPU time
//    per handshake of accept_socks5/accept_http plus the success reply,
//    (a) over in-memory streams holding the client's bytes (the protocol code
//    alone) and (b) over loopback sockets with a blocking client on another
//    thread that writes each message and waits for the answer, as a real
//    client does (the server thread's CPU, accept and close included).
// 2. Full TLS handshakes per CPU-second (one core) with an RSA-2048 and an
//    ECDSA P-256 certificate made by the openssl command: tls_connect against
//    tls_accept over loopback, `openssl s_time` against `openssl s_server`,
//    and `openssl s_time` against tls_accept. Each side's CPU (user+system) is
//    measured separately; handshakes run one at a time.
//
//   bench_protocol [handshakes=20000] [tls-seconds=4]   (tls-seconds 0: no TLS part)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_stream.h"
#include "support/peers.h"
#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"
#include "wayvane/protocol/socks/socks5_server.h"
#include "wayvane/server/accept_http.h"
#include "wayvane/server/accept_socks.h"
#include "wayvane/transport/tls/client.h"
#include "wayvane/transport/tls/server.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace wayvane;
using base::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Task<double> runtime_thread_cpu() { co_return thread_cpu_seconds(); }

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "bench_protocol: {}\n", why);
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Inbound handshakes

std::string bytes_of(std::initializer_list<int> values) { return testing::bytes(values); }

enum class Kind { Socks5None, Socks5Password, HttpConnect, HttpConnectBasic };

constexpr std::string_view kHttpEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// What a client sends, one message per element; each but the last is
// answered before the next is sent.
struct Script {
  const char* name;
  Kind kind;
  std::vector<std::string> messages;
  std::vector<std::size_t> answer_sizes;  // bytes the server answers to each
  server::InboundAuthentication auth;
};

std::vector<Script> scripts() {
  const std::string connect_v4 = bytes_of({5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xBB});
  std::string rfc1929 = bytes_of({1, 5});
  rfc1929 += "alice";
  rfc1929 += static_cast<char>(12);
  rfc1929 += "correcthorse";
  const std::string head =
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
      "User-Agent: curl/7.88.1\r\nProxy-Connection: Keep-Alive\r\n";
  // "alice:correcthorse"
  const std::string basic = "Proxy-Authorization: Basic YWxpY2U6Y29ycmVjdGhvcnNl\r\n";
  return {
      {"SOCKS5 no-auth",
       Kind::Socks5None,
       {bytes_of({5, 1, 0}), connect_v4},
       {2, 10},
       server::InboundAuthentication::none()},
      {"SOCKS5 user/pass",
       Kind::Socks5Password,
       {bytes_of({5, 1, 2}), rfc1929, connect_v4},
       {2, 2, 10},
       server::InboundAuthentication::password("alice", "correcthorse")},
      {"HTTP CONNECT",
       Kind::HttpConnect,
       {head + "\r\n"},
       {kHttpEstablished.size()},
       server::InboundAuthentication::none()},
      {"HTTP CONNECT + Basic",
       Kind::HttpConnectBasic,
       {head + basic + "\r\n"},
       {kHttpEstablished.size()},
       server::InboundAuthentication::password("alice", "correcthorse")},
  };
}

// The server side of one handshake: accept, then the success reply the
// execution stage would send once the target is connected.
Task<bool> serve_handshake(base::StreamPtr stream, const Script& script) {
  std::optional<std::expected<server::AcceptedSession, server::AcceptError>> accepted;
  if (script.kind == Kind::Socks5None || script.kind == Kind::Socks5Password) {
    accepted = co_await server::accept_socks5(std::move(stream), script.auth);
  } else {
    accepted = co_await server::accept_http(std::move(stream), script.auth);
  }
  if (!*accepted) co_return false;
  auto* tunnel = std::get_if<server::PendingTunnel>(&**accepted);
  if (tunnel == nullptr) co_return false;
  if (script.kind == Kind::Socks5None || script.kind == Kind::Socks5Password) {
    auto sent = co_await protocol::socks::send_connect_reply(
        *tunnel->stream, 0x00, protocol::socks::SocksAddr::ipv4({127, 0, 0, 1}, 40000));
    co_return sent.has_value();
  }
  auto sent = co_await base::write_all(*tunnel->stream, base::as_bytes(kHttpEstablished));
  co_return sent.has_value();
}

// CPU seconds per handshake, over in-memory streams.
Task<double> in_memory_cost(const Script* script, int count) {
  std::string input;
  for (const auto& m : script->messages) input += m;
  std::size_t answer = 0;
  for (auto s : script->answer_sizes) answer += s;
  // Warm-up, and a check that the handshake really succeeds.
  for (int i = 0; i < 1000; ++i) {
    auto [stream, state] = testing::MemoryStream::make(input);
    const bool ok = co_await serve_handshake(std::move(stream), *script);
    if (!ok || state->output.size() != answer || !state->remaining().empty()) {
      die(fmt::format("{}: in-memory handshake failed (ok {}, {} bytes answered, {} left)",
                      script->name, ok, state->output.size(), state->remaining().size()));
    }
  }
  const double start = thread_cpu_seconds();
  for (int i = 0; i < count; ++i) {
    auto [stream, state] = testing::MemoryStream::make(input);
    (void)co_await serve_handshake(std::move(stream), *script);
  }
  co_return (thread_cpu_seconds() - start) / count;
}

// Sequential accept loop on the server runtime: one handshake per connection.
Task<void> handshake_server(std::shared_ptr<tcp::acceptor> acceptor, const Script* script,
                            std::shared_ptr<std::atomic<int>> failures) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    if (!co_await serve_handshake(std::make_unique<base::TcpStream>(std::move(socket)), *script))
      ++*failures;
  }
}

int connect_blocking(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool read_n(int fd, std::size_t n) {
  char buf[256];
  while (n > 0) {
    ssize_t r = ::read(fd, buf, std::min(n, sizeof buf));
    if (r <= 0) return false;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool client_handshake(std::uint16_t port, const Script& script) {
  int fd = connect_blocking(port);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t i = 0; ok && i < script.messages.size(); ++i) {
    const auto& m = script.messages[i];
    ok = ::write(fd, m.data(), m.size()) == static_cast<ssize_t>(m.size()) &&
         read_n(fd, script.answer_sizes[i]);
  }
  ::close(fd);
  return ok;
}

// Server-thread CPU seconds per handshake over loopback.
double loopback_cost(const Script& script, int count) {
  base::Runtime runtime(1, "bench-server");
  auto acceptor = std::make_shared<tcp::acceptor>(
      runtime.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor->local_endpoint().port();
  auto failures = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(runtime.executor(), handshake_server(acceptor, &script, failures), asio::detached);
  for (int i = 0; i < 500; ++i) {
    if (!client_handshake(port, script))
      die(fmt::format("{}: loopback handshake failed", script.name));
  }
  const double start = runtime.block_on(runtime_thread_cpu());
  for (int i = 0; i < count; ++i) {
    if (!client_handshake(port, script))
      die(fmt::format("{}: loopback handshake failed", script.name));
  }
  // The last connection's close is still on its way; it is one of `count`.
  std::this_thread::sleep_for(20ms);
  const double end = runtime.block_on(runtime_thread_cpu());
  if (*failures != 0)
    die(fmt::format("{}: {} server-side failures", script.name, failures->load()));
  asio::post(runtime.executor(), [acceptor] { acceptor->close(); });
  acceptor.reset();
  return (end - start) / count;
}

// ---------------------------------------------------------------------------
// TLS

struct TlsFigures {
  std::string pair;
  long handshakes = 0;
  double wall = 0;
  double server_cpu = 0;  // seconds
  double client_cpu = 0;
  std::string note;
};

Task<void> tls_server(std::shared_ptr<tcp::acceptor> acceptor,
                      std::shared_ptr<const transport::tls::ServerConfig> config,
                      std::shared_ptr<std::atomic<long>> done,
                      std::shared_ptr<std::atomic<long>> failed,
                      std::shared_ptr<std::string> first_failure) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto tls = co_await transport::tls::tls_accept(
        config, std::make_unique<base::TcpStream>(std::move(socket)));
    if (tls) {
      ++*done;
    } else if ((*failed)++ == 0) {
      *first_failure = tls.error().to_string();
    }
  }
}

struct OurTlsServer {
  base::Runtime runtime{1, "bench-tls-server"};
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<long>> done = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<std::atomic<long>> failed = std::make_shared<std::atomic<long>>(0);
  // The first failure's text, written on the server thread; read only after a
  // block_on round trip.
  std::shared_ptr<std::string> first_failure = std::make_shared<std::string>();
  std::uint16_t port = 0;

  explicit OurTlsServer(std::shared_ptr<const transport::tls::ServerConfig> config) {
    acceptor = std::make_shared<tcp::acceptor>(
        runtime.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(runtime.executor(),
                   tls_server(acceptor, std::move(config), done, failed, first_failure),
                   asio::detached);
  }
  double cpu() { return runtime.block_on(runtime_thread_cpu()); }
  ~OurTlsServer() {
    asio::post(runtime.executor(), [a = acceptor] { a->close(); });
    acceptor.reset();
  }
};

// Sequential client handshakes for `seconds`; returns (count, client CPU).
Task<std::pair<long, double>> tls_client_loop(
    std::uint16_t port, std::shared_ptr<const transport::tls::ClientConfig> config,
    double seconds) {
  const auto target = core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), port);
  const double start = thread_cpu_seconds();
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  long count = 0;
  while (Clock::now() < until) {
    auto tcp = co_await testing::connect_to(target);
    if (!tcp) die("tls connect: " + tcp.error().to_string());
    auto tls = co_await transport::tls::tls_connect(std::move(*tcp), config, "localhost");
    if (!tls) die("tls_connect: " + tls.error().to_string());
    ++count;
  }
  co_return std::make_pair(count, thread_cpu_seconds() - start);
}

// User+system seconds of process `pid` (from /proc).
double process_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After "pid (comm) ": state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct STimeResult {
  long connections = 0;
  double user_rate = 0;  // s_time's own "connections/user sec"
  double cpu = 0;        // user+system of the s_time process
  double wall = 0;
};

STimeResult run_s_time(std::uint16_t port, double seconds) {
  std::fflush(stdout);
  char out_tmpl[] = "/tmp/wayvane-stime-XXXXXX";
  const int out_fd = mkstemp(out_tmpl);
  if (out_fd < 0) die("mkstemp");
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    const std::string connect = fmt::format("127.0.0.1:{}", port);
    const std::string time = fmt::format("{}", static_cast<int>(seconds));
    execl("/usr/bin/openssl", "openssl", "s_time", "-connect", connect.c_str(), "-new", "-time",
          time.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  STimeResult r;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  std::ifstream in(out_tmpl);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::close(out_fd);
  ::unlink(out_tmpl);
  std::smatch m;
  static const std::regex line(R"((\d+) connections in [\d.]+s; ([\d.]+) connections/user sec)");
  if (!std::regex_search(text, m, line)) die("s_time printed no result:\n" + text);
  r.connections = std::stol(m[1]);
  r.user_rate = std::stod(m[2]);
  return r;
}

std::vector<TlsFigures> tls_rows(const testing::TempDir& dir, const char* name, double seconds) {
  std::vector<TlsFigures> rows;
  const std::string crt = dir.path(fmt::format("{}.crt", name).c_str());
  const std::string key = dir.path(fmt::format("{}.key", name).c_str());
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto server_builder = transport::tls::TlsServerConfigBuilder{}.with_certificate_pem(read(crt));
  if (!server_builder) die("certificate: " + server_builder.error().to_string());
  auto with_key = std::move(*server_builder).with_key_pem(read(key));
  if (!with_key) die("key: " + with_key.error().to_string());
  auto server_config = std::move(*with_key).build();
  if (!server_config) die("server config: " + server_config.error().to_string());
  transport::tls::TlsClientConfigBuilder client_builder;
  client_builder.insecure = true;  // release builds cannot trust a test CA
  auto client_config = std::move(client_builder).build();
  if (!client_config) die("client config: " + client_config.error().to_string());

  {  // ours against ours
    OurTlsServer server(*server_config);
    base::Runtime client(1, "bench-tls-client");
    (void)client.block_on(tls_client_loop(server.port, *client_config, 0.3));  // warm-up
    std::this_thread::sleep_for(50ms);  // the last warm-up handshake ends on the server
    const long before_done = *server.done;
    const double server_start = server.cpu();
    const auto start = Clock::now();
    auto [count, client_cpu] =
        client.block_on(tls_client_loop(server.port, *client_config, seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(50ms);
    TlsFigures f{"tls_connect -> tls_accept", count, wall, server.cpu() - server_start, client_cpu};
    const long accepted = *server.done - before_done;
    if (*server.failed != 0 || accepted != count) {
      f.note = fmt::format("server: {} completed, {} failed (first: {})", accepted,
                           server.failed->load(), *server.first_failure);
    }
    rows.push_back(f);
  }

  const std::uint16_t port = testing::free_port();
  std::fflush(stdout);  // the child would flush our buffer a second time
  {                     // s_time against s_server
    // exec keeps the pid, so its CPU can be read; its complaints about
    // s_time's hang-ups are dropped.
    testing::Daemon s_server(
        {"/bin/sh", "-c",
         fmt::format("exec openssl s_server -accept {} -cert '{}' -key '{}' -quiet 2>/dev/null",
                     port, crt, key)});
    if (!testing::wait_listening(port)) die("s_server did not start");
    const double server_start = process_cpu(s_server.pid);
    auto r = run_s_time(port, seconds);
    rows.push_back({"s_time -> s_server", r.connections, r.wall,
                    process_cpu(s_server.pid) - server_start, r.cpu,
                    fmt::format("s_time: {:.0f} conn/user-s", r.user_rate)});
  }
  {  // s_time against ours
    OurTlsServer server(*server_config);
    const double server_start = server.cpu();
    auto r = run_s_time(server.port, seconds);
    std::this_thread::sleep_for(50ms);
    TlsFigures f{"s_time -> tls_accept",
                 r.connections,
                 r.wall,
                 server.cpu() - server_start,
                 r.cpu,
                 fmt::format("s_time: {:.0f} conn/user-s", r.user_rate)};
    // s_time hangs up right after its Finished, so the session tickets our
    // server then writes may meet a closed socket: those handshakes did all
    // their work yet end in a write error.
    if (*server.failed != 0) {
      f.note += fmt::format("; {} ended in \"{}\"", server.failed->load(), *server.first_failure);
    }
    rows.push_back(f);
  }
  return rows;
}

std::string rate(long count, double cpu) {
  return cpu > 0 ? fmt::format("{:.0f}", static_cast<double>(count) / cpu) : "-";
}

}  // namespace

int main(int argc, char** argv) {
  const int handshakes = argc > 1 ? std::atoi(argv[1]) : 20000;
  const double tls_seconds = argc > 2 ? std::atof(argv[2]) : 4;
  signal(SIGPIPE, SIG_IGN);

  fmt::print("Inbound handshakes, server side: CPU microseconds per handshake ({} each)\n",
             handshakes);
  fmt::print("{:<22} {:>12} {:>12}\n", "handshake", "in-memory", "loopback");
  base::Runtime runtime(1, "bench-memory");
  const auto all = scripts();
  for (const auto& script : all) {
    const double memory = runtime.block_on(in_memory_cost(&script, handshakes));
    const double loopback = loopback_cost(script, handshakes);
    fmt::print("{:<22} {:>12.2f} {:>12.2f}\n", script.name, memory * 1e6, loopback * 1e6);
  }
  fmt::print(
      "  in-memory: accept + success reply over in-memory streams; loopback: the server\n"
      "  thread's CPU with a blocking client on another thread (accept and close included)\n\n");

  if (tls_seconds <= 0) return 0;
  if (!testing::have("openssl")) die("openssl command missing");
  testing::TempDir dir("wayvane-bench-tls");
  if (!dir.ok()) die("cannot create a temporary directory");
  const std::string make_certs = fmt::format(
      "cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt "
      "-subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost >/dev/null 2>&1 && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
      "-out ec.crt -subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost "
      ">/dev/null 2>&1",
      dir.dir.string());
  if (std::system(make_certs.c_str()) != 0) die("openssl could not make the certificates");

  std::string version = testing::run("openssl version");
  version = version.substr(0, version.find(" ("));
  fmt::print("Full TLS handshakes over loopback, one at a time, {} s each ({})\n", tls_seconds,
             version.substr(0, version.find('\n')));
  fmt::print("{:<12} {:<26} {:>7} {:>10} {:>16} {:>16}  {}\n", "cert", "client -> server", "count",
             "per wall-s", "server per cpu-s", "client per cpu-s", "note");
  for (const auto& [name, label] : {std::pair{"rsa", "RSA-2048"}, std::pair{"ec", "ECDSA P-256"}}) {
    for (const auto& row : tls_rows(dir, name, tls_seconds)) {
      fmt::print("{:<12} {:<26} {:>7} {:>10.0f} {:>16} {:>16}  {}\n", label, row.pair,
                 row.handshakes, static_cast<double>(row.handshakes) / row.wall,
                 rate(row.handshakes, row.server_cpu), rate(row.handshakes, row.client_cpu),
                 row.note);
    }
  }
  fmt::print(
      "  per cpu-s: handshakes per CPU-second (user+system) of that side, i.e. per core;\n"
      "  our client runs insecure (no chain verification), as s_time does by default\n");
  return 0;
}
