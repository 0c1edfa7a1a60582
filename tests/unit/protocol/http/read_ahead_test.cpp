#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/protocol/http/read_ahead.h"

namespace wayvane::protocol::http {
namespace {

using testing::MemoryStream;
using testing::run_task;

std::string read(base::AsyncStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto got =
      run_task(s.read_some(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
  return got ? out.substr(0, *got) : "<error>";
}

// Byte-wise reads are served from chunks; nothing read ahead is lost, and
// once reading ahead stops the rest goes straight to the inner stream.
TEST(ReadAheadStream, ServesByteReadsFromChunksAndLosesNothing) {
  auto [inner, state] = MemoryStream::make("HEAD\r\n\r\nbody-and-more");
  ReadAheadStream s(std::move(inner), 8);
  std::string head;
  while (!head.ends_with("\r\n\r\n") && head.size() < 40) head += read(s, 1);
  EXPECT_EQ(head, "HEAD\r\n\r\n");
  EXPECT_EQ(state->reads, 1u);  // eight bytes, one read of the inner stream
  EXPECT_EQ(s.buffered(), 0u);
  EXPECT_EQ(read(s, 2), "bo");  // read ahead again: a chunk of 8
  s.stop_reading_ahead();
  EXPECT_EQ(s.as_plain_tcp(), nullptr);
  EXPECT_EQ(read(s, 100), "dy-and");  // the rest of that chunk first
  EXPECT_FALSE(s.holds_buffer());     // nothing left in it: let go
  EXPECT_EQ(read(s, 1), "-");         // then straight from the inner stream
  EXPECT_EQ(state->remaining(), "more");
  EXPECT_EQ(read(s, 100), "more");
  EXPECT_EQ(read(s, 100), "");
}

// A tunnel whose head was read exactly holds no buffer once reading ahead
// stops: its relay reads the socket directly and never comes back here.
TEST(ReadAheadStream, LetsGoOfItsBufferWhenReadingAheadStopsWithNothingLeft) {
  auto [inner, state] = MemoryStream::make("HEAD\r\n\r\n");
  ReadAheadStream s(std::move(inner), 64);
  std::string head;
  while (!head.ends_with("\r\n\r\n") && head.size() < 40) head += read(s, 1);
  EXPECT_EQ(head, "HEAD\r\n\r\n");
  EXPECT_TRUE(s.holds_buffer());
  s.stop_reading_ahead();
  EXPECT_FALSE(s.holds_buffer());
}

}  // namespace
}  // namespace wayvane::protocol::http
