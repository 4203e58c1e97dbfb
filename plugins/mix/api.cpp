#include "mix/api.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "mix/config.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/http/request.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_mix {
namespace {

namespace asio = boost::asio;
namespace http = ostrivel::sdk::http;
using http::HttpRequest;
using http::HttpResponse;
using json = nlohmann::json;
using ostrivel::Err;
using Error = std::optional<std::string>;
const ostrivel::Logger log{"plugin_mix::api"};

Error whole(const json& v, const char* key, std::uint32_t& out) {
  if (!is_u32(v)) return fmt::format("invalid value for `{}`, expected u32", key);
  out = v.get<std::uint32_t>();
  return std::nullopt;
}
Error flag(const json& v, const char* key, bool& out) {
  if (!v.is_boolean()) return fmt::format("invalid type for `{}`, expected a boolean", key);
  out = v.get<bool>();
  return std::nullopt;
}

Error read_input(const json& v, MixInput& in) {
  if (!v.is_object()) return std::string("invalid type, expected struct MixInput");
  struct Field {
    const char* key;
    std::uint32_t* num;
    bool* flag;
    bool required;
  };
  const Field fields[] = {{"x", &in.x, nullptr, true},
                          {"y", &in.y, nullptr, true},
                          {"width", &in.width, nullptr, true},
                          {"height", &in.height, nullptr, true},
                          {"z_index", &in.z_index, nullptr, true},
                          {"crop_enabled", nullptr, &in.crop_enabled, false},
                          {"crop_x", &in.crop_x, nullptr, false},
                          {"crop_y", &in.crop_y, nullptr, false},
                          {"crop_width", &in.crop_width, nullptr, false},
                          {"crop_height", &in.crop_height, nullptr, false},
                          {"audio_enabled", nullptr, &in.audio_enabled, false}};
  auto url = v.find("stream_url");
  if (url == v.end()) return std::string("missing field `stream_url`");
  if (!url->is_string()) return std::string("invalid type for `stream_url`, expected a string");
  in.stream_url = url->get<std::string>();
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    if (it == v.end()) {
      if (f.required) return fmt::format("missing field `{}`", f.key);
      continue;
    }
    if (auto e = f.num ? whole(*it, f.key, *f.num) : flag(*it, f.key, *f.flag)) return e;
  }
  return std::nullopt;
}

Error read_request(const json& v, IncomingMixRequest& r) {
  if (!v.is_object()) return std::string("invalid type, expected struct IncomingMixRequest");
  auto dst = v.find("dst_stream_path");
  if (dst == v.end()) return std::string("missing field `dst_stream_path`");
  if (!dst->is_string()) return std::string("invalid type for `dst_stream_path`, expected a string");
  r.dst_stream_path = dst->get<std::string>();
  if (auto layout = v.find("layout"); layout != v.end() && !layout->is_null()) {
    if (!layout->is_object()) return std::string("invalid type for `layout`, expected struct IncomingLayout");
    if (auto w = layout->find("canvas_width"); w != layout->end() && !w->is_null())
      if (auto e = whole(*w, "canvas_width", r.canvas_width)) return e;
    if (auto h = layout->find("canvas_height"); h != layout->end() && !h->is_null())
      if (auto e = whole(*h, "canvas_height", r.canvas_height)) return e;
  }
  auto inputs = v.find("inputs");
  if (inputs == v.end()) return std::string("missing field `inputs`");
  if (!inputs->is_array()) return std::string("invalid type for `inputs`, expected a sequence");
  for (const auto& item : *inputs) {
    MixInput in;
    if (auto e = read_input(item, in)) return e;
    r.inputs.push_back(std::move(in));
  }
  if (auto fps = v.find("fps"); fps != v.end() && !fps->is_null())
    if (auto e = whole(*fps, "fps", r.fps)) return e;
  return std::nullopt;
}

HttpResponse text(HttpResponse r, std::string_view body) { return std::move(r).with_text(body); }
HttpResponse success(json data) {
  return http::json_response(HttpResponse::ok(), json{{"code", 0}, {"data", std::move(data)}, {"message", "success"}});
}

json input_json(const MixInput& in) {
  return json{{"stream_url", ostrivel::sdk::mask_url_secrets(in.stream_url)},
              {"x", in.x},
              {"y", in.y},
              {"width", in.width},
              {"height", in.height},
              {"z_index", in.z_index},
              {"crop_enabled", in.crop_enabled},
              {"crop_x", in.crop_x},
              {"crop_y", in.crop_y},
              {"crop_width", in.crop_width},
              {"crop_height", in.crop_height},
              {"audio_enabled", in.audio_enabled}};
}

// Checks every URL before a job exists, then replaces (stopping) any job of the destination.
asio::awaitable<HttpResponse> launch(std::shared_ptr<MixApiContext> ctx, IncomingMixRequest r, const char* failed) {
  MixTaskConfig c;
  c.dst_stream_path = r.dst_stream_path;
  c.canvas_width = r.canvas_width;
  c.canvas_height = r.canvas_height;
  c.fps = r.fps;
  for (auto& in : r.inputs) {
    auto url = resolve_stream_url(in.stream_url, ctx->local_rtmp);
    if (!url) co_return text(HttpResponse::bad_request(), kInputNotAllowed);
    in.stream_url = std::move(*url);
    c.inputs.push_back(std::move(in));
  }
  auto output = resolve_stream_url(r.dst_stream_path, ctx->local_rtmp);
  if (!output) co_return text(HttpResponse::bad_request(), kTargetNotAllowed);
  auto task = std::make_shared<MixTask>(r.dst_stream_path, std::move(c), std::move(*output), ctx->program);
  if (auto old = ctx->jobs->insert(task)) {
    // The destination's earlier job ends here: its process is killed and reaped.
    auto stopping = old->stop();
    co_await std::move(stopping);
  }
  asio::any_io_executor ex = *ctx->runtime;
  if (!ex) ex = co_await asio::this_coro::executor;
  auto started = task->start(ex);
  if (!started) co_return text(HttpResponse::internal_server_error(), fmt::format("{}: {}", failed, started.error()));
  log.info("Mix task launched: {}", ostrivel::sdk::mask_url_secrets(r.dst_stream_path));
  co_return success(nullptr);
}

