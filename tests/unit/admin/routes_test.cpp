// The admin request router and its documents over a real configuration:
// route choice, fixed answers, the explainer's checks and exact JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "wayvane/admin/routes.h"

namespace wayvane::testing {
namespace {

using admin::AdminRequest;
using admin::AdminResponse;
using admin::RequestBody;

// One listener, two upstreams (the second URI lists two hops), one group over both, a reject rule,
// a group rule, and an admin section. The admin section has a PAC path and two static routes, the
// second with CR LF inside its content type.
const std::string kConfig = R"(
[[listeners]]
name = "socks"
bind = "127.0.0.1:1080"
protocols = ["socks5", "http"]

[[upstreams]]
id = "u1"
uri = "socks5://127.0.0.1:9"

[[upstreams]]
id = "two-hop"
uri = "http://127.0.0.1:3128__socks5://127.0.0.1:1081"

[[upstream_groups]]
id = "main"
members = ["u1", "two-hop"]

[[rules]]
id = "block"
host_suffix = "blocked.example"
reject = "access-denied"

[[rules]]
id = "via-main"
host_suffix = "grouped.example"
upstream_group = "main"

[admin]
bind = "127.0.0.1:0"
[admin.pac]
path = "/proxy.pac"
proxy = "proxy.example.org:3128"
[[admin.static_content]]
path = "/hello"
content_type = "text/html"
body = "<p>hi</p>"
[[admin.static_content]]
path = "/split"
content_type = "text/html\r\nX-Injected: 1"
body = "never sent"
)";

// Sends a request with no Accept header and, by default, GET with an empty body.
AdminResponse get(const admin::AdminState& state, std::string_view target,
                  std::string_view method = "GET", RequestBody body = {}) {
  return admin::handle_request(AdminRequest{method, target, std::move(body)}, state);
}

// POSTs the body to the explainer with no read failure attached.
AdminResponse explain(const admin::AdminState& state, std::string body) {
  return get(state, "/-/route-explain", "POST", RequestBody{std::move(body), std::nullopt});
}

// The cases show that a query string or an absolute-form target does not change the match, and
// that only the explainer cares about the method. A trailing slash or different letter case makes
// the path unknown. The ready flag is set first so /-/ready answers 200; it is cleared at the end
// to get 503.
TEST(AdminRoutes, ChoosesTheAnswerByPathAlone) {
  AdminFixture fx(kConfig);
  fx.runtime_state->ready.store(true);
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* content_type;
    const char* body;  // nullptr: not checked
  };
  const Case cases[] = {
      {"GET", "/-/health", 200, "text/plain", "ok"},
      {"GET", "/-/health?verbose=1", 200, "text/plain", "ok"},
      {"DELETE", "/-/health", 200, "text/plain", "ok"},
      {"GET", "http://admin.local/-/health?x", 200, "text/plain", "ok"},
      {"GET", "/-/health/", 404, "text/plain", "not found"},
      {"GET", "/-/HEALTH", 404, "text/plain", "not found"},
      {"GET", "/-/ready", 200, "text/plain", "ready"},
      {"PUT", "/-/status", 200, "application/json", nullptr},
      {"GET", "/-/route-explain", 405, "text/plain", "method not allowed"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4", nullptr},
      {"GET", "/proxy.pac", 200, "application/x-ns-proxy-autoconfig", nullptr},
      {"GET", "/pac", 404, "text/plain", "not found"},
      {"GET", "/hello", 200, "text/html", "<p>hi</p>"},
      // A content type that would split the header block is never sent.
      {"GET", "/split", 500, "text/plain", "static route has an invalid content type"},
      {"GET", "/nothing", 404, "text/plain", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    const auto res = get(fx.state, c.target, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.content_type, c.content_type);
    if (c.body != nullptr) {
      EXPECT_EQ(res.body, c.body);
    }
  }
  fx.runtime_state->ready.store(false);
  const auto not_ready = get(fx.state, "/-/ready");
  EXPECT_EQ(not_ready.status, 503u);
  EXPECT_EQ(not_ready.body, "not ready");
}

// The table validation refuses static routes by holds exactly the paths
// the router answers before any configured route.
TEST(AdminRoutes, BuiltinPathTableIsWhatTheRouterAnswers) {
  // Each built-in path gives something other than the generic 404 "not found"; for example, a GET
  // on /-/route-explain yields 405.
  AdminFixture fx(kConfig);
  for (const std::string_view path : config::kBuiltinAdminPaths) {
    SCOPED_TRACE(path);
    const auto res = get(fx.state, path);
    EXPECT_FALSE(res.status == 404 && res.body == "not found");
  }
}

// Prometheus asks for OpenMetrics by its Accept header; everyone else, a
// browser's "*/*" included, keeps the plain text type. The body is the same.
TEST(AdminRoutes, MetricsContentTypeFollowsTheAcceptHeader) {
  AdminFixture fx(kConfig);
  constexpr const char* kOpen = "application/openmetrics-text; version=1.0.0; charset=utf-8";
  constexpr const char* kPlain = "text/plain; version=0.0.4";
  const std::pair<const char*, const char*> cases[] = {
      {"", kPlain},
      {"*/*", kPlain},
      {"application/*", kPlain},
      {"text/plain", kPlain},
      {"application/openmetrics-text", kOpen},
      {"APPLICATION/OpenMetrics-Text", kOpen},
      // What Prometheus sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       kOpen},
      {"application/openmetrics-text; version=\"1.0.0\"; q=0.9 , text/plain;q=0.5", kOpen},
      {"application/openmetrics-text;version=0.0.1", kPlain},
      {"application/openmetrics-text;q=0", kPlain},
      {"application/openmetrics-text;q=0.000", kPlain},
      {"application/openmetrics-text;q=bogus", kPlain},
      {"application/openmetrics-text;q=1.5", kPlain},
      {"text/plain, application/openmetrics-text;q=0.5", kPlain},
      {"text/*;q=0.8, application/openmetrics-text;q=0.9", kOpen},
      {"text/plain;q=0.2, text/*;q=1, application/openmetrics-text;q=0.5", kOpen},
      {"text/html, application/openmetrics-text;q=0.001", kOpen},
      {",, application/openmetrics-text ,", kOpen},
  };
  for (const auto& [accept, content_type] : cases) {
    SCOPED_TRACE(accept);
    const auto res = admin::handle_request(AdminRequest{"GET", "/metrics", {}, accept}, fx.state);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.content_type, content_type);
    EXPECT_TRUE(res.body.ends_with("# EOF\n")) << res.body;
  }
}

// With metrics off and the PAC path set to "/metrics", the request still gets the built-in 404. A
// PAC path on /-/route-explain still answers GET with 405. Without a PAC setting, "/pac" says "pac
// not configured", whether or not an [admin] table exists.
TEST(AdminRoutes, PacAndMetricsFollowTheirSettings) {
  // Metrics off and the PAC path on "/metrics": the built-in route answers.
  AdminFixture off(R"(
[admin]
metrics = false
[admin.pac]
path = "/metrics"
proxy = "p:1"
)",
                   false);
  const auto metrics = get(off.state, "/metrics");
  EXPECT_EQ(metrics.status, 404u);
  EXPECT_EQ(metrics.body, "not found");

