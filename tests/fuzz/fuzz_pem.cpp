// The PEM scanner. Property: when a full scan succeeds, the scan that stops
// at the first wanted section yields exactly that section.
#include "fuzz_support.h"
#include "wayvane/transport/tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = wayvane::fuzz::as_text(data, size);
  for (std::string_view label : {"CERTIFICATE", "PRIVATE KEY"}) {
    auto all = wayvane::transport::tls::read_pem_sections(text, label);
    auto first = wayvane::transport::tls::read_pem_sections(text, label, true);
    if (!all) continue;
    wayvane::fuzz::check(first.has_value(),
                         "the first section fails where the whole scan succeeds");
    wayvane::fuzz::check(first->size() == std::min<std::size_t>(all->size(), 1),
                         "first_only yields more than one section");
    if (!all->empty()) {
      wayvane::fuzz::check(first->front() == all->front(), "first_only yields another section");
    }
  }
  return 0;
}
