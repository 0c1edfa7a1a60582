// Test helpers: an in-memory AsyncStream fed from a fixed input, recording
// everything written, and a way to run one coroutine to completion.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "wayvane/base/io.h"
#include "wayvane/base/runtime.h"

namespace wayvane::testing {

struct MemoryState {
  std::string input;
  std::size_t position = 0;
  std::string output;
  std::size_t reads = 0;
  bool shut_down = false;
  bool fail_writes = false;
  // Each read hands out at most this many bytes.
  std::size_t max_read = SIZE_MAX;
  // How many of the next bytes the stream holds in memory (read_held hands
  // them out without a read).
  std::size_t held = 0;

  std::string remaining() const { return input.substr(position); }
};

// Reads `input` (then end of stream); appends writes to `output`.
class MemoryStream final : public base::AsyncStream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryState> state) : state_(std::move(state)) {}

  static std::pair<base::StreamPtr, std::shared_ptr<MemoryState>> make(std::string input) {
    auto state = std::make_shared<MemoryState>();
    state->input = std::move(input);
    return {std::make_unique<MemoryStream>(state), state};
  }

  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    ++state_->reads;
    const std::size_t n =
        std::min({buf.size(), state_->input.size() - state_->position, state_->max_read});
    std::memcpy(buf.data(), state_->input.data() + state_->position, n);
    state_->position += n;
    state_->held -= std::min(state_->held, n);
    co_return n;
  }
  std::size_t read_held(std::span<std::uint8_t> buf) override {
    const std::size_t n =
        std::min({buf.size(), state_->input.size() - state_->position, state_->held});
    std::memcpy(buf.data(), state_->input.data() + state_->position, n);
    state_->position += n;
    state_->held -= n;
    return n;
  }
  std::span<const std::uint8_t> held() const override {
    const std::size_t n = std::min(state_->input.size() - state_->position, state_->held);
    return {reinterpret_cast<const std::uint8_t*>(state_->input.data()) + state_->position, n};
  }
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    if (state_->fail_writes) co_return std::unexpected(base::IoError::from_os(EPIPE));
    state_->output.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  base::Task<base::IoResult<void>> flush() override { co_return base::IoResult<void>{}; }
  base::Task<base::IoResult<void>> shutdown() override {
    state_->shut_down = true;
    co_return base::IoResult<void>{};
  }

 private:
  std::shared_ptr<MemoryState> state_;
};

// Runs one coroutine on a fresh single-threaded runtime and returns its value.
template <class T>
T run_task(base::Task<T> task) {
  base::Runtime runtime(1, "test-rt");
  return runtime.block_on(std::move(task));
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace wayvane::testing
