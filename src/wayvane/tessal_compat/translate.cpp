/*
 * Translates tessal local URIs, remote chains and option strings into a ConfigToml, renders it,
 * and collects warnings and unsupported items in a TranslationOutput. translate_from_uris runs
 * fixed steps over one Run: options first, so block patterns, TLS, UDP, scheduler, health and PAC
 * settings are known; then listeners, TLS, the UDP listen address, remote chains, UDP remotes,
 * groups and rules, the PAC block, and finally the TOML text. The order matters: apply_tls and
 * apply_udp_listen act on listeners already made, a backward chain reads the first listener, and
 * groups find chain upstreams by their id prefix. Only an unparsable UDP remote fails the whole
 * call; every other problem becomes an entry in warnings or unsupported.
 */
#include "wayvane/tessal_compat/translate.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "wayvane/base/events.h"
#include "wayvane/base/text.h"
#include "wayvane/tessal_compat/records.h"
#include "wayvane/tessal_compat/regex_compat.h"

namespace wayvane::tessal_compat {

namespace {

// Target named in the debug events of this file.
constexpr std::string_view kTarget = "wayvane_tessal_compat::translate";

// A host pattern to block, with the engine that accepted it: compiling a
// long pattern costs milliseconds, so it is compiled once.
struct BlockPattern {
  std::string pattern;
  CompatRegex::Engine engine;
};

// Settings gathered from the option strings.
struct Options {
  // Set by udp-listen=; a later one replaces an earlier one.
  std::optional<std::string> udp_listen;
  // Kept as raw text and parsed only in step 6, where a bad one fails the run.
  std::vector<std::string> udp_remotes;
  // Filled from rulefile= and block= in the order the options appear.
  std::vector<BlockPattern> block_patterns;
  // Already normalized by scheduler_for; a later scheduler= replaces an earlier one.
  std::optional<std::string> scheduler;
  // The alive= value with "s" appended, set on every upstream made, UDP ones included.
  std::optional<std::string> health_interval;
  // From the last ssl= option; tls_key is cleared each time, so one ssl= never keeps an earlier
  // key.
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  // Set by the pac option; the admin.pac block is written after every other step.
  bool pac = false;
};

// One run: the records of the document and the output being built.
struct Run {
  ConfigToml config;
  TranslationOutput output;
  Options options;

