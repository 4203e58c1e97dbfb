#include "config/user_system.hpp"

#include "config/unified.hpp"

namespace ostrivel::config {

UserSystemConfig load_user_system_config(const UnifiedConfig& config) {
  auto r = config.get_plugin_config<UserSystemConfig>(kUserSystemConfigName);
  return r ? std::move(r).value() : UserSystemConfig{};
}

}  // namespace ostrivel::config
