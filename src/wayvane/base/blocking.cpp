#include "wayvane/base/blocking.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <string_view>

#include "wayvane/base/cpus.h"
#include "wayvane/base/thread.h"

namespace wayvane::base {

namespace {

constexpr std::string_view kThreadName = "wayvane-blocking";

// Name resolution can block for seconds; the pool is sized so that a few slow
// lookups do not hold up the rest. It is never destroyed: a lookup still
// running at exit must not make the process wait for it.
boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(16u, 4 * usable_cpus()));
  return *pool;
}

}  // namespace

void post_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_pool(), [fn = std::move(fn)] {
    // The pool offers no start hook: a worker names itself on its first job.
    if (current_thread_name().empty()) set_current_thread_name(kThreadName);
    fn();
  });
}

}  // namespace wayvane::base
