// The HTTP/2 CONNECT client reading a hostile proxy: a new pooled connection
// over an in-memory stream whose bytes become readable once the client has
// written its preface and CONNECT. The first byte picks what the rest is:
// - raw: the proxy's bytes as they are (SETTINGS, HEADERS, DATA,
//   RST_STREAM, GOAWAY, WINDOW_UPDATE, ... or garbage);
// - a script of well-formed frames: SETTINGS first, then interim and final
//   response heads on the CONNECT stream with any status and extra headers
//   (HPACK by nghttp2's own deflater, the block perhaps split into
//   CONTINUATION frames), DATA, the stream's end by END_STREAM, trailers or
//   RST_STREAM, with PING, WINDOW_UPDATE, SETTINGS and GOAWAY in between.
// Every input runs on a fresh io_context and must complete: a tunnel read
// that nobody wakes is a finding. Properties of a script: a final status of
// 200 opens the tunnel and any other is refused as "CONNECT rejected with
// status ..."; the tunnel yields exactly the DATA sent after the head, then
// a clean end when the stream ended with END_STREAM and a failure otherwise.
#include <fuzzer/FuzzedDataProvider.h>
#include <nghttp2/nghttp2.h>

#include "fuzz_support.h"
#include "support/scripted_h2_proxy.h"
#include "wayvane/protocol/http/h2_connect.h"

namespace asio = boost::asio;
namespace http = wayvane::protocol::http;
using wayvane::base::IoResult;
using wayvane::base::Task;
using wayvane::fuzz::check;

namespace {

using namespace std::chrono_literals;

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
           std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put32(out, stream);
  out.append(payload);
}

// The proxy side of a well-formed exchange, and what the client must make of
// it.
struct Script {
  std::string bytes;
  std::optional<int> final_status;  // the head that decides the CONNECT
  std::string data;                 // DATA after a final 200
  bool clean_end = false;           // the stream ended with END_STREAM
};

class Scripter {
 public:
  explicit Scripter(FuzzedDataProvider& in) : in_(in) {
    check(nghttp2_hd_deflate_new(&deflater_, 4096) == 0, "deflater");
  }
  ~Scripter() { nghttp2_hd_deflate_del(deflater_); }

