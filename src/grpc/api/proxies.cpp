// The pull and push proxy lists, read from the stream manager's proxy tables (the ones the
// HTTP management API fills).
#include <algorithm>

#include "grpc/api/global_api.hpp"
#include "grpc/pb/global/messages.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/util/mask.hpp"

namespace ostrivel::grpc {

namespace {

namespace g = pb::global;
namespace ms = manager::stream;

// The tables keep no order; listing by id keeps one proxy in one place from call to call.
template <typename Record>
std::vector<Record> by_id(std::vector<Record> v) {
  std::sort(v.begin(), v.end(), [](const Record& a, const Record& b) { return a.id < b.id; });
  return v;
}

// The numbers of the REST lists, so that one proxy reads the same through either door.
std::uint32_t status_number(std::optional<ms::ProxyStatus> s) {
  return ms::status_number(s.value_or(ms::ProxyStatus::Offline));
}

}  // namespace

pb::Message GlobalApiHandler::pull_proxy_list() const {
  pb::Message reply(g::kPullProxyListResponse);
  reply.set_string("message", "success");
  auto& table = stream_manager_->proxies();
  for (const auto& rec : by_id(table.list_pull_proxies())) {
    auto& row = reply.add_message("data");
    row.set_uint("id", rec.id);
    row.set_string("name", rec.name);
    row.set_string("type", ms::to_string(rec.protocol));
    row.set_uint("status", status_number(table.pull_proxy_exists(rec.id)));
    row.set_string("pull_url", sdk::mask_url_secrets(rec.url));
    row.set_bool("pull_on_start", rec.auto_start);
    row.set_bool("stop_on_idle", rec.stop_on_idle);
    row.set_bool("audio", rec.audio);
    row.set_string("stream_path", rec.stream_path);
  }
  return reply;
}

pb::Message GlobalApiHandler::push_proxy_list() const {
  pb::Message reply(g::kPushProxyListResponse);
  reply.set_string("message", "success");
  auto& table = stream_manager_->proxies();
  for (const auto& rec : by_id(table.list_push_proxies())) {
    auto& row = reply.add_message("data");
    row.set_uint("id", rec.id);
    row.set_string("name", rec.name);
    row.set_string("type", ms::to_string(rec.protocol));
    row.set_uint("status", status_number(table.push_proxy_exists(rec.id)));
    row.set_string("push_url", sdk::mask_url_secrets(rec.target_url));
    row.set_bool("push_on_start", rec.auto_start);
    row.set_bool("audio", rec.audio);
    row.set_string("stream_path", rec.stream_path);
  }
  return reply;
}

}  // namespace ostrivel::grpc
