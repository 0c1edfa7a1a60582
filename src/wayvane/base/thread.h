// Named threads. Linux keeps at most 15 bytes of a thread name; the full name
// is kept for log lines.
#pragma once

#include <string>
#include <string_view>

namespace wayvane::base {

void set_current_thread_name(std::string_view name);
// The full name given to set_current_thread_name, or "" for an unnamed thread.
const std::string& current_thread_name();
// `name` cut to the 15 bytes the kernel keeps (never inside a UTF-8 sequence).
std::string os_thread_name(std::string_view name);

}  // namespace wayvane::base
