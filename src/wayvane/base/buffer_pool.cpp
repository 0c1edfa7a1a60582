/*
 * Gives each buffer size its own per-thread cache. A take pulls from the calling thread's free
 * list, and each smart pointer's deleter returns the buffer to the list of whichever thread
 * destroys it. Bulk buffers also pass through a process-wide count that caps how many are lent at
 * once.
 */
#include "wayvane/base/buffer_pool.h"

#include <atomic>

namespace wayvane::base {

namespace {
using IoBufferCache = ThreadCache<IoBuffer, 64>;
using LargeIoBufferCache = ThreadCache<LargeIoBuffer, 16>;
// Idle bulk buffers are few per thread: they are a megabyte each.
using BulkIoBufferCache = ThreadCache<BulkIoBuffer, 2>;
std::atomic<std::size_t> bulk_buffers_out{0};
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

void BulkIoBufferRecycle::operator()(BulkIoBuffer* buffer) const noexcept {
  BulkIoBufferCache::give_back(std::unique_ptr<BulkIoBuffer>(buffer));
  bulk_buffers_out.fetch_sub(1, std::memory_order_relaxed);
}

BulkIoBufferPtr take_bulk_io_buffer() {
  // fetch_add reserves a slot before the check, so two racing takers cannot both slip past the
  // budget. A taker that finds kBulkIoBufferBudget already out undoes its increment and gets null.
  if (bulk_buffers_out.fetch_add(1, std::memory_order_relaxed) >= kBulkIoBufferBudget) {
    bulk_buffers_out.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return BulkIoBufferPtr(BulkIoBufferCache::take().release());
}

}  // namespace wayvane::base
