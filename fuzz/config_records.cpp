// A whole configuration document read into the configuration records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/manager.hpp"
#include "yaml/value.hpp"

using namespace ostrivel::config;
namespace yaml = ostrivel::yaml;

// One parsed value goes through both the direct conversion and the manager's loader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto v = yaml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  (void)convert_config<GlobalConfig>(*v);
  // Built anew for each input, so nothing loaded from one document carries into the next.
  ConfigManager manager(std::make_shared<MapEnv>());
  (void)manager.load_document(*v);
  return 0;
}
