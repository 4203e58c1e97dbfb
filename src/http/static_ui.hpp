#pragma once
// Registration of the built-in web user interfaces served from ZIP archives.
#include <optional>
#include <string>
#include <string_view>

namespace ostrivel::http {

class HttpServer;

// "admin.zip" with "en" gives "admin-en.zip" (same directory; "zip" when there is no extension).
std::string localized_archive_path(const std::string& archive_path, std::string_view locale);

// Registers a ZipHandler for `archive_path` under `name`, whether or not the file exists yet.
void register_static_ui(HttpServer& server, const std::string& name, const std::string& archive_path,
                        const std::string& prefix, const std::string& index_entry);

// Like register_static_ui, but when the archive is missing tries the localized archives for the
// locale of VX9_UI_LOCALE ("zh-CN" or "en"), then "zh-CN", then "en". `locale_env` stands for the
// environment variable (read from the environment when not given).
void register_localized_ui(HttpServer& server, const std::string& name, const std::string& archive_path,
                           const std::string& prefix, const std::string& index_entry,
                           std::optional<std::optional<std::string>> locale_env = std::nullopt);

// The four built-in interfaces, in their order.
void register_builtin_uis(HttpServer& server);

}  // namespace ostrivel::http
