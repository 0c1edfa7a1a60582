// The AEAD TCP stream: chunk framing, nonces, end-of-stream and failure
// rules, and the write side.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <random>

#include "support/loopback.h"
#include "support/memory_stream.h"
#include "wayvane/protocol/shadowsocks/stream.h"

namespace wayvane::protocol::shadowsocks {
namespace {

using testing::MemoryState;
using testing::MemoryStream;
using testing::run_task;

// Every key and stream in these tests derives from this password, so a server stream and a
// hand-made Sealer or Opener always agree on the session key for a given salt.
const auto kPassword = base::as_bytes("stream-pass");

// Hands the password to the stream constructors as a fresh byte vector copied from kPassword.
std::vector<std::uint8_t> password() { return {kPassword.begin(), kPassword.end()}; }

// The session key for `method` and `salt`, the same key a stream derives, so a test can seal what
// a stream reads or open what it writes.
std::vector<std::uint8_t> key_for(CipherMethod method, std::span<const std::uint8_t> salt) {
  return *derive_key(method, kPassword, salt);
}

// The other end of a direction: seals chunks with a counter of its own.
struct Sealer {
  CipherMethod method;
  std::vector<std::uint8_t> key;
  // Next nonce number: each block takes one, so each chunk advances it by two.
  std::uint64_t counter;

  // Seals `plain` as one AEAD block under the current nonce and then advances it, so blocks must
  // be sealed in the order they go on the wire.
  std::string block(std::span<const std::uint8_t> plain) {
    auto sealed = aead_encrypt_raw(method, key, NonceCounter(counter++).current(), plain);
    return {sealed->begin(), sealed->end()};
  }
  // One wire chunk: a two-byte big-endian length sealed as its own block, then the payload block.
  // With the 16-byte tag of these methods, "abc" becomes 18 + 19 = 37 bytes and an empty payload
  // 18 + 16 = 34.
  std::string chunk(const std::string& payload) {
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(payload.size() >> 8),
                                    static_cast<std::uint8_t>(payload.size())};
    // The length block is sealed into a named string first so that it takes the lower nonce before
    // the payload block is sealed.
    std::string out = block(length);
    // An empty payload is sealed too: its block is the bare tag.
    return out + block(base::as_bytes(payload));
  }
  // In order: the operands of + may be evaluated in any order.
  std::string chunks(std::initializer_list<std::string> payloads) {
    std::string out;
    for (const auto& p : payloads) out += chunk(p);
    return out;
  }
};

// Opens what a stream wrote: the salt when `salt` is set, then chunks.
struct Opener {
  CipherMethod method;
  std::vector<std::uint8_t> key;
  std::uint64_t counter;

