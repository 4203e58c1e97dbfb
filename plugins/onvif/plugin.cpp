#include "onvif/plugin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "http_client/client.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/services/registry.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sdk/util/mask.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_onvif {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using json = nlohmann::json;

const ostrivel::Logger plugin_log{"plugin_onvif::plugin"};
const ostrivel::Logger log{"plugin_onvif"};

std::chrono::milliseconds seconds(std::uint32_t s) { return std::chrono::seconds(s); }

asio::awaitable<void> device_auto_add_loop(std::shared_ptr<OnvifShared> shared) {
  struct Ends {
    std::atomic<int>& n;
    ~Ends() { --n; }
  } ends{shared->loops};
  const auto& c = shared->config;
  while (!shared->token.is_cancelled()) {
    auto found = co_await shared->discovery->discover(seconds(c.discovery_timeout), c.default_username,
                                                      c.default_password, shared->token);
    for (const auto& d : found) {
      if (!c.auto_add || shared->devices->contains(d.ip)) continue;
      log.debug("Discovered new ONVIF device: {}", d.ip);
      shared->devices->insert(d.ip, std::make_shared<OnvifDevice>(d.ip, d.port, d.username, d.password));
      if (c.auto_pull) log.debug("Auto-pull enabled for device: {}", d.ip);
    }
    auto nap = ostrivel::async::sleep_for(std::chrono::seconds(c.discover_interval));
    auto cancelled = shared->token.cancelled();
    co_await ostrivel::async::first_of(std::move(nap), std::move(cancelled));
  }
}

json source_json(const OnvifSourceInfo& s) {
  return json{{"ip", s.ip},          {"port", s.port},           {"stream_path", s.stream_path},
              {"status", s.status},  {"ref_count", s.ref_count}, {"retry_count", s.retry_count}};
}

// A host a camera can be reached at: an address that is not the unspecified one, or a name
// of letters, digits, "-", "_" and dots. Anything else ("::::" reads as the host ":::") would send
// the camera's login wherever the resolver makes of it.
bool usable_camera_host(std::string_view host) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(host), ec);
  if (!ec) return !a.is_unspecified();
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.' ||
      host.find("..") != std::string_view::npos)
    return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace

std::optional<HostPort> camera_address(const std::string& url) {
  auto hp = url.find("://") != std::string::npos ? url_host_port(url) : url_host_port("http://" + url);
  if (!hp || !usable_camera_host(hp->host)) return std::nullopt;
  return hp;
}

bool DeviceMap::contains(const std::string& ip) const {
  std::lock_guard lock(mu_);
  return devices_.count(ip) != 0;
}

std::shared_ptr<OnvifDevice> DeviceMap::get(const std::string& ip) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(ip);
  return it == devices_.end() ? nullptr : it->second;
}

void DeviceMap::insert(const std::string& ip, std::shared_ptr<OnvifDevice> d) {
  std::lock_guard lock(mu_);
  devices_[ip] = std::move(d);
}

std::string default_stream_path(const std::string& host, std::uint16_t port) {
  std::string key = fmt::format("{}:{}", host, port);
  for (auto& ch : key)
    if (ch == '.' || ch == ':') ch = '_';
  return "onvif/" + key;
}

asio::awaitable<ostrivel::Result<json, std::string>> start_onvif_pull(std::shared_ptr<OnvifShared> shared,
                                                                       std::string url,
                                                                       std::optional<std::string> stream_path) {
  auto hp = camera_address(url);
  if (!hp) co_return ostrivel::Err(std::string("Invalid camera address"));
  const std::string path = stream_path.value_or(default_stream_path(hp->host, hp->port));
  auto& sources = *shared->sources;
  if (auto running = sources.reuse(path)) {
    co_return source_json({running->ip, running->port, running->stream_path, running->status().debug_text(),
                           running->created, running->ref_count.load(), running->retry_count.load()});
  }
  std::shared_ptr<OnvifDevice> device = shared->devices->get(hp->host);
  if (!device || device->port() != hp->port) {
    auto known = device;
    device = std::make_shared<OnvifDevice>(hp->host, hp->port, known ? known->username() : shared->config.default_username,
                                           known ? known->password() : shared->config.default_password);
  }
  const auto& st = sources.settings();
  const std::uint32_t attempts = std::max<std::uint32_t>(1, st.retry_count);
  bool connected = false;
  for (std::uint32_t i = 1; i <= attempts && !connected; ++i) {
    log.info("Connecting to ONVIF device {} (attempt {}/{})", hp->host, i, attempts);
    auto r = co_await device->connect(*shared->http, seconds(shared->config.connection_timeout), shared->token);
    connected = static_cast<bool>(r);
    if (!connected && i < attempts) {
      log.warn("Failed to connect to ONVIF device {}: {}", hp->host, r.error());
      co_await ostrivel::async::sleep_for(std::chrono::seconds(st.retry_interval));
    }
  }
  auto media = device->media_url();
  if (!connected || !media) co_return ostrivel::Err(fmt::format("Failed to connect to ONVIF device {}", hp->host));
  auto fresh = std::make_shared<OnvifSource>();
  fresh->ip = hp->host;
  fresh->port = hp->port;
  fresh->username = device->username();
  fresh->password = device->password();
  fresh->rtsp_url = *media;
  fresh->stream_path = path;
  fresh->cancel = shared->token.child();
  auto source = sources.insert_or_reuse(fresh);
  if (source == fresh) {
    auto factory = shared->registry ? shared->registry->get_puller_factory("rtsp") : nullptr;
    if (!factory) {
      log.warn("RTSP puller factory not available via ServiceRegistry. Stream {} will not be pulled automatically. "
               "Ensure RTSP plugin is loaded and registers its factory.",
               path);
      fresh->loop_running = false;
    } else {
      asio::any_io_executor ex = shared->runtime;
      if (!ex) ex = co_await asio::this_coro::executor;
      // The login goes to the puller as options; the URL itself stays without it.
      asio::co_spawn(ex,
                     ostrivel::async::on_strand(run_source_pull_loop(*media, path, fresh, factory, sources.stream_manager(),
                                                                     fresh->cancel, st.reconnect_count)),
                     ostrivel::async::report_faults("ONVIF pull " + path));
      log.info("ONVIF pull started: {} -> {}", ostrivel::sdk::mask_url_secrets(*media), path);
    }
  }
  co_return source_json({source->ip, source->port, source->stream_path, source->status().debug_text(), source->created,
                         source->ref_count.load(), source->retry_count.load()});
}

