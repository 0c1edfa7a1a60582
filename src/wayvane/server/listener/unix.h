// A listener on a Unix-domain stream socket: created only over nothing or
// over a stale socket file (and over the latter only when allowed), with the
// configured permission bits, and removed again by `cleanup`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/base/io.h"
#include "wayvane/base/sync.h"

namespace wayvane::server::listener {

struct UnixListenerConfig {
  std::filesystem::path path;
  // Permission bits set on the socket file after binding; absent: left as
  // the system made them.
  std::optional<std::uint32_t> mode;
  // Whether a stale socket file at `path` may be removed before binding.
  bool unlink_existing = false;

  static UnixListenerConfig from_compiled(std::string_view path, bool unlink_existing,
                                          std::optional<std::uint32_t> mode);
};

class UnixListenerError {
 public:
  enum class Kind : std::uint8_t { InvalidPath, Io };

  static UnixListenerError invalid_path(std::string message) {
    return UnixListenerError(Kind::InvalidPath, std::move(message), std::nullopt);
  }
  static UnixListenerError io(base::IoError error) {
    return UnixListenerError(Kind::Io, {}, std::move(error));
  }

  Kind kind() const { return kind_; }
  // InvalidPath only.
  const std::string& message() const { return message_; }
  // Io only.
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  // "invalid socket path: {}" or "I/O error: {}".
  std::string to_string() const;

 private:
  UnixListenerError(Kind kind, std::string message, std::optional<base::IoError> io)
      : kind_(kind), message_(std::move(message)), io_(std::move(io)) {}
  Kind kind_;
  std::string message_;
  std::optional<base::IoError> io_;
};

// The bound socket. Destruction closes the socket and leaves the file.
class UnixListener {
 public:
  // Refuses a symbolic link (dangling ones too) and anything that is not a
  // socket; removes a socket file only when `unlink_existing` is set; then
  // binds and listens. The parent directory must exist.
  static std::expected<UnixListener, UnixListenerError> bind(const base::Executor& ex,
                                                             const std::filesystem::path& path,
                                                             bool unlink_existing);

  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) noexcept;
  ~UnixListener();

  // The next connection as a stream. Honours per-operation cancellation.
  base::Task<base::IoResult<base::StreamPtr>> accept();

  // Removes the socket file when this listener created it and something is
  // still at the path (following links); otherwise does nothing.
  base::IoResult<void> cleanup();

  const std::filesystem::path& path() const { return path_; }
  bool owns_path() const { return owns_path_; }

  struct Impl;

 private:
  UnixListener(std::unique_ptr<Impl> impl, std::filesystem::path path);
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
  bool owns_path_ = false;
};

// `bind`, then the permission bits when the config has them (a failure there
// closes the listener and leaves the file).
std::expected<UnixListener, UnixListenerError> create_unix_listener(
    const base::Executor& ex, const UnixListenerConfig& config);

}  // namespace wayvane::server::listener
