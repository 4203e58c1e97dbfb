/*
 * Chooses which ZIP archive serves each built-in interface and registers a handler for it on the
 * server. The plain archive wins over the localized ones, which are tried in order of locale. Each
 * interface is decided on its own by what is on disk at registration, so one may come from a plain
 * archive and another from a localized one.
 */
#include "http/static_ui.hpp"

#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "http/server/http_server.hpp"
#include "http/zip_handler.hpp"
#include "sdk/http/request.hpp"

namespace ostrivel::http {

namespace fs = std::filesystem;

namespace {
const Logger log{"ostrivel"};

// A file system error counts as absent instead of throwing.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
}  // namespace

std::string localized_archive_path(const std::string& archive_path, std::string_view locale) {
  fs::path p(archive_path);
  std::string stem = p.has_filename() ? p.stem().string() : archive_path;
  // extension() includes the dot, so substr(1) drops it: "ui/admin.zip" with "en" becomes
  // "ui/admin-en.zip", and "admin" becomes "admin-en.zip".
  std::string ext = p.has_extension() ? p.extension().string().substr(1) : std::string("zip");
  std::string file = stem + "-" + std::string(locale) + "." + ext;
  if (p.has_parent_path() && !p.parent_path().empty()) return (p.parent_path() / file).string();
  return file;
}

void register_static_ui(HttpServer& server, const std::string& name, const std::string& archive_path,
                        const std::string& prefix, const std::string& index_entry) {
  log.info("Checking for {} at: {}", archive_path, archive_path);
  if (exists(archive_path)) {
    server.register_handler(name, std::make_shared<ZipHandler>(archive_path, prefix, index_entry));
    log.info("Static UI '{}' registered from {}", name, archive_path);
  } else {
    log.info("Static UI '{}' not available ({} not found)", name, archive_path);
    server.register_handler(name, std::make_shared<ZipHandler>(archive_path, prefix, "index.html"));
  }
}

void register_localized_ui(HttpServer& server, const std::string& name, const std::string& archive_path,
                           const std::string& prefix, const std::string& index_entry,
                           std::optional<std::optional<std::string>> locale_env) {
  if (exists(archive_path)) {
    register_static_ui(server, name, archive_path, prefix, index_entry);
    return;
  }
  std::optional<std::string> env;
  // An outer value holding nullopt means "variable not set" and keeps the environment from being
  // read.
  if (locale_env) {
    env = *locale_env;
  } else if (const char* v = std::getenv("VX9_UI_LOCALE")) {
    env = std::string(v);
  }
  std::string locale = "zh-CN";
  // A value that is not valid UTF-8 is passed over without a warning, so it never reaches the log;
  // "zh-CN" stays.
  if (env && sdk::http::is_valid_utf8(*env)) {
    if (*env == "zh-CN" || *env == "en") {
      locale = *env;
    } else {
      log.warn("Unsupported VX9_UI_LOCALE '{}', fallback to {}", *env, "zh-CN");
    }
  }
  // With "en" the order is en, zh-CN, en; a repeated candidate only checks a missing file again.
  for (std::string_view candidate : {std::string_view(locale), std::string_view("zh-CN"), std::string_view("en")}) {
    const std::string path = localized_archive_path(archive_path, candidate);
    if (exists(path)) {
      register_static_ui(server, name, path, prefix, index_entry);
      log.info("Static UI '{}' loaded from localized zip {} ({})", name, path, candidate);
      return;
    }
  }
  // No archive was found: registering the plain path still gives the name and prefix a handler.
  register_static_ui(server, name, archive_path, prefix, index_entry);
}

// The archive names are relative, so they are looked up in the working directory of the process.
void register_builtin_uis(HttpServer& server) {
  register_localized_ui(server, "admin", "admin.zip", "/admin", "home");
  register_localized_ui(server, "demo/live-room", "demo-live-room.zip", "/demo/live-room", "index.html");
  register_localized_ui(server, "demo/meeting-room", "demo-meeting-room.zip", "/demo/meeting-room", "index.html");
  register_localized_ui(server, "demo/customer-service", "demo-customer-service.zip", "/demo/customer-service",
                        "index.html");
}

}  // namespace ostrivel::http
