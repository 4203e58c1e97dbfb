#include "transcode/http_api.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "sdk/http/envelope.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/util/mask.hpp"
#include "transcode/record.hpp"
#include "transcode/targets.hpp"
#include "transcode/watcher.hpp"

namespace plugin_transcode {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using json = nlohmann::json;

HttpResponse not_found(std::string_view text) { return HttpResponse::not_found().with_text(text); }
HttpResponse bad_request(std::string_view text) { return HttpResponse::bad_request().with_text(text); }

HttpResponse envelope(json data, std::string_view message) {
  return ostrivel::sdk::http::json_response(HttpResponse::ok(),
                                            json{{"code", 0}, {"data", std::move(data)}, {"message", message}});
}

// The body as JSON with no member given twice, or the 400 reply.
ostrivel::Result<json, HttpResponse> body_of(const HttpRequest& req) {
  ostrivel::sdk::http::JsonReadOptions opts;
  opts.duplicates = ostrivel::sdk::http::DuplicateKeys::Refused;
  return ostrivel::sdk::http::read_json_body(req, opts);
}

std::string at_end(const HttpRequest& req) {
  return ostrivel::sdk::http::json_position(req.body.view(), req.body.size());
}

struct LaunchRequest {
  std::string source_path;
  std::string target;
  TranscodeOptionsConfig options;
};

// A record's fields as an object, or as an array of exactly the given lengths.
std::optional<std::string> read_launch(const json& v, LaunchRequest& out) {
  if (v.is_array() && (v.size() < 2 || v.size() > 3))
    return fmt::format("invalid length {}, expected struct LaunchRequest with 3 elements", v.size());
  static constexpr std::string_view kFields[] = {"source_path", "target", "options"};
  bool seen[3] = {false, false, false};
  auto e = for_fields(v, kFields, "LaunchRequest", "body", [&](std::size_t i, const json& f) -> std::optional<std::string> {
    seen[i] = true;
    if (i < 2) {
      if (!f.is_string()) return invalid_type(f, "a string", kFields[i]);
      (i == 0 ? out.source_path : out.target) = f.get<std::string>();
      return std::nullopt;
    }
    if (!f.is_object() && !f.is_array()) return invalid_type(f, "struct TranscodeOptionsConfig", "options");
    auto o = read_options(f, "options");
    if (!o) return o.error();
    out.options = std::move(o).value();
    return std::nullopt;
  });
  if (e) return e;
  if (!seen[0]) return std::string("missing field `source_path`");
  if (!seen[1]) return std::string("missing field `target`");
  return std::nullopt;
}

struct CloseRequest {
  std::optional<std::uint64_t> id;
  std::optional<std::string> source_path;
};

std::optional<std::string> read_close(const json& v, CloseRequest& out) {
  if (v.is_array() && v.size() != 2)
    return fmt::format("invalid length {}, expected struct CloseRequest with 2 elements", v.size());
  static constexpr std::string_view kFields[] = {"id", "source_path"};
  return for_fields(v, kFields, "CloseRequest", "body", [&](std::size_t i, const json& f) -> std::optional<std::string> {
    if (f.is_null()) return std::nullopt;
    if (i == 0) {
      const bool whole = f.is_number_unsigned() || (f.is_number_integer() && f.get<std::int64_t>() >= 0);
      if (!whole) return invalid_type(f, "u64", "id");
      out.id = f.get<std::uint64_t>();
      return std::nullopt;
    }
    if (!f.is_string()) return invalid_type(f, "a string", "source_path");
    out.source_path = f.get<std::string>();
    return std::nullopt;
  });
}

json job_json(const TranscodeJobInfo& j) {
  json o{{"created_at_ms", j.created_at_ms}, {"id", j.id},          {"input_url", ostrivel::sdk::mask_url_secrets(j.input_url)},
         {"source_path", j.source_path},    {"status", to_string(j.status)},
         {"target_url", ostrivel::sdk::mask_url_secrets(j.target_url)}};
  if (j.ended_at_ms) o["ended_at_ms"] = *j.ended_at_ms;
  if (j.last_error) o["last_error"] = *j.last_error;
  return o;
}

asio::awaitable<HttpResponse> launch(const TranscodeApiContext& c, const HttpRequest& req) {
  if (auto refusal = ostrivel::sdk::http::refuse_act(c.guard.get(), req)) co_return std::move(*refusal);
  auto body = body_of(req);
  if (!body) co_return std::move(body).error();
  LaunchRequest r;
  if (auto e = read_launch(body.value(), r)) co_return bad_request(fmt::format("Invalid JSON: {} at {}", *e, at_end(req)));
  if (c.stream_manager && !c.stream_manager->has_stream(r.source_path)) co_return not_found("Stream not found");
  auto target = resolve_target(r.target, c.folder);
  if (!target) co_return bad_request(target.error());
  const std::string input = join_input_url(c.config.local_rtmp, r.source_path);
  boost::asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (c.runtime && *c.runtime) ex = *c.runtime;
  auto handle = start_transcode_task(ex, FfmpegOptions::from_config(r.options), c.config.ffmpeg_path, input, target.value());
  const auto id = c.jobs->launch(ex, r.source_path, input, target.value(), std::move(handle));
  co_return envelope(json{{"id", id}}, "launched");
}

asio::awaitable<HttpResponse> close(const TranscodeApiContext& c, const HttpRequest& req) {
  if (auto refusal = ostrivel::sdk::http::refuse_act(c.guard.get(), req)) co_return std::move(*refusal);
  auto body = body_of(req);
  if (!body) co_return std::move(body).error();
  CloseRequest r;
  if (auto e = read_close(body.value(), r)) co_return bad_request(fmt::format("Invalid JSON: {} at {}", *e, at_end(req)));
  if (r.id) co_return envelope(json{{"id", *r.id}, {"stopped", c.jobs->stop(*r.id)}}, "success");
  if (r.source_path)
    co_return envelope(json{{"source_path", *r.source_path}, {"stopped", c.jobs->stop_by_source(*r.source_path)}}, "success");
  co_return bad_request("Missing id or source_path");
}

asio::awaitable<HttpResponse> handle(std::shared_ptr<const TranscodeApiContext> ctx, HttpRequest req) {
  const auto& c = *ctx;
  std::string_view path = req.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string piece(path.substr(0, path.find('/')));
  if (req.method == "GET") {
    // The configuration and the job list name targets and their credentials: the login when it is on.
    if (piece == "config" || piece == "list") {
      if (auto refusal = ostrivel::sdk::http::refuse_read(c.guard.get(), req)) co_return std::move(*refusal);
    }
    if (piece == "config") {
      // The targets and the input base are URLs that may carry credentials.
      auto shown = write_config(c.config);
      ostrivel::sdk::mask_value_secrets_in(shown);
      co_return HttpResponse::ok()
          .with_header("Content-Type", "application/json")
          .with_body(ostrivel::sdk::Bytes::copy_from(shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    if (piece == "exist") {
      auto target = req.query_param("target");
      if (!target) co_return bad_request("Missing target");
      co_return envelope(json{{"exists", c.jobs->exists(*target)}, {"target", *target}}, "success");
    }
    if (piece == "list") {
      json jobs = json::array();
      const auto all = c.jobs->list();
      for (const auto& j : all) jobs.push_back(job_json(j));
      co_return envelope(json{{"count", all.size()}, {"jobs", std::move(jobs)}}, "success");
    }
  } else if (req.method == "POST") {
    if (piece == "launch") co_return co_await launch(c, req);
    if (piece == "close") co_return co_await close(c, req);
  }
  co_return not_found("Not found");
}

}  // namespace

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_transcode_api(std::shared_ptr<const TranscodeApiContext> ctx) {
  return ostrivel::sdk::http::make_http_handler([ctx](HttpRequest req) -> asio::awaitable<HttpResponse> {
    HttpRequest asked = req;
    auto reply = co_await handle(ctx, std::move(req));
    ostrivel::sdk::http::apply_guarded_cors(ctx->guard.get(), asked, reply);
    co_return reply;
  });
}

}  // namespace plugin_transcode
