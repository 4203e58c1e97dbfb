#pragma once
// The "global" section of the configuration file.
#include <cstdint>
#include <string>

#include "config/common.hpp"
#include "config/database.hpp"
#include "config/record.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

struct GlobalConfig {
  CommonConfig common;  // its keys stand directly in the global mapping
  bool disable_all = false;
  std::string fatal_dir;
  std::uint64_t pulse_interval = 5;  // seconds
  bool armed = false;
  AdminConfig admin;
  DbConfig db;  // the server's database; "db"/"database" of the global mapping fill this, never common.db

  static ReadResult<GlobalConfig> deserialize(const yaml::Value& v);
  // Sixteen keys: the common ones ("db" carrying this->db), then the own ones.
  yaml::Value serialize() const;
  friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};

GlobalConfig default_global_config();

// The keys of the global section's reader: its own fields, the admin record's and the common
// record's it embeds.
std::vector<RecordFieldKeys> global_record_keys();

}  // namespace ostrivel::config
