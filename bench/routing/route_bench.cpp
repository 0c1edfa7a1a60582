// Cost of one routing call (decide + select through the shared routing
// service) for growing rule sets. Each request matches no rule, so every rule
// is evaluated: the figures are the worst case of a rule set of that size.
// Each figure is the best of five rounds, which keeps a shared machine's
// noise out of it.
//
// Usage: routing_bench [scale]   (length of a round, default 1.0 = 20 ms)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "wayvane/routing/service.h"

using namespace wayvane;
using namespace wayvane::routing;

namespace {

std::vector<CompiledRule> suffix_cidr_rules(int n) {
  std::vector<CompiledRule> rules;
  for (int i = 0; i < n; ++i) {
    MatchExpr expr =
        i % 2 == 0 ? MatchExpr::host_suffix(fmt::format("site{}.example", i))
                   : MatchExpr::destination_cidr(
                         IpNetwork::parse(fmt::format("10.{}.{}.0/24", i / 256, i % 256)).value());
    rules.push_back(CompiledRule{RuleId(fmt::format("r{}", i)), std::move(expr),
                                 RouteActionSpec::reject(core::RejectReason::Blocked)});
  }
  return rules;
}

// A rules file of block-list lines; `literal` writes lines of literal text
// (matched without the regex engine), else lines with a class and a repeat.
std::vector<CompiledRule> regex_file_rules(int n, bool literal) {
  std::string file = "# generated rules file\n";
  for (int i = 0; i < n; ++i) {
    file += literal ? fmt::format("(^|\\.)ads{}\\.example$\n", i)
                    : fmt::format("^(ads|track){}\\.[a-z]+\\.example$\n", i);
  }
  auto parsed = CompatRegexRule::parse_file(file);
  if (!parsed) {
    fmt::print(stderr, "{}\n", parsed.error().to_string());
    std::exit(1);
  }
  std::vector<CompiledRule> rules;
  int index = 0;
  for (auto& rule : *parsed) {
    rules.push_back(CompiledRule{RuleId(fmt::format("rules-file-{}", ++index)),
                                 MatchExpr::host_regex(std::move(rule.regex)),
                                 RouteActionSpec::reject(core::RejectReason::Blocked)});
  }
  return rules;
}

// Host-regex rules each between two host-suffix rules, so that every
// expression is searched on its own (no run of them to search together):
// what a `host_regex` key in a configuration costs.
std::vector<CompiledRule> lone_regex_rules(int n, bool literal) {
  std::vector<CompiledRule> rules;
  for (int i = 0; i < n; ++i) {
    const std::string pattern = literal ? fmt::format("(^|\\.)ads{}\\.example$", i)
                                        : fmt::format("^(ads|track){}\\.[a-z]+\\.example$", i);
    rules.push_back(CompiledRule{RuleId(fmt::format("regex-{}", i)),
                                 MatchExpr::host_regex(HostRegex::compile(pattern).value()),
                                 RouteActionSpec::reject(core::RejectReason::Blocked)});
    rules.push_back(CompiledRule{RuleId(fmt::format("suffix-{}", i)),
                                 MatchExpr::host_suffix(fmt::format("site{}.example", i)),
                                 RouteActionSpec::reject(core::RejectReason::Blocked)});
  }
  return rules;
}

double ns_per_route(const SharedRoutingService& service, const core::TargetAddr& target,
                    double scale) {
  using Clock = std::chrono::steady_clock;
  const core::ClientIdentity identity;
  const RouteRequest request{target,       "bench",  core::ProtocolId::Socks5,
                             std::nullopt, identity, RouteTransport::Tcp};
  long direct = 0;
  auto round = [&](long iterations) {
    const auto start = Clock::now();
    for (long i = 0; i < iterations; ++i) direct += service.route(request).has_value();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(iterations);
  };
  // Warm-up, which also sizes the rounds to about 20 ms each.
  const double estimate = round(1000);
  const long iterations = std::max(1000L, static_cast<long>(scale * 20e6 / estimate));
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < 5; ++i) best = std::min(best, round(iterations));
  if (direct == 0) fmt::print(stderr, "unexpected: no request was routed directly\n");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto domain = core::TargetAddr::from_str("www.unmatched.example:443").value();
  const auto ip = core::TargetAddr::from_str("192.0.2.77:443").value();

  fmt::print("{:<8} {:<22} {:>16} {:>16}\n", "rules", "mix", "ns/route domain", "ns/route IPv4");
  for (int n : {10, 100, 1000}) {
    auto service = SharedRoutingService::new_arc(std::make_shared<const Router>(
        Router::with_groups(suffix_cidr_rules(n), RouteActionSpec::direct(), {})));
    fmt::print("{:<8} {:<22} {:>16.1f} {:>16.1f}\n", n, "host-suffix + CIDR",
               ns_per_route(*service, domain, scale), ns_per_route(*service, ip, scale));
  }
  const struct {
    const char* mix;
    std::vector<CompiledRule> (*rules)(int, bool);
    bool literal;
  } regex_mixes[] = {
      {"regex rules file", regex_file_rules, false},
      {"literal rules file", regex_file_rules, true},
      {"lone regex + suffix", lone_regex_rules, false},
      {"lone literal + suffix", lone_regex_rules, true},
  };
  for (const auto& mix : regex_mixes) {
    for (int n : {10, 100, 1000}) {
      auto service = SharedRoutingService::new_arc(std::make_shared<const Router>(
          Router::with_groups(mix.rules(n, mix.literal), RouteActionSpec::direct(), {})));
      fmt::print("{:<8} {:<22} {:>16.1f} {:>16.1f}\n", n, mix.mix,
                 ns_per_route(*service, domain, scale), ns_per_route(*service, ip, scale));
    }
  }
  return 0;
}