asio::awaitable<HttpResponse> handle(std::shared_ptr<MixApiContext> ctx, HttpRequest req) {
  std::string_view rest = req.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string action(rest.substr(0, rest.find('/')));
  const bool get = req.method == "GET" && (action == "list" || action == "get");
  const bool post = req.method == "POST" && (action == "launch" || action == "update" || action == "close");
  if (!get && !post) co_return text(HttpResponse::not_found(), "Not found");
  if (post) {
    if (auto refused = http::refuse_act(ctx->guard.get(), req)) co_return std::move(*refused);
  } else if (auto refused = http::refuse_read(ctx->guard.get(), req)) {
    co_return std::move(*refused);
  }

  if (action == "list") {
    json list = json::array();
    for (const auto& t : ctx->jobs->all()) {
      json src = json::array();
      for (const auto& in : t->config().inputs) src.push_back(ostrivel::sdk::mask_url_secrets(in.stream_url));
      list.push_back(json{{"dst_stream_path", ostrivel::sdk::mask_url_secrets(t->id())}, {"src_streams", std::move(src)}});
    }
    co_return success(std::move(list));
  }
  if (action == "get") {
    auto dst = req.query_param("dst_stream_path");
    if (!dst) co_return text(HttpResponse::bad_request(), "Missing dst_stream_path");
    auto t = ctx->jobs->find(*dst);
    if (!t) co_return text(HttpResponse::not_found(), "Mix task not found");
    const auto& c = t->config();
    json inputs = json::array();
    for (const auto& in : c.inputs) inputs.push_back(input_json(in));
    co_return success(json{{"dst_stream_path", ostrivel::sdk::mask_url_secrets(c.dst_stream_path)},
                           {"fps", c.fps},
                           {"inputs", std::move(inputs)},
                           {"layout", json{{"canvas_height", c.canvas_height},
                                           {"canvas_width", c.canvas_width},
                                           {"type", "CUSTOM"}}}});
  }
  if (action == "close") {
    auto body = req.body_text();
    if (!body) co_return text(HttpResponse::bad_request(), "Missing body");
    std::optional<std::string> dst;
    http::JsonReadOptions opts;
    opts.duplicates = http::DuplicateKeys::Refused;
    if (auto v = http::read_json(*body, opts); v && v.value().is_object()) {
      auto it = v.value().find("dst_stream_path");
      if (it != v.value().end() && it->is_string()) dst = it->get<std::string>();
    }
    if (!dst) dst = req.query_param("dst_stream_path");
    if (!dst) co_return text(HttpResponse::bad_request(), "Missing dst_stream_path");
    auto t = ctx->jobs->find(*dst);
    if (!t) co_return success(nullptr);
    auto stopping = t->stop();
    co_await std::move(stopping);
    ctx->jobs->remove(*dst);
    log.info("Mix task closed: {}", ostrivel::sdk::mask_url_secrets(*dst));
    co_return success(nullptr);
  }
  // launch and update
  auto body = req.body_text();
  if (!body) co_return text(HttpResponse::bad_request(), "Missing request body");
  auto r = read_mix_request(*body);
  if (!r) co_return text(HttpResponse::bad_request(), fmt::format("Invalid JSON: {}", r.error()));
  if (action == "update") {
    if (auto old = ctx->jobs->find(r.value().dst_stream_path)) {
      auto stopping = old->stop();
      co_await std::move(stopping);
      auto pause = ostrivel::async::sleep_for(std::chrono::milliseconds(100));
      co_await std::move(pause);
    }
    auto op = launch(ctx, std::move(r).value(), "Update failed");
    co_return co_await std::move(op);
  }
  auto op = launch(ctx, std::move(r).value(), "Launch failed");
  co_return co_await std::move(op);
}

}  // namespace

ostrivel::Result<IncomingMixRequest, std::string> read_mix_request(std::string_view body) {
  http::JsonReadOptions opts;
  opts.duplicates = http::DuplicateKeys::Refused;
  auto v = http::read_json(body, opts);
  if (!v) {
    const auto& e = v.error();
    if (e.kind == http::JsonReadError::Kind::Syntax)
      return Err{fmt::format("{} at {}", e.text, http::json_position(body, e.offset))};
    return Err{e.text};
  }
  IncomingMixRequest r;
  if (auto e = read_request(v.value(), r)) return Err{fmt::format("{} at {}", *e, http::json_position(body, body.size()))};
  return r;
}

std::shared_ptr<http::PluginHttpHandler> make_mix_api(std::shared_ptr<MixApiContext> ctx) {
  return http::make_http_handler([ctx](HttpRequest req) { return handle(ctx, std::move(req)); });
}

}  // namespace plugin_mix
