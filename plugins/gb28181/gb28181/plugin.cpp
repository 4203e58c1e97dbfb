#include "base/async/fault.hpp"
#include "gb28181/plugin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "api/router.hpp"
#include "base/log.hpp"
#include "sdk/services/public_address.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "device/device_manager.hpp"
#include "download/download_manager.hpp"
#include "gb28181/local_ip.hpp"
#include "platform/platform_manager.hpp"
#include "sdk/http/registrar.hpp"
#include "sdk/services/sql.hpp"
#include "sdk/task/work_handle.hpp"
#include "sip/server.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_gb28181 {

namespace asio = boost::asio;
using ostrivel::codec::MediaError;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::plugin"};

// A text the address parser may look at: longer ones are refused unread.
std::optional<asio::ip::address_v4> parse_v4(const std::string& text) {
  if (text.size() > 15) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return a;
}

bool twenty_digits(const std::string& s) {
  if (s.size() != 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Address detection connects to public resolvers unless the environment names other targets
// (a comma-separated list, as the end-to-end tests give loopback ones).
std::vector<std::string> targets_from_env(std::vector<std::string> fallback) {
  const char* v = std::getenv("GB28181_LOCAL_IP_TARGETS");
  if (!v || !*v) return fallback;
  std::vector<std::string> out;
  std::string s(v);
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto comma = s.find(',', pos);
    auto part = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}
// One SIP server's task: serves until the plugin's signal; a server that cannot open its socket
// ends here with its error line, which the plugin's status tells from then on.
asio::awaitable<void> run_sip_server(std::shared_ptr<sip::SipServer> server, std::size_t index,
                                     std::shared_ptr<SipFailures> failures) {
  auto r = co_await server->start();
  if (!r) {
    auto line = fmt::format("GB28181 SIP server #{} error: {}", index, r.error().to_string());
    kLog.error("{}", line);
    failures->add(std::move(line));
  }
}

}  // namespace

void SipFailures::add(std::string line) {
  std::lock_guard l(mu_);
  lines_.push_back(std::move(line));
}

std::optional<std::string> SipFailures::text() const {
  std::lock_guard l(mu_);
  if (lines_.empty()) return std::nullopt;
  std::string out;
  for (const auto& l : lines_) out += (out.empty() ? "" : "; ") + l;
  return out;
}

Gb28181Plugin::Gb28181Plugin() : local_ip_targets_(targets_from_env(default_local_ip_targets())) {}
Gb28181Plugin::~Gb28181Plugin() {
  if (cancel_) cancel_->cancel();
}

ostrivel::sdk::PluginMetadata Gb28181Plugin::metadata() const {
  return {"gb28181", "1.0.0", "GB28181 device access: SIP signalling, PS over RTP media, playback and downloads",
          "Ostrivel"};
}

std::optional<std::string> Gb28181Plugin::disabled_reason() const {
  if (config_.enable) return std::nullopt;
  return std::string("plugin config: enable = false");
}

void Gb28181Plugin::set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) { work_ = std::move(work); }

void Gb28181Plugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  db_ = context.get<ostrivel::sdk::SqlDatabase>();
  guard_ = context.access_guard();
  public_address_ = context.get<ostrivel::sdk::PublicAddressService>();
}

