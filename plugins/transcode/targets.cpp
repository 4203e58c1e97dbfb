#include "transcode/targets.hpp"

#include <system_error>

#include "sdk/util/local_host.hpp"
#include "sdk/util/url_target.hpp"

namespace plugin_transcode {
namespace {

using ostrivel::Err;
namespace fs = std::filesystem;

std::optional<std::string> scheme_of(std::string_view text) { return ostrivel::sdk::url_scheme_of(text); }

bool inside(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

ostrivel::Result<std::string, std::string> resolve_target(std::string_view target, const fs::path& folder) {
  if (auto scheme = scheme_of(target)) {
    // FFmpeg reads "name:" as a protocol of its own: only network protocols may pass.
    if (ostrivel::sdk::is_network_url(target)) return std::string(target);
    return Err{std::string(kTargetNotAllowed)};
  }
  if (target.empty() || target.front() == '/') return Err{std::string(kTargetNotAllowed)};
  const fs::path rel(target);
  for (const auto& part : rel)
    if (part == ".." || part == ".") return Err{std::string(kTargetNotAllowed)};
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  const fs::path file = root / rel;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  // A link on the way, or as the file itself, must not lead FFmpeg out of the folder.
  const fs::path parent = fs::weakly_canonical(file.parent_path(), ec);
  if (ec || !(parent == root || inside(parent, root))) return Err{std::string(kTargetNotAllowed)};
  if (fs::is_symlink(fs::symlink_status(file, ec))) return Err{std::string(kTargetNotAllowed)};
  if (fs::is_directory(file, ec)) return Err{std::string(kTargetNotAllowed)};
  return (parent / file.filename()).string();
}

std::optional<std::string> url_origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !scheme_of(url)) return std::nullopt;
  const auto end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

std::string join_input_url(std::string_view local_rtmp, std::string_view stream_path) {
  std::string_view base = local_rtmp;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view path = stream_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto slash = base.rfind('/');
  const std::string_view app = slash == std::string_view::npos ? base : base.substr(slash + 1);
  if (app.find(':') == std::string_view::npos && app.find('.') == std::string_view::npos) {
    const std::string prefix = std::string(app) + "/";
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  }
  return std::string(base) + "/" + std::string(path);
}

std::optional<std::string> local_stream_of(std::string_view target_url, std::string_view local_rtmp) {
  return ostrivel::sdk::local_stream_path(target_url, local_rtmp);
}

}  // namespace plugin_transcode
