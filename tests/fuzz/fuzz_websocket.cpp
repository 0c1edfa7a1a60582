// The WebSocket tunnel client reading a hostile server. The server side is
// an in-memory stream that answers once the client's request is written.
// The first byte picks what the rest is:
// - raw: the server's answer head and frames as they are, with every
//   "{accept}" replaced by the right Sec-WebSocket-Accept for the client's
//   key (so mutated heads still reach the frame reader);
// - a script of well-formed frames after a valid head: binary and text
//   messages, fragmented at chosen points with pings and pongs between the
//   fragments and payload lengths in any of the three encodings, pings,
//   pongs, a Close, under a message limit that may be small.
// Properties of a script: the reads yield exactly the binary messages' bytes
// in order, up to a Close or the first message over the limit (which fails
// the read with its exact size); every ping read is answered by a pong with
// its payload, and a write and the half-close after reading put one binary
// frame and one Close on the wire after the pongs.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include "fuzz_support.h"
#include "wayvane/protocol/websocket/client.h"

namespace ws = wayvane::protocol::websocket;
using wayvane::base::IoResult;
using wayvane::base::Task;
using wayvane::fuzz::check;

namespace {

std::string accept_for(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest.data(), &len, EVP_sha1(), nullptr);
  std::string out(64, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), len));
  return out;
}

struct ServerState {
  std::string answer;  // "{accept}" stands for the right accept value
  std::string frames;  // sent as they are after the answer
  bool answered = false;
  std::string input;
  std::size_t position = 0;
  std::size_t max_read = SIZE_MAX;
  std::string output;  // what the client wrote
};

// The server's end: its answer becomes readable once the client's request
// head is complete.
class ServerStream final : public wayvane::base::AsyncStream {
 public:
  explicit ServerStream(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto& s = *state_;
    if (!s.answered) {
      s.answered = true;
      const auto end = s.output.find("\r\n\r\n");
      check(end != std::string::npos, "the client read before its request was written");
      const auto at = s.output.find("Sec-WebSocket-Key: ");
      check(at != std::string::npos, "the request carries no key");
      const auto key = s.output.substr(at + 19, s.output.find("\r\n", at) - at - 19);
      const std::string accept = accept_for(key);
      for (std::size_t p; (p = s.answer.find("{accept}")) != std::string::npos;) {
        s.answer.replace(p, 8, accept);
      }
      s.input = std::move(s.answer) + s.frames;
    }
    const std::size_t n = std::min({buf.size(), s.input.size() - s.position, s.max_read});
    std::memcpy(buf.data(), s.input.data() + s.position, n);
    s.position += n;
    co_return n;
  }
  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    state_->output.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Task<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  Task<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  std::shared_ptr<ServerState> state_;
};

constexpr std::string_view kHead =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: {accept}\r\n\r\n";

// A server frame; `width` picks the length encoding (0: the shortest one).
void frame(std::string& out, int opcode, std::string_view payload, bool fin, int width) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (width == 0) width = n < 126 ? 1 : n <= 0xFFFF ? 2 : 3;
  if (width == 1 && n >= 126) width = 2;
  if (width == 2 && n > 0xFFFF) width = 3;
  if (width == 1) {
    out.push_back(static_cast<char>(n));
  } else if (width == 2) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  out.append(payload);
}

