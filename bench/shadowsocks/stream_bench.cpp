// User-space cost of the Shadowsocks stream, per method: sealing through
// write_some into a stream that discards, and opening through read_some from
// memory (caller buffers of the stream's preferred_io_size by default, as the
// relay uses), next to the bare AEAD (one EVP seal per 16 KiB block) on the
// same core, in GB per second of the process's CPU time. No sockets: the
// kernel's share of a tunnel is what peerbench adds on top.
//
//   bench_shadowsocks_stream [megabytes=1024] [io-bytes=preferred_io_size]
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/memory_stream.h"
#include "wayvane/protocol/shadowsocks/stream.h"

namespace {

using namespace wayvane;
namespace ss = protocol::shadowsocks;

// Takes everything, keeps nothing.
class NullStream final : public base::AsyncStream {
 public:
  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override {
    co_return 0;
  }
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    co_return buf.size();
  }
  base::Task<base::IoResult<void>> flush() override { co_return base::IoResult<void>{}; }
  base::Task<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }
};

// Replays one sealed sequence of chunks again and again.
class ReplayStream final : public base::AsyncStream {
 public:
  explicit ReplayStream(const std::string& data) : data_(data) {}
  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    co_return buf.size();
  }
  base::Task<base::IoResult<void>> flush() override { co_return base::IoResult<void>{}; }
  base::Task<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

// The process's CPU time: other work on a shared machine takes the core away,
// which would count against the stream in wall time.
double cpu_now() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_since(double start) { return cpu_now() - start; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024) << 20;
  const std::vector<std::uint8_t> password{'p', 'w'};
  const std::size_t io = argc > 2 ? std::strtoul(argv[2], nullptr, 10)
                                  : ss::ShadowsocksAeadStream::new_client(
                                        std::make_unique<NullStream>(), ss::CipherMethod::Aes128Gcm,
                                        std::vector<std::uint8_t>(16, 7), password)
                                        ->preferred_io_size();
  const std::vector<std::uint8_t> payload(std::max<std::size_t>(io, 16384), 0x42);
  fmt::print("{} MiB per method, {} bytes per read and write\n", total >> 20, io);
  fmt::print("{:<24} {:>10} {:>10} {:>10} {:>10}\n", "method", "seal GB/s", "open GB/s", "EVP seal",
             "EVP open");
  for (auto method : {ss::CipherMethod::Aes128Gcm, ss::CipherMethod::Aes256Gcm,
                      ss::CipherMethod::ChaCha20IetfPoly1305}) {
    const std::vector<std::uint8_t> key(ss::key_length(method), 7);

    // Seal: write_some of `io` bytes at a time.
    auto writer = ss::ShadowsocksAeadStream::new_client(std::make_unique<NullStream>(), method, key,
                                                        password);
    double start = cpu_now();
    testing::run_task([](ss::ShadowsocksAeadStream& s, std::span<const std::uint8_t> p,
                         std::size_t n) -> base::Task<int> {
      for (std::size_t done = 0; done < n;) done += *co_await s.write_some(p);
      co_return 0;
    }(*writer, std::span(payload).first(io), total));
    const double seal = static_cast<double>(total) / seconds_since(start) / 1e9;

    // Open: 8 MiB of chunks (as a client writes them) read back repeatedly.
    std::string wire;
    {
      auto state = std::make_shared<testing::MemoryState>();
      auto sealer = ss::ShadowsocksAeadStream::new_client(
          std::make_unique<testing::MemoryStream>(state), method, key, password);
      testing::run_task(
          [](ss::ShadowsocksAeadStream& s, std::span<const std::uint8_t> p) -> base::Task<int> {
            for (std::size_t done = 0; done < (8u << 20);) done += *co_await s.write_some(p);
            co_return 0;
          }(*sealer, std::span(payload).first(io)));
      wire = state->output;
    }
    std::size_t opened = 0;
    start = cpu_now();
    while (opened < total) {
      auto reader = ss::ShadowsocksAeadStream::new_server(std::make_unique<ReplayStream>(wire),
                                                          method, key, false, password);
      opened += testing::run_task(
          [](ss::ShadowsocksAeadStream& s, std::size_t size) -> base::Task<std::size_t> {
            std::vector<std::uint8_t> buf(size);
            std::size_t got = 0;
            for (;;) {
              auto n = co_await s.read_some(buf);
              if (!n || *n == 0) co_return got;
              got += *n;
            }
          }(*reader, io));
    }
    const double open = static_cast<double>(opened) / seconds_since(start) / 1e9;

    // The AEAD alone, one 16 KiB block at a time.
    auto cipher = *ss::AeadCipher::create(method, key, true);
    std::vector<std::uint8_t> out(16384 + ss::kTagLength);
    start = cpu_now();
    std::uint64_t counter = 0;
    for (std::size_t done = 0; done < total; done += 16384) {
      cipher.seal(ss::NonceCounter(counter++).current(), std::span(payload).first(16384),
                  out.data());
    }
    const double evp = static_cast<double>(total) / seconds_since(start) / 1e9;
    auto opener = *ss::AeadCipher::create(method, key, false);
    cipher.seal(ss::NonceCounter(0).current(), std::span(payload).first(16384), out.data());
    std::vector<std::uint8_t> plain(16384);
    start = cpu_now();
    for (std::size_t done = 0; done < total; done += 16384) {
      opener.open(ss::NonceCounter(0).current(), out, plain.data());
    }
    const double evp_open = static_cast<double>(total) / seconds_since(start) / 1e9;
    fmt::print("{:<24} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.2f}\n", ss::method_name(method), seal,
               open, evp, evp_open);
  }
}
