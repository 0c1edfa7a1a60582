/*
 * Replays a held prefix before reading from the inner stream; writes, flush and shutdown go
 * straight to the inner stream.
 */
#include "wayvane/base/prefixed_stream.h"

#include <algorithm>
#include <cstring>

namespace wayvane::base {

Task<IoResult<std::size_t>> PrefixedStream::read_some(std::span<std::uint8_t> buf) {
  // Prefix bytes are copied without suspending.
  if (position_ < prefix_.size()) co_return read_held(buf);
  co_return co_await inner_->read_some(buf);
}

std::size_t PrefixedStream::read_held(std::span<std::uint8_t> buf) {
  // This also holds after the prefix is released, when its size and the position are both 0.
  if (position_ == prefix_.size()) return inner_->read_held(buf);
  const std::size_t n = std::min(buf.size(), prefix_.size() - position_);
  std::memcpy(buf.data(), prefix_.data() + position_, n);
  position_ += n;
  if (position_ == prefix_.size()) {
    // Replayed: the stream may relay for hours, it need not keep them.
    std::vector<std::uint8_t>().swap(prefix_);
    position_ = 0;
  }
  return n;
}

Task<IoResult<std::size_t>> PrefixedStream::write_some(std::span<const std::uint8_t> buf) {
  return inner_->write_some(buf);
}

Task<IoResult<void>> PrefixedStream::flush() { return inner_->flush(); }

Task<IoResult<void>> PrefixedStream::shutdown() { return inner_->shutdown(); }

TcpStream* PrefixedStream::as_plain_tcp() {
  // While prefix bytes remain, a caller using the raw socket would skip them.
  return position_ < prefix_.size() ? nullptr : inner_->as_plain_tcp();
}

}  // namespace wayvane::base
