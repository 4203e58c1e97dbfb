// SysInfo, Summary and DisabledPlugins: facts about the host and the server as a whole.
#include "grpc/api/global_api.hpp"
#include "grpc/api/host_figures.hpp"
#include "grpc/pb/global/messages.hpp"
#include "http/handlers/stream_summary.hpp"
#include "util/network/public_ip.hpp"

namespace ostrivel::grpc {

namespace {

namespace g = pb::global;

constexpr const char* kVersion = "6.0.0";
constexpr const char* kToolchain = "GCC " __VERSION__;

}  // namespace

boost::asio::awaitable<pb::Message> GlobalApiHandler::sys_info() const {
  auto addresses = co_await util::network::resolve_addresses(env_.detect_local_ip, env_.public_ip_urls);
  pb::Message reply(g::kSysInfoResponse);
  reply.set_string("message", "success");
  auto& data = reply.mutable_message("data");
  if (auto t = since_epoch(start_time_)) pb::set_time(data, "start_time", *t);
  data.set_string("local_ip", addresses.local_ip);
  data.set_string("public_ip", addresses.public_ip);
  data.set_string("version", kVersion);
  data.set_string("toolchain_version", kToolchain);
  data.set_string("os", "linux");
  data.set_string("arch", "x86_64");
  data.set_int("cpus", available_parallelism());
  co_return reply;
}

pb::Message GlobalApiHandler::summary() const {
  pb::Message reply(g::kSummaryResponse);
  reply.set_string("address", env_.http_address);
  auto mem = read_memory();
  auto& memory = reply.mutable_message("memory");
  memory.set_uint("total", mem.total);
  memory.set_uint("free", mem.free);
  const std::uint64_t used = mem.total > mem.available ? mem.total - mem.available : 0;
  memory.set_uint("used", used);
  memory.set_float("usage", mem.total == 0 ? 0.0f : static_cast<float>(used) / static_cast<float>(mem.total) * 100.0f);
  reply.set_float("cpu_usage", cpu_usage_since_boot());
  for (const auto& nic : read_interfaces()) {
    auto& n = reply.add_message("net_work");
    n.set_string("name", nic.name);
    n.set_uint("receive", nic.received);
    n.set_uint("sent", nic.sent);
  }
  auto streams = http::collect_stream_summaries(*stream_manager_);
  std::uint32_t subscribers = 0;
  for (const auto& s : streams) subscribers += static_cast<std::uint32_t>(s.subscribers);
  reply.set_int("stream_count", static_cast<std::int64_t>(streams.size()));
  reply.set_int("subscribe_count", static_cast<std::int32_t>(subscribers));
  return reply;
}

pb::Message GlobalApiHandler::disabled_plugins() const {
  pb::Message reply(g::kDisabledPluginsResponse);
  reply.set_string("message", "success");
  if (env_.disabled_plugins)
    for (const auto& name : env_.disabled_plugins()) reply.add_message("data").set_string("name", name);
  return reply;
}

}  // namespace ostrivel::grpc
