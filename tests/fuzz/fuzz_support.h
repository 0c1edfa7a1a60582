// Shared by the fuzz targets: draining a stream, running one coroutine to
// completion on a process-wide single-threaded io_context (no thread per
// input), and a check that aborts with a message, so a broken property is a
// finding just like a sanitizer report.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wayvane/base/io.h"

namespace wayvane::fuzz {

inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Everything `stream` yields until its end (or a failure).
inline base::Task<std::string> drain(base::AsyncStream& stream) {
  std::string out;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

inline boost::asio::io_context& context() {
  static boost::asio::io_context instance;
  return instance;
}

// Runs `task` until it completes. Every stream a target hands in completes
// at once, so the context never waits on a timer or a socket for long.
template <class T>
T run(base::Task<T> task) {
  auto& io = context();
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  check(result.has_value(), "task did not complete");
  return std::move(*result);
}

inline void run(base::Task<void> task) {
  auto& io = context();
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  check(done, "task did not complete");
}

}  // namespace wayvane::fuzz