  // warn fills output.warnings and unsupported fills output.unsupported, each as a code and a
  // message; neither stops the run.
  void warn(std::string_view code, std::string message) {
    output.warnings.push_back({std::string(code), std::move(message)});
  }
  void unsupported(std::string_view code, std::string message) {
    output.unsupported.push_back({std::string(code), std::move(message)});
  }
};

// Both the short and the long tessal names are accepted, for example "lc" and "least_connection"
// both give "least-connections"; anything else warns and falls back to first-available.
std::string scheduler_for(std::string_view value, Run& run) {
  if (value == "fa" || value == "first_available") return "first-available";
  if (value == "rr" || value == "round_robin") return "round-robin";
  if (value == "rc" || value == "random_choice") return "random";
  if (value == "lc" || value == "least_connection") return "least-connections";
  run.warn("scheduler",
           fmt::format("tessal scheduler '{}' is not recognized; using first-available", value));
  return "first-available";
}

void load_rule_file(const std::string& path, Run& run) {
  // Loaded at once, so its patterns land in block_patterns ahead of any block= that comes later in
  // the options.
  auto file = TessalRuleFile::load(path);
  if (!file) {
    run.warn(
        "rulefile-read",
        fmt::format("failed to load rulefile '{}': {}; configure rules in wayvane TOML instead",
                    printable_path(path), file.error().to_string()));
    return;
  }
  // Severity picks the warning code: Note gives rulefile-backtracking, Warning rulefile-partial,
  // Error rulefile-read; the left-out summary takes the code of its worst severity.
  for (const auto& diagnostic : file->diagnostics) {
    const char* code = diagnostic.severity == RuleDiagnostic::Note      ? "rulefile-backtracking"
                       : diagnostic.severity == RuleDiagnostic::Warning ? "rulefile-partial"
                                                                        : "rulefile-read";
    run.warn(code, diagnostic.message);
  }
  for (auto& entry : file->entries) {
    // The engine travels with the pattern, so step 7 can leave out backtracking patterns without
    // compiling them again.
    run.options.block_patterns.push_back({std::move(entry.pattern), entry.engine});
  }
}

// Step 1: each option string against the forms in order; a string that
// matches none is left to the unknown-flag check of the command line.
void read_options(const std::vector<std::string>& options, Run& run) {
  // Each option takes the first form it matches; an option that matches none is passed over here
  // with no entry.
  auto& o = run.options;
  for (const auto& option : options) {
    const std::string_view text = option;
    // Gives the text after the prefix, or nothing when the prefix is absent; "block=" on its own
    // yields an empty string, not nothing.
    const auto value_of = [&](std::string_view prefix) -> std::optional<std::string> {
      if (!text.starts_with(prefix)) return std::nullopt;
      return std::string(text.substr(prefix.size()));
    };
    if (text == "daemon") {
      run.unsupported("daemon", "--daemon mode is not supported; use systemd or process manager");
    } else if (auto v = value_of("udp-listen=")) {
      o.udp_listen = std::move(*v);
    } else if (auto v = value_of("udp-remote=")) {
      o.udp_remotes.push_back(std::move(*v));
    } else if (auto v = value_of("rulefile=")) {
      load_rule_file(*v, run);
    } else if (text == "verbose") {
      run.warn("verbose-mode",
               "tessal -v flag detected; set the environment variable WAYVANE_LOG=debug for the "
               "same effect (events are written to standard error)");
    } else if (text == "pac") {
      run.warn("pac-serving",
               "tessal --pac flag detected; configure PAC serving in wayvane TOML admin.pac block");
      o.pac = true;
    } else if (text == "sys") {
      run.warn("system-proxy",
               "tessal --sys flag detected; use 'wayvane system-proxy inspect' to view system "
               "proxy settings");
    } else if (text == "get") {
      run.warn("get-url",
               "tessal --get flag detected; use 'curl --proxy <proxy-uri> <url>' instead");
    } else if (auto v = value_of("scheduler=")) {
      o.scheduler = scheduler_for(*v, run);
    } else if (auto v = value_of("alive=")) {
      // The value is not checked: "alive=30" becomes "30s", written as given.
      o.health_interval = *v + "s";
      // The interval is written into every generated upstream (step 5): the
      // warning says so rather than asking the user to do it again.
      run.warn("alive-check",
               fmt::format("tessal -a {0} (alive check interval) maps to wayvane health probes; "
                           "health.interval = \"{0}s\" is set on each generated [[upstreams]] "
                           "entry",
                           *v));
    } else if (auto v = value_of("ssl=")) {
      // "ssl=c.pem,k.pem" gives cert c.pem and key k.pem; "ssl=both.pem" gives only a cert, since
      // substr up to npos takes the whole value; only the first comma splits.
      const auto comma = v->find(',');
      o.tls_cert = v->substr(0, comma);
      o.tls_key.reset();
      if (comma != std::string::npos) o.tls_key = v->substr(comma + 1);
    } else if (auto v = value_of("block=")) {
      // The empty check comes before compiling, since an empty pattern compiles and would match
      // every host.
      if (v->empty()) {
        // An empty pattern matches every host: "-b $UNSET" must not block
        // all traffic.
        run.warn("rulefile-read", "block regex '' is empty and would block every host; ignored");
      } else if (auto compiled = CompatRegex::compile(*v); !compiled) {
        run.warn("rulefile-read",
                 fmt::format("block regex '{}' is invalid: {}", *v, compiled.error().to_string()));
      } else {
        o.block_patterns.push_back({std::move(*v), compiled->engine()});
      }
    } else if (text == "test") {
      run.warn("test-mode",
               "tessal --test flag detected; use 'wayvane upstream test -c <config>' to test "
               "upstream connectivity");
    } else if (value_of("log=")) {
      run.warn("log-file",
               "tessal --log flag detected; wayvane writes its events to standard error (when "
               "WAYVANE_LOG names a level); redirect standard error with the shell to log into a "
               "file");
    } else if (text == "reuse") {
      run.warn("reuse-connection",
               "tessal --reuse (connection pooling) is not implemented by design; wayvane uses "
               "one upstream connection per session (intentional non-parity)");
    }
  }
}

std::string local_address(const TessalUri& uri) {
  if (!uri.host.empty()) return uri.endpoint_display();
  return fmt::format("0.0.0.0:{}", uri.port);
}

// "host:port" split at the last ':', brackets removed from the host.
std::pair<std::string, std::string> split_address(std::string_view address) {
  // The last colon splits, so "[::1]:8080" gives host "::1" and port "8080"; with no colon the
  // whole text is the host and the port is empty.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), std::string()};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(address.substr(colon + 1))};
}

// A listener's bind address as something a client can dial: an unspecified
// host (0.0.0.0, ::) becomes the loopback address of its family.
std::pair<std::string, std::string> dialable(std::string_view bind) {
  auto [host, port] = split_address(bind);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
    if (std::all_of(bytes.begin(), bytes.begin() + 4, [](auto b) { return b == 0; })) {
      host = "127.0.0.1";
    }
  } else if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) {
    if (std::ranges::all_of(bytes, [](auto b) { return b == 0; })) host = "::1";
  }
  return {host, port};
}

