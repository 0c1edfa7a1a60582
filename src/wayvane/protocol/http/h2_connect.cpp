// HTTP/2 CONNECT over pooled connections, driven with nghttp2's memory
// interface: each connection has one driver task (a read loop feeding
// nghttp2_session_mem_recv and a write loop draining
// nghttp2_session_mem_send) on a strand of the io_context that opened it.
// Tunnels run on their own connections' strands and meet the driver under
// the connection's mutex, which is never held across a wait; whoever must
// wait parks in a base::Parker that the other side wakes after unlocking.
#include "wayvane/protocol/http/h2_connect.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "wayvane/base/buffer_pool.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/sync.h"
#include "wayvane/base/text.h"
#include "wayvane/metrics/blocks.h"

namespace wayvane::protocol::http {

namespace asio = boost::asio;
using base::IoError;
using base::IoResult;
using base::Parker;
using base::Task;
using Clock = std::chrono::steady_clock;

// ---- errors and small helpers ------------------------------------------------------

H2ConnectError H2ConnectError::io(base::IoError error) {
  H2ConnectError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

H2ConnectError H2ConnectError::http(HttpError error) {
  H2ConnectError e(Kind::Http, {});
  e.http_ = std::move(error);
  return e;
}

std::string H2ConnectError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("IO error: {}", io_ ? io_->to_string() : std::string());
    case Kind::H2:
      return fmt::format("H2 protocol error: {}", text_);
    case Kind::Http:
      return fmt::format("HTTP error: {}", http_ ? http_->to_string() : std::string());
    case Kind::PoolExhausted:
      return "pool exhausted: no connections available and pool at capacity";
    case Kind::DnsRebinding:
      return fmt::format("DNS rebinding detected: target resolved to reserved/private address {}",
                         text_);
  }
  return {};
}

std::string H2ConnectError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_ ? io_->to_string() : std::string());
    case Kind::H2:
      return fmt::format("H2({})", base::debug_quote(text_));
    case Kind::Http:
      return fmt::format("Http({})", http_ ? http_->to_string() : std::string());
    case Kind::PoolExhausted:
      return "PoolExhausted";
    case Kind::DnsRebinding:
      return fmt::format("DnsRebinding({})", text_);
  }
  return {};
}

std::uint64_t h2_auth_digest(std::string_view username, std::string_view password) {
  std::string input;
  input.reserve(username.size() + password.size() + 2);
  input.append(username);
  input.push_back('\xFF');
  input.append(password);
  input.push_back('\xFF');
  std::array<unsigned char, 16> key{};
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 8;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 8> out{};
  std::size_t out_len = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1) {
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MAC_final(ctx, out.data(), &out_len, out.size());
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t digest = 0;
  for (std::size_t i = 0; i < 8; ++i) digest |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return digest;
}

H2PoolKey H2PoolKey::with_hop_index(std::string host, std::uint16_t port, bool tls,
                                    std::optional<std::string> sni,
                                    const std::optional<uri::CredentialSpec>& credentials,
                                    std::size_t hop_index) {
  H2PoolKey key;
  if (credentials) key.auth_digest = h2_auth_digest(credentials->username, credentials->password);
  key.host = std::move(host);
  key.sni = std::move(sni);
  key.hop_index = hop_index;
  key.port = port;
  key.tls = tls;
  return key;
}

std::string h2_pool_path(std::span<const uri::ProxyHopSpec> before) {
  std::string path;
  for (const auto& hop : before) {
    std::string protocols;
    for (const auto protocol : hop.protocols) {
      protocols += uri::uri_name(protocol);
      protocols += '+';
    }
    const std::string digest = hop.credentials
                                   ? fmt::format("{:x}", h2_auth_digest(hop.credentials->username,
                                                                        hop.credentials->password))
                                   : std::string("-");
    // Lengths first: no host or name can pass for another's separator.
    fmt::format_to(std::back_inserter(path), "{}:{}|{}:{}|{}|{}|{}:{}|{};", protocols.size(),
                   protocols, hop.host.size(), hop.host, hop.port, hop.tls,
                   hop.sni ? hop.sni->size() : 0, hop.sni.value_or(""), digest);
  }
  return path;
}

H2SessionSettings h2_session_settings(const core::H2Settings& settings) {
  constexpr std::uint64_t kMaxWindow = 0x7fffffff;
  H2SessionSettings out;
  out.stream_window = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(settings.stream_receive_window, kMaxWindow));
  const std::uint64_t all_streams = std::uint64_t{out.stream_window} *
                                    std::max<std::uint32_t>(settings.max_concurrent_streams, 1);
  out.connection_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(settings.connection_receive_window, all_streams), kMaxWindow));
  out.max_frame_size = std::clamp<std::uint32_t>(settings.max_frame_size, 16384, 16777215);
  out.max_header_list_size = settings.max_header_list_size;
  return out;
}

std::string h2_connect_authority(const core::TargetAddr& target) {
  std::string host = target.host.to_string();
  if (target.host.is_ip() && host.find(':') != std::string::npos) host = "[" + host + "]";
  if (target.port == 443) return host;
  return fmt::format("{}:{}", host, target.port);
}

