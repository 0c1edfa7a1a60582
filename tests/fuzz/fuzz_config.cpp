// A configuration document through the whole load pipeline after the file
// read: records, version, validation with every error, security review and
// compilation. Failures must render; nothing may crash.
#include "fuzz_support.h"
#include "wayvane/config/compile.h"
#include "wayvane/config/model.h"
#include "wayvane/config/validate.h"

namespace config = wayvane::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = config::model::ConfigFile::deserialize(wayvane::fuzz::as_text(data, size));
  if (!document) {
    (void)document.error().render();
    return 0;
  }
  if (document->version && *document->version != 1) return 0;
  auto errors = config::validate_config(*document);
  if (!errors.empty()) {
    for (const auto& error : errors) (void)error.to_string();
    return 0;
  }
  std::vector<config::ConfigWarning> warnings = config::validate_config_security(*document);
  auto compiled = config::compile_config(*document, &warnings);
  if (!compiled) (void)compiled.error().to_string();
  return 0;
}