std::string join_address(const std::string& host, const std::string& port) {
  // A host holding ':' is an IPv6 literal and gets brackets: ("::1", "1080") gives "[::1]:1080".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The format string is only known at run time, hence fmt::runtime; the message is built only when
// debug events are enabled, and only the redacted URI goes into it.
void debug_event(std::string_view format, const TessalUri& uri) {
  if (base::event_enabled(base::Level::Debug)) {
    base::debug(kTarget, fmt::format(fmt::runtime(format), uri.redacted_display()));
  }
}

void credential_warning(Run& run, const std::string& listener) {
  run.warn("credential-in-toml",
           fmt::format("Listener '{}' has plaintext credentials in generated TOML", listener));
}

// Step 2, a reverse-tunnel server from a "bind", "listen", "rebind" or
// "backward" local. Tessal names one address; the record needs an external
// one too, which must differ from the control address.
void add_reverse_server(const TessalUri& uri, std::size_t index, Run& run) {
  ReverseServerToml server;
  // The id takes the local's index, not a count of servers, so locals [socks5, bind] give
  // tessal-reverse-server-1.
  server.id = fmt::format("tessal-reverse-server-{}", index);
  server.control_bind = local_address(uri);
  const auto [host, port_text] = split_address(server.control_bind);
  auto port = base::parse_uint<std::uint16_t>(port_text).value_or(0);
  if (port != 0) port = port == 65535 ? 65534 : port + 1;
  server.external_bind = join_address(host, std::to_string(port));
  server.auth_username = uri.username;
  server.auth_password = uri.password;
  run.config.reverse_servers.push_back(server);
  run.warn("reverse-server-external-bind",
           fmt::format("Reverse server '{}': tessal gives one address; control connections are "
                       "accepted on {} and external clients on {}",
                       server.id, server.control_bind, server.external_bind));
  if (uri.username) {
    run.warn(
        "credential-in-toml",
        fmt::format("Reverse server '{}' has plaintext credentials in generated TOML", server.id));
  }
}

void translate_locals(const std::vector<TessalUri>& locals, bool has_remotes, Run& run) {
  // The index i names listeners too, so a local skipped by continue leaves a gap in the
  // tessal-local-N names.
  for (std::size_t i = 0; i < locals.size(); ++i) {
    const auto& uri = locals[i];
    const auto& scheme = uri.scheme;
    std::string protocol;
    if (scheme == "ss" || scheme == "shadowsocks") {
      protocol = "shadowsocks";
    } else if (scheme == "socks4" || scheme == "socks4a") {
      protocol = "socks4";
    } else if (scheme == "socks5" || scheme == "unix") {
      protocol = "socks5";
    } else if (scheme == "http" || scheme == "https" || scheme == "redir") {
      protocol = "http";
    } else if (scheme == "trojan") {
      protocol = "trojan";
    } else if (scheme == "bind" || scheme == "listen" || scheme == "rebind" ||
               scheme == "backward") {
      add_reverse_server(uri, i, run);
      continue;
    } else if (scheme == "ssh") {
      run.unsupported(
          "ssh-listener",
          fmt::format("SSH listener '{}': SSH transport is not supported", uri.redacted_display()));
      continue;
    } else if (scheme == "ssr") {
      run.unsupported(
          "ssr-listener",
          fmt::format("ShadowsocksR (SSR) listener '{}': SSR protocol, obfs, and legacy "
                      "features are not supported",
                      uri.redacted_display()));
      continue;
    } else if (scheme == "direct") {
      run.unsupported("direct-listener",
                      fmt::format("Direct listener '{}': 'direct' is not a valid listener protocol",
                                  uri.redacted_display()));
      continue;
    } else {
      run.unsupported("scheme", fmt::format("unknown scheme '{}' in listener URI", scheme));
      continue;
    }

    // These events only record which special mode was accepted; they change nothing in the record.
    if (protocol == "shadowsocks") {
      debug_event("shadowsocks listener '{}' accepted (explicit protocol mode)", uri);
    } else if (scheme == "redir") {
      debug_event("redir listener '{}' accepted (transparent proxy mode)", uri);
    } else if (scheme == "unix") {
      debug_event("unix socket listener '{}' accepted (unix socket mode)", uri);
    } else if (scheme == "trojan") {
      debug_event("Trojan listener '{}' accepted (TLS required)", uri);
    }

    ListenerToml listener;
    listener.name = fmt::format("tessal-local-{}", i);
    listener.bind = local_address(uri);
    listener.protocols = {protocol};
    if (scheme == "trojan") {
      // Placeholder paths; apply_tls runs after this step and replaces them on every listener when
      // an ssl= option was given.
      listener.tls = TlsToml{"/path/to/cert.pem", std::string("/path/to/key.pem")};
      run.warn("trojan-auto-tls",
               fmt::format("Trojan listener '{}': TLS is required; auto-generated placeholder "
                           "cert/key paths. Replace with actual TLS certificate paths.",
                           listener.name));
      if (uri.password) {
        listener.trojan = TrojanToml{*uri.password};
        credential_warning(run, listener.name);
      } else {
        run.unsupported(
            "trojan-no-password",
            fmt::format("Trojan listener '{}': password is required", uri.redacted_display()));
      }
    } else if (protocol == "shadowsocks") {
      // Tessal puts the Shadowsocks method in the username and its key in the password; without a
      // username no shadowsocks block is written.
      if (uri.username) {
        if (is_legacy_ss_method(*uri.username)) {
          run.unsupported(
              "legacy-cipher",
              fmt::format("Shadowsocks listener '{}': legacy stream cipher method '{}' is not "
                          "supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
                          "chacha20-ietf-poly1305)",
                          uri.redacted_display(), *uri.username));
        }
        if (uri.password) {
          listener.shadowsocks = ShadowsocksToml{*uri.username, *uri.password};
          credential_warning(run, listener.name);
        }
      }
    } else if (uri.username && uri.password) {
      listener.auth = AuthToml{"password", uri.username, uri.password};
      credential_warning(run, listener.name);
    }
    if (scheme == "redir") listener.transparent = TransparentToml{true, "redir"};
    if (scheme == "unix") {
      // A unix URI with no path uses the fixed default socket path.
      listener.unix = UnixToml{uri.unix_path.value_or("/tmp/wayvane.sock"), false};
    }
    run.config.listeners.push_back(std::move(listener));
    // has_remotes counts UDP remotes too, so a listener beside only -ur remotes gets no
    // direct-mode warning.
    if (!has_remotes) {
      run.warn("direct-mode", fmt::format("Listener '{}' has no upstream; traffic will be direct",
                                          run.config.listeners.back().name));
    }
  }
}

void apply_tls(Run& run) {
  const auto& o = run.options;
  // Runs after translate_locals so that it sees every generated listener; each one gets the same
  // cert and key.
  if (!o.tls_cert) return;
  if (run.config.listeners.empty()) {
    run.warn("ssl-no-listener",
             "--ssl specified but no compatible TCP listener was generated; cert/key are recorded "
             "as a no-op");
    return;
  }
  // Without a key path the certificate file holds the key as well (one PEM
  // file with both): the listener reads its key from there.
  const std::string key = o.tls_key && !o.tls_key->empty() ? *o.tls_key : *o.tls_cert;
  for (auto& listener : run.config.listeners) listener.tls = TlsToml{*o.tls_cert, key};
}

void apply_udp_listen(Run& run) {
  // Runs after apply_tls, so the default listener made here never gets TLS, and apply_tls has
  // already warned ssl-no-listener when no listeners existed.
  if (!run.options.udp_listen) return;
  UdpToml udp{std::string("standalone_tessal_udp"), parse_udp_listen_addr(*run.options.udp_listen)};
  if (!run.config.listeners.empty()) {
    // Only the first listener gets the UDP block.
    run.config.listeners.front().udp = std::move(udp);
    return;
  }
  ListenerToml listener;
  listener.name = "tessal-local-0";
  listener.bind = "0.0.0.0:1080";
  listener.protocols = {"socks5"};
  listener.udp = std::move(udp);
  run.config.listeners.push_back(std::move(listener));
  run.warn(
      "ul-no-listener",
      "-ul specified without a compatible -l listener; added default SOCKS5 listener on :1080");
}

// Why an upstream's endpoint cannot be written as a hop that the chain
// grammar reads back as the same endpoint and the service can dial; nothing
// when it can. The chain grammar removes the brackets of an IPv6 literal,
// splits hops at "__" outside brackets and refuses port 0.
std::optional<std::string_view> endpoint_problem(const TessalUri& uri) {
  // Checks run in this order and the first problem found is reported; "__" counts only in a host
  // without ':', since a host with ':' is an IPv6 literal the grammar writes in brackets, where
  // "__" does not split. Host "a__b" gives "'__' in its host".
  if (uri.host.empty()) return "an empty host";
  if (uri.host.find_first_of("[]") != std::string::npos) return "'[' or ']' in its host";
  if (uri.host.find(':') == std::string::npos && uri.host.find("__") != std::string::npos) {
    return "'__' in its host";
  }
  if (uri.port == 0) return "port 0";
  return std::nullopt;
}

// Records an upstream whose endpoint cannot be dialed; true when it can.
bool check_endpoint(const TessalUri& uri, std::string_view role, Run& run) {
  // The role only words the message, for example "Upstream" or "UDP upstream".
  const auto problem = endpoint_problem(uri);
  if (!problem) return true;
  run.unsupported("upstream-endpoint", fmt::format("{} '{}' has {}; it cannot be dialed", role,
                                                   uri.redacted_display(), *problem));
  return false;
}

// The same interval goes on every upstream; without alive= no health block is written.
std::optional<HealthToml> health(const Run& run) {
  if (!run.options.health_interval) return std::nullopt;
  return HealthToml{*run.options.health_interval};
}

// Step 5, one remote chain.
void translate_chain(const TessalChain& chain, std::size_t j, Run& run) {
  // A single inbound hop becomes a reverse client; an inbound hop within a longer chain is refused
  // below.
  const bool any_inbound = std::ranges::any_of(chain.hops, &TessalUri::inbound);
  if (chain.hops.size() == 1 && chain.hops.front().inbound) {
    const auto& hop = chain.hops.front();
    // The client is still written after this entry is recorded.
    if (hop.tls) {
      run.unsupported("backward-tls",
                      fmt::format("Backward upstream '{}': TLS on backward connections is not "
                                  "supported",
                                  hop.redacted_display()));
    }
    // Each parked connection is handed to the local listener: without one
    // the client has nowhere to send what it carries.
    if (run.config.listeners.empty()) {
      run.unsupported("backward-no-target",
                      fmt::format("Backward upstream '{}': no local listener to forward backward "
                                  "connections to",
                                  hop.redacted_display()));
      return;
    }
    const auto [target_host, target_port] = dialable(run.config.listeners.front().bind);
    ReverseClientToml client;
    client.id = fmt::format("tessal-reverse-client-{}", j);
    client.server_addr = hop.endpoint_display();
    client.auth_username = hop.username;
    client.auth_password = hop.password;
    // A backward_num of 0 or 1 leaves the key out.
    if (hop.backward_num >= 2) client.parallel_connections = hop.backward_num;
    client.default_target_host = target_host;
    // An unparsable port becomes 0.
    client.default_target_port = base::parse_uint<std::uint16_t>(target_port).value_or(0);
    run.config.reverse_clients.push_back(std::move(client));
    if (hop.username) {
      run.warn("credential-in-toml",
               fmt::format("Reverse client 'tessal-reverse-client-{}' has plaintext credentials "
                           "in generated TOML",
                           j));
    }
    return;
  }
  if (any_inbound) {
    run.unsupported("chain-backward-composition",
                    fmt::format("chain '{}' contains backward (+in) hops; multi-hop backward chain "
                                "composition is not supported",
                                chain.redacted_display()));
    return;
  }
  // A direct remote of one hop needs no upstream: the catch-all rule sends
  // traffic direct when no upstream is made.
  if (chain.hops.size() == 1 && chain.hops.front().scheme == "direct") return;

  // Every hop is checked before returning, so all the problems of a chain are reported at once
  // instead of only the first.
  bool failed = false;
  for (const auto& hop : chain.hops) {
    const auto& s = hop.scheme;
    if (s == "ss" || s == "shadowsocks" || s == "socks4" || s == "socks4a" || s == "socks5" ||
        s == "http" || s == "https" || s == "trojan") {
      if (!check_endpoint(hop, "Upstream", run)) failed = true;
      continue;
    }
    failed = true;
    const auto redacted = hop.redacted_display();
    if (s == "direct") {
      run.unsupported(
          "direct-hop",
          fmt::format("Direct hop '{}': 'direct' cannot be one hop of a longer chain", redacted));
    } else if (s == "ssh") {
      run.unsupported("ssh-upstream",
                      fmt::format("SSH upstream '{}': SSH transport is not supported", redacted));
    } else if (s == "unix") {
      run.unsupported(
          "unix-upstream",
          fmt::format("Unix socket upstream '{}': Unix domain sockets are not supported",
                      redacted));
    } else if (s == "redir") {
      run.unsupported("redir-upstream",
                      fmt::format("Redir upstream '{}': transparent proxy redirect is not "
                                  "supported as upstream",
                                  redacted));
    } else if (s == "ssr") {
      run.unsupported("ssr-upstream",
                      fmt::format("ShadowsocksR (SSR) upstream '{}': SSR protocol, obfs, and "
                                  "legacy features are not supported",
                                  redacted));
    } else {
      run.unsupported("scheme", fmt::format("unknown scheme '{}' in upstream URI", s));
    }
  }
  if (failed) return;
  UpstreamToml upstream;
  // The id takes the chain's index, so a chain refused above leaves a gap; step 7 finds these
  // upstreams by the tessal-upstream- prefix.
  upstream.id = fmt::format("tessal-upstream-{}", j);
  for (std::size_t h = 0; h < chain.hops.size(); ++h) {
    if (h > 0) upstream.uri += "__";
    upstream.uri += build_config_uri(chain.hops[h]);
  }
  upstream.health = health(run);
  run.config.upstreams.push_back(std::move(upstream));
}

// Step 6, the UDP remotes. An unparsable one ends the run.
std::expected<std::vector<std::string>, CompatError> translate_udp_remotes(Run& run) {
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < run.options.udp_remotes.size(); ++k) {
    const auto& text = run.options.udp_remotes[k];
    auto uri = parse_tessal_uri(text);
    // The text is masked before it goes into the message, since the URI did not parse and has no
    // redacted form.
    if (!uri) {
      return std::unexpected(CompatError::invalid_arguments(
          fmt::format("invalid UDP remote URI '{}': {}", base::mask_uri_credentials(text),
                      uri.error().to_string())));
    }
    const auto& s = uri->scheme;
    const auto redacted = uri->redacted_display();
    // Only Shadowsocks and SOCKS5 carry UDP; their ids are returned to build the UDP group.
    if (s == "ss" || s == "shadowsocks" || s == "socks5") {
      if (!check_endpoint(*uri, "UDP upstream", run)) continue;
      UpstreamToml upstream{fmt::format("tessal-udp-upstream-{}", k), build_config_uri(*uri),
                            health(run)};
      ids.push_back(upstream.id);
      run.config.upstreams.push_back(std::move(upstream));
    } else if (s == "direct") {
      // UDP without a matching rule already goes direct.
    } else if (s == "ssr") {
      run.unsupported("ssr-upstream",
                      fmt::format("ShadowsocksR (SSR) UDP upstream '{}': SSR protocol, obfs, and "
                                  "legacy features are not supported",
                                  redacted));
    } else if (s == "http" || s == "https") {
      run.unsupported("udp-http-transport",
                      fmt::format("HTTP/HTTPS UDP upstream '{}': HTTP CONNECT does not support UDP "
                                  "relay; use direct://, socks5://, or ss:// for UDP upstreams",
                                  redacted));
    } else if (s == "socks4" || s == "socks4a") {
      run.unsupported("udp-socks4-transport",
                      fmt::format("SOCKS4 UDP upstream '{}': SOCKS4 does not support UDP relay; "
                                  "use socks5:// for UDP upstreams",
                                  redacted));
    } else if (s == "trojan") {
      run.unsupported("udp-trojan-transport",
                      fmt::format("Trojan UDP upstream '{}': Trojan does not support UDP relay; "
                                  "use direct://, socks5://, or ss://",
                                  redacted));
    } else {
      run.unsupported("scheme", fmt::format("unknown scheme '{}' in UDP upstream URI", s));
    }
  }
  // The ids follow the order of the -ur options and skip any remote that made no upstream.
  return ids;
}

