#include "webrtc/datachannel.hpp"

#include <fmt/core.h>

#include "base/log.hpp"

namespace plugin_webrtc {
namespace {
const ostrivel::Logger log{"plugin_webrtc::datachannel"};
}

DataChannelMessageShape read_message_shape(std::string_view m) {
  DataChannelMessageShape s;
  s.length = m.size();
  if (m.size() <= 4) return s;
  std::uint64_t declared = 0;
  for (std::size_t i = 1; i <= 4; ++i) declared = (declared << 8) | static_cast<unsigned char>(m[i]);
  if (m.size() < 5 + declared) return s;
  s.framed = true;
  s.type = static_cast<std::uint8_t>(m[0]);
  s.length = declared;
  return s;
}

std::shared_ptr<transport::DataChannel> create_server_data_channel(transport::PeerConnection& pc) {
  transport::DataChannelOptions opts;
  opts.label = "ostrivel";
  auto dc = pc.create_data_channel(opts);
  if (!dc) {
    log.warn("DataChannel '{}' not created: {}", opts.label, dc.error().to_string());
    return nullptr;
  }
  auto id = (*dc)->id();
  log.info("DataChannel '{}' created (id={})", (*dc)->label(), id ? fmt::format("{}", *id) : std::string("none"));
  return *dc;
}

void handle_remote_data_channels(const std::string& stream_path, transport::PeerConnection& pc) {
  pc.on_data_channel([stream_path](std::shared_ptr<transport::DataChannel> ch) {
    if (!ch) return;
    log.info("DataChannel '{}' opened by remote for {}", ch->label(), stream_path);
    handle_data_channel_events(stream_path, ch);
  });
}

void handle_data_channel_events(std::string stream_path, const std::shared_ptr<transport::DataChannel>& channel) {
  using Kind = transport::DataChannel::EventKind;
  // The callback is held by the channel itself, so it must not hold the channel.
  channel->on_event([path = std::move(stream_path), ended = false](const transport::DataChannel::Event& e) mutable {
    if (ended) return;
    switch (e.kind) {
      case Kind::Open: log.info("DataChannel opened for {}", path); break;
      case Kind::Message: {
        auto s = read_message_shape(e.data);
        if (s.framed) log.debug("DataChannel message: type={}, {} bytes for {}", s.type, s.length, path);
        else log.debug("DataChannel raw message: {} bytes for {}", s.length, path);
        break;
      }
      case Kind::Closed:
        ended = true;
        log.info("DataChannel closed for {}", path);
        break;
    }
  });
}

}  // namespace plugin_webrtc
