/*
 * Serves the mix HTTP endpoints: a handler picks an action from the request path, checks the
 * guard, and then reads or changes the jobs held in the shared context. GET covers list and get,
 * while POST covers launch, update and close. Bodies pass through a declared shape before any
 * field is taken out, so the conversion code can rely on member kinds. Launch and update share one
 * path that resolves URLs, registers the task, waits for the job it replaces to stop and only then
 * starts the new one. Stream URLs are masked in the success replies and log lines built here.
 */
#include "mix/api.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "mix/config.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/record.hpp"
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
const ostrivel::Logger log{"plugin_mix::api"};

// The bodies of /mix/api in the one record reader's terms: whole numbers are u32, a member given
// twice is refused at any depth.
const http::BodyShape kMixInputShape{"MixInput",
                                     {{"stream_url", http::FieldKind::String, true, false},
                                      {"x", http::FieldKind::U32, true, false},
                                      {"y", http::FieldKind::U32, true, false},
                                      {"width", http::FieldKind::U32, true, false},
                                      {"height", http::FieldKind::U32, true, false},
                                      {"z_index", http::FieldKind::U32, true, false},
                                      {"crop_enabled", http::FieldKind::Bool, false, false},
                                      {"crop_x", http::FieldKind::U32, false, false},
                                      {"crop_y", http::FieldKind::U32, false, false},
                                      {"crop_width", http::FieldKind::U32, false, false},
                                      {"crop_height", http::FieldKind::U32, false, false},
                                      {"audio_enabled", http::FieldKind::Bool, false, false}}};
// Both members are later read with a fallback, so a layout may give one dimension and leave out
// the other.
const http::BodyShape kLayoutShape{"IncomingLayout",
                                   {{"canvas_width", http::FieldKind::U32}, {"canvas_height", http::FieldKind::U32}}};
// Holds the addresses of the two shapes above, so they must be declared earlier and live as long
// as this one.
const http::BodyShape kMixRequestShape{
    "IncomingMixRequest",
    {{"dst_stream_path", http::FieldKind::String, true, false},
     {"layout", http::FieldKind::Record, false, true, &kLayoutShape},
     {"inputs", http::FieldKind::RecordList, true, false, &kMixInputShape},
     {"fps", http::FieldKind::U32}}};
const http::BodyShape kCloseShape{"CloseBody", {{"dst_stream_path", http::FieldKind::String}}};

// Expects a record that already passed kMixInputShape. The first six members are read with at(),
// which throws if one is absent, so they must stay required in the shape. The others fall back to
// the defaults MixInput sets: an input without "crop_x" keeps the value in.crop_x was constructed
// with.
MixInput input_of(const json& v) {
  MixInput in;
  in.stream_url = v.at("stream_url").get<std::string>();
  in.x = v.at("x").get<std::uint32_t>();
  in.y = v.at("y").get<std::uint32_t>();
  in.width = v.at("width").get<std::uint32_t>();
  in.height = v.at("height").get<std::uint32_t>();
  in.z_index = v.at("z_index").get<std::uint32_t>();
  in.crop_enabled = v.value("crop_enabled", in.crop_enabled);
  in.crop_x = v.value("crop_x", in.crop_x);
  in.crop_y = v.value("crop_y", in.crop_y);
  in.crop_width = v.value("crop_width", in.crop_width);
  in.crop_height = v.value("crop_height", in.crop_height);
  in.audio_enabled = v.value("audio_enabled", in.audio_enabled);
  return in;
}

HttpResponse text(HttpResponse r, std::string_view body) { return std::move(r).with_text(body); }
// Wraps data in the common envelope. Passing nullptr gives
// {"code":0,"data":null,"message":"success"}, the reply of actions that have nothing to return.
HttpResponse success(json data) {
  return http::json_response(HttpResponse::ok(), json{{"code", 0}, {"data", std::move(data)}, {"message", "success"}});
}