  AdminFixture explain_path(R"(
[admin.pac]
path = "/-/route-explain"
proxy = "p:1"
)");
  EXPECT_EQ(get(explain_path.state, "/-/route-explain").status, 405u);

  AdminFixture no_pac("[admin]\n");
  const auto pac = get(no_pac.state, "/pac");
  EXPECT_EQ(pac.status, 404u);
  EXPECT_EQ(pac.body, "pac not configured");
  const auto no_admin_table = AdminFixture("");
  EXPECT_EQ(get(no_admin_table.state, "/pac").body, "pac not configured");
}

// A non-string target counts as missing. The fields are checked in the order target, listener,
// protocol, all before any value is parsed, so "no-port" is only rejected once protocol is
// present. Listener and protocol names are case-sensitive, and an empty identity or one of 257
// bytes is refused. A failure to read the body is answered with 413 and the failure text.
TEST(AdminRoutes, ExplainerRefusesBadRequestsWithErrorDocuments) {
  AdminFixture fx(kConfig);
  const std::string long_name(257, 'a');
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 400, "invalid JSON body"},
      {"{\"target\":", 400, "invalid JSON body"},
      {"[]", 400, "missing 'target' field"},
      {"{}", 400, "missing 'target' field"},
      {R"({"target":5,"listener":"l","protocol":"http"})", 400, "missing 'target' field"},
      {R"({"target":"a.example:80"})", 400, "missing 'listener' field"},
      {R"({"target":"a.example:80","listener":"l"})", 400, "missing 'protocol' field"},
      // Every required field is checked before any value is parsed.
      {R"({"target":"no-port","listener":"l"})", 400, "missing 'protocol' field"},
      {R"({"target":"no-port","listener":"l","protocol":"nope"})", 400,
       "invalid target: invalid target format: no-port"},
      {R"({"target":"a.example:80","listener":"l","protocol":"http"})", 400, "unknown listener: l"},
      {R"({"target":"a.example:80","listener":"Socks","protocol":"http"})", 400,
       "unknown listener: Socks"},
      {R"({"target":"a.example:80","listener":"socks","protocol":"HTTP"})", 400,
       "unknown protocol: HTTP"},
      {R"({"target":"a.example:80","listener":"socks","protocol":"shadowsocks"})", 400,
       "unknown protocol: shadowsocks"},
      {R"({"target":"a.example:80","listener":"socks","protocol":"http","source":"host:80"})", 400,
       "invalid source: invalid socket address syntax"},
      {R"({"target":"a.example:80","listener":"socks","protocol":"http","identity":""})", 400,
       "identity must be non-empty"},
      {fmt::format(
           R"({{"target":"a.example:80","listener":"socks","protocol":"http","identity":"{}"}})",
           long_name),
       400, "identity too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = explain(fx.state, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.content_type, "application/json");
    EXPECT_EQ(res.body, fmt::format(R"({{"error":"{}"}})", c.error));
  }
  for (const char* failure : {"request body too large", "failed to read request body"}) {
    const auto res = get(fx.state, "/-/route-explain", "POST", RequestBody{{}, failure});
    EXPECT_EQ(res.status, 413u);
    EXPECT_EQ(res.body, fmt::format(R"({{"error":"{}"}})", failure));
  }
}

