/*
 * Creates, serves and removes a Unix-domain stream listening socket at a filesystem path. bind
 * first checks the parent directory and then inspects whatever already sits at the path. It
 * removes that entry only when it is a socket and removal is allowed, then opens, binds and
 * listens. create_unix_listener adds a chmod of the socket file. The listener keeps a mark saying
 * it created its path; the mark moves with the object, so only one owner's cleanup unlinks the
 * file.
 */
#include "wayvane/server/listener/unix.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "wayvane/base/net.h"

namespace wayvane::server::listener {

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;
using base::IoError;

namespace {

// The text of an errno value, rendered the way IoError renders it.
std::string os_text(int errnum) { return IoError::from_os(errnum).to_string(); }

UnixListenerError io_message(std::string message) {
  return UnixListenerError::io(IoError::other(std::move(message)));
}

}  // namespace

UnixListenerConfig UnixListenerConfig::from_compiled(std::string_view path, bool unlink_existing,
                                                     std::optional<std::uint32_t> mode) {
  // The braces follow the struct's field order (path, mode, unlink_existing), not this function's
  // parameter order.
  return UnixListenerConfig{std::filesystem::path(std::string(path)), mode, unlink_existing};
}

std::string UnixListenerError::to_string() const {
  if (kind_ == Kind::InvalidPath) return fmt::format("invalid socket path: {}", message_);
  return fmt::format("I/O error: {}", io_ ? io_->to_string() : std::string());
}

struct UnixListener::Impl {
  explicit Impl(local_stream::acceptor a) : acceptor(std::move(a)) {}
  local_stream::acceptor acceptor;
};

// Only a freshly bound listener owns its path; this is the only place where owns_path_ starts as
// true.
UnixListener::UnixListener(std::unique_ptr<Impl> impl, std::filesystem::path path)
    : impl_(std::move(impl)), path_(std::move(path)), owns_path_(true) {}

// std::exchange clears the source's mark, so a moved-from listener's cleanup does nothing and at
// most one object removes the file.
UnixListener::UnixListener(UnixListener&& other) noexcept
    : impl_(std::move(other.impl_)),
      path_(std::move(other.path_)),
      owns_path_(std::exchange(other.owns_path_, false)) {}

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  // The old acceptor closes when its Impl is replaced. A file this listener owned before is not
  // removed here.
  impl_ = std::move(other.impl_);
  path_ = std::move(other.path_);
  owns_path_ = std::exchange(other.owns_path_, false);
  return *this;
}

// Defined here, where Impl is complete, so unique_ptr<Impl> can destroy it.
UnixListener::~UnixListener() = default;

std::expected<UnixListener, UnixListenerError> UnixListener::bind(const base::Executor& ex,
                                                                  const std::filesystem::path& path,
                                                                  bool unlink_existing) {
  const std::string shown = path.string();
  // Every path but an empty one or a bare root has a parent; a bare file
  // name has the empty parent, which never exists.
  if (path.has_relative_path()) {
    // For "/run/x.sock" the parent is "/run". stat follows links, so a link to a directory counts
    // as an existing parent.
    const std::string parent = path.parent_path().string();
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
      return std::unexpected(UnixListenerError::invalid_path(
          fmt::format("parent directory '{}' does not exist", parent)));
    }
  }

  struct stat st {};
  const bool exists =
      ::stat(shown.c_str(), &st) == 0 || ::lstat(shown.c_str(), &st) == 0;  // dangling links too
  // Checks run in this order: a fresh lstat (its failure reported as Io), then link, then
  // non-socket, then permission to remove, then unlink. A regular file is therefore refused even
  // when unlink_existing is set.
  if (exists) {
    struct stat lst {};
    if (::lstat(shown.c_str(), &lst) != 0) {
      return std::unexpected(
          io_message(fmt::format("failed to stat '{}': {}", shown, os_text(errno))));
    }
    if (S_ISLNK(lst.st_mode)) {
      return std::unexpected(io_message(
          fmt::format("refusing to unlink symlink at '{}' (target type not verified)", shown)));
    }
    if (!S_ISSOCK(lst.st_mode)) {
      return std::unexpected(io_message(fmt::format(
          "refusing to unlink non-socket path '{}' (file_type is not a socket)", shown)));
    }
    if (!unlink_existing) {
      return std::unexpected(io_message(
          fmt::format("socket file '{}' already exists and unlink_existing=false", shown)));
    }
    if (::unlink(shown.c_str()) != 0) {
      return std::unexpected(io_message(
          fmt::format("failed to unlink existing socket '{}': {}", shown, os_text(errno))));
    }
  }

  local_stream::acceptor acceptor(ex);
  boost::system::error_code ec;
  // The endpoint's constructor reports its error by throwing, while the calls after it report
  // through ec; the catch folds both into one result.
  try {
    const local_stream::endpoint endpoint(shown);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  } catch (const boost::system::system_error& e) {
    // A path longer than a socket address holds.
    ec = e.code();
  }
  if (ec) return std::unexpected(UnixListenerError::io(IoError::from_code(ec)));
  // The path is stored as given. A relative path is resolved against the working directory current
  // when cleanup later runs.
  return UnixListener(std::make_unique<Impl>(std::move(acceptor)), path);
}

base::Task<base::IoResult<base::StreamPtr>> UnixListener::accept() {
  auto [ec, socket] = co_await impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  // Each accepted socket is wrapped as a UnixStream; an error ends only this call and leaves the
  // acceptor open.
  co_return std::make_unique<base::UnixStream>(std::move(socket));
}

base::IoResult<void> UnixListener::cleanup() {
  if (!owns_path_) return {};
  const std::string shown = path_.string();
  struct stat st {};
  // stat follows links, so a missing file or a dangling link here counts as success without
  // unlinking. Otherwise the current entry at the path is unlinked, whatever it now is.
  if (::stat(shown.c_str(), &st) != 0) return {};
  if (::unlink(shown.c_str()) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

std::expected<UnixListener, UnixListenerError> create_unix_listener(
    const base::Executor& ex, const UnixListenerConfig& config) {
  auto listener = UnixListener::bind(ex, config.path, config.unlink_existing);
  // A bind error is returned unchanged, and no chmod is attempted.
  if (!listener) return listener;
  if (config.mode) {
    const std::string shown = config.path.string();
    // The mode is cast to mode_t unchanged, so 0660 gives owner and group read and write; chmod
    // follows links at the path.
    if (::chmod(shown.c_str(), static_cast<mode_t>(*config.mode)) != 0) {
      const int err = errno;
      // The listener closes here; its file stays where it is.
      return std::unexpected(
          io_message(fmt::format("failed to set permissions on '{}': {}", shown, os_text(err))));
    }
  }
  return listener;
}

}  // namespace wayvane::server::listener
