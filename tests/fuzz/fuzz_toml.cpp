// The TOML reader: any text either parses or fails with a positioned,
// renderable error; every node of a parsed document can be described.
#include "fuzz_support.h"
#include "wayvane/config/toml.h"

namespace toml = wayvane::config::toml;

// The whole input is the TOML text, with no selector byte; the target always returns 0, and a
// broken property aborts inside check instead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = wayvane::fuzz::as_text(data, size);
  auto document = toml::parse(text);
  if (!document) {
    const auto& error = document.error();
    wayvane::fuzz::check(!error.message().empty(), "read error without a message");
    // A position is optional; when present, its end may equal size, one past the last byte (for 10
    // bytes of text, end 10 passes and 11 aborts).
    if (error.position()) {
      wayvane::fuzz::check(
          error.position()->start <= error.position()->end && error.position()->end <= size,
          "read error position outside the text");
    }
    (void)error.render();
    (void)error.key_path();
    return 0;
  }
  // Node ids are taken as 0 to size() - 1, and each node's entries and items must name an id below
  // size() before describe is called on it.
  for (std::size_t id = 0; id < document->size(); ++id) {
    const auto& node = document->node(static_cast<toml::NodeId>(id));
    if (node.has_span) wayvane::fuzz::check(node.span.end <= size, "node span outside the text");
    for (const auto& entry : node.entries) {
      wayvane::fuzz::check(entry.value < document->size(), "entry names a missing node");
    }
    for (const auto item : node.items) {
      wayvane::fuzz::check(item < document->size(), "array item names a missing node");
    }
    (void)toml::describe(*document, static_cast<toml::NodeId>(id));
  }
  return 0;
}
