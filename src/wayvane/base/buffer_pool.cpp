#include "wayvane/base/buffer_pool.h"

namespace wayvane::base {

namespace {
using IoBufferCache = ThreadCache<IoBuffer, 64>;
}  // namespace

void IoBufferRecycle::operator()(IoBuffer* buffer) const noexcept {
  IoBufferCache::give_back(std::unique_ptr<IoBuffer>(buffer));
}

IoBufferPtr take_io_buffer() { return IoBufferPtr(IoBufferCache::take().release()); }

}  // namespace wayvane::base
