/*
 * Reads a tessal argument vector into listen addresses, remote chains and option strings, and then
 * translates the whole set. Parsing matches each argument exactly against a fixed flag table; any
 * other dashed argument is kept verbatim, and bare arguments are split between locals and remotes.
 * Translation parses the locals first, then the remote chains, records the chain hops that cannot
 * be used, and requires either a local or a UDP listen option. It then hands everything to the URI
 * translator and appends the hop records and unknown-flag warnings to that translator's output.
 */
#include "wayvane/tessal_compat/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "wayvane/base/text.h"
#include "wayvane/tessal_compat/translate.h"

namespace wayvane::tessal_compat {

namespace {

// Where a matched flag's value goes: the locals list, the remotes list, or the options list as
// "key=value".
enum class Into : std::uint8_t { Locals, Remotes, Option };

struct Flag {
  std::string_view argument;
  Into into;
  // For an option: its key; with a value it is written "key=value".
  std::string_view key;
  // False for a switch: it consumes no following argument and is stored as its bare key.
  bool takes_value;
};

// Matching is exact, so "--log=x" matches no entry and is kept verbatim. The three verbosity
// spellings all store "verbose", so their repeat count is not kept. The listen and remote entries
// leave their key empty because their values go to their own lists.
constexpr std::array<Flag, 26> kFlags{{
    {"-l", Into::Locals, "", true},
    {"--listen", Into::Locals, "", true},
    {"-r", Into::Remotes, "", true},
    {"--remote", Into::Remotes, "", true},
    {"-ul", Into::Option, "udp-listen", true},
    {"--udp-listen", Into::Option, "udp-listen", true},
    {"-ur", Into::Option, "udp-remote", true},
    {"--udp-remote", Into::Option, "udp-remote", true},
    {"-log", Into::Option, "log", true},
    {"--log", Into::Option, "log", true},
    {"-rulefile", Into::Option, "rulefile", true},
    {"--rulefile", Into::Option, "rulefile", true},
    {"--ssl", Into::Option, "ssl", true},
    {"-s", Into::Option, "scheduler", true},
    {"-a", Into::Option, "alive", true},
    {"-b", Into::Option, "block", true},
    {"-d", Into::Option, "daemon", false},
    {"--daemon", Into::Option, "daemon", false},
    {"-v", Into::Option, "verbose", false},
    {"-vv", Into::Option, "verbose", false},
    {"-vvv", Into::Option, "verbose", false},
    {"--pac", Into::Option, "pac", false},
    {"--sys", Into::Option, "sys", false},
    {"--get", Into::Option, "get", false},
    {"--test", Into::Option, "test", false},
    {"--reuse", Into::Option, "reuse", false},
}};

// These are exactly the keys of the Option entries in the flag table, so options produced by a
// flag never warn. Every verbatim argument starts with "-" and no key here does, so each verbatim
// argument warns.
constexpr std::array<std::string_view, 15> kKnownKeys{
    "log",   "ssl",    "pac",     "sys",      "get",       "test",       "alive",      "block",
    "reuse", "daemon", "verbose", "rulefile", "scheduler", "udp-listen", "udp-remote",
};

// Linear search over the flag table with exact string comparison; it returns nullptr when nothing
// matches.
const Flag* find_flag(std::string_view argument) {
  for (const auto& flag : kFlags) {
    if (flag.argument == argument) return &flag;
  }
  return nullptr;
}

}  // namespace

std::expected<TessalArgs, CompatError> TessalArgs::parse(const std::vector<std::string>& args) {
  TessalArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& argument = args[i];
    if (const auto* flag = find_flag(argument)) {
      if (!flag->takes_value) {
        parsed.options.emplace_back(flag->key);
        continue;
      }
      // A value flag in last position fails the whole parse rather than being dropped.
      if (i + 1 == args.size()) {
        return std::unexpected(
            CompatError::missing_argument(fmt::format("{} requires a value", argument)));
      }
      // The next argument is taken as the value even if it starts with "-", so "-l -r" stores "-r"
      // as a listen address.
      const auto& value = args[++i];
      switch (flag->into) {
        case Into::Locals:
          parsed.locals.push_back(value);
          break;
        case Into::Remotes:
          parsed.remotes.push_back(value);
          break;
        case Into::Option:
          parsed.options.push_back(fmt::format("{}={}", flag->key, value));
          break;
      }
    } else if (argument.starts_with('-')) {
      parsed.options.push_back(argument);
    } else if (parsed.locals.empty()) {
      parsed.locals.push_back(argument);
    } else {
      parsed.remotes.push_back(argument);
    }
  }
  return parsed;
}