std::string h2_base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string h2_status_text(std::uint16_t status) {
  static const std::unordered_map<std::uint16_t, std::string_view> reasons{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto it = reasons.find(status);
  if (it == reasons.end()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, it->second);
}

namespace {

H2ProtocolMetrics& counters() { return h2_protocol_metrics(); }

// ---- one HTTP/2 connection ------------------------------------------------------------

constexpr std::size_t kReadChunk = 32768;
// What one read off the connection to the proxy takes at most.
constexpr std::size_t kSocketReadChunk = 131072;
constexpr std::size_t kMaxWriteBatch = 65536;
// The most bytes one tunnel write hands to the connection at once.
constexpr std::size_t kMaxTunnelWrite = 65536;

// One CONNECT stream's state; every field is guarded by the connection's
// mutex.
struct StreamState {
  std::int32_t id = -1;
  // The response head.
  std::optional<int> status;
  bool response_done = false;
  std::shared_ptr<Parker> response_waiter;
  // Received DATA not yet read: recv[recv_pos, end).
  std::vector<std::uint8_t> recv;
  std::size_t recv_pos = 0;
  // Bytes read whose stream window has not been handed back yet.
  std::uint32_t unacked = 0;
  bool recv_eof = false;
  std::shared_ptr<Parker> reader;
  // Room left in the parked reader's buffer: data arriving for it is
  // handed back on arrival, not once the reader has run.
  std::size_t reader_room = 0;
  // Bytes of recv handed back before a reader took them.
  std::size_t taken_ahead = 0;
  // Bytes a tunnel write handed over and nghttp2 has not yet framed.
  std::vector<std::uint8_t> send;
  std::size_t send_pos = 0;
  bool deferred = false;
  bool end_requested = false;
  bool end_sent = false;
  std::shared_ptr<Parker> writer;
  // Set once the stream is gone from the session.
  bool closed = false;
  // The proxy closed it unprocessed (GOAWAY past it, REFUSED_STREAM): the
  // request may go again on another connection.
  bool refused = false;
  // The tunnel is gone; data still arriving is dropped.
  bool abandoned = false;
  std::optional<std::string> error;
};

// Why a CONNECT got no response head.
struct ResponseFailure {
  std::string text;
  // The proxy did not process the request: it may go to another connection.
  bool refused = false;
  // The whole connection ended or is going away, not just the stream.
  bool connection_ended = false;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(base::StreamPtr transport, const core::H2Settings& settings)
      : transport_(std::move(transport)),
        announced_(h2_session_settings(settings)),
        keepalive_timeout_(settings.keepalive_timeout) {
    if (settings.keepalive_interval && settings.keepalive_interval->count() > 0) {
      keepalive_interval_ = settings.keepalive_interval;
    }
  }
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  // Creates the client session, with WINDOW_UPDATEs sent only for data a
  // tunnel has read, and queues the preface, SETTINGS and the connection
  // window's WINDOW_UPDATE.
  std::expected<void, std::string> init();

  // How many tunnels the connection may carry at once: the smaller of
  // `ours` and the proxy's SETTINGS_MAX_CONCURRENT_STREAMS, and one until
  // the proxy's SETTINGS have arrived. None once it takes no new stream
  // (it died, the proxy sent GOAWAY, or a keepalive PING went unanswered).
  std::optional<std::uint32_t> stream_capacity(std::uint32_t ours);

  std::expected<std::shared_ptr<StreamState>, std::string> submit_connect(
      const std::vector<std::pair<std::string, std::string>>& headers);
  // Waits for the final response head; its status.
  Task<std::expected<int, ResponseFailure>> await_response(std::shared_ptr<StreamState> st);

  Task<IoResult<std::size_t>> read(const std::shared_ptr<StreamState>& st,
                                   std::span<std::uint8_t> buf);
  Task<IoResult<std::size_t>> write(const std::shared_ptr<StreamState>& st,
                                    std::span<const std::uint8_t> buf);
  Task<IoResult<void>> end_stream(const std::shared_ptr<StreamState>& st);
  // The tunnel is gone: a stream still open is reset.
  void abandon(const std::shared_ptr<StreamState>& st);
  // The connection is no longer wanted: every stream fails, the driver ends.
  void close();

  static Task<void> drive(std::shared_ptr<H2Connection> self);

 private:
  Task<void> read_loop();
  Task<void> write_loop();
  // A PING every keepalive interval; one unanswered within the timeout
  // takes the connection out of use, closing it once no stream is open.
  Task<void> keepalive_loop();
  void fail_locked(std::string reason);
  // `n` bytes of stream `id` (0: of a stream no longer known) were taken
  // off the connection: the proxy may send them again.
  void hand_back_locked(std::int32_t id, StreamState* st, std::size_t n);
  // The parked write loop, to be woken once the lock is released.
  std::shared_ptr<Parker> take_writer_locked() { return std::exchange(write_waiter_, nullptr); }
  // New data or the end of a stream waits for nghttp2 to frame it.
  std::shared_ptr<Parker> resume_locked(StreamState& st) {
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
    return take_writer_locked();
  }
  static void wake(const std::shared_ptr<Parker>& parker) {
    if (parker) parker->wake();
  }
  StreamState* find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  static void wake_all(std::vector<std::shared_ptr<Parker>>& wakes) {
    for (auto& p : wakes) {
      if (p) p->wake();
    }
    wakes.clear();
  }
  void add_wake(std::shared_ptr<Parker>& slot) {
    if (slot) pending_wakes_.push_back(std::move(slot));
    slot.reset();
  }

  // nghttp2 callbacks, called under mu_ from mem_recv / mem_send.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user);
  static ssize_t read_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user);

  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  base::StreamPtr transport_;  // used by the driver only
  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  const H2SessionSettings announced_;
  std::optional<std::chrono::nanoseconds> keepalive_interval_;
  const std::chrono::nanoseconds keepalive_timeout_;
  bool dead_ = false;
  bool goaway_ = false;
  bool settings_received_ = false;
  bool ping_outstanding_ = false;
  bool keepalive_missed_ = false;
  // Bytes taken off the connection whose connection window has not been
  // handed back yet.
  std::uint32_t unacked_ = 0;
  std::string dead_reason_;
  std::shared_ptr<Parker> write_waiter_;
  std::vector<std::shared_ptr<Parker>> pending_wakes_;
  std::vector<std::uint8_t> out_;  // write loop only
  std::vector<std::uint8_t> in_;   // read loop only
};

std::expected<void, std::string> H2Connection::init() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return std::unexpected("out of memory");
  }
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (rv != 0) return std::unexpected(nghttp2_strerror(rv));
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, announced_.stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, announced_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, announced_.max_header_list_size},
  };
  if (const int s =
          nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
      s != 0) {
    return std::unexpected(nghttp2_strerror(s));
  }
  // The connection window is no setting: a WINDOW_UPDATE on stream 0 opens it.
  if (const int w = nghttp2_session_set_local_window_size(
          session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(announced_.connection_window));
      w != 0) {
    return std::unexpected(nghttp2_strerror(w));
  }
  return {};
}

