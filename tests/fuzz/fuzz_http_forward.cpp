// HTTP forwarding: request heads and bodies, chunked framing and response
// heads with their bodies, each read from an in-memory peer. The first byte
// picks the side. Properties: a chunked body is relayed byte for byte as it
// was read, nothing is relayed for a request or response refused for
// ambiguous framing, and every head written (towards the origin or the
// client) ends each of its lines in CR LF, with no CR or LF anywhere else,
// whatever line ends the head was read with.
#include "fuzz_support.h"
#include "support/memory_stream.h"
#include "wayvane/protocol/http/forward_server.h"

namespace http = wayvane::protocol::http;
using wayvane::base::Task;
using wayvane::fuzz::check;
using wayvane::testing::MemoryStream;

namespace {

http::BodyLimits small_limits() {
  http::BodyLimits limits;
  limits.max_chunk_size = 1 << 16;
  limits.max_body_size = 1 << 20;
  return limits;
}

// Every LF has its CR before it and every CR its LF after it.
bool lines_end_in_crlf(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
  }
  return true;
}

// The head at the start of `written`: up to its blank line.
std::string_view head_of(std::string_view written) {
  const auto end = written.find("\r\n\r\n");
  return end == std::string_view::npos ? written : written.substr(0, end + 4);
}

Task<bool> request_side(std::string input) {
  auto [client, client_state] = MemoryStream::make(std::move(input));
  auto [origin, origin_state] = MemoryStream::make("");
  auto request = co_await http::read_forward_request(*client);
  if (!request) {
    (void)request.error().to_string();
    co_return true;
  }
  const std::string head = http::build_origin_request(*request);
  check(head.ends_with("\r\n\r\n"), "an origin request head without its blank line");
  check(lines_end_in_crlf(head), "an origin request head with a bare CR or LF");
  auto body = co_await http::relay_request_body(*client, *origin, *request, small_limits());
  if (body) check(*body == origin_state->output.size(), "request body count differs from bytes");
  co_return true;
}

Task<bool> chunked(std::string input) {
  auto [source, source_state] = MemoryStream::make(input);
  auto [sink, sink_state] = MemoryStream::make("");
  auto copied = co_await http::copy_chunked_body(*source, *sink, small_limits());
  if (copied) {
    check(*copied == sink_state->output.size(), "chunked count differs from bytes written");
    check(std::string_view(input).substr(0, sink_state->output.size()) == sink_state->output,
          "a chunked body was not relayed as read");
  }
  co_return true;
}

Task<bool> response_side(std::string input, bool head_request) {
  auto [origin, origin_state] = MemoryStream::make(std::move(input));
  auto [client, client_state] = MemoryStream::make("");
  for (int responses = 0; responses < 4; ++responses) {
    auto response = co_await http::read_response_head(*origin);
    if (!response) {
      (void)response.error().to_string();
      co_return true;
    }
    const std::size_t before = client_state->output.size();
    if (http::is_interim(*response)) {
      (void)co_await http::write_interim_response(*client, *response);
      check(lines_end_in_crlf(std::string_view(client_state->output).substr(before)),
            "an interim head with a bare CR or LF");
      continue;
    }
    auto result = co_await http::forward_response(*origin, *client, *response, head_request);
    check(lines_end_in_crlf(head_of(std::string_view(client_state->output).substr(before))),
          "a response head with a bare CR or LF");
    if (!result && http::is_ambiguous_framing(result.error())) {
      check(client_state->output.size() == before, "an ambiguous response was partly relayed");
    }
    co_return true;
  }
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string input(wayvane::fuzz::as_text(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0:
      wayvane::fuzz::run(request_side(std::move(input)));
      break;
    case 1:
      wayvane::fuzz::run(chunked(std::move(input)));
      break;
    case 2:
      wayvane::fuzz::run(response_side(std::move(input), false));
      break;
    default:
      wayvane::fuzz::run(response_side(std::move(input), true));
      break;
  }
  return 0;
}
