#pragma once
// What the management API is given at start-up. Built once, never changed afterwards; every
// request shares it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/http/guard.hpp"
#include "yaml/value.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::db {
class DbPool;
}

namespace ostrivel::http {
class SummaryCache;
class HttpStreamServices;
class HttpServer;
}  // namespace ostrivel::http

namespace ostrivel::api {

using http::HttpStreamServices;
using http::SummaryCache;

// Why a plugin's server task, spawned by a start that succeeded, has failed since; nothing while
// it runs. Asked at each request: such a failure comes after this context was built.
using TaskFailure = std::function<std::optional<std::string>()>;

struct PluginEntry {
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> disable_reason;
  std::uint8_t enabled = 0;
  TaskFailure task_failure;  // may be empty

  // As it is now: a failed server task turns an enabled plugin off, with its error as the reason.
  bool enabled_now() const { return enabled == 1 && !(task_failure && task_failure()); }
  std::optional<std::string> disable_reason_now() const {
    if (enabled == 1 && task_failure)
      if (auto why = task_failure()) return why;
    return disable_reason;
  }
};

struct ListenerInfo {
  std::string name;
  std::string address;
  std::string protocol;
  std::string status;
  TaskFailure task_failure;  // of the plugin whose listener it is; may be empty

  std::string status_now() const { return task_failure && task_failure() ? "failed" : status; }
};

struct DatabaseInfo {
  std::string type;
  std::string dsn;  // password already masked
  bool enabled = true;
  bool migrated = true;
};

// One request handed to the gRPC bridge: method, path below "/api", query text, body.
struct BridgeCall {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::string body;
  std::string authorization;  // the caller's "Authorization" header, passed on to the service
};
// Answers what the bridge serves; nothing for what it does not (or when it cannot connect).
using BridgeFn = std::function<boost::asio::awaitable<std::optional<sdk::http::HttpResponse>>(BridgeCall)>;

// Who may use the management API: the server's one guard (the loopback rule when unset). With
// the login on, every request needs it; with it off, what changes state must come from this host.
struct ApiAccess {
  std::shared_ptr<const sdk::http::AccessGuard> guard;
};

// Ends the process with the given status after the ordered shutdown.
using EndProcessFn = std::function<void(int status)>;

struct ApiContext {
  std::vector<PluginEntry> plugins;
  std::vector<ListenerInfo> listeners;
  std::string public_ip;  // global.public_ip; empty: looked up with lookup_public_ip
  std::string local_ip;
  // Finds the public address (empty when it cannot); unset: no lookup.
  std::function<boost::asio::awaitable<std::string>()> lookup_public_ip;
  unsigned cpus = 0;  // the CPUs this process may use (affinity, cgroup quota); 0: not known
  std::optional<std::string> grpc_bridge_addr;
  std::optional<DatabaseInfo> database;
  std::shared_ptr<manager::stream::StreamManager> stream_manager;
  std::shared_ptr<SummaryCache> summary_cache;
  std::shared_ptr<HttpStreamServices> streams;  // the summary's stream count
  std::shared_ptr<db::DbPool> db_pool;  // absent without a database
  std::map<std::string, std::uint16_t> plugin_ports;
  std::uint64_t start_time_ms = 0;
  std::uint16_t server_port = 0;
  std::uint16_t webtransport_port = 0;

  ApiAccess access;
  BridgeFn bridge;  // empty: nothing is handed off
  // What the next start would take from a configuration file and ignore, one start-up WARN text
  // each ("Unknown section 'x'"); unset: not known.
  std::function<std::vector<std::string>(const yaml::Value& document)> ignored_in_file;
  // Why the next start could not start on a configuration file (a listener it cannot open), in
  // the start's words; none when it starts. Unset: not judged.
  std::function<std::optional<std::string>(const yaml::Value& document)> refuse_file;
  // What the next start on a configuration file it does not refuse will not do (WebTransport on an
  // address another program holds stays off), one warning each. Unset: not judged.
  std::function<std::vector<std::string>(const yaml::Value& document)> file_warnings;
  EndProcessFn end_process;
};

}  // namespace ostrivel::api
