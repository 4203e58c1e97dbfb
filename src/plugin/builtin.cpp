/*
 * Constructs the built-in plugins from a fixed table of function pointers, puts them into a plugin
 * loader, and turns that loader's table back into plain records. register_builtin_plugins feeds
 * the table to register_plugins, which passes on the loader's first error. Puller factories take a
 * separate path, straight into a service registry, so that step needs neither the loader nor any
 * plugin object. collect_plugin_infos reads whatever the loader holds at that moment, whether or
 * not it came from the table.
 */
#include "plugin/builtin.hpp"

#include <array>

#include "alsa/plugin.hpp"
#include "cluster/plugin.hpp"
#include "crontab/plugin.hpp"
#include "customer_service/plugin.hpp"
#include "flv/factory.hpp"
#include "flv/plugin.hpp"
#include "gb28181/plugin.hpp"
#include "hls/factory.hpp"
#include "hls/plugin.hpp"
#include "live/plugin.hpp"
#include "mix/plugin.hpp"
#include "homekit/plugin.hpp"
#include "mp4/plugin.hpp"
#include "onvif/plugin.hpp"
#include "debug/plugin.hpp"
#include "logrotate/plugin.hpp"
#include "meeting/plugin.hpp"
#include "mp4/plugin.hpp"
#include "report/plugin.hpp"
#include "rtmp/factory.hpp"
#include "rtmp/plugin.hpp"
#include "rtsp/factory.hpp"
#include "rtsp/plugin.hpp"
#include "sdk/services/registry.hpp"
#include "sei/plugin.hpp"
#include "snap/plugin.hpp"
#include "srt/plugin.hpp"
#include "test/plugin.hpp"
#include "transcode/plugin.hpp"
#include "v4l2/plugin.hpp"
#include "webrtc/plugin.hpp"
#include "webtransport/plugin.hpp"

namespace ostrivel::plugin {
namespace {

// Returning the base pointer gives each instantiation the same signature, so plugins of different
// types fit in one array of PluginFactory.
template <typename P>
std::shared_ptr<sdk::Plugin> make() {
  return std::make_shared<P>();
}

// Registration order of the built-in plugins; each plugin adds its constructor here.
constexpr std::array kBuiltin{
    &make<plugin_rtmp::RtmpPlugin>,
    &make<plugin_rtsp::RtspPlugin>,
    &make<plugin_flv::FlvPlugin>,
    &make<plugin_hls::HlsPlugin>,
    &make<plugin_webrtc::WebRtcPlugin>,
    &make<plugin_srt::SrtPlugin>,
    &make<plugin_webtransport::WebTransportPlugin>,
    &make<plugin_mp4::Mp4Plugin>,
    &make<plugin_crontab::CrontabPlugin>,
    &make<plugin_gb28181::Gb28181Plugin>,
    &make<plugin_onvif::OnvifPlugin>,
    &make<plugin_transcode::TranscodePlugin>,
    &make<plugin_snap::SnapPlugin>,
    &make<plugin_mix::MixPlugin>,
    &make<plugin_sei::SeiPlugin>,
    &make<plugin_v4l2::V4l2Plugin>,
    &make<plugin_alsa::AlsaPlugin>,
    &make<plugin_homekit::HomeKitPlugin>,
    &make<plugin_report::ReportPlugin>,
    &make<plugin_meeting::MeetingPlugin>,
    &make<plugin_customer_service::CustomerServicePlugin>,
    &make<plugin_debug::DebugPlugin>,
    &make<plugin_logrotate::LogRotatePlugin>,
    &make<plugin_cluster::ClusterPlugin>,
    &make<plugin_test::TestPlugin>,
    &make<plugin_live::LivePlugin>,
};

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run and
// callers may keep it.
std::span<const PluginFactory> builtin_plugin_factories() { return kBuiltin; }

Result<void, codec::MediaError> register_plugins(manager::plugin::PluginLoader& loader,
                                                 std::span<const PluginFactory> factories) {
  for (PluginFactory make : factories) {
    // A plugin is constructed when its turn comes: if the second of three registrations fails, the
    // third constructor is not called.
    auto r = loader.register_plugin(make());
    if (!r) return r;
  }
  return {};
}

Result<void, codec::MediaError> register_builtin_plugins(manager::plugin::PluginLoader& loader) {
  return register_plugins(loader, builtin_plugin_factories());
}

void register_builtin_puller_factories(sdk::ServiceRegistry& registry) {
  registry.register_puller_factory(std::make_shared<plugin_rtmp::RtmpPullerFactory>());
  registry.register_puller_factory(std::make_shared<plugin_rtsp::RtspPullerFactory>());
  registry.register_puller_factory(std::make_shared<plugin_flv::FlvPullerFactory>());
  registry.register_puller_factory(std::make_shared<plugin_hls::HlsPullerFactory>());
}

std::vector<PluginInfoRecord> collect_plugin_infos(const manager::plugin::PluginLoader& loader) {
  std::vector<PluginInfoRecord> out;
  out.reserve(loader.plugins.size());
  for (const auto& [name, entry] : loader.plugins) {
    // Each table entry must hold a plugin, since the pointer is dereferenced unchecked.
    const sdk::Plugin& p = *entry.plugin;
    auto meta = p.metadata();
    PluginInfoRecord rec;
    rec.name = name;
    rec.version = std::string(meta.version);
    rec.description = std::string(meta.description);
    // The error is passed on whatever the enabled state, so a disabled plugin can carry one too.
    rec.error = entry.error;
    rec.state = p.state();
    // The loader's reason comes first: a plugin that calls itself enabled is still reported as
    // disabled once the loader has marked it.
    if (entry.disabled_reason) {
      rec.enabled = false;
      rec.disabled_reason = entry.disabled_reason;
    } else if (p.is_enabled()) {
      rec.enabled = true;
    } else {
      rec.enabled = false;
      // The fallback text gives a plugin that is off without a reason one all the same, so a
      // disabled record has a reason in every case.
      rec.disabled_reason = p.disabled_reason().value_or("plugin config: enable = false");
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace ostrivel::plugin