// Unknown fields and a non-string source are ignored, and an identity of 256 bytes is accepted. A
// target that matches no rule reports "default" and direct. For the group rule, the first
// round-robin member, u1, is shown as selected along with its one-hop chain.
TEST(AdminRoutes, ExplainerAnswersWithTheRoutersExplanation) {
  AdminFixture fx(kConfig);
  struct Case {
    std::string body;
    std::string json;
  };
  const std::string name256(256, 'n');
  const std::vector<Case> cases = {
      {R"({"target":"www.blocked.example:443","listener":"socks","protocol":"socks5"})",
       R"({"target":"www.blocked.example:443","listener":"socks","protocol":"socks5",)"
       R"j("transport":"tcp","matched_rule":"block","action":"reject(access denied)",)j"
       R"("upstream_group":null,"scheduler":null,"eligible_upstreams":[],)"
       R"("selected_upstream":null,"chain":null,"generation":0})"},
      {R"({"target":"app.grouped.example:443","listener":"socks","protocol":"http",)"
       R"("source":"127.0.0.1:5000","identity":")" +
           name256 + R"(","extra":[1,2]})",
       R"({"target":"app.grouped.example:443","listener":"socks","protocol":"http",)"
       R"("transport":"tcp","matched_rule":"via-main","action":"upstream group main",)"
       R"("upstream_group":"main","scheduler":"round-robin","eligible_upstreams":[)"
       R"({"id":"u1","health":"Unknown","eligible":true,"active":0,"in_flight":0},)"
       R"({"id":"two-hop","health":"Unknown","eligible":true,"active":0,"in_flight":0}],)"
       R"("selected_upstream":"u1","chain":"socks5://127.0.0.1:9","generation":0})"},
      {R"({"target":"[::1]:22","listener":"socks","protocol":"socks4","source":5})",
       R"({"target":"[::1]:22","listener":"socks","protocol":"socks4","transport":"tcp",)"
       R"("matched_rule":"default","action":"direct","upstream_group":null,"scheduler":null,)"
       R"("eligible_upstreams":[],"selected_upstream":null,"chain":null,"generation":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = explain(fx.state, c.body);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.content_type, "application/json");
    EXPECT_EQ(res.body, c.json);
  }
  // Explaining selects nothing: the round-robin cursor has not moved.
  EXPECT_EQ(explain(fx.state, cases[1].body).body, cases[1].json);
}

