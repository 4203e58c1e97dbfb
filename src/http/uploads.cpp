#include "http/uploads.hpp"

#include <system_error>

#include "base/strings.hpp"
#include "sdk/http/file_body.hpp"

namespace ostrivel::http {

using sdk::http::HttpResponse;

std::string_view upload_content_type(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTable[] = {
      {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},    {"webp", "image/webp"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},      {"css", "text/css"},
      {"js", "application/javascript"}, {"json", "application/json"}, {"wasm", "application/wasm"},
  };
  for (const auto& r : kTable)
    if (r.ext == ext) return r.type;
  return "application/octet-stream";
}

namespace {

// "%2e%2E", "%2f", "%5c" count as what they encode; decoding is repeated so "%252e" counts too.
std::string percent_decode_all(std::string_view s) {
  std::string cur(s);
  for (int round = 0; round < 4; ++round) {
    std::string next = base::percent_decode(cur);
    if (next == cur) break;
    cur = std::move(next);
  }
  return cur;
}

bool unsafe_path(std::string_view raw) {
  if (raw.find("..") != std::string_view::npos) return true;
  std::string decoded = percent_decode_all(raw);
  if (decoded.find("..") != std::string::npos) return true;
  if (decoded.find('\\') != std::string::npos || decoded.find('\0') != std::string::npos) return true;
  // "/uploads//etc/passwd" must not become an absolute path
  if (decoded.find("//") != std::string::npos) return true;
  return false;
}

}  // namespace

HttpResponse upload_response(std::string_view request_path, const std::filesystem::path& root) {
  if (unsafe_path(request_path)) return HttpResponse::bad_request().with_text("Invalid path");
  std::string_view rel = request_path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  const std::filesystem::path file = root / std::filesystem::path(std::string(rel));

  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return HttpResponse::not_found().with_text("File not found");
  // The resolved file (after symbolic links) must still lie below the uploads folder.
  auto base = std::filesystem::weakly_canonical(root / "uploads", ec);
  auto real = std::filesystem::weakly_canonical(file, ec);
  if (ec) return HttpResponse::not_found().with_text("File not found");
  auto b = base.native(), r = real.native();
  if (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || r[b.size()] != '/')
    return HttpResponse::not_found().with_text("File not found");

  // The body goes out from the open file as the client takes it: a request holds a descriptor and
  // the writer's buffer, never the file, however large it is and however slowly it is read.
  auto body = sdk::http::FileBody::open(real.native());
  if (!body) return HttpResponse::not_found().with_text("File not found");

  const std::string_view type = upload_content_type(rel);
  auto resp = HttpResponse::ok()
                  .with_header("Content-Type", type)
                  .with_header("Cache-Control", "public, max-age=86400")
                  .with_file(std::move(body).value());
  if (type == "image/svg+xml") {
    // Uploaded SVG may carry script; never let it run in the site's origin.
    resp.with_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    resp.with_header("X-Content-Type-Options", "nosniff");
  }
  return resp;
}

}  // namespace ostrivel::http
