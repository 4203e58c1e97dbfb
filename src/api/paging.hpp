#pragma once
// The "page"/"page_size" listing reply shared by the recording event list and the alarm list.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/http/envelope.hpp"
#include "sdk/http/request.hpp"

namespace ostrivel::api {

// A decimal signed 32-bit value with an optional sign; anything else gives the fallback.
inline std::int32_t paging_param(const sdk::http::HttpRequest& req, std::string_view name, std::int32_t fallback) {
  auto v = req.query_param(name);
  if (!v || v->empty()) return fallback;
  std::string_view t = *v;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 10) return fallback;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + (c - '0');
  }
  if (neg) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return fallback;
  return static_cast<std::int32_t>(n);
}

// No store of these rows exists yet: the list is empty rather than made up.
inline sdk::http::HttpResponse empty_page(const sdk::http::HttpRequest& req) {
  return sdk::http::json_success(nlohmann::json{{"list", nlohmann::json::array()},
                                                {"page", paging_param(req, "page", 1)},
                                                {"page_size", paging_param(req, "page_size", 20)},
                                                {"total", 0}});
}

}  // namespace ostrivel::api
