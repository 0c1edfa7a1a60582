#include "wayvane/base/buffer_pool.h"

namespace wayvane::base {

namespace {
using IoBufferCache = ThreadCache<IoBuffer, 64>;
using LargeIoBufferCache = ThreadCache<LargeIoBuffer, 16>;
}  // namespace

void IoBufferRecycle::operator()(IoBuffer* buffer) const noexcept {
  IoBufferCache::give_back(std::unique_ptr<IoBuffer>(buffer));
}

IoBufferPtr take_io_buffer() { return IoBufferPtr(IoBufferCache::take().release()); }

void LargeIoBufferRecycle::operator()(LargeIoBuffer* buffer) const noexcept {
  LargeIoBufferCache::give_back(std::unique_ptr<LargeIoBuffer>(buffer));
}

LargeIoBufferPtr take_large_io_buffer() {
  return LargeIoBufferPtr(LargeIoBufferCache::take().release());
}

}  // namespace wayvane::base
