/*
 * Builds the record that describes the plugin's settings for a configuration form: labels, help
 * texts, limits and defaults. The defaults come from a default-built LogRotateConfig, so they
 * follow the struct.
 */
#include "logrotate/schema.hpp"

#include "logrotate/plugin.hpp"

namespace plugin_logrotate {

ostrivel::sdk::config::PluginSchemaRecord logrotate_config_schema() {
  using ostrivel::sdk::config::FieldType;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "1.0.0";
  r.title = "LogRotate Plugin";
  r.description = "Log file rotation and management plugin";
  // Has to be filled before the first call of field(), which looks up each default by name; at()
  // throws for a name to_json() does not write.
  r.defaults = to_json(LogRotateConfig{});
  auto field = [&](const char* name, FieldType type, const char* label, const char* description, const char* help,
                   std::uint32_t span = 1) {
    auto f = ostrivel::sdk::config::labelled_field(name, std::move(type), label, description, r.defaults.at(name));
    f.ui.help_text = help;
    f.ui.column_span = span;
    return f;
  };
  FieldType size{FieldType::Kind::Size};
  size.min = 1024;
  size.max = 1073741824;
  size.unit = "bytes";
  FieldType files = FieldType::integer();
  // The range belongs to the schema alone: read_logrotate_config() accepts 1000 files.
  files.min = 1;
  files.max = 100;
  FieldType level = FieldType::select({{"trace", "Trace", std::nullopt},
                                       {"debug", "Debug", std::nullopt},
                                       {"info", "Info", std::nullopt},
                                       {"warn", "Warn", std::nullopt},
                                       {"error", "Error", std::nullopt}});
  // Settings without an entry here, such as rotate_interval and prefix, still appear in the
  // defaults.
  r.fields = {
      field("path", FieldType{FieldType::Kind::FilePath}, "Log Path", "Log directory path",
            "Directory where log files will be stored", 2),
      field("max_size", size, "Max Size", "Maximum file size before rotation", "10MB by default"),
      field("max_files", files, "Max Files", "Maximum number of rotated files to keep", "Old files will be deleted"),
      field("level", level, "Log Level", "Log level filter", "Minimum log level to record"),
  };
  return r;
}

}  // namespace plugin_logrotate