std::optional<std::uint32_t> H2Connection::stream_capacity(std::uint32_t ours) {
  std::lock_guard lock(mu_);
  if (dead_ || goaway_ || keepalive_missed_) return std::nullopt;
  // Before its SETTINGS the proxy's limit is unknown; nghttp2 would hold a
  // request beyond it unsent rather than fail it.
  if (!settings_received_) return 1;
  return std::min(
      ours, nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
}

void H2Connection::fail_locked(std::string reason) {
  if (dead_) return;
  dead_ = true;
  dead_reason_ = std::move(reason);
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (!st->error && !st->recv_eof) st->error = dead_reason_;
    add_wake(st->response_waiter);
    add_wake(st->reader);
    add_wake(st->writer);
  }
  streams_.clear();
  add_wake(write_waiter_);
}

namespace {

// Hands `n` more read bytes of one window (`id` 0: the connection's) back to
// the proxy once they make up `share` sixteenths of it. nghttp2, told of read
// bytes by nghttp2_session_consume, sends a WINDOW_UPDATE only once half the
// window has been read: a lone tunnel's proxy then idles a round trip in
// every half window.
// `before` and `after` are the bytes nghttp2 holds received and not yet
// handed back around that call: when they fell, nghttp2 sent its own update.
// Never more than `after` goes back, so the window never grows past what was
// announced.
void hand_back_early(nghttp2_session* session, std::int32_t id, std::int32_t before,
                     std::int32_t after, std::uint32_t window, std::uint32_t& unacked,
                     std::size_t n, std::uint32_t share) {
  if (before < 0 || after < 0) return;
  if (after < before) {
    unacked = 0;
    return;
  }
  unacked += static_cast<std::uint32_t>(n);
  if (unacked < std::max<std::uint64_t>(std::uint64_t{window} * share / 16, 1)) return;
  if (const std::int32_t increment = std::min<std::int64_t>(unacked, after); increment > 0) {
    nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, id, increment);
  }
  unacked = 0;
}

}  // namespace

void H2Connection::hand_back_locked(std::int32_t id, StreamState* st, std::size_t n) {
  const std::int32_t stream_before =
      st ? nghttp2_session_get_stream_effective_recv_data_length(session_, id) : -1;
  const std::int32_t connection_before = nghttp2_session_get_effective_recv_data_length(session_);
  nghttp2_session_consume(session_, id, n);
  if (st) {
    // Several receiving tunnels keep the proxy busy between one stream's
    // updates: each hands back in larger steps, up to nghttp2's half window,
    // so that the whole connection sends no more updates than one tunnel.
    std::uint32_t stream_share = 0;
    for (const auto& [_, other] : streams_) {
      if (!other->abandoned && !other->recv_eof && ++stream_share == 8) break;
    }
    stream_share = std::max<std::uint32_t>(stream_share, 1);
    hand_back_early(session_, id, stream_before,
                    nghttp2_session_get_stream_effective_recv_data_length(session_, id),
                    announced_.stream_window, st->unacked, n, stream_share);
  }
  hand_back_early(session_, 0, connection_before,
                  nghttp2_session_get_effective_recv_data_length(session_),
                  announced_.connection_window, unacked_, n, 1);
}

void H2Connection::close() {
  std::vector<std::shared_ptr<Parker>> wakes;
  {
    std::lock_guard lock(mu_);
    fail_locked("connection closed");
    wakes.swap(pending_wakes_);
  }
  wake_all(wakes);
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                            std::uint8_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // nghttp2 files the final head after an interim (1xx) one under
  // HCAT_HEADERS, as it does trailers; a head before the final one counts.
  if (frame->headers.cat != NGHTTP2_HCAT_RESPONSE && frame->headers.cat != NGHTTP2_HCAT_HEADERS) {
    return 0;
  }
  const std::string_view header(reinterpret_cast<const char*>(name), namelen);
  if (header != ":status") return 0;
  StreamState* st = self->find(frame->hd.stream_id);
  if (!st || st->response_done) return 0;
  const std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  if (auto code = base::parse_uint<std::uint16_t>(text)) st->status = *code;
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      self->goaway_ = true;
      counters().goaway.fetch_add(1, std::memory_order_relaxed);
      return 0;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->settings_received_ = true;
      return 0;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) self->ping_outstanding_ = false;
      return 0;
    default:
      break;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  StreamState* st = self->find(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !st->response_done) {
    // An interim (1xx) head is followed by the final one.
    if (st->status && *st->status >= 100 && *st->status < 200) {
      st->status.reset();
    } else {
      st->response_done = true;
      self->add_wake(st->response_waiter);
    }
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->recv_eof = true;
    self->add_wake(st->reader);
  }
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  StreamState* st = self->find(stream_id);
  if (!st || st->abandoned) {
    // Nobody reads it: give the window back at once.
    self->hand_back_locked(stream_id, nullptr, len);
    return 0;
  }
  if (st->recv_pos == st->recv.size()) {
    st->recv.clear();
    st->recv_pos = 0;
  } else if (st->recv_pos > kReadChunk && st->recv_pos >= st->recv.size() - st->recv_pos) {
    // Moves no more unread bytes than were read since the last move: with
    // a large window and a slow reader, a move per DATA frame would copy
    // the whole window each time.
    st->recv.erase(st->recv.begin(), st->recv.begin() + static_cast<std::ptrdiff_t>(st->recv_pos));
    st->recv_pos = 0;
  }
  st->recv.insert(st->recv.end(), data, data + len);
  if (const std::size_t ahead = std::min(len, st->reader_room); ahead > 0) {
    st->reader_room -= ahead;
    st->taken_ahead += ahead;
    self->hand_back_locked(stream_id, st, ahead);
  }
  self->add_wake(st->reader);
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                  std::uint32_t error_code, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  const auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  StreamState* st = it->second.get();
  st->closed = true;
  st->refused = error_code == NGHTTP2_REFUSED_STREAM;
  if (!st->recv_eof && !st->error) {
    st->error = error_code == NGHTTP2_NO_ERROR
                    ? std::string("h2 stream closed")
                    : fmt::format("stream reset: {}", nghttp2_http2_strerror(error_code));
  }
  self->add_wake(st->response_waiter);
  self->add_wake(st->reader);
  self->add_wake(st->writer);
  self->streams_.erase(it);
  // Out of use after a missed PING: the last stream's end closes it.
  if (self->keepalive_missed_ && self->streams_.empty()) self->fail_locked("keepalive timeout");
  return 0;
}