asio::awaitable<PluginResult> Gb28181Plugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                  std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  if (state_.load() != PluginState::Created) co_return Err(MediaError::plugin("Plugin already initialized"));
  std::optional<Gb28181Config> loaded;
  if (config) {
    if (auto j = config->get_plugin_config_json("gb28181")) {
      if (j->is_object()) {
        auto ip = j->find("public_ip");
        if (ip != j->end() && ip->is_string()) configured_public_ip_ = ip->get<std::string>();
        // Named in the section: the operator's choice for devices without their own, over the
        // transport a device registered with.
        transport_configured_ = j->contains("media_transport") || j->contains("mediatransport");
      }
      auto c = Gb28181Config::deserialize(*j);
      if (c) loaded = std::move(*c);
      else kLog.debug("GB28181 config not decodable: {}", c.error());
    }
  }
  if (loaded) {
    kLog.info("GB28181 config loaded: enable={}, sip_count={}", loaded->enable, loaded->sip.size());
    config_ = std::move(*loaded);
  } else {
    kLog.warn("Failed to load GB28181 config, using defaults");
    config_ = Gb28181Config{};
  }
  if (!config_.enable) {
    kLog.info("GB28181 plugin is disabled");
    state_ = PluginState::Initialized;
    co_return PluginResult{};
  }

  auto detected_text = get_local_ip(local_ip_targets_);
  kLog.info("get_local_ip() returned: '{}'", detected_text);
  auto detected = parse_v4(detected_text);
  if (!detected) {
    kLog.warn("Failed to parse '{}' as Ipv4Addr: invalid IPv4 address syntax, using 127.0.0.1", detected_text);
    detected = asio::ip::address_v4::loopback();
  }
  kLog.info("Auto-detected local IP: {}", detected->to_string());
  if (config_.sip.empty()) co_return Err(MediaError::config("At least one SIP configuration is required"));
  if (auto ok = config_.check(); !ok) co_return Err(MediaError::config(ok.error()));

  std::vector<sip::SipServerSettings> settings;
  for (std::size_t i = 0; i < config_.sip.size(); ++i) {
    const auto& c = config_.sip[i];
    kLog.info("SIP config #{}: lan_ip='{}', port={}, domain={}", i, c.lan_ip, c.port, c.domain);
    asio::ip::address_v4 lan;
    if (c.lan_ip.empty()) {
      lan = *detected;
      kLog.info("lan_ip is empty - using auto-detected IP {}", lan.to_string());
    } else if (c.lan_ip == "0.0.0.0") {
      lan = asio::ip::address_v4::any();
      kLog.info("lan_ip is '0.0.0.0' - binding SIP server on all interfaces");
    } else if (auto a = parse_v4(c.lan_ip)) {
      lan = *a;
      kLog.info("Using configured lan_ip: {}", lan.to_string());
    } else {
      co_return Err(MediaError::config(fmt::format("Invalid LAN IP {}: invalid IPv4 address syntax", c.lan_ip)));
    }
    asio::ip::address_v4 wan = lan;
    if (!c.wan_ip.empty()) {
      auto a = parse_v4(c.wan_ip);
      if (!a) co_return Err(MediaError::config(fmt::format("Invalid WAN IP {}: invalid IPv4 address syntax", c.wan_ip)));
      wan = *a;
    }
    if (!twenty_digits(c.domain_id))
      co_return Err(MediaError::config("SIP domain ID must be exactly 20 digits, got: " + c.domain_id));
    sip::SipServerSettings s;
    s.domain = c.domain;
    s.domain_id = c.domain_id;
    s.username = c.username;
    s.password = c.password;
    s.lan_ip = lan;
    s.wan_ip = wan;
    s.port = c.port;
    s.network = c.network;
    s.rtp_port_min = config_.rtp_port_min;
    s.rtp_port_max = config_.rtp_port_max;
    s.media_transport = config_.media_transport;
    s.digest_retry_limit = c.digest_retry_limit;
    s.digest_stale_retry_limit = c.digest_stale_retry_limit;
    s.max_new_devices_per_ip = config_.max_new_devices_per_ip;
    s.max_sessions_per_device = config_.max_sessions_per_device;
    s.max_sessions_per_ip = config_.max_sessions_per_ip;
    s.max_channels_per_device = config_.max_channels_per_device;
    settings.push_back(std::move(s));
  }

  auto ex = co_await asio::this_coro::executor;
  stream_manager_ = std::move(manager);
  cancel_ = ostrivel::async::CancellationToken();
  // Longer than a century means never; the clock's range would not hold much more.
  const auto heartbeat = std::chrono::seconds(std::min<std::uint64_t>(config_.heartbeat_timeout, 3'153'600'000ull));
  device_manager_ = std::make_shared<DeviceManager>(ex, heartbeat, db_,
                                                    config_.media_transport);
  device_manager_->set_transport_configured(transport_configured_);
  download_manager_ = DownloadManager::create(ex, config_.download_storage_path.value_or("./downloads"), device_manager_);
  platform_manager_ = std::make_shared<PlatformManager>(heartbeat);
  media_ = make_media_services(
      MediaSetup{ex, stream_manager_, config_.rtp_port_min, config_.rtp_port_max, *cancel_, device_manager_,
                 config_.max_device_media_bytes, config_.max_device_media_bytes_per_ip});
  // The host's public address for devices on the Internet: the configured public_ip, else the
  // engine's lookup (asked only when such a device needs it).
  std::function<asio::awaitable<std::string>()> public_ip;
  if (!configured_public_ip_.empty() || public_address_) {
    public_ip = [configured = configured_public_ip_, lookup = public_address_]() -> asio::awaitable<std::string> {
      if (!configured.empty()) co_return configured;
      auto op = lookup->public_ip();
      co_return co_await std::move(op);
    };
  }
  sip_servers_.clear();
  for (auto& s : settings) {
    sip_servers_.push_back(std::make_shared<sip::SipServer>(
        ex, std::move(s), sip::SipServices{device_manager_, media_.rtp, media_.sessions, stream_manager_, public_ip}, *cancel_));
  }
  download_manager_->set_sip_servers(sip_servers_);
  kLog.info("Initialized {} SIP server(s)", sip_servers_.size());
  state_ = PluginState::Initialized;
  kLog.info("GB28181 plugin initialized successfully");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> Gb28181Plugin::start(ostrivel::async::CancellationToken token) {
  if (state_.load() != PluginState::Initialized) co_return Err(MediaError::plugin("Plugin not initialized"));
  if (!config_.enable) {
    kLog.info("GB28181 plugin is disabled, skipping start");
    co_return PluginResult{};
  }
  auto ex = co_await asio::this_coro::executor;
  // The core's signal ends everything the plugin's own signal ends.
  auto own = *cancel_;
  auto follow = token.on_cancel([own] { own.cancel(); });
  follow.detach();

  auto spawn = [&](std::string name, std::function<asio::awaitable<void>()> body) {
    if (work_) {
      work_->spawn(std::move(name), body());
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    own_tasks_.push_back(done);
    asio::co_spawn(
        ex,
        [body, done]() -> asio::awaitable<void> {
          co_await body();
          done->store(true);
        },
        asio::detached);
  };
  // The tables, and the channel lists an older server kept in the device rows moved into rows of
  // their own, before any device writes.
  if (device_manager_) {
    if (auto ready = co_await device_manager_->prepare_storage(); !ready)
      kLog.warn("gb28181_devices ensure_table_exists: {}", ready.error().to_string());
  }
  // Each SIP server's socket is opened here, so that it listens once the start has returned. One
  // that cannot be opened keeps the whole plugin off: its error line is the plugin's status, which
  // the start's summary names among the plugins off for an error, so no listener of the plugin may
  // stay open behind it (the others close before the start returns, and nothing is spawned).
  bool all_bound = true;
  for (std::size_t i = 0; i < sip_servers_.size(); ++i) {
    if (auto b = sip_servers_[i]->bind(); !b) {
      auto line = fmt::format("GB28181 SIP server #{} error: {}", i, b.error().to_string());
      kLog.error("{}", line);
      sip_failures_->add(std::move(line));
      all_bound = false;
    }
  }
  if (!all_bound) {
    for (auto& server : sip_servers_) server->close_listener();
    own.cancel();
    state_ = PluginState::Running;  // the stop still ends what was built
    kLog.error("GB28181 plugin stays off: a SIP server could not open its socket, and every listener of the plugin is closed");
    co_return PluginResult{};
  }
  for (std::size_t i = 0; i < sip_servers_.size(); ++i) {
    auto server = sip_servers_[i];
    // The task's state lives in its own frame (arguments), not in the captures of a lambda that
    // is gone once the task has been handed over.
    spawn(fmt::format("SIP Server #{}", i), [server, i, failures = sip_failures_] { return run_sip_server(server, i, failures); });
    kLog.info("GB28181 SIP server #{} started", i);
  }
  if (media_.rtp_task) {
    spawn("RTP Handler", media_.rtp_task);
    kLog.info("GB28181 RTP handler started");
  }
  if (device_manager_) asio::co_spawn(ex, heartbeat_monitor(device_manager_), ostrivel::async::report_faults("GB28181 heartbeat monitor"));
  if (media_.session_monitor) asio::co_spawn(ex, media_.session_monitor(), ostrivel::async::report_faults("GB28181 session monitor"));
  kLog.info("GB28181 monitors started");
  state_ = PluginState::Running;
  std::string list;
  for (const auto& c : config_.sip) list += fmt::format("{}{}:{}", list.empty() ? "" : ", ", c.lan_ip, c.port);
  kLog.info("GB28181 plugin started successfully with {} SIP server(s) on: {}", sip_servers_.size(), list);
  co_return PluginResult{};
}

asio::awaitable<PluginResult> Gb28181Plugin::stop() {
  if (state_.load() != PluginState::Running) co_return PluginResult{};
  kLog.info("Stopping GB28181 plugin...");
  if (cancel_) cancel_->cancel();
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor);
  for (auto& done : own_tasks_) {
    for (int i = 0; i < 200 && !done->load(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  own_tasks_.clear();
  sip_servers_.clear();
  media_ = MediaServices{};
  device_manager_.reset();
  stream_manager_.reset();
  cancel_.reset();
  state_ = PluginState::Stopped;
  kLog.info("GB28181 plugin stopped");
  co_return PluginResult{};
}

void Gb28181Plugin::register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) {
  if (!device_manager_ || !download_manager_ || !platform_manager_) {
    kLog.info("GB28181 REST API not registered (plugin not initialized or disabled)");
    return;
  }
  GbApiState state;
  state.sip_servers = sip_servers_;
  state.device_manager = device_manager_;
  state.download_manager = download_manager_;
  state.platform_manager = platform_manager_;
  state.media_transport = config_.media_transport;
  state.guard = guard_;
  using ostrivel::sdk::http::HeadCheck;
  // Everything but a read acts; the devices and their channels are open, the other reads take
  // the read check.
  server->register_handler("gb28181/api", ostrivel::sdk::http::with_head_rules(
                                              make_api_handler(std::move(state)),
                                              {{"GET HEAD", "devices", HeadCheck::None},
                                               {"GET HEAD", "devices/*", HeadCheck::None},
                                               {"GET HEAD", "devices/*/channels", HeadCheck::None},
                                               {"GET HEAD", "**", HeadCheck::Read},
                                               {"*", "**", HeadCheck::Act}}));
  kLog.info("GB28181 REST API registered at /gb28181/api/");
}

}  // namespace plugin_gb28181
