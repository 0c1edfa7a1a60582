// Reusable I/O memory: per-thread free lists of buffers and other objects, so
// that a connection holds a buffer only while it has bytes to keep, and
// taking one is cheap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wayvane::base {

// A per-thread free list of reusable objects of type T. An object taken on
// one thread and given back on another joins the second thread's list, which
// keeps at most `Keep` of them (the rest are destroyed). A thread's list is
// freed when the thread ends; an object given back after that (during
// process exit) is simply destroyed.
template <class T, std::size_t Keep>
class ThreadCache {
 public:
  static std::unique_ptr<T> take() {
    if (List* free = list(); free != nullptr && !free->empty()) {
      auto item = std::move(free->back());
      free->pop_back();
      return item;
    }
    return std::make_unique<T>();
  }
  static void give_back(std::unique_ptr<T> item) {
    if (List* free = list(); free != nullptr && free->size() < Keep) {
      free->push_back(std::move(item));
    }
  }

 private:
  using List = std::vector<std::unique_ptr<T>>;
  static List* list() {
    // Trivially destructible flags stay readable after the owner is gone.
    thread_local List* current = nullptr;
    thread_local bool ended = false;
    if (current != nullptr || ended) return current;
    struct Owner {
      List items;
      Owner() { current = &items; }
      ~Owner() {
        current = nullptr;
        ended = true;
      }
    };
    thread_local Owner owner;
    return current;
  }
};

inline constexpr std::size_t kIoBufferSize = 8192;

// The buffer that handshakes read ahead into and that the relay copies
// through.
struct IoBuffer {
  IoBuffer() {}  // left uninitialised: every byte is written before it is read
  std::array<std::uint8_t, kIoBufferSize> bytes;
};

struct IoBufferRecycle {
  void operator()(IoBuffer* buffer) const noexcept;
};

// An IoBuffer that goes back to its thread's free list when destroyed.
using IoBufferPtr = std::unique_ptr<IoBuffer, IoBufferRecycle>;

// A buffer from this thread's free list (a new one when it is empty).
IoBufferPtr take_io_buffer();

inline constexpr std::size_t kLargeIoBufferSize = 65536;

// The buffer for streams that move far more per call than a socket needs
// (framed, encrypted streams): one read or write of a whole frame.
struct LargeIoBuffer {
  LargeIoBuffer() {}  // left uninitialised, like IoBuffer
  std::array<std::uint8_t, kLargeIoBufferSize> bytes;
};

struct LargeIoBufferRecycle {
  void operator()(LargeIoBuffer* buffer) const noexcept;
};

using LargeIoBufferPtr = std::unique_ptr<LargeIoBuffer, LargeIoBufferRecycle>;

// A large buffer from this thread's free list (a new one when it is empty).
LargeIoBufferPtr take_large_io_buffer();

inline constexpr std::size_t kBulkIoBufferSize = 1024 * 1024;
// How many bulk buffers the process lends at once: enough for a few tunnels
// streaming at full speed per thread, while many busy tunnels together pin
// at most this many (32 MiB); the others make do with large buffers.
inline constexpr std::size_t kBulkIoBufferBudget = 32;

// The buffer for a sealed stream moving bytes at full speed: one system call
// and one batch of sealing per megabyte keeps the cost per byte near the
// kernel's copy and the cipher (64 KiB batches cost a fifth more CPU per
// byte through a loopback Shadowsocks pair, bench/README.md).
struct BulkIoBuffer {
  BulkIoBuffer() {}  // left uninitialised, like IoBuffer
  std::array<std::uint8_t, kBulkIoBufferSize> bytes;
};

struct BulkIoBufferRecycle {
  void operator()(BulkIoBuffer* buffer) const noexcept;
};

using BulkIoBufferPtr = std::unique_ptr<BulkIoBuffer, BulkIoBufferRecycle>;

// A bulk buffer, or null while kBulkIoBufferBudget of them are out (the
// caller then uses a smaller one). Giving it back returns it to the budget.
BulkIoBufferPtr take_bulk_io_buffer();

}  // namespace wayvane::base
