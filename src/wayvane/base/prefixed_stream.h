// A stream that first replays bytes already taken from another stream (read
// ahead for protocol detection or handshakes) and then continues with it.
#pragma once

#include <vector>

#include "wayvane/base/io.h"

namespace wayvane::base {

class PrefixedStream final : public AsyncStream {
 public:
  PrefixedStream(std::vector<std::uint8_t> prefix, StreamPtr inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  // A read never mixes prefix bytes with bytes of the inner stream.
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  Task<IoResult<void>> flush() override;
  Task<IoResult<void>> shutdown() override;
  // Once the prefix is replayed (and its memory given back) the stream is
  // transparent.
  TcpStream* as_plain_tcp() override;
  // Prefix bytes first (never mixed with the inner stream's, as read_some),
  // then what the inner stream holds.
  std::size_t read_held(std::span<std::uint8_t> buf) override;
  std::span<const std::uint8_t> held() const override {
    if (position_ < prefix_.size()) return std::span(prefix_).subspan(position_);
    return inner_->held();
  }
  IoResult<std::size_t> write_now(std::span<const std::uint8_t> buf) override {
    return inner_->write_now(buf);
  }
  std::size_t preferred_io_size() const override { return inner_->preferred_io_size(); }

  std::size_t remaining_prefix() const { return prefix_.size() - position_; }
  AsyncStream& inner() { return *inner_; }

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t position_ = 0;
  StreamPtr inner_;
};

}  // namespace wayvane::base
