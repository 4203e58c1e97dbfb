#include "config_store/templates.hpp"

namespace ostrivel::config_store {
namespace {

using K = TemplateField::Kind;

FieldValidation range(double lo, double hi) {
  FieldValidation v;
  v.min = lo;
  v.max = hi;
  v.numeric = true;
  return v;
}

FieldValidation length(std::optional<std::size_t> lo, std::size_t hi, std::optional<std::string> pattern = {}) {
  FieldValidation v;
  v.min_length = lo;
  v.max_length = hi;
  v.pattern = std::move(pattern);
  return v;
}

TemplateField field(std::string key, std::string name, K kind, std::optional<std::string> def, bool required,
                    std::optional<FieldValidation> validation, std::string description,
                    std::vector<std::string> options = {}) {
  return TemplateField{std::move(name), std::move(key), kind, std::move(options), std::move(def), std::move(description),
                       required, std::move(validation)};
}

}  // namespace

std::map<std::string, ConfigTemplate> builtin_config_templates() {
  std::map<std::string, ConfigTemplate> out;
  auto add = [&out](ConfigTemplate t) { out.insert_or_assign(t.id, std::move(t)); };
  add({"db_pool", "数据库连接池配置", "数据库连接池相关配置模板", Category::System, "db.pool", {"database", "pool"},
       {field("max", "max_connections", K::Number, "100", true, range(1, 10000), "最大连接数"),
        field("min", "min_connections", K::Number, "10", true, range(1, 1000), "最小连接数"),
        field("timeout", "connection_timeout", K::Number, "30", false, range(1, 300), "连接超时时间（秒）")}});
  add({"cache", "缓存配置", "缓存系统相关配置模板", Category::System, "cache", {"cache", "performance"},
       {field("type", "缓存类型", K::Choice, "memory", true, std::nullopt, "缓存类型", {"memory", "redis", "memcached"}),
        field("ttl", "TTL", K::Number, "300", false, range(1, 86400), "缓存过期时间（秒）"),
        field("max_items", "最大条目数", K::Number, "10000", false, range(100, 1000000), "最大缓存条目数")}});
  add({"logging", "日志配置", "日志系统相关配置模板", Category::System, "log", {"logging", "monitoring"},
       {field("level", "日志级别", K::Choice, "info", true, std::nullopt, "日志级别", {"trace", "debug", "info", "warn", "error"}),
        field("format", "日志格式", K::Text, "json", false, length(std::nullopt, 50), "日志输出格式"),
        field("file_enabled", "启用文件日志", K::Boolean, "true", false, std::nullopt, "是否启用文件日志")}});
  add({"feature_flag", "功能开关", "功能开关配置模板", Category::Feature, "feature", {"feature", "toggle"},
       {field("name", "功能名称", K::Text, std::nullopt, true, length(1, 100, "^[a-zA-Z0-9_-]+$"), "功能名称"),
        field("enabled", "是否启用", K::Boolean, "false", true, std::nullopt, "功能是否启用"),
        field("rollout_percentage", "灰度比例", K::Number, "0", false, range(0, 100), "灰度发布百分比（0-100）")}});
  return out;
}

}  // namespace ostrivel::config_store
