#include "main/config_readers.hpp"

#include <fmt/format.h>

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

namespace ostrivel::main_app {
namespace {

using Check = std::function<Result<void, std::string>(const nlohmann::json&)>;

// The plugin's own reader: what it refuses at start-up (and would replace by its defaults) is refused here.
template <typename Config>
Check reader_of() {
  return [](const nlohmann::json& j) -> Result<void, std::string> {
    auto c = Config::from_json(j);
    if (!c) return Err(c.error());
    return Result<void, std::string>{};
  };
}

Result<void, std::string> check_rtmp(const nlohmann::json& j) {
  auto c = plugin_rtmp::RtmpPluginConfig::from_json(j);
  if (!c) return Err(c.error());
  // The plugin listens on this address; one it cannot read makes it fall back to the default port.
  if (!plugin_rtmp::parse_rtmp_listen_addr(c->network.tcp.listen_addr))
    return Err(fmt::format("invalid value for `tcp.listen_addr`: '{}' is not an address with a port",
                           c->network.tcp.listen_addr));
  return Result<void, std::string>{};
}

Result<void, std::string> check_gb28181(const nlohmann::json& j) {
  auto c = plugin_gb28181::Gb28181Config::deserialize(j);
  if (!c) return Err(c.error());
  return Result<void, std::string>{};
}

// A plugin whose section is read by a free function: what it refuses at start is refused here.
template <auto Read>
Check read_by() {
  return [](const nlohmann::json& j) -> Result<void, std::string> {
    auto c = Read(j);
    if (!c) return Err(c.error());
    return Result<void, std::string>{};
  };
}

}  // namespace

std::shared_ptr<const config_store::PluginConfigReaders> plugin_config_readers() {
  auto r = std::make_shared<config_store::PluginConfigReaders>();
  (*r)["rtmp"] = {check_rtmp, plugin_rtmp::RtmpPlugin::runtime_config_fields()};
  (*r)["flv"] = {reader_of<plugin_flv::FlvPluginConfig>(), {}};
  (*r)["hls"] = {reader_of<plugin_hls::HlsPluginConfig>(), {}};
  (*r)["mp4"] = {reader_of<plugin_mp4::Mp4PluginConfig>(), {}};
  (*r)["rtsp"] = {reader_of<plugin_rtsp::RtspPluginConfig>(), {}};
  (*r)["srt"] = {reader_of<plugin_srt::SrtPluginConfig>(), {}};
  (*r)["webrtc"] = {reader_of<plugin_webrtc::WebRtcConfig>(), {}};
  (*r)["gb28181"] = {check_gb28181, {}};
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

}  // namespace ostrivel::main_app
