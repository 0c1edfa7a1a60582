// wayvane_config_dump FILE        prints the records as JSON, or the read error
// wayvane_config_dump --toml-json FILE...
//                                 prints one line per file: the tagged JSON of
//                                 the parsed tree, or "error" and the message
// wayvane_config_dump --compiled FILE
//                                 loads FILE as a service start does and
//                                 prints the compiled configuration with the
//                                 warnings as JSON, or the load error
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "wayvane/config/tools/dump.h"

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wayvane::config;
  if (argc >= 2 && std::string(argv[1]) == "--toml-json") {
    for (int i = 2; i < argc; ++i) {
      std::string text;
      if (!read_file(argv[i], text)) {
        std::cerr << "cannot read " << argv[i] << "\n";
        return 2;
      }
      auto doc = toml::parse(text);
      nlohmann::ordered_json line = nlohmann::ordered_json::object();
      if (doc) {
        line["ok"] = tools::to_tagged_json(*doc, text);
      } else {
        line["error"] = doc.error().render();
      }
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--compiled") {
    bool ok = false;
    std::cout << tools::dump_compiled(argv[2], ok);
    return ok ? 0 : 1;
  }
  if (argc != 2) {
    std::cerr << "usage: wayvane_config_dump FILE | --compiled FILE | --toml-json FILE...\n";
    return 2;
  }
  std::string text;
  if (!read_file(argv[1], text)) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  auto config = model::ConfigFile::deserialize(text);
  if (!config) {
    std::cout << config.error().render();
    return 1;
  }
  std::cout << tools::to_json(*config).dump(2) << "\n";
  return 0;
}