ssize_t H2Connection::read_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                void* user) {
  auto* self = static_cast<H2Connection*>(user);
  StreamState* st = self->find(stream_id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t available = st->send.size() - st->send_pos;
  if (available > 0) {
    const std::size_t n = std::min(length, available);
    std::memcpy(buf, st->send.data() + st->send_pos, n);
    st->send_pos += n;
    if (st->send_pos == st->send.size()) self->add_wake(st->writer);
    return static_cast<ssize_t>(n);
  }
  if (st->end_requested) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->end_sent = true;
    self->add_wake(st->writer);
    return 0;
  }
  st->deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

std::expected<std::shared_ptr<StreamState>, std::string> H2Connection::submit_connect(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &read_data;
  auto st = std::make_shared<StreamState>();
  std::shared_ptr<Parker> writer;
  {
    std::lock_guard lock(mu_);
    if (dead_) return std::unexpected(dead_reason_);
    if (goaway_) return std::unexpected("connection is going away");
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (id < 0) return std::unexpected(nghttp2_strerror(id));
    st->id = id;
    streams_.emplace(id, st);
    writer = take_writer_locked();
  }
  wake(writer);
  return st;
}

Task<std::expected<int, ResponseFailure>> H2Connection::await_response(
    std::shared_ptr<StreamState> st) {
  for (;;) {
    std::shared_ptr<Parker> parker;
    {
      std::lock_guard lock(mu_);
      if (st->response_done) {
        if (!st->status) co_return std::unexpected(ResponseFailure{"response without :status"});
        co_return *st->status;
      }
      if (st->closed || st->error) {
        co_return std::unexpected(
            ResponseFailure{st->error.value_or("h2 stream closed"), st->refused, dead_ || goaway_});
      }
      parker = Parker::create();
      st->response_waiter = parker;
    }
    co_await parker->wait();
  }
}

Task<IoResult<std::size_t>> H2Connection::read(const std::shared_ptr<StreamState>& st,
                                               std::span<std::uint8_t> buf) {
  for (;;) {
    std::shared_ptr<Parker> parker;
    {
      std::unique_lock lock(mu_);
      if (st->recv_pos < st->recv.size()) {
        const std::size_t n = std::min(buf.size(), st->recv.size() - st->recv_pos);
        std::memcpy(buf.data(), st->recv.data() + st->recv_pos, n);
        st->recv_pos += n;
        st->reader_room = 0;
        const std::size_t ahead = std::min(n, st->taken_ahead);
        st->taken_ahead -= ahead;
        std::shared_ptr<Parker> writer;
        if (!dead_ && n > ahead) {
          // The proxy may send as much again: window updates follow reads.
          hand_back_locked(st->id, st.get(), n - ahead);
          if (nghttp2_session_want_write(session_)) writer = take_writer_locked();
        }
        lock.unlock();
        wake(writer);
        co_return n;
      }
      if (st->recv_eof) co_return 0;
      if (st->error) co_return std::unexpected(IoError::other(*st->error));
      if (buf.empty()) co_return 0;
      parker = Parker::create();
      st->reader = parker;
      st->reader_room = buf.size();
    }
    try {
      co_await parker->wait();
    } catch (...) {
      // Cancelled: no reader is waiting any more.
      std::lock_guard lock(mu_);
      st->reader_room = 0;
      throw;
    }
  }
}

Task<IoResult<std::size_t>> H2Connection::write(const std::shared_ptr<StreamState>& st,
                                                std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    std::shared_ptr<Parker> parker;
    {
      std::unique_lock lock(mu_);
      if (st->closed || dead_ || st->end_requested) {
        co_return std::unexpected(IoError::other("h2 stream closed"));
      }
      if (st->send_pos < st->send.size()) {
        // The previous write is still waiting for send capacity.
        if (nghttp2_session_get_stream_remote_window_size(session_, st->id) <= 0 ||
            nghttp2_session_get_remote_window_size(session_) <= 0) {
          counters().flow_control_stalls.fetch_add(1, std::memory_order_relaxed);
        }
        parker = Parker::create();
        st->writer = parker;
      } else {
        const std::size_t n = std::min(buf.size(), kMaxTunnelWrite);
        st->send.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        st->send_pos = 0;
        const auto writer = resume_locked(*st);
        lock.unlock();
        wake(writer);
        co_return n;
      }
    }
    co_await parker->wait();
  }
}

