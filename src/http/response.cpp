#include "http/response.hpp"

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::http {

namespace {
HttpResponse envelope(std::uint16_t status, const char* reason, std::string_view message, nlohmann::json data) {
  nlohmann::json obj = nlohmann::json::object();
  obj["code"] = 0;
  obj["message"] = std::string(message);
  obj["data"] = std::move(data);
  return sdk::http::json_response(HttpResponse(status, reason), obj);
}

constexpr std::string_view kLandingPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Ostrivel</title>\n"
    "<style>\n"
    "body{font-family:system-ui,sans-serif;margin:2rem;line-height:1.5;max-width:40rem}\n"
    "h1{font-size:1.25rem}\n"
    "ul{padding-left:1.25rem}\n"
    "a{color:#2563eb}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Ostrivel</h1>\n"
    "<p>内置页面入口：</p>\n"
    "<ul>\n"
    "<li><a href=\"/admin/\">管理后台</a></li>\n"
    "<li><a href=\"/config/page\">配置页面</a>（配置中心 HTML）</li>\n"
    "<li><a href=\"/demo/live-room/\">Demo：直播房间</a></li>\n"
    "<li><a href=\"/demo/meeting-room/\">Demo：会议房间</a></li>\n"
    "<li><a href=\"/demo/customer-service/\">Demo：客服</a></li>\n"
    "</ul>\n"
    "</body>\n"
    "</html>";
}  // namespace

HttpResponse api_success(nlohmann::json data) { return envelope(200, "OK", "success", std::move(data)); }

HttpResponse api_success_with_message(std::string_view message, nlohmann::json data) {
  return envelope(200, "OK", message, std::move(data));
}

HttpResponse api_created(nlohmann::json data) { return envelope(201, "Created", "success", std::move(data)); }

HttpResponse cors_preflight_response(std::string_view origin) {
  return HttpResponse(204, "No Content")
      .with_header("Access-Control-Allow-Origin", origin)
      .with_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS")
      .with_header("Access-Control-Allow-Headers", "Content-Type, Authorization")
      .with_header("Access-Control-Expose-Headers", "Location")
      .with_header("Access-Control-Max-Age", "86400");
}

std::string_view landing_page_html() { return kLandingPage; }

HttpResponse landing_page_response(std::string_view method) {
  auto resp = HttpResponse::ok().with_header("Content-Type", "text/html");
  // One copy of the page for every reply.
  static const sdk::Bytes page = sdk::Bytes::copy_from(kLandingPage);
  if (!base::ascii_iequals(method, "HEAD")) resp.body = page;
  // A HEAD reply announces the length of the GET it stands for, not that of its empty body.
  else resp.with_header("Content-Length", std::to_string(kLandingPage.size()));
  return resp;
}

}  // namespace ostrivel::http