bool stop_onvif_pull(OnvifShared& shared, const std::string& url, const std::optional<std::string>& stream_path) {
  std::string path;
  if (stream_path) {
    path = *stream_path;
  } else {
    auto hp = camera_address(url);
    if (!hp) return false;
    path = default_stream_path(hp->host, hp->port);
  }
  return shared.sources->release(path);
}

namespace {

HttpResponse envelope(json data, std::string_view message) {
  return ostrivel::sdk::http::json_response(HttpResponse::ok(),
                                            json{{"code", 0}, {"data", std::move(data)}, {"message", message}});
}

HttpResponse bad_request(std::string_view text) { return HttpResponse::bad_request().with_text(text); }

struct PullReq {
  std::string url;
  std::optional<std::string> stream_path;
};

ostrivel::Result<PullReq, HttpResponse> read_pull(const HttpRequest& req) {
  ostrivel::sdk::http::JsonReadOptions opts;
  opts.duplicates = ostrivel::sdk::http::DuplicateKeys::Refused;
  auto body = ostrivel::sdk::http::read_json_body(req, opts);
  if (!body) return ostrivel::Err(std::move(body).error());
  const json& v = body.value();
  if (!v.is_object()) return ostrivel::Err(bad_request("Invalid JSON: expected struct PullReq"));
  PullReq r;
  auto url = v.find("url");
  if (url == v.end()) return ostrivel::Err(bad_request("Invalid JSON: missing field `url`"));
  if (!url->is_string()) return ostrivel::Err(bad_request("Invalid JSON: `url` must be a string"));
  r.url = url->get<std::string>();
  if (auto sp = v.find("stream_path"); sp != v.end() && !sp->is_null()) {
    if (!sp->is_string() || sp->get<std::string>().empty())
      return ostrivel::Err(bad_request("Invalid JSON: `stream_path` must be a non-empty string"));
    r.stream_path = sp->get<std::string>();
  }
  return r;
}

asio::awaitable<HttpResponse> handle(std::shared_ptr<OnvifShared> shared, HttpRequest req) {
  std::string_view path = req.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (req.method == "GET" && path == "sources") {
    if (auto refusal = ostrivel::sdk::http::refuse_read(shared->guard.get(), req)) co_return std::move(*refusal);
    json rows = json::array();
    for (const auto& s : shared->sources->list_sources()) rows.push_back(source_json(s));
    // The sources name cameras and their addresses: only a configured origin's page reads them.
    auto reply = envelope(std::move(rows), "success");
    ostrivel::sdk::http::apply_guarded_cors(shared->guard.get(), req, reply);
    co_return reply;
  }
  if (req.method == "POST" && path == "discover") {
    if (auto refusal = ostrivel::sdk::http::refuse_act(shared->guard.get(), req)) co_return std::move(*refusal);
    const auto& c = shared->config;
    auto found = co_await shared->discovery->discover(seconds(c.discovery_timeout), c.default_username, c.default_password);
    json rows = json::array();
    for (const auto& d : found) rows.push_back(json::parse(device_info_json(d).dump()));
    co_return envelope(std::move(rows), "success");
  }
  if (req.method == "POST" && (path == "pull" || path == "stop")) {
    if (auto refusal = ostrivel::sdk::http::refuse_act(shared->guard.get(), req)) co_return std::move(*refusal);
    auto r = read_pull(req);
    if (!r) co_return std::move(r).error();
    if (path == "stop") {
      if (!stop_onvif_pull(*shared, r.value().url, r.value().stream_path))
        co_return HttpResponse::not_found().with_text("ONVIF source not found");
      co_return envelope(json::object(), "stopped");
    }
    // Nothing is sent, and no login goes out, for an address without a usable host.
    if (!camera_address(r.value().url)) co_return bad_request("Invalid camera address");
    auto pulled = co_await start_onvif_pull(shared, r.value().url, r.value().stream_path);
    if (!pulled) co_return HttpResponse{502, "Bad Gateway"}.with_text(pulled.error());
    co_return envelope(std::move(pulled).value(), "success");
  }
  co_return HttpResponse::not_found().with_text("Not found");
}

}  // namespace

