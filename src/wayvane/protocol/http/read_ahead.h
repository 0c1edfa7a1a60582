// A stream wrapper for head parsers that read one byte at a time: it reads
// its inner stream in chunks and hands the bytes out from memory, so a head
// costs a few system calls instead of one per byte. Nothing is lost: bytes
// read beyond a head stay in the wrapper and are the next ones read from it.
#pragma once

#include <cstddef>
#include <vector>

#include "wayvane/base/io.h"

namespace wayvane::protocol::http {

class ReadAheadStream final : public base::AsyncStream {
 public:
  explicit ReadAheadStream(base::StreamPtr inner, std::size_t chunk = 4096);

  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  base::Task<base::IoResult<void>> flush() override;
  base::Task<base::IoResult<void>> shutdown() override;
  // The inner socket once reading ahead has stopped and every buffered byte
  // has been read: only then is bypassing the wrapper lossless.
  base::TcpStream* as_plain_tcp() override;
  std::size_t read_held(std::span<std::uint8_t> buf) override;
  std::span<const std::uint8_t> held() const override;
  base::IoResult<std::size_t> write_now(std::span<const std::uint8_t> buf) override {
    return inner_->write_now(buf);
  }

  // From now on nothing more is read ahead: the buffered bytes are replayed,
  // then reads go straight to the inner stream (a tunnel's relay). The
  // buffer is let go as soon as nothing is left in it, so a tunnel that
  // bypasses this wrapper (as_plain_tcp) holds none.
  void stop_reading_ahead();
  std::size_t buffered() const { return buffer_.size() - position_; }
  // Whether the wrapper holds buffer memory (for tests).
  bool holds_buffer() const { return buffer_.capacity() != 0; }

 private:
  void release_if_drained();

  base::StreamPtr inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t chunk_;
  bool reading_ahead_ = true;
  bool filling_ = false;  // a read into the buffer is in flight
};

}  // namespace wayvane::protocol::http