// The counterpart of input_of for replies. Its stream_url is masked, so the result is meant for
// display and can't be relied on as launch input.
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
  // Keeps the destination as the request spelled it; the resolved form goes to the task separately
  // as output.
  c.dst_stream_path = r.dst_stream_path;
  c.canvas_width = r.canvas_width;
  c.canvas_height = r.canvas_height;
  c.fps = r.fps;
  for (auto& in : r.inputs) {
    // The first URL that doesn't resolve ends the request with a 400, before anything is
    // registered. The resolved URL replaces the requested one, so the task and the later get and
    // list replies work from the resolved form.
    auto url = resolve_stream_url(in.stream_url, ctx->local_rtmp);
    if (!url) co_return text(HttpResponse::bad_request(), kInputNotAllowed);
    in.stream_url = std::move(*url);
    c.inputs.push_back(std::move(in));
  }
  auto output = resolve_stream_url(r.dst_stream_path, ctx->local_rtmp);
  if (!output) co_return text(HttpResponse::bad_request(), kTargetNotAllowed);
  std::vector<std::string> urls;
  for (const auto& in : c.inputs) urls.push_back(in.stream_url);
  // Runs on resolved URLs on both sides, so it has to come after both resolve steps.
  if (reads_its_own_output(urls, *output, ctx->local_rtmp)) co_return text(HttpResponse::bad_request(), kInputNotAllowed);
  // r.dst_stream_path is copied, not moved, because the log line at the end still needs it.
  auto task = std::make_shared<MixTask>(r.dst_stream_path, std::move(c), std::move(*output), ctx->program);
  // The new task is registered before the old one has stopped, but it starts only after that stop
  // is awaited, so the two don't compete for one destination.
  if (auto old = ctx->jobs->insert(task)) {
    // The destination's earlier job ends here: its process is killed and reaped.
    auto stopping = old->stop();
    co_await std::move(stopping);
  }
  // An empty executor converts to false; the task then runs on the executor of this coroutine.
  asio::any_io_executor ex = *ctx->runtime;
  if (!ex) ex = co_await asio::this_coro::executor;
  auto started = task->start(ex);
  // The prefix comes from the caller, so a start error "x" reads "Launch failed: x" or "Update
  // failed: x".
  if (!started) co_return text(HttpResponse::internal_server_error(), fmt::format("{}: {}", failed, started.error()));
  log.info("Mix task launched: {}", ostrivel::sdk::mask_url_secrets(r.dst_stream_path));
  co_return success(nullptr);
}

// The reads, once the read check let the request in.
HttpResponse read(const MixApiContext& ctx, const HttpRequest& req, const std::string& action) {
  if (auto refused = http::refuse_read(ctx.guard.get(), req)) return std::move(*refused);
  if (action == "list") {
    // An explicit array makes an empty job list serialize as [] and not as null.
    json list = json::array();
    for (const auto& t : ctx.jobs->all()) {
      json src = json::array();
      for (const auto& in : t->config().inputs) src.push_back(ostrivel::sdk::mask_url_secrets(in.stream_url));
      list.push_back(json{{"dst_stream_path", ostrivel::sdk::mask_url_secrets(t->id())}, {"src_streams", std::move(src)}});
    }
    return success(std::move(list));
  }
  if (action == "get") {
    auto dst = req.query_param("dst_stream_path");
    if (!dst) return text(HttpResponse::bad_request(), "Missing dst_stream_path");
    auto t = ctx.jobs->find(*dst);
    if (!t) return text(HttpResponse::not_found(), "Mix task not found");
    // c refers into the task, so t must stay in scope until the reply is built.
    const auto& c = t->config();
    json inputs = json::array();
    for (const auto& in : c.inputs) inputs.push_back(input_json(in));
    return success(json{{"dst_stream_path", ostrivel::sdk::mask_url_secrets(c.dst_stream_path)},
                        {"fps", c.fps},
                        {"inputs", std::move(inputs)},
                        {"layout", json{{"canvas_height", c.canvas_height},
                                        {"canvas_width", c.canvas_width},
                                        {"type", "CUSTOM"}}}});
  }
  return text(HttpResponse::not_found(), "Not found");
}