Task<IoResult<void>> H2Connection::end_stream(const std::shared_ptr<StreamState>& st) {
  for (;;) {
    std::shared_ptr<Parker> parker;
    {
      std::unique_lock lock(mu_);
      if (st->end_requested) co_return IoResult<void>{};
      if (st->closed || dead_) co_return std::unexpected(IoError::other("h2 stream closed"));
      if (st->send_pos < st->send.size()) {
        parker = Parker::create();
        st->writer = parker;
      } else {
        st->end_requested = true;
        const auto writer = resume_locked(*st);
        lock.unlock();
        wake(writer);
        co_return IoResult<void>{};
      }
    }
    co_await parker->wait();
  }
}

void H2Connection::abandon(const std::shared_ptr<StreamState>& st) {
  std::shared_ptr<Parker> writer;
  {
    std::lock_guard lock(mu_);
    if (dead_ || st->id < 0) return;
    st->abandoned = true;
    // Unread data still holds connection window: give it back.
    if (const std::size_t unread = st->recv.size() - st->recv_pos - st->taken_ahead; unread > 0) {
      hand_back_locked(st->id, nullptr, unread);
      st->recv.clear();
      st->recv_pos = 0;
    }
    // A stream whose directions both ended closes by itself.
    if (!st->closed && !(st->recv_eof && st->end_requested)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    }
    if (nghttp2_session_want_write(session_)) writer = take_writer_locked();
  }
  wake(writer);
}

Task<void> H2Connection::read_loop() {
  in_.resize(kSocketReadChunk);
  std::vector<std::shared_ptr<Parker>> wakes;
  for (bool dead = false; !dead;) {
    auto n = co_await transport_->read_some(in_);
    {
      std::lock_guard lock(mu_);
      if (!n || *n == 0) {
        fail_locked(n ? std::string("connection closed by the proxy") : n.error().to_string());
      } else if (const ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), *n); rv < 0) {
        fail_locked(nghttp2_strerror(static_cast<int>(rv)));
      } else if (nghttp2_session_want_write(session_) && write_waiter_) {
        // Window updates and acknowledgements go out before the readers run.
        pending_wakes_.insert(pending_wakes_.begin(), take_writer_locked());
      }
      dead = dead_;
      wakes.swap(pending_wakes_);
    }
    wake_all(wakes);
  }
}

Task<void> H2Connection::write_loop() {
  std::vector<std::shared_ptr<Parker>> wakes;
  for (;;) {
    std::shared_ptr<Parker> parker;
    {
      std::lock_guard lock(mu_);
      if (dead_) break;
      out_.clear();
      while (out_.size() < kMaxWriteBatch) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          fail_locked(nghttp2_strerror(static_cast<int>(n)));
          break;
        }
        if (n == 0) break;
        out_.insert(out_.end(), data, data + n);
      }
      if (!dead_ && out_.empty()) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
          fail_locked("connection finished");
        } else {
          parker = Parker::create();
          write_waiter_ = parker;
        }
      }
      wakes.swap(pending_wakes_);
    }
    wake_all(wakes);
    if (parker) {
      co_await parker->wait();
      continue;
    }
    if (out_.empty()) break;
    auto written = co_await base::write_all(*transport_, out_);
    if (written) written = co_await transport_->flush();
    if (!written) {
      {
        std::lock_guard lock(mu_);
        fail_locked(written.error().to_string());
        wakes.swap(pending_wakes_);
      }
      wake_all(wakes);
      break;
    }
  }
}

Task<void> H2Connection::keepalive_loop() {
  for (bool answered = true; answered;) {
    co_await base::sleep_for(*keepalive_interval_);
    std::shared_ptr<Parker> writer;
    {
      std::lock_guard lock(mu_);
      ping_outstanding_ = true;
      if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) break;
      writer = take_writer_locked();
    }
    wake(writer);
    co_await base::sleep_for(keepalive_timeout_);
    std::vector<std::shared_ptr<Parker>> wakes;
    {
      std::lock_guard lock(mu_);
      answered = !ping_outstanding_;
      if (!answered) {
        keepalive_missed_ = true;
        if (streams_.empty()) fail_locked("keepalive timeout");
      }
      wakes.swap(pending_wakes_);
    }
    wake_all(wakes);
  }
  // The tunnels still open keep the connection; the read and write loops
  // decide when it ends, and end this wait.
  const auto never_woken = Parker::create();
  co_await never_woken->wait();
}

Task<void> H2Connection::drive(std::shared_ptr<H2Connection> self) {
  // The first loop to end (the proxy closed, an I/O or protocol failure)
  // ends the others; every tunnel on the connection then fails.
  try {
    if (self->keepalive_interval_) {
      co_await base::first_of(self->read_loop(),
                              base::first_of(self->write_loop(), self->keepalive_loop()));
    } else {
      co_await base::first_of(self->read_loop(), self->write_loop());
    }
  } catch (...) {
  }
  self->close();
  // Both loops are done with the socket: it closes now, not when the pool
  // lets go of the connection.
  self->transport_.reset();
}

// ---- pool ----------------------------------------------------------------------------

struct H2ConnectionEntry {
  std::shared_ptr<H2Connection> conn;
  base::TaskHandle driver;
  std::mutex last_used_mu;
  Clock::time_point last_used;
  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<bool> retired{false};

  ~H2ConnectionEntry() {
    counters().connections_closed.fetch_add(1, std::memory_order_relaxed);
    conn->close();
    driver.abort();
  }
};

}  // namespace

