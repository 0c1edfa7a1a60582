#include "wayvane/embed/interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace wayvane::embed {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

CancelSignal::~CancelSignal() { ::close(fd_); }

void CancelSignal::request() {
  std::lock_guard lock(mutex_);
  if (requested_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  // Cannot fail short of a counter at its maximum, which one write never
  // reaches; the flag above is what callers read anyway.
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof(one));
  for (const auto& wake : wakers_) wake();
}

CancelSignal::Waker CancelSignal::on_request(std::function<void()> wake) const {
  std::lock_guard lock(mutex_);
  if (requested()) wake();
  return Waker(this, wakers_.insert(wakers_.end(), std::move(wake)));
}

void CancelSignal::Waker::reset() noexcept {
  if (signal_ == nullptr) return;
  std::lock_guard lock(signal_->mutex_);
  signal_->wakers_.erase(it_);
  signal_ = nullptr;
}

}  // namespace wayvane::embed
