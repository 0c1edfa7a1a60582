// The reverse-tunnel control handshake, server side, over a socket pair (it
// peeks, so it needs a real socket). Properties: it never consumes a byte
// past the credential line, answers one byte exactly when it read a whole
// line, accepts only the configured credentials, and the redacted form of
// the line never shows the password.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "wayvane/protocol/reverse/server.h"

namespace reverse = wayvane::protocol::reverse;
using wayvane::fuzz::check;

namespace {

constexpr std::size_t kMaxLine = 4096;

std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(wayvane::fuzz::as_text(data, std::min<std::size_t>(size, 65536)));
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  check(::send(fds[1], input.data(), input.size(), 0) == static_cast<ssize_t>(input.size()),
        "the client's bytes fit the socket buffer");
  ::shutdown(fds[1], SHUT_WR);

  reverse::ReverseServerConfig config;
  config.auth_username = "bob";
  config.auth_password = "s3cret-pw";
  std::string line;
  bool accepted = false;
  std::string rest;
  {
    boost::asio::ip::tcp::socket socket(wayvane::fuzz::context());
    socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
    accepted = wayvane::fuzz::run(reverse::server_auth_handshake(socket, config, line)).has_value();
    socket.shutdown(boost::asio::socket_base::shutdown_send);
    rest = read_all(socket.native_handle());
  }
  const std::string answer = read_all(fds[1]);
  ::close(fds[1]);

  const auto lf = input.find('\n');
  const bool whole_line = lf != std::string::npos && lf < kMaxLine;
  const std::size_t consumed = whole_line ? lf + 1 : std::min(input.size(), kMaxLine);
  check(rest == input.substr(consumed), "the handshake consumed bytes past the credential line");
  check(answer.size() == (whole_line ? 1u : 0u), "an answer without a whole line, or several");
  if (whole_line) {
    check(answer[0] == (accepted ? '\x01' : '\x00'), "the answer byte disagrees with the outcome");
  }
  if (accepted) check(line == "bob:s3cret-pw", "other credentials were accepted");
  const auto [user, password] = reverse::parse_auth_str(line);
  // A password that is part of what may be shown (the user, ":****") proves
  // nothing; any other must be absent.
  if (!password.empty() && (std::string(user) + ":****").find(password) == std::string::npos) {
    check(reverse::redact_auth(line).find(password) == std::string::npos,
          "the redacted credential line shows the password");
  }
  return 0;
}
