#include "main/config_readers.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <set>

#include "base/strings.hpp"
#include "config/global.hpp"
#include "main/schemas.hpp"

#include "flv/plugin.hpp"
#include "gb28181/config.hpp"
#include "hls/config.hpp"
#include "mp4/config.hpp"
#include "rtmp/plugin.hpp"
#include "rtsp/plugin.hpp"
#include "alsa/config.hpp"
#include "cluster/config.hpp"
#include "homekit/config.hpp"
#include "mix/config.hpp"
#include "onvif/config.hpp"
#include "snap/config.hpp"
#include "srt/config.hpp"
#include "transcode/config.hpp"
#include "v4l2/config.hpp"
#include "webrtc/config.hpp"
#include "customer_service/plugin.hpp"
#include "test/config.hpp"
#include "debug/plugin.hpp"
#include "live/config.hpp"
#include "logrotate/plugin.hpp"
#include "meeting/extension.hpp"
#include "webtransport/config.hpp"

namespace ostrivel::main_app {
namespace {

using Check = std::function<Result<void, std::string>(const nlohmann::json&)>;

// What a configuration that reads may still be refused for at start (`start_refusal`, where the
// plugin's record has one), in the start's own words: every reader below is judged by it, so a
// save never stores what the next start would refuse.
template <typename Config>
Result<void, std::string> start_checks(const Config& c) {
  if constexpr (requires { { c.start_refusal() } -> std::convertible_to<std::optional<std::string>>; }) {
    if (auto why = c.start_refusal()) return Err(std::move(*why));
  }
  // A range whose minimum is above its maximum, where the record names its ranges.
  if constexpr (requires { { c.check() } -> std::convertible_to<Result<void, std::string>>; }) {
    if (auto ok = c.check(); !ok) return ok;
  }
  return Result<void, std::string>{};
}

// The start-time checks alone, for a configuration that reads; null where the record has none.
template <typename Config>
std::function<std::optional<std::string>(const nlohmann::json&)> start_check_of() {
  if constexpr (requires(const Config& c) { { c.start_refusal() } -> std::convertible_to<std::optional<std::string>>; }) {
    return [](const nlohmann::json& j) -> std::optional<std::string> {
      auto c = Config::from_json(j);
      if (!c) return std::nullopt;
      return c->start_refusal();
    };
  } else {
    return nullptr;
  }
}

// The plugin's own reader: what it refuses at start-up (and would replace by its defaults) is refused here.
template <typename Config>
Check reader_of() {
  return [](const nlohmann::json& j) -> Result<void, std::string> {
    auto c = Config::from_json(j);
    if (!c) return Err(c.error());
    return start_checks(*c);
  };
}

Result<void, std::string> check_rtmp(const nlohmann::json& j) {
  auto c = plugin_rtmp::RtmpPluginConfig::from_json(j);
  if (!c) return Err(c.error());
  if (auto started = start_checks(*c); !started) return started;
  // The plugin listens on this address; one it cannot read or resolve keeps it off, in these words.
  if (auto ep = plugin_rtmp::parse_rtmp_listen_addr(c->network.tcp.listen_addr); !ep)
    return Err(fmt::format("invalid value for `tcp.listen_addr`: {}; RTMP stays off", ep.error()));
  return Result<void, std::string>{};
}

Result<void, std::string> check_rtsp(const nlohmann::json& j) {
  auto c = plugin_rtsp::RtspPluginConfig::from_json(j);
  if (!c) return Err(c.error());
  if (auto started = start_checks(*c); !started) return started;
  if (auto ep = plugin_rtsp::resolve_listen_addr(c->network.tcp.listen_addr); !ep)
    return Err(fmt::format("invalid value for `tcp.listen_addr`: {}; RTSP stays off", ep.error()));
  return Result<void, std::string>{};
}

Result<void, std::string> check_gb28181(const nlohmann::json& j) {
  auto c = plugin_gb28181::Gb28181Config::deserialize(j);
  if (!c) return Err(c.error());
  // What the plugin's start refuses of a SIP server, in its words: a save never stores it.
  for (const auto& s : c->sip) {
    boost::system::error_code ec;
    if (!s.lan_ip.empty() && (boost::asio::ip::make_address_v4(s.lan_ip, ec), ec))
      return Err(fmt::format("Invalid LAN IP {}: invalid IPv4 address syntax", s.lan_ip));
    if (!s.wan_ip.empty() && (boost::asio::ip::make_address_v4(s.wan_ip, ec), ec))
      return Err(fmt::format("Invalid WAN IP {}: invalid IPv4 address syntax", s.wan_ip));
    if (s.domain_id.size() != 20 || s.domain_id.find_first_not_of("0123456789") != std::string::npos)
      return Err("SIP domain ID must be exactly 20 digits, got: " + s.domain_id);
  }
  return start_checks(*c);
}

// A plugin whose section is read by a free function: what it refuses at start is refused here.
template <auto Read>
Check read_by() {
  return [](const nlohmann::json& j) -> Result<void, std::string> {
    auto c = Read(j);
    if (!c) return Err(c.error());
    return start_checks(*c);
  };
}

}  // namespace

std::shared_ptr<const config_store::PluginConfigReaders> plugin_config_readers() {
  auto r = std::make_shared<config_store::PluginConfigReaders>();
  (*r)["rtmp"] = {check_rtmp, plugin_rtmp::RtmpPlugin::runtime_config_fields(), plugin_rtmp::RtmpPluginConfig::keys()};
  (*r)["flv"] = {reader_of<plugin_flv::FlvPluginConfig>(), {}, plugin_flv::FlvPluginConfig::keys(), start_check_of<plugin_flv::FlvPluginConfig>()};
  (*r)["hls"] = {reader_of<plugin_hls::HlsPluginConfig>(), {}, plugin_hls::HlsPluginConfig::keys(), start_check_of<plugin_hls::HlsPluginConfig>()};
  (*r)["mp4"] = {reader_of<plugin_mp4::Mp4PluginConfig>(), {}};
  (*r)["rtsp"] = {check_rtsp, {}, plugin_rtsp::RtspPluginConfig::keys(), start_check_of<plugin_rtsp::RtspPluginConfig>()};
  (*r)["srt"] = {reader_of<plugin_srt::SrtPluginConfig>(), {}, plugin_srt::SrtPluginConfig::keys(), start_check_of<plugin_srt::SrtPluginConfig>()};
  (*r)["webrtc"] = {reader_of<plugin_webrtc::WebRtcConfig>(), {}, plugin_webrtc::WebRtcConfig::keys(), start_check_of<plugin_webrtc::WebRtcConfig>()};
  (*r)["gb28181"] = {check_gb28181, {}, plugin_gb28181::Gb28181Config::keys()};
  (*r)["test"] = {read_by<&plugin_test::read_test_config>(), {}, plugin_test::test_config_keys()};
  // Its reader takes its four settings only together; a save is judged by their keys.
  (*r)["customer-service"] = {nullptr, {}, plugin_customer_service::config_keys()};
  (*r)["transcode"] = {read_by<&plugin_transcode::read_config>(), {}};
  (*r)["mix"] = {read_by<&plugin_mix::read_mix_config>(), {}};
  (*r)["snap"] = {read_by<&plugin_snap::read_snap_config>(), {}};
  (*r)["onvif"] = {read_by<&plugin_onvif::read_config>(), {}};
  (*r)["cluster"] = {read_by<&plugin_cluster::read_cluster_config>(), {}};
  (*r)["homekit"] = {read_by<&plugin_homekit::read_homekit_config>(), {}};
  (*r)["alsa"] = {read_by<&plugin_alsa::read_alsa_config>(), {}};
  (*r)["v4l2"] = {read_by<&plugin_v4l2::read_v4l2_config>(), {}};
  return r;
}

namespace {

using Reading = config::UnifiedConfig::SectionReading;

// A reader that answers its complaint.
template <auto Read>
Reading complaint_of() {
  return Reading{[](const nlohmann::json& j) -> std::optional<std::string> {
    auto c = Read(j);
    if (c) return std::nullopt;
    return std::string(c.error());
  }};
}

// A reader that only says whether it took the section.
template <auto Read>
Reading refusal_of() {
  return Reading{[](const nlohmann::json& j) -> std::optional<std::string> {
    if (Read(j)) return std::nullopt;
    return std::string("the section does not read");
  }};
}

}  // namespace

std::map<std::string, config::UnifiedConfig::SectionReading, std::less<>> plugin_section_readers() {
  std::map<std::string, Reading, std::less<>> r;
  r["rtmp"] = complaint_of<&plugin_rtmp::RtmpPluginConfig::from_json>();
  r["flv"] = complaint_of<&plugin_flv::FlvPluginConfig::from_json>();
  r["hls"] = complaint_of<&plugin_hls::HlsPluginConfig::from_json>();
  r["mp4"] = complaint_of<&plugin_mp4::Mp4PluginConfig::from_json>();
  r["rtsp"] = complaint_of<&plugin_rtsp::RtspPluginConfig::from_json>();
  r["srt"] = complaint_of<&plugin_srt::SrtPluginConfig::from_json>();
  // A passphrase that does not read is never the default's none: SRT stays off instead of
  // serving without encryption.
  r["srt"].options.kept = {"passphrase"};
  r["webrtc"] = complaint_of<&plugin_webrtc::WebRtcConfig::from_json>();
  r["gb28181"] = complaint_of<&plugin_gb28181::Gb28181Config::deserialize>();
  // The SIP servers' list holds their addresses: its default would put one on port 5060.
  r["gb28181"].options.kept = {"sip"};
  r["gb28181"].listens = true;
  r["test"] = complaint_of<&plugin_test::read_test_config>();
  r["transcode"] = complaint_of<&plugin_transcode::read_config>();
  r["mix"] = complaint_of<&plugin_mix::read_mix_config>();
  r["snap"] = complaint_of<&plugin_snap::read_snap_config>();
  r["onvif"] = complaint_of<&plugin_onvif::read_config>();
  r["cluster"] = complaint_of<&plugin_cluster::read_cluster_config>();
  r["homekit"] = complaint_of<&plugin_homekit::read_homekit_config>();
  r["alsa"] = complaint_of<&plugin_alsa::read_alsa_config>();
  r["v4l2"] = complaint_of<&plugin_v4l2::read_v4l2_config>();
  r["webtransport"] = complaint_of<&plugin_webtransport::read_webtransport_config>();
  r["customer-service"] = refusal_of<&plugin_customer_service::read_config>();
  r["debug"] = refusal_of<&plugin_debug::read_debug_config>();
  r["live"] = refusal_of<&plugin_live::read_live_config>();
  r["logrotate"] = refusal_of<&plugin_logrotate::read_logrotate_config>();
  r["meeting"] = refusal_of<&plugin_meeting::read_meeting_config>();
  return r;
}

namespace {

sdk::config::KeyTable to_table(const std::vector<config::RecordFieldKeys>& keys, bool sections_only) {
  sdk::config::KeyTable out;
  for (const auto& k : keys) {
    if (sections_only && !base::starts_with(k.path, "publish.") && !base::starts_with(k.path, "subscribe.")) continue;
    out.push_back(sdk::config::FieldKeys{k.path, k.keys});
  }
  return out;
}

}  // namespace

const sdk::config::KeyTable& shared_section_keys() {
  static const sdk::config::KeyTable table = to_table(config::common_record_keys(), true);
  return table;
}

const sdk::config::KeyTable& global_section_keys() {
  static const sdk::config::KeyTable table = to_table(config::global_record_keys(), false);
  return table;
}

ReaderKeys reader_keys(const config_store::PluginConfigReaders& readers, const std::string& plugin) {
  ReaderKeys keys;
  keys.shared = &shared_section_keys();
  if (auto it = readers.find(plugin); it != readers.end()) keys.own = &it->second.keys;
  return keys;
}

std::map<std::string, std::vector<config::RecordFieldKeys>, std::less<>> plugin_key_tables() {
  std::map<std::string, std::vector<config::RecordFieldKeys>, std::less<>> out;
  auto add = [&out](const std::string& plugin, const sdk::config::KeyTable& table) {
    auto& into = out[plugin];
    for (const auto& f : table) into.push_back(config::RecordFieldKeys{f.path, f.keys});
  };
  const auto readers = plugin_config_readers();
  for (const auto& [name, reader] : *readers) add(name, reader.keys);
  for (const auto& [name, defaults] : plugin_registered_defaults()) (void)out[name];
  for (auto& [name, table] : out) add(name, shared_section_keys());
  return out;
}

nlohmann::json reader_keys_json(const config_store::PluginConfigReaders& readers, const std::string& plugin,
                                const nlohmann::json& schema) {
  nlohmann::json out = nlohmann::json::object();
  const ReaderKeys keys = reader_keys(readers, plugin);
  if (keys.own)
    for (const auto& f : *keys.own) out[f.path] = f.keys;
  std::set<std::string> sections;
  if (schema.contains("fields") && schema["fields"].is_array())
    for (const auto& f : schema["fields"])
      if (f.contains("name") && f["name"].is_string()) {
        const std::string name = f["name"].get<std::string>();
        sections.insert(name.substr(0, name.find('.')));
      }
  for (const auto& f : *keys.shared)
    if (sections.count(f.path.substr(0, f.path.find('.')))) out[f.path] = f.keys;
  return out;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& plugin_unread_fields() {
  // Each was checked against its plugin's reader and what the plugin does with the value read:
  // HLS and HTTP-FLV serve on the HTTP server's address, RTMP has no TLS listener, RTSP and
  // GB28181 take their UDP ports from their own ranges, WebRTC its media ports from the system,
  // and the room and report services answer on the HTTP server.
  static const std::map<std::string, std::vector<std::string>, std::less<>> fields{
      {"hls", {"http.listen_addr"}},
      {"flv", {"http.listen_addr"}},
      {"rtmp", {"tcp.listen_addr_tls"}},
      {"rtsp", {"udp.listen_addr"}},
      {"gb28181", {"udp.listen_addr"}},
      {"webrtc", {"port_range"}},
      {"room", {"http.listen_addr"}},
      {"report", {"listen_addr"}},
  };
  return fields;
}

}  // namespace ostrivel::main_app
