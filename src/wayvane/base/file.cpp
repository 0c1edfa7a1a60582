#include "wayvane/base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wayvane/base/text.h"

namespace wayvane::base {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string file_size_error(std::string_view label, std::size_t limit) {
  return fmt::format("{} file exceeds maximum size of {} bytes", label, limit);
}

std::expected<std::string, std::string> read_bounded_file(const std::filesystem::path& path,
                                                          std::size_t limit, std::string_view label,
                                                          FileKinds kinds) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  const bool regular_only = kinds == FileKinds::RegularOnly;
  struct stat info {};
  // Looked at before opening, so that no device is ever opened for a name
  // that is refused anyway; checked again on the open descriptor below,
  // since the name may have been replaced in between.
  if (regular_only) {
    if (::stat(native.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  }
  // O_NONBLOCK makes opening a FIFO without a writer return at once; it is
  // cleared before reading so that regular reads behave as usual.
  FileDescriptor fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (regular_only && !S_ISREG(info.st_mode)) {
    return std::unexpected(std::string("not a regular file"));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(os_error_text(errno));
  }
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::unexpected(file_size_error(label, limit));
  }

  // Read through a limit of one byte more than the bound: a file whose
  // reported length was wrong (pipes, special files, growing files) is
  // caught without holding more than bound + 1 bytes.
  const std::size_t cap = limit + 1;
  std::string data;
  data.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1
                               : std::min<std::size_t>(cap, 8192));
  std::size_t used = 0;
  while (used < cap) {
    if (used == data.size()) data.resize(std::min(cap, data.size() * 2));
    const std::size_t want = std::min(data.size(), cap) - used;
    const ssize_t n = ::read(fd.get(), data.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  if (data.size() > limit) return std::unexpected(file_size_error(label, limit));
  return data;
}

}  // namespace wayvane::base