// JSON keys come out in alphabetical order, while list values such as a listener's protocols keep
// their configured order. active_connections is read live from the runtime state.
TEST(AdminViews, DocumentsDescribeTheConfigurationInForce) {
  AdminFixture fx(kConfig);
  fx.runtime_state->active_connections.store(3);
  EXPECT_EQ(get(fx.state, "/-/status").body,
            R"({"active_connections":3,"generation":0,"listeners":[{"bind":"127.0.0.1:1080",)"
            R"("mode":"standard","name":"socks","protocols":["socks5","http"],)"
            R"("udp_enabled":false}],"uptime_seconds":0,"version":"1.0.1"})");
  EXPECT_EQ(get(fx.state, "/-/config").body,
            R"({"active_connections":3,"default_action":"Direct","generation":0,"has_pac":true,)"
            R"("has_router":true,"listeners":["socks"],"rule_count":2,"static_routes_count":2,)"
            R"("upstream_group_count":1,"uptime_seconds":0})");
  EXPECT_EQ(get(fx.state, "/-/routes").body,
            R"({"default_action":"Direct","rule_count":2,"rules":[)"
            R"j({"action":"Reject(AccessDenied)","id":"block"},)j"
            R"j({"action":"UpstreamGroup(UpstreamGroupId(\"main\"))","id":"via-main"}]})j");
  EXPECT_EQ(get(fx.state, "/-/upstreams").body,
            R"([{"group_id":"main","member_count":2,"members":[)"
            R"({"active":0,"eligible":true,"enabled":true,"health":"Unknown","id":"u1",)"
            R"("in_flight":0,"protocols":["socks5"],"tcp_connect":"supported",)"
            R"("udp_associate":"supported"},)"
            R"({"active":0,"eligible":true,"enabled":true,"health":"Unknown","id":"two-hop",)"
            R"("in_flight":0,"protocols":["http","socks5"],"tcp_connect":"supported",)"
            R"("udp_associate":"unsupported"}],"scheduler":"round-robin"}])");
  EXPECT_EQ(get(fx.state, "/-/udp").body,
            R"({"associations_active":0,"listeners":[{"active_associations":0,"name":"socks",)"
            R"("udp_enabled":false}],"target_flows_active":0,"upstream_flows_active":0})");
  EXPECT_EQ(get(fx.state, "/-/reverse").body, R"({"servers":[],"totals":{"server_count":0}})");

  // A reload is seen by the next request.
  auto next =
      std::make_shared<runtime::CompiledRuntimeSnapshot>(*fx.runtime_state->snapshot.load());
  next->generation = 4;
  next->admin.reset();
  fx.runtime_state->snapshot.store(next);
  EXPECT_NE(get(fx.state, "/-/config").body.find(R"("generation":4,"has_pac":false)"),
            std::string::npos);
  EXPECT_EQ(get(fx.state, "/proxy.pac").body, "not found");
}