class H2ConnectionPool : public std::enable_shared_from_this<H2ConnectionPool> {
 public:
  H2ConnectionPool(const core::H2Settings& settings, base::Executor ex)
      : settings_(settings),
        ex_(std::move(ex)),
        establish_permits_(
            base::AsyncSemaphore::create(std::max<std::uint32_t>(settings.pool_size, 1))) {}

  const core::H2Settings& settings() const { return settings_; }
  const std::shared_ptr<base::AsyncSemaphore>& establish_permits() const {
    return establish_permits_;
  }

  // The oldest usable entry with a slot taken, or null.
  std::shared_ptr<H2ConnectionEntry> try_acquire_entry() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (auto& entry : entries_) {
      if (entry->retired.load()) continue;
      const auto capacity = entry->conn->stream_capacity(settings_.max_concurrent_streams);
      if (!capacity) {
        entry->retired.store(true);
        continue;
      }
      if (entry->active_streams.load() >= *capacity) continue;
      std::lock_guard used(entry->last_used_mu);
      // A connection that carries a tunnel is in use however long ago that
      // tunnel started: passing it over would open needless connections.
      if (entry->active_streams.load() > 0 || now - entry->last_used < settings_.idle_timeout) {
        entry->active_streams.fetch_add(1);
        entry->last_used = now;
        return entry;
      }
    }
    return nullptr;
  }

  void add(std::shared_ptr<H2ConnectionEntry> entry) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(entry));
    }
    counters().connections_opened.fetch_add(1, std::memory_order_relaxed);
    maybe_start_reaper();
  }

  // A tunnel gave its slot back. A retired connection leaves the pool with
  // its last tunnel, so that it closes now rather than at the next reap.
  void release(const std::shared_ptr<H2ConnectionEntry>& entry) {
    std::uint64_t left;
    {
      std::lock_guard used(entry->last_used_mu);
      left = entry->active_streams.fetch_sub(1) - 1;
      entry->last_used = Clock::now();
    }
    if (left != 0 || !entry->retired.load()) return;
    std::shared_ptr<H2ConnectionEntry> dropped;
    std::lock_guard lock(mu_);
    if (entry->active_streams.load() != 0) return;
    const auto it = std::find(entries_.begin(), entries_.end(), entry);
    if (it == entries_.end()) return;
    // Closed outside the pool's lock, once this function returns.
    dropped = std::move(*it);
    entries_.erase(it);
  }

  static void retire(H2ConnectionEntry& entry) { entry.retired.store(true); }

  void reap_idle_entries() {
    std::vector<std::shared_ptr<H2ConnectionEntry>> dropped;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      std::erase_if(entries_, [&](std::shared_ptr<H2ConnectionEntry>& entry) {
        if (entry->retired.load()) {
          dropped.push_back(entry);
          return true;
        }
        bool idle;
        {
          std::lock_guard used(entry->last_used_mu);
          idle = now - entry->last_used >= settings_.idle_timeout;
        }
        if (entry->active_streams.load() > 0 || !idle) return false;
        entry->retired.store(true);
        dropped.push_back(entry);
        return true;
      });
    }
    // Entries that no tunnel holds close here, outside the pool's lock.
  }

  void maybe_start_reaper() {
    bool expected = false;
    if (!reaper_running_.compare_exchange_strong(expected, true)) return;
    base::spawn(ex_, reap_loop(shared_from_this()));
  }

  // Everything the pool holds, for a context that is going away.
  std::vector<std::shared_ptr<H2ConnectionEntry>> take_all() {
    std::lock_guard lock(mu_);
    for (auto& entry : entries_) entry->retired.store(true);
    return std::move(entries_);
  }

  H2PoolStats stats() {
    std::lock_guard lock(mu_);
    H2PoolStats s;
    s.entries = entries_.size();
    for (auto& entry : entries_) {
      if (entry->retired.load()) {
        ++s.retired;
      } else if (entry->conn->stream_capacity(settings_.max_concurrent_streams)) {
        ++s.usable;
      }
      s.active_streams += entry->active_streams.load();
    }
    s.reaper_running = reaper_running_.load();
    return s;
  }

  const base::Executor& executor() const { return ex_; }

 private:
  static Task<void> reap_loop(std::shared_ptr<H2ConnectionPool> pool) {
    // A tiny idle time must not make the reaper spin.
    const auto period =
        std::max<Clock::duration>(pool->settings_.idle_timeout / 2, std::chrono::milliseconds(100));
    for (;;) {
      co_await base::sleep_for(period);
      pool->reap_idle_entries();
      std::lock_guard lock(pool->mu_);
      // Cleared under the lock that add() appends under, so a connection
      // added now starts a new reaper.
      if (pool->entries_.empty()) {
        pool->reaper_running_.store(false);
        co_return;
      }
    }
  }

  const core::H2Settings settings_;
  base::Executor ex_;
  std::shared_ptr<base::AsyncSemaphore> establish_permits_;
  std::mutex mu_;
  std::vector<std::shared_ptr<H2ConnectionEntry>> entries_;
  std::atomic<bool> reaper_running_{false};
};

namespace {

struct KeyHash {
  std::size_t operator()(const H2PoolKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.host);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(k.port);
    mix(k.tls);
    mix(k.hop_index);
    mix(k.context_id);
    mix(k.auth_digest.value_or(0));
    if (k.sni) mix(std::hash<std::string>{}(*k.sni));
    if (!k.path.empty()) mix(std::hash<std::string>{}(k.path));
    // Equality sorts out the other settings: upstreams rarely differ in them.
    mix(k.settings.max_concurrent_streams);
    mix(k.settings.stream_receive_window);
    return h;
  }
};

}  // namespace

