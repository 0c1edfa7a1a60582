/*
 * Runs a TLS engine over any inner async stream by pairing it with two memory BIOs. fill_input
 * reads inner bytes into the input BIO, the engine is stepped under the mutex, and drain_output
 * copies whatever the output BIO holds to the inner stream. handshake, read_some, write_some,
 * flush and shutdown each alternate these steps and never hold the mutex across an await.
 * last_error turns engine failures into IoError and must run under the lock right after the
 * failing call.
 */
#include "wayvane/transport/tls/transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace wayvane::transport::tls {

namespace {

// Size of one inner read and the most plaintext one write_some hands the engine: a 40000-byte
// buffer goes 16384 bytes at a time over repeated calls.
constexpr std::size_t kIoChunk = 16 * 1024;

}  // namespace

TlsStream::TlsStream(ssl_st* ssl, base::StreamPtr inner)
    : ssl_(ssl),
      network_in_(BIO_new(BIO_s_mem())),
      network_out_(BIO_new(BIO_s_mem())),
      inner_(std::move(inner)),
      io_buffer_(kIoChunk) {
  // An empty input BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(network_in_, -1);
  // From here ssl_ owns both BIOs, so the destructor's SSL_free releases them with it.
  SSL_set_bio(ssl_, network_in_, network_out_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// Prefers the last queued library reason and appends the certificate check result when that reason
// is a failed verify. With an empty queue, SYSCALL and ZERO_RETURN give the eof text, and any
// other code is named by its number, e.g. "TLS error 1".
base::IoError TlsStream::last_error(int ssl_error) {
  const unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "TLS error";
    if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      text += ": ";
      text += X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
    }
  } else if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
    text = "unexpected eof while reading";
  } else {
    text = fmt::format("TLS error {}", ssl_error);
  }
  ERR_clear_error();
  // The kind follows the final text, so a queued reason with exactly this text is UnexpectedEof
  // too, not only the fallback.
  const bool eof = text == "unexpected eof while reading";
  return base::IoError::with_kind(
      eof ? base::IoError::Kind::UnexpectedEof : base::IoError::Kind::Other, std::move(text));
}

// Loops until the output BIO is empty. Each pass takes what is pending under the lock and writes
// it with the lock released; bytes queued during that write are picked up by the next pass.
base::Task<base::IoResult<void>> TlsStream::drain_output() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      const std::size_t pending = BIO_ctrl_pending(network_out_);
      if (pending == 0) co_return base::IoResult<void>{};
      out_buffer_.resize(pending);
      const int n = BIO_read(network_out_, out_buffer_.data(), static_cast<int>(pending));
      // A failed or zero BIO_read leaves the buffer empty, so write_all gets nothing for that
      // pass.
      out_buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (auto w = co_await base::write_all(*inner_, out_buffer_); !w)
      co_return std::unexpected(w.error());
  }
}

// Returns true after handing the engine one inner read and false once the inner stream has ended;
// after that every call returns false without reading.
base::Task<base::IoResult<bool>> TlsStream::fill_input() {
  if (inner_eof_) co_return false;
  auto n = co_await inner_->read_some(io_buffer_);
  if (!n) co_return std::unexpected(n.error());
  std::lock_guard lock(mutex_);
  if (*n == 0) {
    inner_eof_ = true;
    // From now on the engine sees end of stream.
    BIO_set_mem_eof_return(network_in_, 0);
    co_return false;
  }
  // All n bytes go into the memory BIO: a 16384-byte read adds 16384 pending bytes for the engine.
  BIO_write(network_in_, io_buffer_.data(), static_cast<int>(*n));
  co_return true;
}

// Each round steps the engine once and sends what it produced; only WANT_READ leads to reading
// more input, and any other failure ends with the error captured under the lock.
base::Task<base::IoResult<void>> TlsStream::handshake() {
  for (;;) {
    int result;
    int error;
    std::optional<base::IoError> failure;
    {
      std::lock_guard lock(mutex_);
      ERR_clear_error();
      result = SSL_do_handshake(ssl_);
      error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      // The library's error queue is per thread: read it before any wait.
      if (result != 1 && error != SSL_ERROR_WANT_READ) failure = last_error(error);
    }
    // Whatever the outcome, the peer gets our flight (or our alert).
    auto drained = co_await drain_output();
    // The engine's failure is returned ahead of a drain error.
    if (failure) co_return std::unexpected(std::move(*failure));
    if (!drained) co_return std::unexpected(drained.error());
    if (result == 1) co_return base::IoResult<void>{};
    // A false result does not end the loop: the input BIO now reports end of stream, so the next
    // step fails instead of waiting.
    auto filled = co_await fill_input();
    if (!filled) co_return std::unexpected(filled.error());
  }
}

// An empty buffer returns 0 without touching the engine. Decrypted bytes return at once,
// close_notify returns 0, WANT_READ feeds one more inner read, and anything else is an error.
base::Task<base::IoResult<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      ERR_clear_error();
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &got) == 1) co_return got;
      const int error = SSL_get_error(ssl_, 0);
      if (error == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (error != SSL_ERROR_WANT_READ) co_return std::unexpected(last_error(error));
    }
    // Bytes the engine wants to send while reading (a key update answer)
    // wait for the next write, flush or shutdown: only the write side writes.
    auto filled = co_await fill_input();
    // The retry after end of input lets the engine report it, so a peer that closes without
    // close_notify becomes an error, not 0.
    if (!filled) co_return std::unexpected(filled.error());
  }
}

// Hands the engine at most kIoChunk bytes and drains the records before returning the count, so
// writing 40000 bytes returns 16384 and leaves the rest to the caller.
base::Task<base::IoResult<std::size_t>> TlsStream::write_some(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  std::size_t written = 0;
  {
    std::lock_guard lock(mutex_);
    ERR_clear_error();
    const std::size_t want = std::min(buf.size(), kIoChunk);
    if (SSL_write_ex(ssl_, buf.data(), want, &written) != 1) {
      co_return std::unexpected(last_error(SSL_get_error(ssl_, 0)));
    }
  }
  // This drain also sends the bytes that read_some left queued for the write side.
  if (auto d = co_await drain_output(); !d) co_return std::unexpected(d.error());
  co_return written;
}

base::Task<base::IoResult<void>> TlsStream::flush() {
  if (auto d = co_await drain_output(); !d) co_return std::unexpected(d.error());
  co_return co_await inner_->flush();
}

// The flag makes repeated calls queue close_notify only once, while each call still drains and
// shuts the inner stream down.
base::Task<base::IoResult<void>> TlsStream::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (!close_notify_sent_) {
      close_notify_sent_ = true;
      ERR_clear_error();
      // Queues close_notify; the answer is not waited for.
      (void)SSL_shutdown(ssl_);
      // Errors queued by SSL_shutdown are dropped along with its return value.
      ERR_clear_error();
    }
  }
  if (auto d = co_await drain_output(); !d) co_return std::unexpected(d.error());
  co_return co_await inner_->shutdown();
}

std::string TlsStream::alpn_protocol() const {
  std::lock_guard lock(mutex_);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

}  // namespace wayvane::transport::tls
