// Cost of one routing call (decide + select through the shared routing
// service) for growing rule sets. Each request matches no rule, so every rule
// is evaluated: the figures are the worst case of a rule set of that size.
//
// Usage: routing_bench [iterations-scale]   (default 1.0)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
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

std::vector<CompiledRule> regex_file_rules(int n) {
  std::string file = "# generated rules file\n";
  for (int i = 0; i < n; ++i) file += fmt::format("^(ads|track){}\\.[a-z]+\\.example$\n", i);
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

double ns_per_route(const SharedRoutingService& service, const core::TargetAddr& target,
                    long iterations) {
  const core::ClientIdentity identity;
  const RouteRequest request{target,       "bench",  core::ProtocolId::Socks5,
                             std::nullopt, identity, RouteTransport::Tcp};
  long direct = 0;
  for (long i = 0; i < iterations / 10; ++i)
    direct += service.route(request).has_value();  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) direct += service.route(request).has_value();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (direct == 0) fmt::print(stderr, "unexpected: no request was routed directly\n");
  return std::chrono::duration<double, std::nano>(elapsed).count() /
         static_cast<double>(iterations);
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
    const long iterations = static_cast<long>(scale * 20'000'000.0 / n) + 1000;
    fmt::print("{:<8} {:<22} {:>16.1f} {:>16.1f}\n", n, "host-suffix + CIDR",
               ns_per_route(*service, domain, iterations), ns_per_route(*service, ip, iterations));
  }
  for (int n : {10, 100, 1000}) {
    auto service = SharedRoutingService::new_arc(std::make_shared<const Router>(
        Router::with_groups(regex_file_rules(n), RouteActionSpec::direct(), {})));
    const long iterations = static_cast<long>(scale * 2'000'000.0 / n) + 1000;
    fmt::print("{:<8} {:<22} {:>16.1f} {:>16.1f}\n", n, "regex rules file",
               ns_per_route(*service, domain, iterations), ns_per_route(*service, ip, iterations));
  }
  return 0;
}