// The client's frames, unmasked: (opcode, payload); nullopt when they are
// not well-formed masked frames with FIN set.
std::optional<std::vector<std::pair<int, std::string>>> client_frames(std::string_view wire) {
  std::vector<std::pair<int, std::string>> frames;
  while (!wire.empty()) {
    if (wire.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(wire[0]);
    const auto b1 = static_cast<std::uint8_t>(wire[1]);
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) == 0) return std::nullopt;
    std::size_t len = b1 & 0x7F, at = 2;
    if (len == 126) {
      if (wire.size() < 4) return std::nullopt;
      len = static_cast<std::uint8_t>(wire[2]) << 8 | static_cast<std::uint8_t>(wire[3]);
      at = 4;
    } else if (len == 127) {
      return std::nullopt;  // nothing here writes that much
    }
    if (wire.size() < at + 4 + len) return std::nullopt;
    const std::string_view key = wire.substr(at, 4);
    std::string payload(wire.substr(at + 4, len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    frames.emplace_back(b0 & 0x0F, std::move(payload));
    wire.remove_prefix(at + 4 + len);
  }
  return frames;
}

struct Script {
  std::string frames;
  std::string expected;                  // the binary messages' bytes read before the end
  std::vector<std::string> pings;        // answered before the end
  std::optional<std::size_t> too_large;  // the size of the message that fails
};

std::string control_payload(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(125); }

Script make_script(FuzzedDataProvider& in, std::size_t limit) {
  Script s;
  bool ended = false;  // a Close or a refused message: nothing after it is read
  const auto steps = in.ConsumeIntegralInRange<int>(0, 24);
  for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange<int>(0, 4);
    switch (op) {
      case 0:
      case 1: {  // a binary (0) or text (1) message, perhaps fragmented
        const bool binary = op == 0;
        std::string payload;
        if (in.ConsumeBool()) {
          payload = in.ConsumeRandomLengthString(600);
        } else {
          const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 70000);
          payload.assign(length, in.ConsumeIntegral<char>());
        }
        // An empty binary message reads as an end of stream.
        if (binary && payload.empty()) payload = "x";
        const auto fragments = in.ConsumeIntegralInRange<int>(1, 4);
        std::size_t at = 0;
        for (int f = 1; f <= fragments; ++f) {
          const std::size_t part =
              f == fragments ? payload.size() - at
                             : in.ConsumeIntegralInRange<std::size_t>(0, payload.size() - at);
          frame(s.frames, f == 1 ? (binary ? 2 : 1) : 0, std::string_view(payload).substr(at, part),
                f == fragments, in.ConsumeIntegralInRange<int>(0, 3));
          at += part;
          if (f < fragments && in.ConsumeBool()) {
            const bool ping = in.ConsumeBool();
            const std::string p = control_payload(in);
            frame(s.frames, ping ? 9 : 10, p, true, 1);
            if (ping && !ended) s.pings.push_back(p);
          }
        }
        if (binary && !ended) {
          if (payload.size() > limit) {
            s.too_large = payload.size();
            ended = true;
          } else {
            s.expected += payload;
          }
        }
        break;
      }
      case 2:
      case 3: {
        const bool ping = in.ConsumeBool();
        const std::string p = control_payload(in);
        frame(s.frames, ping ? 9 : 10, p, true, 1);
        if (ping && !ended) s.pings.push_back(p);
        break;
      }
      default: {
        const std::string reason = control_payload(in);
        frame(s.frames, 8, reason, true, 1);
        ended = true;
        break;
      }
    }
  }
  return s;
}

Task<void> one_input(FuzzedDataProvider& in) {
  const bool raw = in.ConsumeBool();
  const std::size_t limit =
      in.ConsumeBool() ? ws::kMaxMessageSize : in.ConsumeIntegralInRange<std::size_t>(0, 1000);
  const auto buffer = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  auto state = std::make_shared<ServerState>();
  state->max_read = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  Script script;
  if (raw) {
    state->answer = in.ConsumeRemainingBytesAsString();
  } else {
    script = make_script(in, limit);
    state->answer = kHead;
    state->frames = script.frames;
  }

  auto tunnel = co_await ws::WebSocketTunnelClient(limit).connect_over_stream(
      "ws://127.0.0.1:8080/tunnel", std::make_unique<ServerStream>(state));
  if (!tunnel) {
    check(raw, "a valid answer head was refused");
    (void)tunnel.error().to_string();
    co_return;
  }
  const std::size_t request_end = state->output.find("\r\n\r\n") + 4;

  std::string read;
  std::optional<wayvane::base::IoError> error;
  std::vector<std::uint8_t> buf(buffer);
  // An empty message reads as an end and the tunnel goes on; each read
  // consumes a frame header or hands out a byte.
  const std::size_t max_reads = 2 * state->input.size() + 8;
  for (std::size_t reads = 0; reads < max_reads; ++reads) {
    auto n = co_await (*tunnel)->read_some(buf);
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0 && !raw) break;
    read.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (raw) {
    check(read.size() <= state->input.size(), "more bytes read than the server sent");
    co_return;
  }

  check(read == script.expected, "the binary messages read back other than framed");
  if (script.too_large) {
    check(error && error->to_string() ==
                       ws::WebSocketError::message_too_large(*script.too_large, limit).to_string(),
          "a message over the limit is not refused with its size");
  } else {
    check(!error, "a well-formed script failed to read");
  }
  const auto written = co_await (*tunnel)->write_some(wayvane::base::as_bytes("w"));
  check(written && *written == 1, "a write after reading failed");
  check((co_await (*tunnel)->shutdown()).has_value(), "the half-close failed");
  const auto frames = client_frames(std::string_view(state->output).substr(request_end));
  check(frames.has_value(), "the client wrote frames that are not masked whole frames");
  std::vector<std::pair<int, std::string>> expected_frames;
  for (const auto& p : script.pings) expected_frames.emplace_back(10, p);
  expected_frames.emplace_back(2, "w");
  expected_frames.emplace_back(8, "");
  check(*frames == expected_frames, "the client's frames are not the pongs, the write and Close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  wayvane::fuzz::run(one_input(in));
  return 0;
}