std::vector<CompatWarning> TessalArgs::unknown_flag_warnings() const {
  std::vector<CompatWarning> warnings;
  for (const auto& option : options) {
    // The key is the text before the first "="; without an "=", find returns npos and the whole
    // option becomes the key.
    const std::string_view key = std::string_view(option).substr(0, option.find('='));
    if (std::ranges::find(kKnownKeys, key) != kKnownKeys.end()) continue;
    // "--remote=socks5://user:password@h" is unknown too: its secrets are
    // masked like those of any URI shown.
    std::string shown = option;
    // Masking runs only when the option contains "@" or ":", the characters that can appear in a
    // URI's credentials.
    if (option.find_first_of("@:") != std::string::npos) {
      const std::size_t value = key.size() < option.size() ? key.size() + 1 : 0;
      shown = option.substr(0, value) + base::mask_uri_credentials(option.substr(value));
    }
    warnings.push_back(
        {"unknown-flag",
         fmt::format("unrecognized flag '{}'; it will be ignored in translation", shown)});
  }
  return warnings;
}

// Stops at the first local that fails to parse and returns that failure; later locals are not
// read.
std::expected<std::vector<TessalUri>, CompatError> TessalArgs::parse_local_uris() const {
  std::vector<TessalUri> uris;
  for (const auto& local : locals) {
    auto uri = parse_tessal_uri(local);
    if (!uri) return std::unexpected(uri.error());
    uris.push_back(std::move(*uri));
  }
  return uris;
}

// Locals are parsed before remotes, so a bad local is reported even when a remote is bad as well.
std::expected<TranslationOutput, CompatError> translate_tessal_args(const TessalArgs& args) {
  auto locals = args.parse_local_uris();
  if (!locals) return std::unexpected(locals.error());
  std::vector<TessalChain> chains;
  for (const auto& remote : args.remotes) {
    auto chain = parse_tessal_chain(remote);
    if (!chain) return std::unexpected(chain.error());
    chains.push_back(std::move(*chain));
  }
  std::vector<UnsupportedFeature> hop_records;
  for (const auto& chain : chains) {
    // A lone "direct" remote is carried over whole (traffic goes direct);
    // only a direct hop inside a longer chain is lost.
    if (chain.hops.size() == 1 && chain.hops.front().scheme == "direct") continue;
    // Hop indices from the validator are zero-based and are shown one-based, together with the
    // chain's redacted display.
    for (const auto& [index, scheme] : validate_chain_hops(chain)) {
      hop_records.push_back(
          {"chain-unsupported-hop", fmt::format("chain hop {} in '{}' uses unsupported scheme '{}'",
                                                index + 1, chain.redacted_display(), scheme)});
    }
  }
  // Only a "udp-listen=" option, which only the UDP listen flags produce, counts; a UDP listener
  // on its own is therefore enough to proceed.
  const bool udp_listen = std::ranges::any_of(
      args.options, [](const std::string& option) { return option.starts_with("udp-listen="); });
  if (locals->empty() && !udp_listen) {
    return std::unexpected(
        CompatError::invalid_arguments("no local listener specified (use -l or positional args)"));
  }
  // The raw option strings go to the translator unchanged, including the verbatim unknown ones.
  auto output = translate_from_uris(*locals, chains, args.options);
  if (!output) return std::unexpected(output.error());
  // The hop records and unknown-flag warnings are appended after the translator's own entries, so
  // those keep their order first.
  std::ranges::move(hop_records, std::back_inserter(output->unsupported));
  std::ranges::move(args.unknown_flag_warnings(), std::back_inserter(output->warnings));
  return output;
}

}  // namespace wayvane::tessal_compat