  Script make() {
    settings();
    const auto steps = in_.ConsumeIntegralInRange<int>(0, 20);
    for (int step = 0; step < steps && in_.remaining_bytes() > 0; ++step) {
      switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
          settings();
          break;
        case 1:
          if (!acked_) {
            acked_ = true;
            frame(s_.bytes, kSettings, kAck, 0, {});
          }
          break;
        case 2: {
          std::string opaque = in_.ConsumeBytesAsString(8);
          opaque.resize(8);
          frame(s_.bytes, kPing, 0, 0, opaque);
          break;
        }
        case 3: {
          std::string increment;
          put32(increment, in_.ConsumeIntegralInRange<std::uint32_t>(1, 65535));
          frame(s_.bytes, kWindowUpdate, 0, in_.ConsumeBool() && open_ ? 1 : 0, increment);
          break;
        }
        case 4: {  // GOAWAY: the CONNECT stream is kept (last id 1) or refused (0)
          const bool keeps = in_.ConsumeBool();
          std::string payload;
          put32(payload, keeps ? 1 : 0);
          put32(payload, in_.ConsumeIntegralInRange<std::uint32_t>(0, 13));
          frame(s_.bytes, kGoaway, 0, 0, payload);
          if (!keeps) end_stream(false);
          break;
        }
        case 5:
        case 6:
          if (open_) head();
          break;
        case 7:
        case 8:
          if (open_ && s_.final_status) data();
          break;
        default:
          if (open_) {
            std::string code;
            put32(code, in_.ConsumeIntegralInRange<std::uint32_t>(0, 13));
            frame(s_.bytes, kRstStream, 0, 1, code);
            end_stream(false);
          }
          break;
      }
    }
    return std::move(s_);
  }

 private:
  void settings() {
    std::string payload;
    const auto n = in_.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < n; ++i) {
      // Only values every peer must accept.
      switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
          payload += std::string("\x00\x01", 2);
          put32(payload, in_.ConsumeIntegralInRange<std::uint32_t>(0, 65536));
          break;
        case 1:
          payload += std::string("\x00\x03", 2);
          put32(payload, in_.ConsumeIntegralInRange<std::uint32_t>(1, 1000));
          break;
        case 2:
          payload += std::string("\x00\x04", 2);
          put32(payload, in_.ConsumeIntegralInRange<std::uint32_t>(0, 1 << 20));
          break;
        default:
          payload += std::string("\x00\x05", 2);
          put32(payload, in_.ConsumeIntegralInRange<std::uint32_t>(16384, 65536));
          break;
      }
    }
    frame(s_.bytes, kSettings, 0, 0, payload);
  }

  std::string token() {
    std::string t = in_.ConsumeRandomLengthString(12);
    for (char& c : t) c = "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<std::uint8_t>(c) % 36];
    return t.empty() ? "v" : t;
  }

  // A response head on the CONNECT stream: interim heads and the final one
  // while none came, trailers (ending the stream) after it.
  void head() {
    std::vector<std::pair<std::string, std::string>> fields;
    bool end = false;
    bool interim = false;
    if (!s_.final_status) {
      static constexpr int kStatuses[] = {100, 102, 103, 200, 200, 200, 201, 204,
                                          301, 400, 403, 407, 500, 502, 503, 599};
      // Mostly the common answers; any final status otherwise (101 is not
      // allowed in HTTP/2).
      const std::size_t pick = in_.ConsumeIntegralInRange<std::size_t>(0, 16);
      const int status = pick < 16 ? kStatuses[pick] : in_.ConsumeIntegralInRange<int>(200, 999);
      interim = status < 200;
      fields.emplace_back(":status", std::to_string(status));
      if (!interim) {
        s_.final_status = status;
        end = in_.ConsumeBool() && in_.ConsumeBool();
      }
    } else {
      end = true;  // trailers
    }
    static constexpr const char* kNames[] = {"server", "date", "x-tunnel", "via", "proxy-agent"};
    const auto extra = in_.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < extra || (end && fields.empty()); ++i) {
      fields.emplace_back(kNames[in_.ConsumeIntegralInRange<std::size_t>(0, 4)], token());
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                                         block.size(), nva.data(), nva.size());
    check(n >= 0, "deflate");
    block.resize(static_cast<std::size_t>(n));
    // The block, perhaps split into HEADERS and CONTINUATION frames.
    std::size_t first = block.size();
    if (in_.ConsumeBool()) first = in_.ConsumeIntegralInRange<std::size_t>(0, block.size());
    std::string_view rest(block);
    frame(s_.bytes, kHeaders, (end ? kEndStream : 0) | (first == block.size() ? kEndHeaders : 0), 1,
          rest.substr(0, first));
    rest.remove_prefix(first);
    // nghttp2 refuses a head in more than a few CONTINUATION frames.
    for (int continuations = 1; !rest.empty(); ++continuations) {
      const std::size_t part =
          continuations == 4
              ? rest.size()
              : std::max<std::size_t>(1, in_.ConsumeIntegralInRange<std::size_t>(0, rest.size()));
      frame(s_.bytes, kContinuation, part == rest.size() ? kEndHeaders : 0, 1,
            rest.substr(0, part));
      rest.remove_prefix(part);
    }
    if (end) end_stream(true);
  }

  void data() {
    // Within the client's initial windows: the client reads only after the
    // whole script may have arrived.
    std::string payload = in_.ConsumeRandomLengthString(4096);
    std::size_t pad = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::size_t>(0, 255) : 256;
    const std::size_t cost = payload.size() + (pad < 256 ? pad + 1 : 0);
    if (window_used_ + cost > 65535) return;
    window_used_ += cost;
    const bool end = in_.ConsumeBool() && in_.ConsumeBool();
    std::string body;
    if (pad < 256) body.push_back(static_cast<char>(pad));
    body += payload;
    if (pad < 256) body.append(pad, '\0');
    frame(s_.bytes, kData, (end ? kEndStream : 0) | (pad < 256 ? kPadded : 0), 1, body);
    if (*s_.final_status == 200) s_.data += payload;
    if (end) end_stream(true);
  }

  void end_stream(bool clean) {
    if (!open_) return;
    open_ = false;
    s_.clean_end = clean && s_.final_status.has_value();
  }

  FuzzedDataProvider& in_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  Script s_;
  bool open_ = true;
  bool acked_ = false;
  std::size_t window_used_ = 0;
};

