// A validated configuration that has not been started, and its start: the
// text goes to a private temporary file that the runtime loads, the runtime
// is started on a short-lived thread "wayvane-embed-rt" and run on
// "wayvane-embed-run", and the caller waits until the service reports itself
// ready or its start has failed.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "wayvane/embed/config.h"
#include "wayvane/embed/error.h"
#include "wayvane/embed/handle.h"
#include "wayvane/embed/interrupt.h"
#include "wayvane/embed/runtime_port.h"

namespace wayvane::embed {

struct StartOptions {
  SupervisorLauncher launcher;  // empty: runtime_supervisor_launcher()
  std::chrono::milliseconds readiness_timeout{30000};
  std::chrono::milliseconds poll_interval{5};
  // Asked while the caller waits. When it asks to stop, the start is given
  // up with the Startup error "start interrupted", returned once the
  // sockets the service's listeners bound are closed (the admin endpoint's
  // closes with the rest): the start-up thread stops whatever of the
  // service had started, waits for it and deletes the temporary file in
  // the background.
  Interrupt interrupt;
};

class WayvaneService {
 public:
  explicit WayvaneService(WayvaneConfig config) : config_(std::move(config)) {}
  static std::expected<WayvaneService, WayvaneError> from_toml_str(std::string_view text);

  const WayvaneConfig& config() const { return config_; }

  // Starts the service and returns its handle once the ready flag is set.
  // Failures: the temporary file ("failed to write temp config: {}", Config
  // case); the runtime's own start error (Startup, its display text);
  // "readiness timeout" (Startup) when the flag is not set within the
  // readiness timeout, reported as soon as the service has ended without
  // becoming ready; a thread that cannot be created (Startup, OS error
  // text). A failed start leaves no thread and no temporary file behind.
  // The service starts from the temporary copy of the text; one whose
  // configuration was read from a file reloads that file on SIGHUP.
  // Blocks the calling thread; call it without the interpreter lock.
  static std::expected<WayvaneHandle, WayvaneError> start_blocking(WayvaneService service,
                                                                   StartOptions options = {});

 private:
  WayvaneConfig config_;
};

// "$TMPDIR" when set and not empty (made absolute against the current
// directory when it is relative), else "/tmp"; raw bytes.
std::string temp_directory();

// Writes `text` to "{temp_directory()}/wayvane-embed-{pid}-{counter}-{random}.toml"
// (counter: process-wide, from 0, one per call; random: 16 hexadecimal
// digits from the kernel's generator). The file is created exclusively,
// mode 0600, never through a symbolic link; a name that exists already
// (someone else's file) is left alone and another random part drawn, up to
// 16 times. Returns the path (raw bytes).
std::expected<std::string, WayvaneError> write_temp_config(std::string_view text);

// Deletes a file written by write_temp_config (a failed deletion is
// ignored).
void remove_temp_config(const std::string& path);

// Deletes every file this process wrote with write_temp_config and has not
// deleted yet. Runs by itself at exit and before SIGTERM or SIGHUP end the
// process by their default action; the Python module also runs it when the
// interpreter finalizes. A service still running afterwards keeps running,
// and its SIGHUP reloads then fail.
void remove_all_temp_configs();

}  // namespace wayvane::embed
