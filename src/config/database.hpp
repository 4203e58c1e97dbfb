#pragma once
// Database connection and administrator sections.
#include <cstdint>
#include <string>

#include "config/record.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

struct DbConfig {
  std::string dsn = "sqlite:vx9.db?mode=rwc";
  std::uint32_t max_idle_conns = 25;
  std::uint32_t max_open_conns = 100;
  std::uint64_t conn_max_lifetime = 300;  // seconds

  static ReadResult<DbConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<DbConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const DbConfig&, const DbConfig&) = default;
};

struct AdminConfig {
  bool enable_login = false;
  std::string username = "admin";
  std::string password;    // no built-in password
  std::string jwt_secret;  // no built-in token key
  std::string file_path;

  static ReadResult<AdminConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<AdminConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

}  // namespace ostrivel::config
