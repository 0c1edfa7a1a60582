/*
 * Keeps each thread's full name in a thread-local string for log lines, and gives the OS a copy
 * cut to 15 bytes.
 */
#include "wayvane/base/thread.h"

#include <pthread.h>

namespace wayvane::base {

namespace {
thread_local std::string t_name;
}

std::string os_thread_name(std::string_view name) {
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  auto os = os_thread_name(name);
  pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace wayvane::base
