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
};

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
