/*
 * Opens the server's own data channel on a peer connection and logs what happens on channels from
 * either side. Nothing is answered or acted on: messages are measured for the log and dropped.
 * handle_remote_data_channels counts the channels a peer opens, and that count picks the log level
 * that watch then uses for the channel's life.
 */
#include "webrtc/datachannel.hpp"

#include <fmt/core.h>

#include <atomic>
#include <memory>

#include "base/log.hpp"

namespace plugin_webrtc {
namespace {
const ostrivel::Logger log{"plugin_webrtc::datachannel"};

// A peer may open a thousand channels on one connection, each named as it likes (up to 64 KiB of
// label): the first few are told in full, with their names cut short, the others only at debug.
constexpr std::size_t kToldChannels = 4;
constexpr std::size_t kLabelInLog = 64;

std::string_view short_label(std::string_view label) { return label.substr(0, kLabelInLog); }

void watch(std::string stream_path, const std::shared_ptr<transport::DataChannel>& channel, bool told);
}

// A framed message is one type byte, a four-byte big-endian length and that many bytes of payload.
// The bytes 01 00 00 00 02 41 42 give type 1 and length 2, as 7 is not below 5 + 2. A shorter
// message stays unframed with its full size as length; extra bytes after the payload are
// tolerated.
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

// Returns null when the channel cannot be made, and the failure is only logged; the WHEP offer
// goes on without it.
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
  // Owned by the callback, so each connection has its own count.
  auto opened = std::make_shared<std::atomic<std::size_t>>(0);
  pc.on_data_channel([stream_path, opened](std::shared_ptr<transport::DataChannel> ch) {
    if (!ch) return;
    const std::size_t n = ++*opened;
    const bool told = n <= kToldChannels;
    if (told) {
      log.info("DataChannel '{}' opened by remote for {}", short_label(ch->label()), stream_path);
    } else {
      // Equality, not greater-than, so the notice appears once, at the fifth channel.
      if (n == kToldChannels + 1)
        log.info("DataChannel: the remote for {} opens more than {} channels; the others are logged at debug level",
                 stream_path, kToldChannels);
      log.debug("DataChannel '{}' opened by remote for {}", short_label(ch->label()), stream_path);
    }
    watch(stream_path, ch, told);
  });
}

void handle_data_channel_events(std::string stream_path, const std::shared_ptr<transport::DataChannel>& channel) {
  watch(std::move(stream_path), channel, true);
}

namespace {
void watch(std::string stream_path, const std::shared_ptr<transport::DataChannel>& channel, bool told) {
  using Kind = transport::DataChannel::EventKind;
  const auto level = told ? ostrivel::LogLevel::info : ostrivel::LogLevel::debug;
  // The callback is held by the channel itself, so it must not hold the channel.
  channel->on_event([path = std::move(stream_path), level, ended = false](const transport::DataChannel::Event& e) mutable {
    // Nothing is logged for a channel after its first Closed event, even if more events arrive.
    if (ended) return;
    switch (e.kind) {
      case Kind::Open:
        if (level == ostrivel::LogLevel::info) log.info("DataChannel opened for {}", path);
        else log.debug("DataChannel opened for {}", path);
        break;
      case Kind::Message: {
        auto s = read_message_shape(e.data);
        if (s.framed) log.debug("DataChannel message: type={}, {} bytes for {}", s.type, s.length, path);
        else log.debug("DataChannel raw message: {} bytes for {}", s.length, path);
        break;
      }
      case Kind::Closed:
        ended = true;
        if (level == ostrivel::LogLevel::info) log.info("DataChannel closed for {}", path);
        else log.debug("DataChannel closed for {}", path);
        break;
    }
  });
}
}  // namespace

}  // namespace plugin_webrtc
