// The Unix-socket listener's refusals, replacement of stale sockets,
// permissions and cleanup; the transparent listener's destination lookup and
// error texts.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "wayvane/server/listener/transparent.h"
#include "wayvane/server/listener/unix.h"

namespace wayvane::server::listener {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A uniquely named directory that is deleted recursively on destruction. The error_code overload
// keeps remove_all from throwing out of the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array. If the call
    // fails, path stays empty.
    char tmpl[] = "/tmp/wayvane-listener-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A socket file left behind by a process that did not clean up.
void make_stale_socket(const fs::path& path) {
  // Binding creates the socket file. Closing without unlinking leaves a socket file that nothing
  // listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates the path to fit sun_path and always terminates it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

class UnixListenerTest : public ::testing::Test {
 protected:
  asio::io_context context;
  TempDir dir;
  fs::path sock() const { return dir.path / "l.sock"; }
  // unlink allows replacing an existing socket file, as the error text "unlink_existing=false"
  // shows. mode, when given, sets the file's permission bits.
  std::expected<UnixListener, UnixListenerError> create(fs::path path, bool unlink,
                                                        std::optional<std::uint32_t> mode = {}) {
    return create_unix_listener(context.get_executor(),
                                UnixListenerConfig::from_compiled(path.string(), unlink, mode));
  }
};

TEST_F(UnixListenerTest, RefusesWhatItMustNotReplace) {
  // The parent directory is missing, so creation fails with InvalidPath and the message names that
  // parent.
  const auto missing = dir.path / "no" / "x.sock";
  auto r = create(missing, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UnixListenerError::Kind::InvalidPath);
  EXPECT_EQ(r.error().to_string(), "invalid socket path: parent directory '" +
                                       (dir.path / "no").string() + "' does not exist");

  // A bare relative name has an empty parent path, which the message quotes as ''.
  auto bare = create("bare.sock", true);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().to_string(), "invalid socket path: parent directory '' does not exist");

  // A regular file at the path is refused with unlink false and with unlink true, and the check
  // after the loop confirms it is still there.
  std::ofstream(sock()) << "data";
  for (bool unlink : {false, true}) {
    auto file = create(sock(), unlink);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(), "I/O error: refusing to unlink non-socket path '" +
                                            sock().string() + "' (file_type is not a socket)");
  }
  EXPECT_TRUE(fs::is_regular_file(sock()));

  // The link points nowhere. It is refused without being followed, and it survives.
  const auto link = dir.path / "dangling.sock";
  fs::create_symlink(dir.path / "nowhere", link);
  auto linked = create(link, true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), "I/O error: refusing to unlink symlink at '" +
                                            link.string() + "' (target type not verified)");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(UnixListenerTest, StaleSocketIsReplacedOnlyWhenAllowed) {
  // A socket file with no listener behind it is refused unless unlinking is allowed. When it is
  // replaced, the new listener owns the path.
  make_stale_socket(sock());
  auto refused = create(sock(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "I/O error: socket file '" + sock().string() +
                                             "' already exists and unlink_existing=false");
  auto replaced = create(sock(), true);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_TRUE(replaced->owns_path());
}

TEST_F(UnixListenerTest, AppliesTheModeAcceptsAndCleansUp) {
  // lstat inspects the socket file itself rather than anything it might point to. The result must
  // be a socket with exactly 0660 permissions.
  auto listener = create(sock(), false, 0660);
  ASSERT_TRUE(listener) << listener.error().to_string();
  struct stat st {};
  ASSERT_EQ(::lstat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  asio::local::stream_protocol::socket client(context);
  client.connect(asio::local::stream_protocol::endpoint(sock().string()));
  // The connect on the previous line already completed against the listen backlog, so the spawned
  // accept finishes at once and run() returns when the io_context has no work left.
  auto accepted = asio::co_spawn(context, listener->accept(), asio::use_future);
  context.run();
  auto stream = accepted.get();
  ASSERT_TRUE(stream);
  asio::write(client, asio::buffer("hi", 2));
  std::array<std::uint8_t, 2> buf{};
  // run() returned because it ran out of work; restart() is needed before it can run the read.
  context.restart();
  auto read = asio::co_spawn(context, (*stream)->read_some(buf), asio::use_future);
  context.run();
  EXPECT_EQ(read.get().value_or(0), 2u);

  // Dropping a moved-from listener removes nothing; cleanup removes the file.
  UnixListener moved = std::move(*listener);
  // cleanup() removes the socket file and reports success. The second call, on a file that is
  // already gone, must also succeed.
  EXPECT_TRUE(moved.cleanup());
  EXPECT_FALSE(fs::exists(sock()));
  // Someone else removed it already: still fine.
  EXPECT_TRUE(moved.cleanup());
}

TEST_F(UnixListenerTest, WithoutModeTheFileKeepsWhatTheSystemGave) {
  auto listener = create(sock(), false);
  ASSERT_TRUE(listener);
  // umask can only be read by setting it, so it is set to 0 and the old value is restored at once.
  // With mask 022 the file is expected to be 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::lstat(sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
}

// A plain loopback connection that was never redirected has no original destination, so the lookup
// fails with NoOriginalDestination.
TEST(TransparentListener, PlainConnectionHasNoOriginalDestination) {
  asio::io_context context;
  auto listener = TransparentListener::bind(
      context.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener);
  auto local = listener->local_addr();
  ASSERT_TRUE(local);
  asio::ip::tcp::socket client(context);
  client.connect(*local);
  auto accepted = asio::co_spawn(context, listener->accept(), asio::use_future);
  context.run();
  auto conn = accepted.get();
  ASSERT_TRUE(conn);
  // The accepted peer must be the client socket's own local endpoint.
  EXPECT_EQ(conn->peer, client.local_endpoint());
  auto dst = get_original_destination(conn->stream->socket().native_handle());
  ASSERT_FALSE(dst);
  EXPECT_EQ(dst.error().kind(), TransparentError::Kind::NoOriginalDestination);
}

TEST(TransparentListener, ErrorTexts) {
  // The I/O error text carries the system's message and the errno number.
  EXPECT_EQ(TransparentError::io(base::IoError::from_os(EPERM)).to_string(),
            "I/O error: Operation not permitted (os error 1)");
  EXPECT_EQ(TransparentError(TransparentError::Kind::Unsupported).to_string(),
            "transparent proxy is not supported on this platform");
  EXPECT_EQ(TransparentError(TransparentError::Kind::NoOriginalDestination).to_string(),
            "no original destination found for this connection");
  EXPECT_EQ(TransparentError(TransparentError::Kind::PrivilegeRequired).to_string(),
            "privilege required for transparent proxy");
}

}  // namespace
}  // namespace wayvane::server::listener