// A unix listener's entry gains the socket path and the unlink flag. The transparent listener's
// original_dst_support is true exactly when its capability_status is "available", which depends on
// the host, so the test checks the pair together rather than a fixed value. A default of "reject"
// is shown as Reject(Blocked).
TEST(AdminViews, ListenerEntriesCarryTheKeysOfTheirMode) {
  AdminFixture fx(R"(
[routing]
default = "reject"

[[listeners]]
name = "local"
bind = "unused"
protocols = ["http"]
[listeners.unix]
path = "/tmp/wayvane-admin-test.sock"
unlink_existing = false

[[listeners]]
name = "redirected"
bind = "127.0.0.1:12345"
protocols = ["socks5"]
[listeners.transparent]
enabled = true
)");
  const auto status = nlohmann::json::parse(get(fx.state, "/-/status").body);
  const auto& unix_entry = status["listeners"][0];
  EXPECT_EQ(unix_entry.dump(),
            R"({"bind":"unused","mode":"unix","name":"local","protocols":["http"],)"
            R"("udp_enabled":false,"unix_socket_path":"/tmp/wayvane-admin-test.sock",)"
            R"("unix_socket_unlink_existing":false})");
  const auto& transparent = status["listeners"][1];
  EXPECT_EQ(transparent["mode"], "transparent");
  const std::string capability = transparent["capability_status"];
  EXPECT_EQ(transparent["original_dst_support"], capability == "available");
  EXPECT_FALSE(transparent.contains("unix_socket_path"));
  EXPECT_EQ(nlohmann::json::parse(get(fx.state, "/-/config").body)["default_action"],
            "Reject(Blocked)");
}

// Reports two active associations for the "socks" listener and none for any other.
class CountingAssociations final : public admin::UdpAssociationCounter {
 public:
  std::size_t active_count_for_listener(std::string_view listener) const override {
    return listener == "socks" ? 2 : 0;
  }
};

// Per-listener association counts come live from the counter, but the totals stay at 0 until a
// metrics rendering has run. After the /metrics request they read 2 and 5. A reverse server
// registered after construction appears in /-/reverse with its current counters.
TEST(AdminViews, UdpAndReverseDocumentsReadTheLiveCounters) {
  AdminFixture fx(kConfig);
  fx.state.udp_associations = std::make_shared<CountingAssociations>();
  auto udp = fx.runtime_state->udp_metrics = std::make_shared<udp::UdpMetrics>();
  fx.runtime_state->metrics->set_udp_metrics(udp);
  udp->associations_active.store(2);
  udp->target_flows_active.store(5);
  // The totals are those of the last metrics rendering.
  EXPECT_NE(get(fx.state, "/-/udp")
                .body.find(R"({"associations_active":0,"listeners":[)"
                           R"({"active_associations":2,)"),
            std::string::npos);
  get(fx.state, "/metrics");
  EXPECT_EQ(get(fx.state, "/-/udp").body,
            R"({"associations_active":2,"listeners":[{"active_associations":2,"name":"socks",)"
            R"("udp_enabled":false}],"target_flows_active":5,"upstream_flows_active":0})");

  auto state = std::make_shared<protocol::reverse::ReverseServerState>();
  state->active_control.store(1);
  state->dropped_pending_limit.store(7);
  fx.runtime_state->reverse_registry->register_server(
      {admin::ReverseServerId::from("rs"), "[::1]:7000", state});
  EXPECT_EQ(get(fx.state, "/-/reverse").body,
            R"({"servers":[{"active_control":1,"active_streams":0,"control_bind":"[::1]:7000",)"
            R"("denied_bind":0,"dropped_pending_limit":7,"dropped_stream_limit":0,"id":"rs",)"
            R"("pending_external":0}],"totals":{"server_count":1}})");
}

}  // namespace
}  // namespace wayvane::testing