OnvifPlugin::OnvifPlugin() = default;

OnvifPlugin::~OnvifPlugin() {
  shared_->token.cancel();
  if (shared_->sources) shared_->sources->stop_all();
}

ostrivel::sdk::PluginMetadata OnvifPlugin::metadata() const {
  return {"onvif", "0.1.0", "ONVIF device discovery and control plugin", "Ostrivel"};
}

void OnvifPlugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  shared_->registry = context.service_registry();
  shared_->guard = context.access_guard();
}

asio::awaitable<PluginResult> OnvifPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  plugin_log.info("ONVIF plugin initialized");
  shared_->config = OnvifPluginConfig{};
  if (config) {
    if (auto j = config->get_plugin_config_json("onvif")) {
      auto c = read_config(*j);
      if (c) shared_->config = std::move(c).value();
      else log.warn("ONVIF configuration ignored, using the defaults: {}", c.error());
    }
  }
  const auto& src = shared_->config.source;
  shared_->sources = std::make_shared<OnvifSourceManager>(
      std::move(manager), OnvifSourceManager::Settings{src.retry_count, src.retry_interval, src.reconnect_count});
  shared_->discovery = std::make_shared<OnvifDiscovery>(probe_target_);
  if (!shared_->http) shared_->http = std::make_shared<ostrivel::http_client::HttpClient>(2);
  if (shared_->config.server.enable) server_ = std::make_unique<OnvifServer>(shared_->config.server, hello_target_);
  state_ = PluginState::Initialized;
  plugin_log.info("ONVIF source manager created");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> OnvifPlugin::start(ostrivel::async::CancellationToken token) {
  plugin_log.info("ONVIF plugin started");
  if (running_.exchange(true)) co_return PluginResult{};
  log.info("Starting ONVIF plugin");
  shared_->runtime = co_await asio::this_coro::executor;
  // A run of its own: stop ends the loops and pulls of this run, and so does the framework's token.
  shared_->token = token.child();
  if (!shared_->http) shared_->http = std::make_shared<ostrivel::http_client::HttpClient>(2);
  if (!shared_->sources) shared_->sources = std::make_shared<OnvifSourceManager>(nullptr, OnvifSourceManager::Settings{});
  if (!shared_->discovery) shared_->discovery = std::make_shared<OnvifDiscovery>(probe_target_);
  for (const auto& entry : shared_->config.devices) {
    if (shared_->devices->contains(entry.ip)) {
      log.debug("Device {} already exists, skipping", entry.ip);
      continue;
    }
    auto device = std::make_shared<OnvifDevice>(entry.ip, entry.port, entry.username, entry.password);
    auto r = co_await device->connect(*shared_->http, seconds(shared_->config.connection_timeout), shared_->token);
    if (!r) log.warn("Failed to connect to ONVIF device {}: {}", entry.ip, r.error());
    shared_->devices->insert(entry.ip, device);
    log.info("Added ONVIF device: {}:{}", entry.ip, entry.port);
  }
  if (shared_->config.discover_interval != 0) {
    ++shared_->loops;
    asio::co_spawn(shared_->runtime, ostrivel::async::on_strand(device_auto_add_loop(shared_)),
                   ostrivel::async::report_faults("ONVIF device discovery"));
  }
  if (server_) co_await server_->start(shared_->token);
  state_ = PluginState::Running;
  co_return PluginResult{};
}

asio::awaitable<PluginResult> OnvifPlugin::stop() {
  running_ = false;
  shared_->token.cancel();
  if (server_) server_->stop();
  // A probe in progress notices the stop within half a second; it must not outlive the runtime.
  for (int i = 0; i < 40 && shared_->loops.load() > 0; ++i) co_await ostrivel::async::sleep_for(std::chrono::milliseconds(50));
  log.info("Stopped ONVIF plugin");
  plugin_log.info("ONVIF plugin stopped");
  state_ = PluginState::Stopped;
  co_return PluginResult{};
}

std::vector<ostrivel::sdk::PluginRoute> OnvifPlugin::routes() {
  ostrivel::sdk::PluginRoute r;
  r.path = "api";
  auto shared = shared_;
  using ostrivel::sdk::http::HeadCheck;
  // Discovery, pulls and stops act; the sources are a read.
  r.handler = ostrivel::sdk::http::with_head_rules(
      ostrivel::sdk::http::make_http_handler([shared](HttpRequest req) { return handle(shared, std::move(req)); }),
      {{"GET", "sources", HeadCheck::Read}, {"write", "**", HeadCheck::Act}});
  r.method = ostrivel::sdk::http::HttpMethod::Post;
  r.any_method = true;
  return {std::move(r)};
}

}  // namespace plugin_onvif