  // Opens the first `n` bytes of `wire` under the next nonce and drops them from `wire` whether or
  // not they open.
  std::optional<std::vector<std::uint8_t>> block(std::string& wire, std::size_t n) {
    auto opened = aead_decrypt_raw(method, key, NonceCounter(counter++).current(),
                                   base::as_bytes(wire).first(n));
    wire.erase(0, n);
    if (!opened) return std::nullopt;
    return *opened;
  }
  // The payloads of every chunk in `wire`.
  std::vector<std::string> chunks(std::string wire) {
    std::vector<std::string> out;
    while (!wire.empty()) {
      auto length = block(wire, kLengthBlock);
      // A marker string takes the place of the payloads, so a failed open shows up in the caller's
      // comparison.
      if (!length) return {"<bad length block>"};
      // The opened length, big-endian, counts only payload bytes, so the payload block is that
      // plus the tag.
      const std::size_t n = ((*length)[0] << 8) | (*length)[1];
      auto payload = block(wire, n + kTagLength);
      if (!payload) return {"<bad payload block>"};
      out.emplace_back(payload->begin(), payload->end());
    }
    return out;
  }
};

// Reads until two reads in a row return 0, or a read fails; after a failure
// one more read shows what follows it ("<error> / again: <error or EOF>").
// A zero-byte read followed by data shows as "|" in `zero_reads`.
struct ReadAll {
  std::string data;
  std::string zero_reads;
  std::string end;
};

// Sums up the read made after a failure: the error text, "EOF" for a zero-byte read, or "data"
// when bytes still come.
std::string outcome(const base::IoResult<std::size_t>& r) {
  if (!r) return r.error().to_string();
  return *r == 0 ? "EOF" : "data";
}

// Drives `stream` on the test's own loop with reads of `chunk` bytes. If 1000 reads pass without
// an end, `end` stays empty and the caller's comparison fails.
ReadAll read_all(base::AsyncStream& stream, std::size_t chunk) {
  return run_task([](base::AsyncStream& s, std::size_t size) -> base::Task<ReadAll> {
    ReadAll out;
    std::vector<std::uint8_t> buf(size);
    bool after_zero = false;
    for (int i = 0; i < 1000; ++i) {
      auto n = co_await s.read_some(buf);
      if (!n) {
        out.end = n.error().to_string() + " / again: " + outcome(co_await s.read_some(buf));
        co_return out;
      }
      // A single zero-byte read is not the end: the stream returns 0 once for a zero-length chunk,
      // and reading goes on.
      if (*n == 0) {
        if (after_zero) {
          out.end = "EOF";
          co_return out;
        }
        after_zero = true;
        continue;
      }
      if (after_zero) out.zero_reads += "|";
      after_zero = false;
      out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }(stream, chunk));
}

TEST(ShadowsocksStream, ServerReadsEdgeCases) {
  constexpr auto kMethod = CipherMethod::Aes256Gcm;
  // The stream is handed this key directly, so only its nonces and framing are under test, not key
  // derivation.
  const std::vector<std::uint8_t> key = key_for(kMethod, std::vector<std::uint8_t>(32, 5));
  const std::string big(40000, 'x');
  const std::string kStaysFailed =
      "decryption failed: AEAD tag mismatch / again: decryption failed: AEAD tag mismatch";
  struct Case {
    const char* name;
    std::function<std::string(Sealer&)> input;  // what the client sends from nonce 2
    // Buffer size for each read_some; 4096 against a 40000-byte chunk means the opened chunk is
    // handed out over ten reads.
    std::size_t read_size;
    std::string data;
    std::string zero_reads;
    std::string end;
    // Reads of the wrapped stream (the two final end-of-stream reads
    // included); 0: not checked.
    std::size_t inner_reads = 0;
  };
  // An inner_reads of 3 means one read of the wrapped stream brought everything, followed by the
  // two end reads. For the 40000-byte chunk, the ten outer reads are therefore served from what
  // the stream already holds.
  const Case cases[] = {
      {"two chunks, one read",
       [](Sealer& s) {
         return s.chunks({"hello", "world"});
       },
       65536, "helloworld", "", "EOF", 3},
      {"40000-byte chunk read 4096 at a time", [&](Sealer& s) { return s.chunk(big); }, 4096, big,
       "", "EOF", 3},
      {"65535-byte chunk", [](Sealer& s) { return s.chunk(std::string(65535, 'm')); }, 65536,
       std::string(65535, 'm'), "", "EOF"},
      {"zero-length chunk reads as end of stream, then the next chunk",
       [](Sealer& s) {
         // The empty chunk between them makes one read return 0 before "def" arrives, which
         // read_all records as "|".
         return s.chunks({"abc", "", "def"});
       },
       65536, "abcdef", "|", "EOF"},
      {"zero-length chunk first",
       [](Sealer& s) {
         return s.chunks({"", "abc", "", "def"});
       },
       65536, "abcdef", "||", "EOF"},
      {"flipped bit in a zero-length chunk's tag",
       [](Sealer& s) {
         // The flipped byte is the last tag byte of the empty chunk's payload block. The valid
         // "def" chunk after it is never delivered, because the stream stays failed.
         auto w = s.chunks({"abc", ""});
         w[w.size() - 1] ^= 1;
         return w + s.chunk("def");
       },
       65536, "abc", "", kStaysFailed},
      {"end inside a zero-length chunk's tag",
       [](Sealer& s) {
         // 37 bytes for the "abc" chunk, 18 for the empty chunk's length block, then 8 of its 16
         // tag bytes. The end falls inside a block that was due, so it is an error.
         return s.chunks({"abc", ""}).substr(0, 37 + 18 + 8);
       },
       65536, "abc", "", "unexpected EOF in payload / again: EOF"},
      {"end inside a length block is clean",
       [](Sealer& s) {
         // 34 + 3 is the 37-byte "abc" chunk, and 9 more bytes stop halfway through the next
         // 18-byte length block. An end there reads as a plain end of stream.
         return s.chunks({"abc", "def"}).substr(0, 34 + 3 + 9);
       },
       65536, "abc", "", "EOF"},
      {"end inside a payload block",
       [](Sealer& s) {
         // 37 for "abc", 18 for the next length block, then 4 of the 22-byte "defghi" payload
         // block.
         return s.chunks({"abc", "defghi"}).substr(0, 37 + 18 + 4);
       },
       65536, "abc", "", "unexpected EOF in payload / again: EOF"},
      {"flipped bit in a length block",
       [](Sealer& s) {
         auto w = s.chunk("abc");
         // Byte 3 lies in the first 18-byte length block, so not even "abc" is delivered.
         w[3] ^= 1;
         return w;
       },
       65536, "", "", kStaysFailed},
      {"flipped bit in a payload block stays failed",
       [](Sealer& s) {
         auto w = s.chunks({"abc", "def"});
         // The last byte is in the tag of the "def" payload block; "abc" is still delivered before
         // the failure.
         w[w.size() - 1] ^= 1;
         return w;
       },
       65536, "abc", "", kStaysFailed},
      {"chunk sealed from nonce 0 does not open",
       [](Sealer& s) {
         // The server's read side starts at nonce 2, so a chunk sealed under nonce 0 fails its tag
         // check.
         s.counter = 0;
         return s.chunk("abc");
       },
       65536, "", "", kStaysFailed},
      {"nothing at all", [](Sealer&) { return std::string(); }, 65536, "", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at nonce 2, where the server stream's read counter begins, as checked just below.
    Sealer sealer{kMethod, key, 2};
    auto [inner, state] = MemoryStream::make(c.input(sealer));
    auto stream =
        ShadowsocksAeadStream::new_server(std::move(inner), kMethod, key, true, password());
    EXPECT_EQ(stream->read_counter(), 2u);
    const ReadAll got = read_all(*stream, c.read_size);
    // Sizes first, then a plain equality check, so a mismatch between the long strings is reported
    // without printing them.
    EXPECT_EQ(got.data.size(), c.data.size());
    EXPECT_TRUE(got.data == c.data);
    EXPECT_EQ(got.zero_reads, c.zero_reads);
    EXPECT_EQ(got.end, c.end);
    if (c.inner_reads != 0) EXPECT_EQ(state->reads, c.inner_reads);
    EXPECT_TRUE(state->output.empty());  // reading never writes
  }
}

TEST(ShadowsocksStream, ClientReadsServerSaltFirst) {
  for (auto method : {CipherMethod::Aes128Gcm, CipherMethod::ChaCha20IetfPoly1305}) {
    const std::size_t salt_size = salt_length(method);
    const std::string salt(salt_size, '\x11');
    // The server side seals from nonce 0 under a key derived from its salt. The client must take
    // the salt off the wire first to derive the same key.
    Sealer sealer{method, key_for(method, base::as_bytes(salt)), 0};
    // The write key plays no part in reading; any bytes of the method's key length do.
    const std::vector<std::uint8_t> write_key(key_length(method), 1);
    struct Case {
      std::string input;
      std::string data;
      std::string end;
    };
    // A salt cut one byte short, or no bytes at all, ends cleanly as EOF with no data.
    const Case cases[] = {
        {salt + sealer.chunks({"hi", "there"}), "hithere", "EOF"},
        {salt.substr(0, salt_size - 1), "", "EOF"},
        {"", "", "EOF"},
    };
    for (const auto& c : cases) {
      auto [inner, state] = MemoryStream::make(c.input);
      auto stream =
          ShadowsocksAeadStream::new_client(std::move(inner), method, write_key, password());
      const ReadAll got = read_all(*stream, 7);
      EXPECT_EQ(got.data, c.data);
      EXPECT_EQ(got.end, c.end);
    }
  }
}

TEST(ShadowsocksStream, ServerWritesItsSaltFirst) {
  for (auto method :
       {CipherMethod::Aes128Gcm, CipherMethod::Aes256Gcm, CipherMethod::ChaCha20IetfPoly1305}) {
    SCOPED_TRACE(method_name(method));
    const std::size_t salt_size = salt_length(method);
    const std::vector<std::uint8_t> read_key(key_length(method), 2);
    {  // Shut down without writing: nothing at all, not even a salt.
      auto [inner, state] = MemoryStream::make("");
      auto stream =
          ShadowsocksAeadStream::new_server(std::move(inner), method, read_key, true, password());
      ASSERT_TRUE(run_task(stream->shutdown()));
      EXPECT_TRUE(state->output.empty());
      EXPECT_TRUE(state->shut_down);
    }
    auto [inner, state] = MemoryStream::make("");
    auto stream =
        ShadowsocksAeadStream::new_server(std::move(inner), method, read_key, true, password());
    // A write of zero bytes sends the salt alone.
    EXPECT_EQ(*run_task(stream->write_some({})), 0u);
    ASSERT_EQ(state->output.size(), salt_size);
    // A long write goes out as chunks of 0x3FFF bytes, the most that the
    // deployed servers accept in one chunk. One write takes a whole batch of
    // them (what the stream prefers per call) while the process lends bulk
    // buffers, five once they are all out.
    const std::size_t batch = stream->preferred_io_size();
    // The batch is a whole number of 16383-byte chunks and exceeds 90000, so a 90000-byte write
    // fits in one call while bulk buffers are free.
    ASSERT_EQ(batch % 16383, 0u);
    ASSERT_GT(batch, 90000u);
    // 100000 bytes more than a batch, so the first write must stop at exactly one batch.
    const std::vector<std::uint8_t> payload(batch + 100000, 0x5A);
    EXPECT_EQ(*run_task(stream->write_some(payload)), batch);
    // 90000 = 5 × 16383 + 8085: six chunks, the last one short.
    EXPECT_EQ(*run_task(stream->write_some(std::span(payload).first(90000))), 90000u);
    {
      std::vector<base::BulkIoBufferPtr> held;
      while (auto bulk = base::take_bulk_io_buffer()) held.push_back(std::move(bulk));
      // Without a bulk buffer, one write takes five full chunks: 81915 of the 90000 bytes.
      EXPECT_EQ(*run_task(stream->write_some(std::span(payload).first(90000))), 5u * 16383);
      // 70000 is less than five full chunks (4 × 16383 + 4468), so it goes out whole.
      EXPECT_EQ(*run_task(stream->write_some(std::span(payload).first(70000))), 70000u);
    }
    // Each chunk spends two nonces: batch/16383 chunks, then 6, 5 and 5.
    EXPECT_EQ(stream->write_counter(), 2 * (batch / 16383 + 6 + 5 + 5));

    const std::string salt = state->output.substr(0, salt_size);
    Opener opener{method, key_for(method, base::as_bytes(salt)), 0};
    const std::string full(16383, 'Z');
    // Expected chunks in order: the first batch plus the five full chunks of the 90000 write, its
    // 8085-byte tail, five full chunks from the starved write and four from the 70000 write, then
    // the 4468-byte tail. The 0x5A bytes read back as 'Z'.
    std::vector<std::string> expected(batch / 16383 + 5, full);
    expected.push_back(std::string(90000 - 5 * 16383, 'Z'));
    expected.insert(expected.end(), 5 + 4, full);
    expected.push_back(std::string(70000 - 4 * 16383, 'Z'));
    EXPECT_EQ(opener.chunks(state->output.substr(salt_size)), expected);
  }
}

// The salt of our response stream goes into the listener's filter before it
// is sent: that stream, sent back to the listener, would open as a request.
TEST(ShadowsocksStream, ServerRemembersTheSaltItSends) {
  auto filter = std::make_shared<SaltFilter>();
  for (auto method : {CipherMethod::Aes128Gcm, CipherMethod::ChaCha20IetfPoly1305}) {
    auto [inner, state] = MemoryStream::make("");
    const std::vector<std::uint8_t> read_key(key_length(method), 2);
    auto stream = ShadowsocksAeadStream::new_server(std::move(inner), method, read_key, true,
                                                    {'p', 'w'}, filter);
    ASSERT_EQ(*run_task(stream->write_some(base::as_bytes("answer"))), 6u);
    const auto sent = base::as_bytes(state->output).first(salt_length(method));
    // The insert is refused, which shows the stream put its own salt into the filter before
    // sending it.
    EXPECT_FALSE(filter->insert(sent));
  }
}

TEST(ShadowsocksStream, ClientWritesFromNonceTwo) {
  const std::vector<std::uint8_t> key(16, 8);
  auto [inner, state] = MemoryStream::make("");
  auto stream =
      ShadowsocksAeadStream::new_client(std::move(inner), CipherMethod::Aes128Gcm, key, password());
  EXPECT_EQ(*run_task(stream->write_some(base::as_bytes("abc"))), 3u);
  Opener opener{CipherMethod::Aes128Gcm, key, 2};
  // The whole output opens as chunks from nonce 2 under the given key, so this client stream
  // writes no salt ahead of them.
  EXPECT_EQ(opener.chunks(state->output), std::vector<std::string>{"abc"});
}

TEST(ShadowsocksStream, ClientAndServerRoundTrip) {
  std::mt19937 rng(7);
  std::string data(300000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (auto method :
       {CipherMethod::Aes128Gcm, CipherMethod::Aes256Gcm, CipherMethod::ChaCha20IetfPoly1305}) {
    SCOPED_TRACE(method_name(method));
    const std::vector<std::uint8_t> key(key_length(method), 4);
    // Client to server: the client's writes from nonce 2 are what a server
    // stream reads after the handshake.
    auto [client_inner, client_state] = MemoryStream::make("");
    auto client =
        ShadowsocksAeadStream::new_client(std::move(client_inner), method, key, password());
    for (std::size_t at = 0; at < data.size();) {
      // Steps of 1 + at % 50000 bytes grow 1, 2, 4, 8 and so on until they wrap, so writes of very
      // different sizes are mixed.
      const std::size_t step = std::min<std::size_t>(data.size() - at, 1 + (at % 50000));
      // Advances by the count accepted, since a write may take less than it was offered.
      at += *run_task(client->write_some(base::as_bytes(data).subspan(at, step)));
    }
    auto [server_inner, server_state] = MemoryStream::make(client_state->output);
    server_state->max_read = 1000;  // blocks arrive in pieces
    auto server =
        ShadowsocksAeadStream::new_server(std::move(server_inner), method, key, true, password());
    const ReadAll upstream = read_all(*server, 3000);
    EXPECT_TRUE(upstream.data == data);
    EXPECT_EQ(upstream.end, "EOF");

    // Server to client: salt first, then chunks from nonce 0.
    for (std::size_t at = 0; at < data.size();) {
      // Each write offers everything left, and the loop continues until the stream has taken all
      // of it.
      at += *run_task(server->write_some(base::as_bytes(data).subspan(at)));
    }
    auto [back_inner, back_state] = MemoryStream::make(server_state->output);
    // The reader derives its read key from the salt at the front of the output and the password.
    // `key` only sets what it would write.
    auto reader = ShadowsocksAeadStream::new_client(std::move(back_inner), method, key, password());
    const ReadAll downstream = read_all(*reader, 200000);
    EXPECT_TRUE(downstream.data == data);
    EXPECT_EQ(downstream.end, "EOF");
  }
}

base::Task<void> send_and_close(testing::tcp::socket& socket, const std::string& data) {
  co_await boost::asio::async_write(socket, boost::asio::buffer(data), boost::asio::use_awaitable);
  // Shutting down the send side gives the receiving socket its end of stream, which ends
  // pump_through's loop.
  socket.shutdown(testing::tcp::socket::shutdown_send);
}

// Sends `data` through a loopback connection and hands the receiving end to
// write_from until its end: the bytes write_from counted.
base::Task<std::size_t> pump_through(ShadowsocksAeadStream& stream, const std::string& data) {
  auto sockets = co_await testing::tcp_pair();
  // The sender runs beside this coroutine on the same executor, so write_from can wait for bytes
  // that are still being sent.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        send_and_close(sockets.first, data), boost::asio::detached);
  base::TcpStream source(std::move(sockets.second));
  std::size_t total = 0;
  for (;;) {
    auto n = co_await stream.write_from(source);
    // SIZE_MAX on failure never equals a sent size, so the caller's comparison fails.
    if (!n) co_return SIZE_MAX;
    // Zero from write_from marks the source's end; `total` is every byte it took from the socket.
    if (*n == 0) co_return total;
    total += *n;
  }
}

TEST(ShadowsocksStream, WriteFromSealsWhatTheSocketBrings) {
  std::mt19937 rng(11);
  std::string data(2'500'000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (auto method :
       {CipherMethod::Aes128Gcm, CipherMethod::Aes256Gcm, CipherMethod::ChaCha20IetfPoly1305}) {
    // Bulk buffers free, and all of them lent elsewhere (five chunks a
    // batch); an empty source sends nothing, not even the salt.
    for (const auto& [starved, sent] :
         {std::pair{false, data}, std::pair{true, data}, std::pair{false, std::string()}}) {
      SCOPED_TRACE(
          fmt::format("{} starved={} bytes={}", method_name(method), starved, sent.size()));
      std::vector<base::BulkIoBufferPtr> held;
      // In the starved case, every lent bulk buffer is taken and held until this iteration ends.
      while (starved) {
        auto bulk = base::take_bulk_io_buffer();
        if (!bulk) break;
        held.push_back(std::move(bulk));
      }
      const std::vector<std::uint8_t> read_key(key_length(method), 3);
      auto [inner, state] = MemoryStream::make("");
      auto stream =
          ShadowsocksAeadStream::new_server(std::move(inner), method, read_key, true, password());
      EXPECT_EQ(run_task(pump_through(*stream, sent)), sent.size());
      // With an empty source the stream writes nothing at all, not even its salt.
      if (sent.empty()) {
        EXPECT_TRUE(state->output.empty());
        continue;
      }
      const std::size_t salt_size = salt_length(method);
      const std::string salt = state->output.substr(0, salt_size);
      Opener opener{method, key_for(method, base::as_bytes(salt)), 0};
      std::string joined;
      std::size_t largest = 0;
      const auto chunks = opener.chunks(state->output.substr(salt_size));
      for (const auto& chunk : chunks) {
        joined += chunk;
        largest = std::max(largest, chunk.size());
      }
      EXPECT_TRUE(joined == sent);
      // However the socket delivers bytes, no chunk exceeds 16383 bytes.
      EXPECT_LE(largest, 16383u);
      // Two nonces per chunk: one for the length block, one for the payload.
      EXPECT_EQ(stream->write_counter(), 2 * chunks.size());
    }
  }
}

}  // namespace
}  // namespace wayvane::protocol::shadowsocks
