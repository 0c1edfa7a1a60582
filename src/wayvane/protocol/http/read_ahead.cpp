#include "wayvane/protocol/http/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace wayvane::protocol::http {

ReadAheadStream::ReadAheadStream(base::StreamPtr inner, std::size_t chunk)
    : inner_(std::move(inner)), chunk_(chunk) {}

base::Task<base::IoResult<std::size_t>> ReadAheadStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  if (position_ == buffer_.size()) {
    if (!reading_ahead_ || buf.size() >= chunk_) co_return co_await inner_->read_some(buf);
    // Nothing counts as buffered while the read is in flight, so a cancelled
    // read leaves no stale bytes behind.
    buffer_.resize(chunk_);
    position_ = buffer_.size();
    filling_ = true;
    auto filled = co_await inner_->read_some(buffer_);
    filling_ = false;
    if (!filled) co_return std::unexpected(filled.error());
    buffer_.resize(*filled);
    position_ = 0;
    if (*filled == 0) co_return 0;
  }
  co_return read_held(buf);
}

// With its own buffer drained, what the inner stream holds is what a read
// would give next: it is handed out from there, and no buffer is filled.
std::span<const std::uint8_t> ReadAheadStream::held() const {
  if (position_ == buffer_.size() && !filling_) return inner_->held();
  return std::span(buffer_).subspan(position_);
}

std::size_t ReadAheadStream::read_held(std::span<std::uint8_t> buf) {
  if (position_ == buffer_.size() && !filling_) return inner_->read_held(buf);
  // A fill in flight holds nothing yet (position_ marks the buffer empty).
  const std::size_t count = std::min(buf.size(), buffer_.size() - position_);
  if (count == 0) return 0;
  std::memcpy(buf.data(), buffer_.data() + position_, count);
  position_ += count;
  release_if_drained();
  return count;
}

void ReadAheadStream::stop_reading_ahead() {
  reading_ahead_ = false;
  release_if_drained();
}

void ReadAheadStream::release_if_drained() {
  if (reading_ahead_ || filling_ || position_ < buffer_.size()) return;
  std::vector<std::uint8_t>().swap(buffer_);
  position_ = 0;
}

base::Task<base::IoResult<std::size_t>> ReadAheadStream::write_some(
    std::span<const std::uint8_t> buf) {
  return inner_->write_some(buf);
}

base::Task<base::IoResult<void>> ReadAheadStream::flush() { return inner_->flush(); }

base::Task<base::IoResult<void>> ReadAheadStream::shutdown() { return inner_->shutdown(); }

base::TcpStream* ReadAheadStream::as_plain_tcp() {
  return reading_ahead_ || position_ < buffer_.size() ? nullptr : inner_->as_plain_tcp();
}

}  // namespace wayvane::protocol::http
