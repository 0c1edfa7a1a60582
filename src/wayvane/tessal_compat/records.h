// The records a translation fills, mirroring the parts of the configuration
// document it can produce, and the writer that turns them into TOML text.
// Fields are declared in the order their keys are written; an optional field
// is left out when absent, so every key written is one the reader declares.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace wayvane::tessal_compat {

struct AuthToml {
  std::string type;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct UdpToml {
  std::optional<std::string> mode;
  std::optional<std::string> bind;
};

struct ShadowsocksToml {
  std::string method;
  std::string password;
};

struct TrojanToml {
  std::string password;
};

struct TransparentToml {
  bool enabled = false;
  std::string protocol;
};

struct UnixToml {
  std::string path;
  bool unlink_existing = false;
};

struct TlsToml {
  std::string cert;
  std::optional<std::string> key;
};

struct ListenerToml {
  std::string name;
  std::string bind;
  std::vector<std::string> protocols;
  std::optional<AuthToml> auth;
  std::optional<UdpToml> udp;
  std::optional<ShadowsocksToml> shadowsocks;
  std::optional<TrojanToml> trojan;
  std::optional<TransparentToml> transparent;
  std::optional<UnixToml> unix;
  std::optional<TlsToml> tls;
};

struct HealthToml {
  std::string interval;
};

struct UpstreamToml {
  std::string id;
  std::string uri;
  std::optional<HealthToml> health;
};

struct UpstreamGroupToml {
  std::string id;
  std::string scheduler;
  std::vector<std::string> members;
  std::string fallback;
};

struct MatchToml {
  std::string transport;
};

struct RuleToml {
  std::string id;
  bool any = false;
  std::string upstream_group;  // written when not empty
  std::optional<bool> direct;
  std::optional<MatchToml> match;
  std::optional<std::string> host_regex;
  std::optional<std::string> reject;
};

struct ReverseServerToml {
  std::string id;
  std::string control_bind;
  std::string external_bind;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
};

struct ReverseClientToml {
  std::string id;
  std::string server_addr;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  std::optional<std::uint32_t> parallel_connections;
  std::optional<std::string> default_target_host;
  std::optional<std::uint16_t> default_target_port;
};

struct PacToml {
  std::optional<std::string> path;
  std::optional<std::string> proxy;
  std::optional<bool> direct_fallback;
};

struct AdminToml {
  PacToml pac;
};

struct ConfigToml {
  std::uint32_t version = 1;
  std::vector<ListenerToml> listeners;  // written also when empty
  std::vector<UpstreamToml> upstreams;
  std::vector<UpstreamGroupToml> upstream_groups;
  std::vector<RuleToml> rules;
  std::vector<ReverseServerToml> reverse_servers;
  std::vector<ReverseClientToml> reverse_clients;
  std::optional<AdminToml> admin;
};

// The text written when a document cannot be written (41 bytes).
inline constexpr std::string_view kSerializeFailedToml =
    "# failed to serialize config\nversion = 1\n";

// The document as TOML: plain keys first, then arrays of tables in the
// document's key order, each entry's sub-tables after its keys, admin.pac
// last; an empty line before every header; a list of two or more texts over
// several lines. Fails (with the reason) only on text that is not UTF-8.
std::expected<std::string, std::string> write_config_toml(const ConfigToml& config);

// write_config_toml, or the fixed text above when it fails.
std::string render_config_toml(const ConfigToml& config);

}  // namespace wayvane::tessal_compat
