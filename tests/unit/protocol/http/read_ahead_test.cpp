#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/base/prefixed_stream.h"
#include "wayvane/protocol/http/forward_server.h"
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

// What the wrapper holds is handed out without a read, and only that: an
// empty buffer or a fill in flight holds nothing.
TEST(ReadAheadStream, HandsOutWhatItHoldsWithoutARead) {
  auto [inner, state] = MemoryStream::make("abcdefgh-rest");
  ReadAheadStream s(std::move(inner), 8);
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(s.read_held(buf), 0u);
  EXPECT_EQ(read(s, 1), "a");
  EXPECT_EQ(s.read_held(buf), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "bcde");
  EXPECT_EQ(s.read_held(buf), 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "fgh");
  EXPECT_EQ(s.read_held(buf), 0u);
  EXPECT_EQ(state->reads, 1u);
  EXPECT_EQ(read(s, 100), "-rest");
}

// With nothing read ahead of its own, the wrapper hands out what the inner
// stream holds, without a read and without filling a buffer of its own.
TEST(ReadAheadStream, WithNothingOfItsOwnHandsOutWhatTheInnerStreamHolds) {
  auto [inner, state] = MemoryStream::make("abcdef");
  state->held = 4;
  ReadAheadStream s(std::move(inner), 8);
  const auto held = s.held();
  EXPECT_EQ(std::string(held.begin(), held.end()), "abcd");
  std::array<std::uint8_t, 3> buf{};
  EXPECT_EQ(s.read_held(buf), 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
  EXPECT_EQ(state->reads, 0u);
  EXPECT_FALSE(s.holds_buffer());
  EXPECT_EQ(read(s, 100), "def");
}

// A head is taken from held bytes where the streams hold them (the replayed
// prefix, then what the inner stream holds) and read where they do not; it
// ends exactly at its blank line, leaving the body in the stream.
TEST(ReadAheadStream, HeadReadsTakeHeldBytesAndStopAtTheBlankLine) {
  const std::string head = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n";
  auto [inner, state] = MemoryStream::make(head.substr(10) + "BODY");
  state->held = 20;  // part of the head is held, the rest must be read
  const std::string line = head.substr(0, 10);
  base::PrefixedStream s(std::vector<std::uint8_t>(line.begin(), line.end()), std::move(inner));
  auto got = run_task(read_request_head(s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, head);
  EXPECT_EQ(state->remaining(), "BODY");
  // One read per byte that was not held.
  EXPECT_EQ(state->reads, head.size() - 10 - 20);
}

// A head's limits hold alike whether its bytes are held (scanned in place)
// or read one at a time, and a head taken from held bytes leaves what
// follows it in the stream.
TEST(ReadAheadStream, HeadLimitsHoldWhetherTheBytesAreHeldOrRead) {
  std::string many_lines = "GET http://a/ HTTP/1.1\r\n";
  for (std::size_t i = 0; i < kMaxHeadLineEnds; ++i) many_lines += "X: y\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::string outcome;  // the head, or the error
    std::string rest;     // left in the stream
  };
  const Case cases[] = {
      {"whole", "GET http://a/ HTTP/1.1\r\n\r\nBODY", "GET http://a/ HTTP/1.1\r\n\r\n", "BODY"},
      {"too many lines", many_lines + "\r\nBODY", "TooManyHeaders", "\r\nBODY"},
      {"too large", "GET /" + std::string(kMaxHeadBytes - 5, 'a') + "BODY", "HeaderTooLarge",
       "BODY"},
      {"cut short", "GET http://a/ HTTP/1.1\r\n",
       "MalformedRequest(\"unexpected EOF reading request\")", ""},
  };
  for (const auto& c : cases) {
    for (const bool held : {false, true}) {
      auto [inner, state] = MemoryStream::make(c.input);
      if (held) state->held = c.input.size();
      auto got = run_task(read_request_head(*inner));
      EXPECT_EQ(got ? *got : got.error().debug(), c.outcome) << c.name << " held=" << held;
      EXPECT_EQ(state->remaining(), c.rest) << c.name << " held=" << held;
      if (held) EXPECT_EQ(state->reads, c.rest.empty() && !got ? 1u : 0u) << c.name;
    }
  }
}

// Prefix bytes come first and are never mixed with the inner stream's held
// bytes in one call; once replayed, the inner stream's held bytes follow.
TEST(PrefixedStream, ReadHeldReplaysThePrefixThenWhatTheInnerStreamHolds) {
  auto [inner, state] = MemoryStream::make("INNER");
  state->held = 3;
  base::PrefixedStream s({'a', 'b'}, std::move(inner));
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(s.read_held(buf), 2u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "ab");
  EXPECT_EQ(s.read_held(buf), 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "INN");
  EXPECT_EQ(s.read_held(buf), 0u);
  EXPECT_EQ(read(s, 100), "ER");
}

}  // namespace
}  // namespace wayvane::protocol::http
