// The Shadowsocks AEAD TCP stream, reading side, over an in-memory stream.
// The first byte picks one of two kinds of input:
// - hostile bytes read as the peer's direction (salt, length and payload
//   blocks, end of stream anywhere) by a client stream (salt first) or a
//   server stream (keyed already, the key possibly of the wrong length);
// - a round trip: our own writer seals plaintext in writes of chosen sizes
//   under a password taken from the input, the wire may then be cut or have
//   one byte flipped, and a reader of the other side reads it back.
// Reads use input-chosen buffer sizes and the wrapped stream hands out
// input-chosen pieces, so every block boundary lands everywhere.
// Properties: the round trip reads back exactly the plaintext of the chunks
// before the cut or the flip; a cut inside a payload block is the "unexpected
// EOF in payload" error and any other cut a clean end; a flipped byte fails
// with the tag error; a block that failed to open fails every later read.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "support/memory_stream.h"
#include "wayvane/protocol/shadowsocks/stream.h"

namespace ss = wayvane::protocol::shadowsocks;
using wayvane::base::IoError;
using wayvane::base::Task;
using wayvane::fuzz::check;
using wayvane::testing::MemoryStream;

namespace {

constexpr std::size_t kMaxPlaintext = 256 * 1024;
constexpr std::size_t kWriteChunk = 0x3FFF;  // what our writer puts in one chunk

ss::CipherMethod pick_method(FuzzedDataProvider& in) {
  return static_cast<ss::CipherMethod>(in.ConsumeIntegralInRange<int>(0, 2));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct ReadOutcome {
  std::string data;
  std::optional<IoError> error;
  // After an error: the read after it failed too.
  bool failed_again = false;
};

// Reads until the end of the stream or a failure, `buffer` bytes at a time.
// A zero-length chunk reads as an end without ending the wrapped stream, so
// reading goes on while input is left.
Task<ReadOutcome> read_back(wayvane::base::AsyncStream& stream,
                            const wayvane::testing::MemoryState& wire, std::size_t buffer,
                            bool zero_chunks_possible) {
  ReadOutcome out;
  std::vector<std::uint8_t> buf(buffer);
  // Every read either hands out a byte or consumes a whole block.
  for (std::size_t reads = 0; reads <= wire.input.size() + 2; ++reads) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      out.error = n.error();
      out.failed_again = !(co_await stream.read_some(buf)).has_value();
      co_return out;
    }
    if (*n == 0 && wire.position == wire.input.size()) co_return out;
    check(*n > 0 || zero_chunks_possible, "an end of stream before the wire ended");
    check(*n <= buf.size(), "a read handed out more than the buffer holds");
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  check(false, "the reader went on without reaching an end");
  co_return out;
}

Task<void> hostile(FuzzedDataProvider& in) {
  const auto method = pick_method(in);
  const bool client = in.ConsumeBool();
  const auto password = bytes_of(in.ConsumeRandomLengthString(64));
  std::vector<std::uint8_t> key;
  if (!client) {
    const std::size_t length =
        in.ConsumeBool() ? ss::key_length(method) : in.ConsumeIntegralInRange<std::size_t>(0, 40);
    key = in.ConsumeBytes<std::uint8_t>(length);
  }
  const auto buffer = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  const auto piece = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  auto [inner, wire] = MemoryStream::make(in.ConsumeRemainingBytesAsString());
  wire->max_read = piece;
  auto stream = client ? ss::ShadowsocksAeadStream::new_client(
                             std::move(inner), method,
                             std::vector<std::uint8_t>(ss::key_length(method), 7), password)
                       : ss::ShadowsocksAeadStream::new_server(std::move(inner), method, key, false,
                                                               password);
  const auto outcome = co_await read_back(*stream, *wire, buffer, true);
  check(outcome.data.size() <= wire->input.size(), "more plaintext than bytes on the wire");
  if (outcome.error && outcome.error->kind() == IoError::Kind::InvalidData) {
    check(outcome.failed_again, "a read after a failed block succeeded");
  }
}

// Where one sealed chunk sits on the wire and how much plaintext ends with it.
struct Chunk {
  std::size_t payload_begin;  // after its length block
  std::size_t end;
  std::size_t plaintext_end;
};

Task<void> round_trip(FuzzedDataProvider& in) {
  const auto method = pick_method(in);
  // The server side writes its salt first; the client side writes under the
  // key its handshake derived, from nonce 2.
  const bool server_writes = in.ConsumeBool();
  const auto password = bytes_of(in.ConsumeRandomLengthString(64));
  auto salt = in.ConsumeBytes<std::uint8_t>(ss::salt_length(method));
  salt.resize(ss::salt_length(method));
  const auto key = ss::derive_key(method, password, salt);
  check(key.has_value(), "a key derives from any password and salt");

  auto [writer_inner, written] = MemoryStream::make("");
  auto writer = server_writes ? ss::ShadowsocksAeadStream::new_server(std::move(writer_inner),
                                                                      method, *key, true, password)
                              : ss::ShadowsocksAeadStream::new_client(std::move(writer_inner),
                                                                      method, *key, password);
  std::string plaintext;
  std::vector<Chunk> chunks;
  const std::size_t salt_bytes = server_writes ? ss::salt_length(method) : 0;
  const std::size_t writes = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t w = 0; w < writes && plaintext.size() < kMaxPlaintext; ++w) {
    std::string data;
    if (in.ConsumeBool()) {
      data = in.ConsumeRandomLengthString(4096);
    } else {
      const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 90000);
      data.assign(length, in.ConsumeIntegral<char>());
    }
    std::size_t at = 0;
    do {
      const auto n = co_await writer->write_some(wayvane::base::as_bytes(data).subspan(at));
      check(n.has_value(), "a write to memory failed");
      check(*n > 0 || data.empty(), "a write took nothing");
      // The chunks this write sealed (after the salt, which the first write
      // of the server side sends).
      std::size_t wire_at = chunks.empty() ? salt_bytes : chunks.back().end;
      for (std::size_t done = 0; done < *n;) {
        const std::size_t part = std::min(*n - done, kWriteChunk);
        done += part;
        const std::size_t payload_begin = wire_at + ss::kLengthBlock;
        wire_at = payload_begin + part + ss::kTagLength;
        chunks.push_back({payload_begin, wire_at, plaintext.size() + at + done});
      }
      at += *n;
    } while (at < data.size());
    plaintext += data;
  }
  const std::size_t sealed_end = chunks.empty() ? (writes > 0 ? salt_bytes : 0) : chunks.back().end;
  check(written->output.size() == sealed_end, "the wire holds other than the salt and the chunks");

  std::string wire = written->output;
  enum class Damage : int { None, Cut, Flip };
  const auto damage = static_cast<Damage>(in.ConsumeIntegralInRange<int>(0, 2));
  const auto position =
      wire.empty() ? 0 : in.ConsumeIntegralInRange<std::size_t>(0, wire.size() - 1);
  // The chunks wholly before the damage read back; the one it hits decides.
  std::size_t intact = plaintext.size();
  const Chunk* hit = nullptr;
  if (damage != Damage::None && !wire.empty()) {
    if (damage == Damage::Cut) {
      wire.resize(position);
    } else {
      wire[position] = static_cast<char>(wire[position] ^ in.ConsumeIntegralInRange<int>(1, 255));
    }
    intact = 0;
    for (const auto& chunk : chunks) {
      if (chunk.end > position) {
        hit = &chunk;
        break;
      }
      intact = chunk.plaintext_end;
    }
  }

  // Tiny reads over a large wire would only make an input slow: at most a
  // few thousand reads each way.
  const std::size_t floor = wire.size() / 2048 + 1;
  const auto buffer = std::max(floor, in.ConsumeIntegralInRange<std::size_t>(1, 70000));
  const auto piece = std::max(floor, in.ConsumeIntegralInRange<std::size_t>(1, 70000));
  auto [reader_inner, state] = MemoryStream::make(wire);
  state->max_read = piece;
  auto reader = server_writes ? ss::ShadowsocksAeadStream::new_client(
                                    std::move(reader_inner), method,
                                    std::vector<std::uint8_t>(ss::key_length(method), 7), password)
                              : ss::ShadowsocksAeadStream::new_server(
                                    std::move(reader_inner), method, *key, false, password);
  const auto outcome = co_await read_back(*reader, *state, buffer, false);
  check(outcome.data == std::string_view(plaintext).substr(0, intact),
        "the bytes read back are not the plaintext sealed before the damage");
  if (damage == Damage::None || !hit) {
    check(!outcome.error, "an undamaged wire failed to read");
  } else if (damage == Damage::Cut) {
    if (position >= hit->payload_begin) {
      check(outcome.error && outcome.error->kind() == IoError::Kind::UnexpectedEof &&
                outcome.error->to_string() == "unexpected EOF in payload",
            "a cut inside a payload is not the payload EOF error");
    } else {
      check(!outcome.error, "a cut outside a payload is not a clean end");
    }
  } else {
    check(outcome.error && outcome.error->kind() == IoError::Kind::InvalidData &&
              outcome.error->to_string() == "decryption failed: AEAD tag mismatch",
          "a flipped byte is not the tag error");
    check(outcome.failed_again, "a read after a failed block succeeded");
  }
}

Task<void> one_input(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    co_await round_trip(in);
  } else {
    co_await hostile(in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  wayvane::fuzz::run(one_input(in));
  return 0;
}
