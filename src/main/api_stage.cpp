#include "main/api_stage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "config/unified.hpp"
#include "yaml/value.hpp"
#include "core/task/task.hpp"
#include "db/dsn.hpp"
#include "grpc/api/global_api.hpp"
#include "grpc/api/host_figures.hpp"
#include "grpc/http_grpc_bridge/bridge.hpp"
#include "api/context.hpp"
#include "api/handler.hpp"
#include "api/methods.hpp"
#include "api/system.hpp"
#include "http/server/http_server.hpp"
#include "main/listen_addr.hpp"
#include "main/listeners.hpp"
#include "main/local_ip.hpp"
#include "manager/plugin/loader.hpp"
#include "manager/service_registry.hpp"
#include "manager/stream/proxy_runner.hpp"
#include "manager/stream/stream_manager.hpp"
#include "plugin/builtin.hpp"
#include "sdk/plugin/task_failure.hpp"
#include "util/network/public_ip.hpp"
#include "sdk/http/head_rules.hpp"

namespace ostrivel::main_app {

namespace {

const Logger log{"ostrivel"};
std::atomic<int> exit_status{0};

std::string database_type(std::string_view dsn) {
  if (dsn.starts_with("sqlite:")) return "SQLite";
  if (dsn.starts_with("mysql:")) return "MySQL";
  if (dsn.starts_with("postgres:") || dsn.starts_with("postgresql:")) return "PostgreSQL";
  return "Unknown";
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A text entry of a mapping under any of the spellings the configuration accepts.
std::optional<std::string> listen_addr_of(const yaml::Value* section) {
  if (!section || !section->untagged().is_mapping()) return std::nullopt;
  for (const char* key : {"listen_addr", "listenaddr", "ListenAddr"})
    if (auto* v = section->untagged().find(key); v && v->untagged().is_string()) return v->untagged().as_string();
  return std::nullopt;
}

// The address that the lookup services (OSTRIVEL_PUBLIC_IP_URLS) report; the answer is kept
// for the process, as for the gRPC system information.
boost::asio::awaitable<std::string> lookup_public_ip(std::vector<std::string> urls, std::string local_ip) {
  auto op = util::network::resolve_addresses([local_ip] { return local_ip; }, std::move(urls));
  auto found = co_await std::move(op);
  co_return found.public_ip;
}

}  // namespace

void request_shutdown(int status) {
  exit_status.store(status);
  // To the process, not this thread (std::raise): every thread holds the stop signals blocked and
  // only the signal thread takes them, so a signal aimed at this thread would stay pending.
  ::kill(::getpid(), SIGTERM);
}

int requested_exit_status() { return exit_status.load(); }

void register_management_api(const ApiStageInputs& in) {
  const auto& g = *in.global;
  auto ctx = std::make_shared<api::ApiContext>();
  ctx->ignored_in_file = in.ignored_in_file;
  ctx->refuse_file = in.refuse_file;
  ctx->file_warnings = in.file_warnings;
  // Taken after the start pass: each plugin as it really is (off by its own section, failed to
  // start, or running).
  for (auto& rec : plugin::collect_plugin_infos(*in.loader)) {
    api::PluginEntry p;
    p.name = std::move(rec.name);
    p.version = std::move(rec.version);
    p.description = std::move(rec.description);
    p.disable_reason = std::move(rec.disabled_reason);
    p.enabled = rec.enabled ? 1 : 0;
    // A plugin may fail after its start (its own task could not open a socket): asked live, with
    // the task's error where the plugin gives one.
    if (const auto* e = in.loader->find(p.name); e && e->plugin && p.enabled == 1) {
      std::weak_ptr<sdk::Plugin> weak = e->plugin;
      p.task_failure = [weak]() -> std::optional<std::string> {
        auto alive = weak.lock();
        if (!alive) return std::nullopt;
        if (const auto* source = dynamic_cast<const sdk::TaskFailureSource*>(alive.get()))
          if (auto why = source->task_failure()) return why;
        if (alive->state() == sdk::PluginState::Failed) return std::string("failed");
        return std::nullopt;
      };
    }
    ctx->plugins.push_back(std::move(p));
  }
  ctx->listeners.push_back({"HTTP", in.http->addr_text(), "tcp", "active"});
  if (!g.common.tcp.listen_addr.empty()) {
    SocketAddress listen{"127.0.0.1", 50051, false};
    if (auto ep = grpc_listen_addr(g)) listen = {ep->address().to_string(), ep->port(), ep->address().is_v6()};
    // Second, before the plugins' listeners.
    ctx->listeners.push_back({"gRPC", listen.to_string(), "tcp", "active"});
    // The bridge calls the service over loopback, as a local client.
    if (listen.ip == "0.0.0.0") listen.ip = "127.0.0.1";
    if (listen.ip == "::") listen.ip = "::1";
    ctx->grpc_bridge_addr = listen.to_string();
  }
  if (const auto& a = in.http->addr()) ctx->server_port = a.value().port();
  ctx->webtransport_port = 4433;
  if (g.common.http.listen_addr_tls.find_first_not_of(" \t\r\n") != std::string::npos)
    ctx->webtransport_port = parse_listen_addr(g.common.http.listen_addr_tls, 443).port;
  for (const auto& p : ctx->plugins) {
    auto cfg = in.config ? in.config->get_plugin_config(p.name) : std::nullopt;
    if (!cfg || !cfg->untagged().is_mapping()) continue;
    if (auto http_addr = listen_addr_of(cfg->untagged().find("http")))
      ctx->plugin_ports[base::to_lower(p.name)] = parse_listen_addr(*http_addr, ctx->server_port).port;
    // SRT and WebTransport have their one UDP listener at the top of their sections; the others
    // under "tcp".
    const bool top_level = p.name == "srt" || p.name == "webtransport";
    if (p.name == "webtransport") {
      if (auto addr = listen_addr_of(&cfg->untagged())) ctx->webtransport_port = parse_listen_addr(*addr, 4433).port;
    }
    if (p.enabled != 1) continue;
    const yaml::Value* listener = top_level ? &cfg->untagged() : cfg->untagged().find("tcp");
    if (auto addr = listen_addr_of(listener))
      ctx->listeners.push_back({base::to_upper(p.name), *addr, top_level ? "udp" : "tcp", "active", p.task_failure});
  }
  ctx->local_ip = in.local_ip.empty() ? detect_local_ip() : in.local_ip;
  ctx->public_ip = std::string(base::trim(g.common.public_ip));
  ctx->lookup_public_ip = [urls = util::network::public_ip_urls_from_env(), local = ctx->local_ip] {
    return lookup_public_ip(urls, local);
  };
  ctx->cpus = static_cast<unsigned>(grpc::available_parallelism());
  if (!g.db.dsn.empty())
    ctx->database = api::DatabaseInfo{database_type(g.db.dsn), db::mask_dsn(g.db.dsn), true, true};
  ctx->stream_manager = in.stream_manager;
  ctx->summary_cache = in.http->summary_cache();
  ctx->streams = in.http->streams();
  ctx->db_pool = in.db_pool;
  ctx->start_time_ms = now_ms();

  ctx->access.guard = in.guard;

  if (ctx->grpc_bridge_addr) {
    const auto options = grpc::http_grpc_bridge::bridge_options_from_env();
    ctx->bridge = [addr = *ctx->grpc_bridge_addr,
                   options](api::BridgeCall call) -> boost::asio::awaitable<std::optional<sdk::http::HttpResponse>> {
      grpc::http_grpc_bridge::BridgeInput input{addr, std::move(call.method), std::move(call.path),
                                                std::move(call.query), std::move(call.body),
                                                std::move(call.authorization)};
      auto op = grpc::http_grpc_bridge::bridge_request(std::move(input), options);
      co_return co_await std::move(op);
    };
  }
  auto runner = std::make_shared<manager::stream::ProxyRunner>(
      in.stream_manager->proxies(), in.registry, in.stream_manager, core::task::runtime_executor(), in.loader->cancel);
  in.stream_manager->proxies().set_runner(runner);
  ctx->end_process = [runner](int status) {
    std::thread([runner, status] {
      // Time for the reply to leave; then the pulls end (each waited for, bounded) before the
      // ordered shutdown stops the plugins under them.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto stopped = boost::asio::co_spawn(core::task::runtime_executor(), runner->stop_all(), boost::asio::use_future);
      stopped.wait_for(std::chrono::seconds(6));
      request_shutdown(status);
    }).detach();
  };
  // Saves of a killed process leave their temporaries; none of this process exists before its API.
  api::remove_stale_config_temporaries(api::config_file_path(), std::chrono::system_clock::now());
  const std::string bridge_to = ctx->grpc_bridge_addr.value_or("none (gRPC disabled)");
  in.http->register_handler("api", api::make_api_handler(ctx));
  log.info("API handler configured with gRPC bridge to {}", bridge_to);
  in.http->register_handler("annexb", sdk::http::with_head_rules(api::make_keyframe_handler(in.stream_manager, ctx->access),
                                                                 {{"*", "**", sdk::http::HeadCheck::Read}}));
  log.info("Annex-B handler registered at /annexb/");
}

}  // namespace ostrivel::main_app