struct H2PoolRegistry::Core {
  mutable std::shared_mutex mu;
  std::unordered_map<H2PoolKey, std::shared_ptr<H2ConnectionPool>, KeyHash> pools;

  std::shared_ptr<H2ConnectionPool> get_or_create(const H2PoolKey& key, const base::Executor& ex) {
    {
      std::shared_lock lock(mu);
      if (auto it = pools.find(key); it != pools.end()) return it->second;
    }
    std::unique_lock lock(mu);
    auto& slot = pools[key];
    if (!slot) slot = std::make_shared<H2ConnectionPool>(key.settings, ex);
    return slot;
  }

  // The context that drives these pools' connections is being torn down:
  // its pools leave the registry, and their connections go with the
  // context's pending tasks.
  void forget_context(std::uint64_t context_id) {
    std::vector<std::shared_ptr<H2ConnectionPool>> gone;
    {
      std::unique_lock lock(mu);
      for (auto it = pools.begin(); it != pools.end();) {
        if (it->first.context_id == context_id) {
          gone.push_back(std::move(it->second));
          it = pools.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& pool : gone) (void)pool->take_all();
  }
};

namespace {

// Lives in each io_context that ever drove an HTTP/2 connection and gives the
// context its pool-key id. When the context shuts down (before its sockets
// and timers go), every registry forgets the context's pools, so no pooled
// connection outlives the context its I/O belongs to.
class H2ContextService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit H2ContextService(asio::execution_context& ctx)
      : service(ctx), context_id_(next_id_.fetch_add(1) + 1) {}

  std::uint64_t context_id() const { return context_id_; }

  void remember(const std::shared_ptr<H2PoolRegistry::Core>& core) {
    std::lock_guard lock(mu_);
    for (auto& known : registries_) {
      if (known.lock() == core) return;
    }
    std::erase_if(registries_, [](auto& weak) { return weak.expired(); });
    registries_.push_back(core);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<H2PoolRegistry::Core>> registries;
    {
      std::lock_guard lock(mu_);
      registries.swap(registries_);
    }
    for (auto& weak : registries) {
      if (auto core = weak.lock()) core->forget_context(context_id_);
    }
  }

  static inline std::atomic<std::uint64_t> next_id_{0};
  std::uint64_t context_id_;
  std::mutex mu_;
  std::vector<std::weak_ptr<H2PoolRegistry::Core>> registries_;
};

H2ContextService& context_service(const base::Executor& ex) {
  return asio::use_service<H2ContextService>(asio::query(ex, asio::execution::context));
}

// A tunnel's slot on its connection, given back when the tunnel ends.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<H2ConnectionPool> pool, std::shared_ptr<H2ConnectionEntry> entry)
      : pool_(std::move(pool)), entry_(std::move(entry)) {}
  SlotGuard(SlotGuard&& other) noexcept
      : pool_(std::move(other.pool_)),
        entry_(std::move(other.entry_)),
        opened_(std::exchange(other.opened_, false)) {}
  SlotGuard& operator=(SlotGuard&&) = delete;
  ~SlotGuard() {
    if (!entry_) return;
    if (opened_) counters().streams_closed.fetch_add(1, std::memory_order_relaxed);
    pool_->release(entry_);
  }
  // The CONNECT was answered with 200: the tunnel counts as a stream.
  void mark_opened() {
    opened_ = true;
    counters().streams_opened.fetch_add(1, std::memory_order_relaxed);
  }
  H2ConnectionEntry& entry() { return *entry_; }

 private:
  std::shared_ptr<H2ConnectionPool> pool_;
  std::shared_ptr<H2ConnectionEntry> entry_;
  bool opened_ = false;
};

// One CONNECT tunnel as a byte stream.
class PooledH2Stream final : public base::AsyncStream {
 public:
  PooledH2Stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<StreamState> st,
                 SlotGuard guard)
      : conn_(std::move(conn)), st_(std::move(st)), guard_(std::move(guard)) {}
  ~PooledH2Stream() override { conn_->abandon(st_); }

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return conn_->read(st_, buf);
  }
  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    return conn_->write(st_, buf);
  }
  Task<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  Task<IoResult<void>> shutdown() override { return conn_->end_stream(st_); }
  // A read takes everything the stream holds, which its window lets grow
  // past what a small buffer takes: copies through a large buffer pass it on
  // in one call, and every call to the other side wakes its reader.
  std::size_t preferred_io_size() const override { return base::kLargeIoBufferSize; }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<StreamState> st_;
  SlotGuard guard_;
};

