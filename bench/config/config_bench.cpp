// Reads a realistic configuration document (1,000 listeners, 1,000 rules with
// match expressions, upstreams and groups) repeatedly on one thread and
// prints the reading throughput in MB/s. Goal: at least 50 MB/s.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "wayvane/config/model.h"

namespace {

std::string make_document() {
  std::string out = "version = 1\n\n[process]\nlog_level = \"info\"\nshutdown_grace = \"30s\"\n\n";
  out += "[timeouts]\nhandshake = \"10s\"\nconnect = \"30s\"\n\n";
  for (int i = 0; i < 1000; ++i) {
    out += fmt::format(
        "[[listeners]]\nname = \"listener-{0}\"\nbind = \"127.0.0.1:{1}\"\n"
        "protocols = [\"socks5\", \"http\"]\nconnection_limit = 1024\n"
        "udp_enabled = true\n\n[listeners.auth]\ntype = \"password\"\n"
        "username = \"user{0}\"\npassword_env = \"PASSWORD_{0}\"\n\n"
        "[listeners.udp]\nmode = \"associate\"\nidle_timeout = \"60s\"\n"
        "max_datagram_size = 65535\nclient_pin = true\n\n",
        i, 10000 + i);
  }
  for (int i = 0; i < 100; ++i) {
    out += fmt::format(
        "[[upstreams]]\nid = \"up-{0}\"\nuri = \"socks5://user:pass@127.0.0.1:{1}\"\n"
        "health = {{ mode = \"tcp\", interval = \"10s\", failures_to_unhealthy = 3 }}\n\n",
        i, 20000 + i);
  }
  for (int i = 0; i < 10; ++i) {
    out += fmt::format(
        "[[upstream_groups]]\nid = \"group-{}\"\nscheduler = \"round_robin\"\n"
        "members = [\"up-{}\", \"up-{}\"]\n\n",
        i, i, i + 10);
  }
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      out += fmt::format(
          "[[rules]]\nid = \"rule-{}\"\nhost_suffix = \".site{}.example\"\n"
          "upstream_group = \"group-{}\"\n\n",
          i, i, i % 10);
    } else {
      out += fmt::format(
          "[[rules]]\nid = \"rule-{0}\"\nreject = \"blocked\"\n"
          "match = {{ all = [{{ host_regex = \"^ads[0-9]+\\\\.example$\" }}, "
          "{{ not = {{ source_cidr = \"10.{1}.0.0/16\" }} }}, "
          "{{ destination_port_set = [80, 443, 8080] }}] }}\n\n",
          i, i % 256);
    }
  }
  out += "[routing]\ndefault = \"direct\"\n\n[admin]\nbind = \"127.0.0.1:9090\"\nmetrics = true\n";
  return out;
}

}  // namespace

int main() {
  const std::string document = make_document();
  {
    auto check = wayvane::config::model::ConfigFile::deserialize(document);
    if (!check) {
      std::fputs(check.error().render().c_str(), stderr);
      return 1;
    }
  }
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::size_t bytes = 0;
  int iterations = 0;
  while (clock::now() - start < std::chrono::seconds(2)) {
    auto config = wayvane::config::model::ConfigFile::deserialize(document);
    if (!config) return 1;
    bytes += document.size();
    ++iterations;
  }
  const double seconds = std::chrono::duration<double>(clock::now() - start).count();
  std::printf("config read: %zu-byte document, %d reads, %.1f MB/s (goal: at least 50 MB/s)\n",
              document.size(), iterations, static_cast<double>(bytes) / seconds / 1e6);
  return 0;
}
