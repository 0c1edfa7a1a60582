// Where events go: nowhere by default, to standard error from the level that
// WAYVANE_LOG names. The setting is read once per process, so each case runs
// in a child process with its own environment and its standard error piped
// back.
#include "wayvane/base/events.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace wayvane::base {
namespace {

// Runs `body` in a child whose WAYVANE_LOG is `level` (unset when absent) and
// returns what it wrote to standard error.
template <class F>
std::string stderr_of_child(std::optional<const char*> level, F body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    if (level) {
      ::setenv("WAYVANE_LOG", *level, 1);
    } else {
      ::unsetenv("WAYVANE_LOG");
    }
    body();
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

void emit_one_of_each() {
  const Span span{"connection", {{"id", 7}}};
  trace("wayvane_core::relay", "trace event");
  debug("wayvane_core::relay", "debug event");
  info("wayvane_core::relay", "relay finished", {{"bytes", 12}, {"reason", "BothClosed"}}, &span);
  warn("wayvane_server", "warn event");
  error("wayvane_server", "error event");
  std::fprintf(stderr, "enabled: debug=%d info=%d\n", event_enabled(Level::Debug),
               event_enabled(Level::Info));
}

TEST(EventsToStderr, NothingByDefault) {
  EXPECT_EQ(stderr_of_child(std::nullopt, emit_one_of_each), "enabled: debug=0 info=0\n");
  EXPECT_EQ(stderr_of_child(" ", emit_one_of_each), "enabled: debug=0 info=0\n");
}

// Which of the five events each value writes (T D I W E), and whether it
// writes the line about a value not understood.
TEST(EventsToStderr, FormsOfTheValue) {
  struct Case {
    const char* value;
    const char* written;
    bool not_understood;
  };
  const Case cases[] = {
      {"Warn", "WE", false},
      {"WARNING", "WE", false},
      {"off", "", false},
      {"error,wayvane_core=debug", "DIE", false},
      {" info , wayvane_server = error ", "IE", false},
      {"wayvane_core::relay=trace", "TDI", false},
      {"wayvane_core=trace,wayvane_core::relay=warn", "", false},
      {"verbose", "IWE", true},
      {"1", "IWE", true},
      {"info,wayvane_server=loud", "IWE", true},
      {"=debug", "IWE", true},
  };
  const std::pair<char, const char*> markers[] = {{'T', "trace event"},
                                                  {'D', "debug event"},
                                                  {'I', "relay finished"},
                                                  {'W', "warn event"},
                                                  {'E', "error event"}};
  for (const Case& c : cases) {
    const std::string out = stderr_of_child(c.value, emit_one_of_each);
    std::string written;
    for (const auto& [letter, text] : markers) {
      if (out.find(text) != std::string::npos) written += letter;
    }
    EXPECT_EQ(written, c.written) << c.value << "\n" << out;
    const std::string note = std::string("wayvane: WAYVANE_LOG value \"") + c.value +
                             "\" not understood; logging at level info";
    EXPECT_EQ(out.find(note) != std::string::npos, c.not_understood) << c.value << "\n" << out;
  }
}

TEST(EventsToStderr, FromTheNamedLevelUp) {
  const std::string out = stderr_of_child("info", emit_one_of_each);
  EXPECT_EQ(out.find("trace event"), std::string::npos) << out;
  EXPECT_EQ(out.find("debug event"), std::string::npos) << out;
  EXPECT_NE(out.find(" INFO wayvane_core::relay: connection{id=7}: relay finished bytes=12 "
                     "reason=BothClosed\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN wayvane_server: warn event\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR wayvane_server: error event\n"), std::string::npos) << out;
  EXPECT_NE(out.find("enabled: debug=0 info=1\n"), std::string::npos) << out;

  const std::string all = stderr_of_child("TRACE", emit_one_of_each);
  EXPECT_NE(all.find("TRACE wayvane_core::relay: trace event\n"), std::string::npos) << all;
  EXPECT_NE(all.find("DEBUG wayvane_core::relay: debug event\n"), std::string::npos) << all;
}

}  // namespace
}  // namespace wayvane::base
