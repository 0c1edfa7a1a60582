#include "wayvane/base/blocking.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

#include "wayvane/base/thread.h"

namespace wayvane::base {

namespace {

// Name resolution can block for seconds; the pool is sized so that a few slow
// lookups do not hold up the rest. It is never destroyed: a lookup still
// running at exit must not make the process wait for it.
boost::asio::thread_pool& blocking_pool() {
  static auto* pool = [] {
    unsigned n = std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency()));
    auto* p = new boost::asio::thread_pool(n);
    for (unsigned i = 0; i < n; ++i) {
      boost::asio::post(*p, [] { set_current_thread_name("wayvane-blocking"); });
    }
    return p;
  }();
  return *pool;
}

}  // namespace

void post_blocking(std::function<void()> fn) { boost::asio::post(blocking_pool(), std::move(fn)); }

}  // namespace wayvane::base
