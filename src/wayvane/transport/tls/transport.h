// A TLS session over any AsyncStream, driven through memory BIOs.
//
// Unlike a bidirectional TLS shutdown, `shutdown` here only half-closes: it
// sends close_notify once, flushes it and shuts down the inner stream's write
// side, while reads go on until the peer's own close_notify. A relay whose
// client half-closes therefore still receives the whole response.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "wayvane/base/io.h"

struct ssl_st;
struct bio_st;

namespace wayvane::transport::tls {

class TlsStream final : public base::AsyncStream {
 public:
  // Takes ownership of `ssl` (already configured for its side).
  TlsStream(ssl_st* ssl, base::StreamPtr inner);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Drives the handshake to completion. The error carries the TLS library's
  // reason ("wrong version number", "certificate verify failed: ...").
  base::Task<base::IoResult<void>> handshake();

  // End of stream is the peer's close_notify; a peer that just closes is the
  // UnexpectedEof error "unexpected eof while reading".
  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  base::Task<base::IoResult<void>> flush() override;
  base::Task<base::IoResult<void>> shutdown() override;

  // The ALPN protocol agreed on, empty when none.
  std::string alpn_protocol() const;
  ssl_st* native() { return ssl_; }

 private:
  // Moves everything the TLS engine has produced to the inner stream.
  base::Task<base::IoResult<void>> drain_output();
  // Feeds the next inner bytes to the engine; false at the inner end of stream.
  base::Task<base::IoResult<bool>> fill_input();
  base::IoError last_error(int ssl_error);

  ssl_st* ssl_;
  bio_st* network_in_;   // inner stream -> engine
  bio_st* network_out_;  // engine -> inner stream
  base::StreamPtr inner_;
  std::vector<std::uint8_t> io_buffer_;
  std::vector<std::uint8_t> out_buffer_;
  bool close_notify_sent_ = false;
  bool inner_eof_ = false;
  // Reads and writes may run at the same time on different threads; the
  // engine is touched only under this lock, never held across a wait.
  mutable std::mutex mutex_;
};

}  // namespace wayvane::transport::tls