// A CONNECT stream that has not become a tunnel yet is reset when the
// attempt ends (failure, timeout) so the proxy frees it too.
struct PendingStream {
  std::shared_ptr<H2Connection> conn;
  std::shared_ptr<StreamState> st;
  ~PendingStream() {
    if (conn && st) conn->abandon(st);
  }
  std::shared_ptr<StreamState> take() {
    conn.reset();
    return std::move(st);
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

std::expected<Headers, std::string> connect_headers(
    const core::TargetAddr& target, const std::optional<uri::CredentialSpec>& credentials) {
  std::string authority = h2_connect_authority(target);
  if (auto parsed = boost::urls::parse_authority(authority); !parsed) {
    return std::unexpected(fmt::format("invalid authority {}", base::debug_quote(authority)));
  }
  Headers headers{{":method", "CONNECT"}, {":authority", authority}, {"host", authority}};
  if (credentials) {
    headers.emplace_back("proxy-authorization",
                         "Basic " + h2_base64_encode(fmt::format("{}:{}", credentials->username,
                                                                 credentials->password)));
  }
  return headers;
}

using OpenResult = std::expected<base::StreamPtr, H2ConnectError>;

// Sends the CONNECT on `entry` and waits for its answer. The slot is given
// back on every failure. A refusal ends this stream only; the connection is
// retired when it ended or is going away. `retry` is set when the request
// never reached the proxy's processing (it could not be sent, or the proxy
// refused the stream unprocessed): it may go again on a new connection.
struct Attempt {
  OpenResult result;
  bool retry = false;
};

Task<Attempt> connect_on(SlotGuard guard, const Headers& headers) {
  auto& entry = guard.entry();
  auto conn = entry.conn;
  auto submitted = conn->submit_connect(headers);
  if (!submitted) {
    H2ConnectionPool::retire(entry);
    co_return Attempt{std::unexpected(H2ConnectError::h2(std::move(submitted.error()))), true};
  }
  PendingStream pending{conn, *submitted};
  auto status = co_await conn->await_response(pending.st);
  if (!status) {
    if (status.error().connection_ended) H2ConnectionPool::retire(entry);
    co_return Attempt{std::unexpected(H2ConnectError::h2(std::move(status.error().text))),
                      status.error().refused};
  }
  if (*status != 200) {
    // Every stream of the connection carries the same credentials (they
    // are part of the pool key), so a 407 on a new connection would be the
    // same 407: the connection stays in use.
    if (*status == 407) counters().auth_failures.fetch_add(1, std::memory_order_relaxed);
    co_return Attempt{std::unexpected(H2ConnectError::h2(fmt::format(
        "CONNECT rejected with status {}", h2_status_text(static_cast<std::uint16_t>(*status)))))};
  }
  guard.mark_opened();
  co_return Attempt{
      std::make_unique<PooledH2Stream>(std::move(conn), pending.take(), std::move(guard))};
}

// A new connection to the proxy over `transport`, entered into `pool` with
// one slot taken for the caller.
std::expected<std::shared_ptr<H2ConnectionEntry>, H2ConnectError> new_entry(
    H2ConnectionPool& pool, base::StreamPtr transport, const base::Executor& context_ex) {
  auto conn = std::make_shared<H2Connection>(std::move(transport), pool.settings());
  if (auto ready = conn->init(); !ready) {
    return std::unexpected(H2ConnectError::h2(std::move(ready.error())));
  }
  auto entry = std::make_shared<H2ConnectionEntry>();
  entry->conn = conn;
  entry->last_used = Clock::now();
  entry->active_streams.store(1);
  entry->driver = base::spawn(base::serial_executor(context_ex), H2Connection::drive(conn));
  pool.add(entry);
  return entry;
}

}  // namespace

H2PoolRegistry::H2PoolRegistry() : core_(std::make_shared<Core>()) {}
H2PoolRegistry::~H2PoolRegistry() = default;

H2PoolRegistry& H2PoolRegistry::process() {
  static H2PoolRegistry* registry = new H2PoolRegistry();
  return *registry;
}

std::optional<H2PoolStats> H2PoolRegistry::stats(const H2PoolKey& key) const {
  std::shared_ptr<H2ConnectionPool> pool;
  {
    std::shared_lock lock(core_->mu);
    const auto it = core_->pools.find(key);
    if (it == core_->pools.end()) return std::nullopt;
    pool = it->second;
  }
  return pool->stats();
}

Task<std::uint64_t> h2_current_context_id() {
  auto ex = co_await asio::this_coro::executor;
  co_return context_service(ex).context_id();
}

Task<OpenResult> h2_connect_client_pooled(core::HopConnection& connection,
                                          const core::TargetAddr& target,
                                          const std::optional<uri::CredentialSpec>& credentials,
                                          H2PoolKey key) {
  return h2_connect_client_pooled(H2PoolRegistry::process(), connection, target, credentials,
                                  std::move(key));
}

Task<OpenResult> h2_connect_client_pooled(H2PoolRegistry& registry, core::HopConnection& connection,
                                          const core::TargetAddr& target,
                                          const std::optional<uri::CredentialSpec>& credentials,
                                          H2PoolKey key) {
  auto headers = connect_headers(target, credentials);
  if (!headers) co_return std::unexpected(H2ConnectError::h2(std::move(headers.error())));

  const base::Executor caller = co_await asio::this_coro::executor;
  // Connections are driven on the io_context itself (one strand each), not
  // on the caller's strand, which ends with the caller's connection.
  base::Executor context_ex = caller;
  if (const auto* strand = caller.target<asio::strand<base::Executor>>()) {
    context_ex = strand->get_inner_executor();
  }
  auto& service = context_service(caller);
  service.remember(registry.core());
  key.context_id = service.context_id();
  auto pool = registry.core()->get_or_create(key, context_ex);

  if (auto entry = pool->try_acquire_entry()) {
    auto attempt = co_await connect_on(SlotGuard(pool, std::move(entry)), *headers);
    if (!attempt.retry) co_return std::move(attempt.result);
  }

  auto permit = co_await pool->establish_permits()->acquire();
  if (!permit) co_return std::unexpected(H2ConnectError::h2("connection pool closed"));
  // Connections set up meanwhile may have room: the hop's own connection is
  // opened only when none has.
  std::shared_ptr<H2ConnectionEntry> entry = pool->try_acquire_entry();
  if (!entry) {
    auto transport = co_await connection.open();
    if (!transport) co_return std::unexpected(H2ConnectError::h2(std::move(transport.error())));
    auto created = new_entry(*pool, std::move(*transport), context_ex);
    if (!created) co_return std::unexpected(std::move(created.error()));
    entry = std::move(*created);
  }
  auto attempt = co_await connect_on(SlotGuard(pool, std::move(entry)), *headers);
  co_return std::move(attempt.result);
}

}  // namespace wayvane::protocol::http