std::string default_scheduler(std::size_t members) {
  // Two or more members share load round-robin; a lone member uses first-available.
  return members >= 2 ? "round-robin" : "first-available";
}

// Step 7: groups, then rules (blocks first, then UDP, then the catch-all).
void derive_groups_and_rules(const std::vector<std::string>& udp_ids, Run& run) {
  auto& config = run.config;
  std::vector<std::string> chain_ids;
  for (const auto& upstream : config.upstreams) {
    // The prefix picks chain upstreams only: "tessal-udp-upstream-0" does not start with
    // "tessal-upstream-", so UDP upstreams stay out of this group.
    if (upstream.id.starts_with("tessal-upstream-")) chain_ids.push_back(upstream.id);
  }
  std::optional<RuleToml> catch_all;
  if (!chain_ids.empty()) {
    // An explicit scheduler= wins over the default, whatever the member count.
    const auto scheduler = run.options.scheduler.value_or(default_scheduler(chain_ids.size()));
    // The group falls back to "reject" when no member is usable.
    config.upstream_groups.push_back({"tessal-chain", scheduler, chain_ids, "reject"});
    catch_all = RuleToml{"tessal-default", true, "tessal-chain", {}, {}, {}, {}};
  } else if (!config.listeners.empty()) {
    // No chain upstream but some listener: the catch-all sends everything direct. With no listener
    // and no upstream there is no catch-all at all.
    catch_all = RuleToml{"tessal-default", true, "", true, {}, {}, {}};
  }
  std::optional<RuleToml> udp_rule;
  if (!udp_ids.empty()) {
    config.upstream_groups.push_back(
        {"tessal-udp-chain", default_scheduler(udp_ids.size()), udp_ids, "reject"});
    // The UDP rule is not a catch-all: it matches the udp transport only.
    udp_rule =
        RuleToml{"tessal-udp-default", false, "tessal-udp-chain", {}, MatchToml{"udp"}, {}, {}};
  }
  const auto& patterns = run.options.block_patterns;
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    // Host rules of this system match with the linear-time engine only: a
    // pattern that needs look-around or back-references would make the
    // document fail to load, so its rule is left out and said so.
    if (patterns[k].engine != CompatRegex::Engine::Standard) {
      run.unsupported("block-regex-backtracking",
                      fmt::format("block pattern '{}' needs the backtracking regex engine "
                                  "(look-around or back-references), which host rules do not "
                                  "support; rule 'tessal-block-{}' is left out",
                                  patterns[k].pattern, k));
      continue;
    }
    // A block rule has no group and no direct flag: it matches the host regex and rejects with
    // "blocked".
    config.rules.push_back(RuleToml{fmt::format("tessal-block-{}", k),
                                    false,
                                    "",
                                    {},
                                    {},
                                    patterns[k].pattern,
                                    std::string("blocked")});
  }
  // Rules are written with blocks first, then the UDP rule, then the catch-all.
  if (udp_rule) config.rules.push_back(std::move(*udp_rule));
  if (catch_all) config.rules.push_back(std::move(*catch_all));
}

}  // namespace

