/*
 * Answers admin HTTP requests by matching the path in a fixed order: health, readiness, metrics,
 * the JSON documents, route explanation, the PAC script, and then the configured static routes.
 * Each handler reads an AdminState snapshot and builds its AdminResponse through build_response.
 * Route explanation parses a JSON body, checks the target, listener, protocol, optional source and
 * identity, and passes the result to the snapshot's router. For metrics, the content type is
 * chosen by negotiating the Accept header in accepts_openmetrics.
 */
#include "wayvane/admin/routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "wayvane/admin/pac.h"
#include "wayvane/admin/views.h"
#include "wayvane/base/text.h"
#include "wayvane/config/address.h"

namespace wayvane::admin {

namespace {

using Json = nlohmann::json;

// This is the upper bound in bytes on an explained identity, so a name of 257 bytes is refused.
constexpr std::size_t kIdentityLimit = 256;

AdminResponse json_response(unsigned status, std::string body) {
  return build_response(status, std::move(body), "application/json");
}

AdminResponse error_document(unsigned status, std::string_view message) {
  Json doc;
  doc["error"] = message;
  // The replace handler turns invalid UTF-8 in the message into U+FFFD instead of throwing.
  return json_response(status, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

AdminResponse serialization_error(const std::exception& e) {
  // A plain text under the JSON content type, as the documents' callers
  // know it.
  return json_response(500, fmt::format("serialization error: {}", e.what()));
}

// The path of an origin-form or absolute-form target, without query or
// fragment.
std::string_view request_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const auto path = target.find('/', scheme + 3);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Spaces and tabs around a list element or a parameter.
std::string_view trim_ows(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  // Once `begin` is found, find_last_not_of also succeeds, so the slice has at least one
  // character.
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The non-empty elements of a list separated by `sep`, each trimmed.
std::vector<std::string_view> split_list(std::string_view text, char sep) {
  // For example, "a, ,b" split on ',' gives ["a", "b"]; a trailing separator leaves the text empty
  // and ends the loop.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto at = text.find(sep);
    const auto element = trim_ows(text.substr(0, at));
    if (!element.empty()) out.push_back(element);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// An HTTP quality value ("0", "0.5", "1", "1.000") in thousandths.
std::optional<int> parse_quality(std::string_view text) {
  // For example, "0.5" starts at 0 with scale 100 and adds 5*100, giving 500. "1.000" gives 1000,
  // while "1.5" is rejected because only zeros may follow a 1. The size limit of 5 allows at most
  // three decimals.
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = text[0] == '1' ? 1000 : 0;
  if (text.size() == 1) return thousandths;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9' || (thousandths == 1000 && c != '0')) return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  return thousandths;
}

// A header value may hold visible characters, spaces and tabs only.
bool valid_header_value(std::string_view value) {
  // The cast keeps bytes of 0x80 and above from reading as negative, so UTF-8 passes and only
  // controls other than tab, plus DEL, are refused.
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Returns null for a non-object document, a missing key or a non-string value; the pointer is
// valid only while `doc` lives.
const std::string* string_field(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

AdminResponse explain_route(const AdminRequest& request, const AdminState& state) {
  // One snapshot serves both the listener check and the router, so both see the same generation.
  const AdminSnapshot snapshot = state.snapshot();
  // A body the request layer already failed to read, such as one that is too large, is refused
  // before any parsing.
  if (request.body.error) return error_document(413, *request.body.error);

  // With exceptions off, malformed JSON gives a discarded value instead of throwing.
  const Json doc = Json::parse(request.body.data, nullptr, false);
  if (doc.is_discarded()) return error_document(400, "invalid JSON body");

  // All three are checked before any value is parsed.
  const std::string* target_text = string_field(doc, "target");
  if (target_text == nullptr) return error_document(400, "missing 'target' field");
  const std::string* listener = string_field(doc, "listener");
  if (listener == nullptr) return error_document(400, "missing 'listener' field");
  const std::string* protocol_text = string_field(doc, "protocol");
  if (protocol_text == nullptr) return error_document(400, "missing 'protocol' field");

  auto target = core::TargetAddr::from_str(*target_text);
  if (!target) return error_document(400, fmt::format("invalid target: {}", target.error()));
  // A name no listener has would explain a route no connection can take.
  if (std::ranges::none_of(snapshot.listeners,
                           [&](const ListenerInfo& info) { return info.name == *listener; })) {
    return error_document(400, fmt::format("unknown listener: {}", *listener));
  }

  core::ProtocolId protocol;
  if (*protocol_text == "http") {
    protocol = core::ProtocolId::Http;
  } else if (*protocol_text == "socks4") {
    protocol = core::ProtocolId::Socks4;
  } else if (*protocol_text == "socks5") {
    protocol = core::ProtocolId::Socks5;
  } else {
    return error_document(400, fmt::format("unknown protocol: {}", *protocol_text));
  }

  std::optional<routing::ClientAddress> client;
  // Leaving out "source" leaves the client empty, but a source that is present and fails to parse
  // gets a 400.
  if (const std::string* source = string_field(doc, "source")) {
    auto parsed = config::parse_socket_address(*source);
    if (!parsed) return error_document(400, fmt::format("invalid source: {}", parsed.error()));
    client = routing::ClientAddress{parsed->ip, parsed->port};
  }

  core::ClientIdentity identity;
  // Leaving out "identity" keeps the default-constructed identity.
  if (const std::string* name = string_field(doc, "identity")) {
    if (name->empty()) return error_document(400, "identity must be non-empty");
    if (name->size() > kIdentityLimit) return error_document(400, "identity too long");
    identity = core::ClientIdentity::user(*name);
  }

  const routing::RouteRequest route_request{*target, *listener, protocol,
                                            client,  identity,  routing::RouteTransport::Tcp};
  // Explaining or serialising may throw, and the exception becomes a 500 through
  // serialization_error.
  try {
    return json_response(200,
                         snapshot.router->explain(route_request, snapshot.generation).to_json());
  } catch (const std::exception& e) {
    return serialization_error(e);
  }
}

}  // namespace

AdminResponse build_response(unsigned status, std::string body, std::string content_type) {
  return AdminResponse{status, std::move(content_type), std::move(body)};
}

AdminResponse build_text_response(unsigned status, std::string body) {
  return build_response(status, std::move(body), "text/plain");
}

// For example, "application/openmetrics-text;q=0.5, text/plain" gives openmetrics 500 and plain
// 1000, so the result is false. "application/openmetrics-text, text/plain;q=0.9" gives 1000
// against 900, so the result is true. An empty header leaves openmetrics at -1, which gives false.
bool accepts_openmetrics(std::string_view accept) {
  // Qualities in thousandths; -1 where no range applies.
  int openmetrics = -1;
  int plain = -1;
  int plain_rank = 0;  // 3 "text/plain", 2 "text/*", 1 "*/*"
  for (const auto range : split_list(accept, ',')) {
    const auto params = split_list(range, ';');
    if (params.empty()) continue;
    const auto type = params.front();
    int quality = 1000;
    bool other_version = false;
    bool valid = true;
    for (std::size_t i = 1; i < params.size(); ++i) {
      const auto eq = params[i].find('=');
      // A parameter without '=' is ignored.
      if (eq == std::string_view::npos) continue;
      const auto name = trim_ows(params[i].substr(0, eq));
      auto value = trim_ows(params[i].substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (base::ascii_iequals(name, "q")) {
        const auto parsed = parse_quality(value);
        // An unparsable q makes the whole range be skipped below, as if it were absent.
        valid = parsed.has_value();
        if (valid) quality = *parsed;
      } else if (base::ascii_iequals(name, "version")) {
        // A version other than "1.0.0" rules out an OpenMetrics range; on other types the version
        // has no effect.
        other_version = value != "1.0.0";
      }
    }
    if (!valid) continue;
    if (base::ascii_iequals(type, "application/openmetrics-text")) {
      if (!other_version) openmetrics = std::max(openmetrics, quality);
      continue;
    }
    const int rank = base::ascii_iequals(type, "text/plain") ? 3
                     : base::ascii_iequals(type, "text/*")   ? 2
                     : type == "*/*"                         ? 1
                                                             : 0;
    if (rank > plain_rank) {
      plain_rank = rank;
      plain = quality;
    } else if (rank != 0 && rank == plain_rank) {
      plain = std::max(plain, quality);
    }
  }
  // q=0 means not acceptable, and a tie with plain text chooses OpenMetrics.
  return openmetrics > 0 && openmetrics >= plain;
}

AdminResponse build_not_found() { return build_text_response(404, "not found"); }

AdminResponse serve_static(const config::StaticRoute& route) {
  // A configured content type with a line break or other control byte gives a 500 text instead of
  // being sent as a header.
  if (!valid_header_value(route.content_type)) {
    return build_text_response(500, "static route has an invalid content type");
  }
  return build_response(200, route.body, route.content_type);
}

AdminResponse handle_request(const AdminRequest& request, const AdminState& state) {
  // Only the path is matched, so the query and fragment never affect routing.
  const std::string_view path = request_path(request.target);

  // Built-in routes answer whatever the method, and never fall through.
  if (path == "/-/health") return build_text_response(200, "ok");
  if (path == "/-/ready") {
    return state.ready->load() ? build_text_response(200, "ready")
                               : build_text_response(503, "not ready");
  }
  if (path == "/metrics") {
    // When metrics are disabled, the path answers as if it were unknown.
    if (!state.metrics_enabled) return build_not_found();
    const auto type =
        accepts_openmetrics(request.accept) ? kOpenMetricsContentType : kMetricsContentType;
    return build_response(200, state.metrics->render_prometheus(), std::string(type));
  }
  if (path == "/-/status") return json_response(200, status_document(state, state.snapshot()));
  if (path == "/-/config") return json_response(200, config_document(state, state.snapshot()));
  if (path == "/-/routes") return json_response(200, routes_document(state.snapshot()));
  if (path == "/-/upstreams") {
    // Of the documents, only the upstreams one is guarded, turning an exception into a 500.
    try {
      return json_response(200, upstreams_document(state.snapshot()));
    } catch (const std::exception& e) {
      return serialization_error(e);
    }
  }
  if (path == "/-/udp") return json_response(200, udp_document(state, state.snapshot()));
  if (path == "/-/reverse") return json_response(200, reverse_document(state));
  if (path == "/-/route-explain") {
    if (request.method != "POST") return build_text_response(405, "method not allowed");
    return explain_route(request, state);
  }

  // Each step takes its own snapshot, so a reload in between is seen at
  // once (a PAC path may then find no PAC settings).
  {
    const AdminSnapshot snapshot = state.snapshot();
    // With no PAC settings, the default path is still matched, so a request there gets "pac not
    // configured" and never reaches the static routes.
    const std::string_view pac_path =
        snapshot.pac ? std::string_view(snapshot.pac->path) : config::kDefaultPacPath;
    if (path == pac_path) {
      const AdminSnapshot current = state.snapshot();
      if (!current.pac) return build_text_response(404, "pac not configured");
      return build_response(200, generate_pac(*current.pac), "application/x-ns-proxy-autoconfig");
    }
  }
  const AdminSnapshot snapshot = state.snapshot();
  // The first static route whose path is byte-equal wins; no trailing slash or case is normalised.
  for (const auto& route : snapshot.static_routes) {
    if (route.path == path) return serve_static(route);
  }
  return build_not_found();
}

}  // namespace wayvane::admin
