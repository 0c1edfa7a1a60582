// The answer to one admin request, chosen by its path: the built-in routes
// (health, readiness, metrics, the JSON views, the route explainer), then the
// PAC path, then the configured static routes, else 404. Free of any HTTP
// library: the server hands in the parsed request and sends what comes back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wayvane/admin/state.h"

namespace wayvane::admin {

// The explainer reads at most this many body bytes.
inline constexpr std::size_t kBodyLimit = 16384;

// The request body as the server collected it, at most `kBodyLimit` bytes.
struct RequestBody {
  std::string data;
  // "request body too large" or "failed to read request body" when the
  // body could not be collected whole; `data` is then meaningless.
  std::optional<std::string> error;
};

struct AdminRequest {
  std::string_view method;  // as sent, case-sensitive ("POST")
  std::string_view target;  // the request target; its query is ignored
  RequestBody body;
  // Every Accept header's value, joined with ", "; empty without one.
  std::string_view accept;
};

// The content types of "/metrics": the same text under either name. The
// OpenMetrics one goes to a client whose Accept asks for it (Prometheus
// does), the other to everyone else.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Whether an Accept value asks for "application/openmetrics-text": a range
// naming it exactly (without a version parameter, or with version 1.0.0)
// at a quality above 0 and at least that of "text/plain" (taken from its
// most specific range: "text/plain", "text/*" or "*/*"). Wildcards alone
// never ask for it.
bool accepts_openmetrics(std::string_view accept);

// A complete response: the HTTP layer adds the length and the date.
struct AdminResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// Never fails: every outcome, errors included, is a response.
AdminResponse handle_request(const AdminRequest& request, const AdminState& state);

AdminResponse build_response(unsigned status, std::string body, std::string content_type);
// Content type "text/plain".
AdminResponse build_text_response(unsigned status, std::string body);
// 404 "not found".
AdminResponse build_not_found();
// 200 with the route's content type and body; 500 with a fixed text when
// the configured content type is not a valid header value (a control
// character would otherwise end the header early and inject others).
AdminResponse serve_static(const config::StaticRoute& route);

}  // namespace wayvane::admin