// Keeps the unreserved set of letters, digits, '-', '.', '_' and '~'; every other byte becomes %XX
// in upper-case hex, one escape per byte, so "a b@" gives "a%20b%40". The reserve is a lower
// bound.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

namespace {

// A value inside a hop of the chain grammar, which the grammar decodes back
// to the same bytes. '_' is escaped too: "__" separates hops, and a value
// ending in '_' would make one with the separator after it.
std::string uri_component(std::string_view text) {
  // After percent_encode a '_' can only come from the input, as the escapes use '%' and upper-case
  // hex, so "a_" gives "a%5F".
  std::string out;
  for (const char c : percent_encode(text)) {
    if (c == '_') {
      out += "%5F";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string build_config_uri(const TessalUri& uri) {
  std::string scheme = uri.scheme;
  bool tls = uri.tls;
  if (scheme == "socks4a") scheme = "socks4";
  if (scheme == "https") {
    scheme = "http";
    tls = true;
  }
  if (tls) scheme += "+tls";

  // This system's chain grammar reads "user:password@" on every hop and a
  // lone "password@" only on a Trojan hop.
  const std::string user = uri.username.value_or("");
  const std::string password = uri.password.value_or("");
  std::string userinfo;
  if (!user.empty() || !password.empty()) {
    // The original scheme decides: a Trojan hop with only a password gives "pw@"; every other case
    // writes both parts, so a username "u" alone gives "u:@".
    if (uri.scheme == "trojan" && user.empty()) {
      userinfo = uri_component(password) + "@";
    } else {
      userinfo = uri_component(user) + ":" + uri_component(password) + "@";
    }
  }
  std::string out = fmt::format("{}://{}{}", scheme, userinfo, uri.endpoint_display());
  // The rule value is encoded like the credentials, so a '_' in it cannot form a hop separator.
  if (uri.rule) out += "?rule=" + uri_component(*uri.rule);
  return out;
}

std::string parse_udp_listen_addr(std::string_view value) {
  if (value.find("://") != std::string_view::npos) {
    auto uri = parse_tessal_uri(value);
    if (!uri) return "0.0.0.0:0";
    return local_address(*uri);
  }
  if (value.empty() || value == ":") return "0.0.0.0:0";
  if (value.starts_with(':')) return fmt::format("0.0.0.0{}", value);
  if (value.find(':') != std::string_view::npos) return std::string(value);
  return fmt::format("0.0.0.0:{}", value);
}

std::expected<TranslationOutput, CompatError> translate_from_uris(
    const std::vector<TessalUri>& locals, const std::vector<TessalChain>& remotes,
    const std::vector<std::string>& options) {
  Run run;
  read_options(options, run);
  // read_options has run, so UDP remotes given as options count as remotes here.
  translate_locals(locals, !remotes.empty() || !run.options.udp_remotes.empty(), run);
  apply_tls(run);
  apply_udp_listen(run);
  // The chain index j becomes the id suffix of the upstream or reverse client.
  for (std::size_t j = 0; j < remotes.size(); ++j) translate_chain(remotes[j], j, run);
  auto udp_ids = translate_udp_remotes(run);
  // The only failure of the whole translation; the output gathered so far is dropped.
  if (!udp_ids) return std::unexpected(std::move(udp_ids.error()));
  derive_groups_and_rules(*udp_ids, run);
  if (run.options.pac) {
    // The PAC script says "PROXY <this>": the first listener, as a client
    // dials it.
    std::string proxy = "127.0.0.1:1080";
    if (!run.config.listeners.empty()) {
      const auto [host, port] = dialable(run.config.listeners.front().bind);
      proxy = join_address(host, port);
    }
    // Direct fallback is always on, and the script is served at /proxy.pac.
    run.config.admin = AdminToml{PacToml{std::string("/proxy.pac"), proxy, true}};
  }
  // render_config_toml never fails: text that cannot be written gives the fixed fallback document.
  run.output.toml = render_config_toml(run.config);
  return std::move(run.output);
}

}  // namespace wayvane::tessal_compat