// Takes ctx and req by value because the coroutine frame must own them across each co_await. The
// action is the first path segment after any leading slashes: "//close/now" gives "close", and an
// empty path gives "", which is answered with 404. A known action under the wrong method also gets
// 404.
asio::awaitable<HttpResponse> handle(std::shared_ptr<MixApiContext> ctx, HttpRequest req) {
  std::string_view rest = req.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string action(rest.substr(0, rest.find('/')));
  const bool get = req.method == "GET" && (action == "list" || action == "get");
  const bool post = req.method == "POST" && (action == "launch" || action == "update" || action == "close");
  if (!get && !post) co_return text(HttpResponse::not_found(), "Not found");
  if (post) {
    // Writes are checked here, before the body is looked at; reads are checked inside read().
    if (auto refused = http::refuse_act(ctx->guard.get(), req)) co_return std::move(*refused);
  } else {
    // The jobs' sources are configuration: only a configured origin's page may read them.
    auto reply = read(*ctx, req, action);
    // Because read() returns its refusals as ordinary replies, the CORS step covers those as well
    // as the successful ones.
    http::apply_guarded_cors(ctx->guard.get(), req, reply);
    co_return reply;
  }

  if (action == "close") {
    auto body = req.body_text();
    // A body is needed even when the query names the destination.
    if (!body) co_return text(HttpResponse::bad_request(), "Missing body");
    std::optional<std::string> dst;
    // A body that does not read as CloseBody leaves the destination to the query.
    if (auto v = http::read_body(*body, kCloseShape); auto* record = std::get_if<json>(&v))
      if (auto it = record->find("dst_stream_path"); it != record->end()) dst = it->get<std::string>();
    // The query is consulted only when the body gave no destination, so the body wins if both name
    // one.
    if (!dst) dst = req.query_param("dst_stream_path");
    if (!dst) co_return text(HttpResponse::bad_request(), "Missing dst_stream_path");
    auto t = ctx->jobs->find(*dst);
    // Closing an unknown destination counts as success, so a repeated close does no harm.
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
    // The stopped job isn't removed here, so the insert in launch can hand back the same task and
    // stop it a second time; stop() has to tolerate that. With no job for the destination, update
    // skips the pause and acts as a launch.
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

// Turns a body into a request, or returns the record reader's message, which the handler puts
// after "Invalid JSON: ". Absent optional members keep the defaults of IncomingMixRequest: a
// layout of {"canvas_width":1280} changes the width and leaves canvas_height alone.
ostrivel::Result<IncomingMixRequest, std::string> read_mix_request(std::string_view body) {
  auto read = http::read_body(body, kMixRequestShape);
  if (auto* e = std::get_if<std::string>(&read)) return Err{std::move(*e)};
  const auto& v = std::get<json>(read);
  IncomingMixRequest r;
  r.dst_stream_path = v.at("dst_stream_path").get<std::string>();
  if (auto layout = v.find("layout"); layout != v.end()) {
    r.canvas_width = layout->value("canvas_width", r.canvas_width);
    r.canvas_height = layout->value("canvas_height", r.canvas_height);
  }
  for (const auto& item : v.at("inputs")) r.inputs.push_back(input_of(item));
  r.fps = v.value("fps", r.fps);
  return r;
}

std::shared_ptr<http::PluginHttpHandler> make_mix_api(std::shared_ptr<MixApiContext> ctx) {
  // The lambda holds a reference to the context and passes a copy to each call, so a suspended
  // request keeps the context alive by itself.
  return http::make_http_handler([ctx](HttpRequest req) { return handle(ctx, std::move(req)); });
}

}  // namespace plugin_mix
