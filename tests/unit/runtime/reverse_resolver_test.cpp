// The resolver through which a reverse-tunnel client asks the service's
// routing rules about its target.
#include <gtest/gtest.h>

#include "wayvane/base/events.h"
#include "wayvane/runtime/reverse_tasks.h"

namespace wayvane::runtime {
namespace {

// Builds a routing service with a single rule "r", no upstream groups and Direct as the default
// action.
std::shared_ptr<routing::SharedRoutingService> routing_with(routing::MatchExpr match,
                                                            routing::RouteActionSpec action) {
  std::vector<routing::CompiledRule> rules;
  rules.push_back(routing::CompiledRule{routing::RuleId("r"), std::move(match), action});
  std::vector<std::pair<routing::UpstreamGroupId, routing::UpstreamGroup>> groups;
  return routing::SharedRoutingService::new_arc(
      std::make_shared<const routing::Router>(routing::Router::with_groups(
          std::move(rules), routing::RouteActionSpec::direct(), std::move(groups))));
}

TEST(RouteEngineTargetResolver, AsksTheRulesAndKeepsTheDefaultTarget) {
  // "edge" is the id the warning reports as its `listener` field.
  const protocol::reverse::Endpoint server(boost::asio::ip::make_address("127.0.0.1"), 7000);
  const auto id = std::make_shared<const std::string>("edge");
  struct Case {
    const char* name;
    routing::MatchExpr match;
    routing::RouteActionSpec action;
    std::string result;  // "host:port" or the refusal
  };
  // A rule for an upstream group, even one that does not exist, still resolves to the default
  // target. A rule matching only TCP does not apply here, so its reject is never reached.
  Case cases[] = {
      // An IP literal is routed as a domain name.
      {"rejected", routing::MatchExpr::host_exact("10.1.2.3"),
       routing::RouteActionSpec::reject(core::RejectReason::Blocked), "route rejected: Blocked"},
      {"upstream group", routing::MatchExpr::always(),
       routing::RouteActionSpec::upstream_group(routing::UpstreamGroupId("g")), "10.1.2.3:8080"},
      {"reverse transport only", routing::MatchExpr::transport(routing::RouteTransport::Tcp),
       routing::RouteActionSpec::reject(core::RejectReason::Blocked), "10.1.2.3:8080"},
  };
  // A fresh capture for each case means the warnings counted belong to that case alone. The match
  // is moved out of the case, so `cases` is not const.
  for (auto& c : cases) {
    base::EventCapture capture;
    RouteEngineTargetResolver resolver(server, "10.1.2.3", 8080,
                                       routing_with(std::move(c.match), c.action), id);
    const auto resolved = resolver.resolve();
    // A success and a refusal are both turned into one string, so the table's single `result`
    // field can check either.
    EXPECT_EQ(resolved ? fmt::format("{}:{}", resolved->host, resolved->port) : resolved.error(),
              c.result)
        << c.name;
    const auto warnings = capture.with_message("reverse route rejected by policy");
    // Exactly one warning when the route is refused, none when it resolves.
    EXPECT_EQ(warnings.size(), resolved ? 0u : 1u) << c.name;
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].field("listener"), "edge");
      EXPECT_EQ(warnings[0].field("target"), "10.1.2.3:8080");
      EXPECT_EQ(warnings[0].field("reason"), "Blocked");
      EXPECT_EQ(warnings[0].target, "wayvane_runtime::reverse");
    }
  }
}

}  // namespace
}  // namespace wayvane::runtime
