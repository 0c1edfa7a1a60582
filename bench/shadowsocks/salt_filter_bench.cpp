// What the replay check adds to a Shadowsocks session: CPU time per
// SaltFilter::insert of a fresh salt (the default filter, filled to its
// bound first so that every insert meets full tables and generations
// rotate), beside one derive_key, of which every session makes two (its
// read and its write subkey). One thread, no contention.
//
//   bench_shadowsocks_salts [inserts=2000000]
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "wayvane/protocol/shadowsocks/method.h"
#include "wayvane/protocol/shadowsocks/salt_filter.h"

namespace {

namespace ss = wayvane::protocol::shadowsocks;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t inserts = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000000;
  // Random salts, as honest clients send them.
  std::vector<std::uint8_t> salts((inserts + 2 * ss::SaltFilter::kDefaultGeneration) * 32);
  ss::random_bytes(salts);
  const auto salt = [&](std::size_t i) { return std::span(salts).subspan(i * 32, 32); };

  ss::SaltFilter filter;
  std::size_t i = 0;
  for (; i < 2 * ss::SaltFilter::kDefaultGeneration; ++i) filter.insert(salt(i));
  std::size_t refused = 0;
  double start = cpu_now();
  for (std::size_t n = 0; n < inserts; ++n, ++i) refused += filter.insert(salt(i)) ? 0 : 1;
  const double insert_ns = (cpu_now() - start) / static_cast<double>(inserts) * 1e9;

  const std::vector<std::uint8_t> password{'p', 'w'};
  constexpr int kDerivations = 200000;
  start = cpu_now();
  for (int n = 0; n < kDerivations; ++n) {
    (void)ss::derive_key(ss::CipherMethod::Aes256Gcm, password, salt(n % 1000));
  }
  const double derive_ns = (cpu_now() - start) / kDerivations * 1e9;

  fmt::print("{} inserts into a full filter: {:.0f} ns each ({} refused), {} bytes held\n", inserts,
             insert_ns, refused, filter.memory_bytes());
  fmt::print("derive_key (aes-256-gcm): {:.0f} ns; insert / two derivations: {:.1f} %\n", derive_ns,
             100.0 * insert_ns / (2 * derive_ns));
  return 0;
}