Task<void> one_input(FuzzedDataProvider& in, bool& done) {
  const bool raw = in.ConsumeBool();
  const bool credentials = in.ConsumeBool();
  const auto buffer = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  auto state = std::make_shared<wayvane::testing::ScriptedH2ProxyState>();
  state->max_read = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  Script script;
  if (raw) {
    state->input = in.ConsumeRemainingBytesAsString();
  } else {
    script = Scripter(in).make();
    state->input = script.bytes;
    // nghttp2 1.52 as Debian ships it miscounts CONTINUATION frames that
    // arrive a byte or two per read and fails the connection (its limit on
    // them); the raw inputs still trickle.
    state->max_read = std::max<std::size_t>(state->max_read, 9);
  }

  std::optional<wayvane::uri::CredentialSpec> auth;
  if (credentials) auth = wayvane::uri::CredentialSpec{"user", "pass"};
  wayvane::core::HopConnection connection(
      std::make_unique<wayvane::testing::ScriptedH2Proxy>(state));
  auto tunnel = co_await http::h2_connect_client_pooled(
      connection, wayvane::core::TargetAddr::from_domain("example.com", 443), auth,
      http::H2PoolKey::with_hop_index("proxy.test", 8443, false, std::nullopt, auth, 0));
  if (!tunnel) {
    const std::string text = tunnel.error().to_string();
    if (!raw && script.final_status) {
      check(*script.final_status != 200, "a CONNECT answered with 200 failed");
      check(text == "H2 protocol error: CONNECT rejected with status " +
                        http::h2_status_text(static_cast<std::uint16_t>(*script.final_status)),
            "a refused CONNECT is not reported with its status");
    }
    done = true;
    co_return;
  }
  check(raw || script.final_status == 200, "a tunnel opened without a final 200");

  std::string read;
  std::optional<wayvane::base::IoError> error;
  std::vector<std::uint8_t> buf(buffer);
  for (std::size_t reads = 0; reads <= state->input.size() + 1; ++reads) {
    auto n = co_await (*tunnel)->read_some(buf);
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0) break;
    read.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The write side: a byte and the half-close, whatever the proxy did.
  (void)co_await (*tunnel)->write_some(wayvane::base::as_bytes("w"));
  (void)co_await (*tunnel)->shutdown();
  tunnel->reset();
  if (!raw) {
    if (script.clean_end) {
      check(!error && read == script.data, "a tunnel ended by the proxy read back other bytes");
    } else {
      check(error.has_value(), "a tunnel the proxy did not end read as a clean end");
      check(std::string_view(script.data).starts_with(read),
            "a failed tunnel read other bytes than the proxy sent");
    }
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A fresh context per input: its pools go with it.
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, one_input(in, done), [&](std::exception_ptr e) { failure = e; });
  // The pool's reaper timer keeps the context busy; the input is done when
  // its task is, and a task that nothing wakes is a hang.
  while (!done && !failure && io.run_one_for(2s) > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  check(done, "the CONNECT or the tunnel hung");
  return 0;
}
