#pragma once
// What the SIP side needs of the device registry, the RTP port pool and the media
// sessions, with in-memory forms that serve until the plugin's own registries exist.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/frame.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sip/config.hpp"
#include "sip/parser.hpp"

namespace plugin_gb28181::sip {

using Endpoint = boost::asio::ip::udp::endpoint;

enum class DeviceStatus : std::uint8_t { Online, Offline, Registering, RegisterFailed };

struct ChannelInfo {
  std::string channel_id;
  std::string name;
  std::string channel_type = "Camera";
  DeviceStatus status = DeviceStatus::Offline;
  std::uint8_t ptz_type = 0;
};

struct DeviceAlarm {
  std::string device_id;
  std::string time;
  std::optional<std::string> alarm_type;
  std::optional<std::string> description;
  std::uint8_t priority = 0;
  std::uint8_t method = 0;
};

struct GbDevice {
  std::string device_id;
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string firmware;
  std::vector<ChannelInfo> channels;
  std::string call_id;
  // The operator's explicit preference; absent, the transport learned from the device is used.
  std::optional<std::string> media_transport;
  // The transport the device last registered over (never stored as a preference).
  std::optional<std::string> learned_transport;
  // While a REGISTER's Expires runs, the registered address is the device's own: another
  // address may not take the id over without a password to prove it.
  std::chrono::steady_clock::time_point registration_expires{};
  std::chrono::steady_clock::time_point heartbeat{};
  std::chrono::system_clock::time_point registered_at{};
  Endpoint sip_addr;
  DeviceStatus status = DeviceStatus::Registering;
  std::vector<DeviceAlarm> alarms;
};

// What devices hold in the registry: their places and their channels.
struct Holdings {
  std::size_t devices = 0;
  std::size_t channels = 0;
};
enum class HoldingKind : std::uint8_t { Devices, Channels };

class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;
  virtual std::optional<GbDevice> get_device(const std::string& id) = 0;
  virtual void register_device(GbDevice device) = 0;
  virtual bool mark_online(const std::string& id) = 0;
  virtual bool remove_device(const std::string& id) = 0;
  // Fails with "device not found: {id}".
  virtual Result<void, std::string> sync_channels(const std::string& id, std::vector<ChannelInfo> channels) = 0;
  virtual Result<void, std::string> update_device_info(const std::string& id, std::optional<std::string> name,
                                                       std::optional<std::string> manufacturer,
                                                       std::optional<std::string> model,
                                                       std::optional<std::string> firmware) = 0;
  virtual void add_alarm(const std::string& id, DeviceAlarm alarm) = 0;
  // Devices the registry holds (registered, online or not).
  virtual std::size_t device_count() = 0;
  // What the devices registered from `source` hold (an IPv6 source by its /64), and what all do.
  virtual Holdings held_by(const boost::asio::ip::address& source) {
    (void)source;
    return {};
  }
  virtual Holdings held_in_all() { return {device_count(), 0}; }
  // Channels the device holds (0 when it is not registered).
  virtual std::size_t channels_of(const std::string& id) {
    (void)id;
    return 0;
  }
  // Room for a newcomer from `source` when the registry is full: the source that holds the most
  // of `kind` gives up its device heard from least recently that `busy` does not keep, when it
  // holds more than `source` does. Answers the id that left, none when no source gives way.
  virtual std::optional<std::string> make_room(const boost::asio::ip::address& source, HoldingKind kind,
                                               const std::function<bool(const std::string&)>& busy) {
    (void)source, (void)kind, (void)busy;
    return std::nullopt;
  }
  // An operator's transport preference stored for the device, if the registry keeps any.
  virtual boost::asio::awaitable<std::optional<std::string>> stored_preference(std::string) { co_return std::nullopt; }
};

class MemoryDeviceRegistry final : public DeviceRegistry {
 public:
  std::optional<GbDevice> get_device(const std::string& id) override;
  void register_device(GbDevice device) override;
  bool mark_online(const std::string& id) override;
  bool remove_device(const std::string& id) override;
  Result<void, std::string> sync_channels(const std::string& id, std::vector<ChannelInfo> channels) override;
  Result<void, std::string> update_device_info(const std::string& id, std::optional<std::string> name,
                                               std::optional<std::string> manufacturer, std::optional<std::string> model,
                                               std::optional<std::string> firmware) override;
  void add_alarm(const std::string& id, DeviceAlarm alarm) override;
  std::size_t device_count() override;

 private:
  std::mutex mu_;
  std::map<std::string, GbDevice> devices_;
};

class RtpPorts {
 public:
  virtual ~RtpPorts() = default;
  virtual boost::asio::awaitable<Result<std::uint16_t, MediaError>> allocate_port(std::string session_id,
                                                                                  MediaTransport transport) = 0;
  // A port for a session no record describes (a device's own INVITE): its media is taken from
  // `peer` only. A pool that checks no sender hands out a port as allocate_port does.
  virtual boost::asio::awaitable<Result<std::uint16_t, MediaError>> allocate_port_from(
      std::string session_id, MediaTransport transport, boost::asio::ip::address peer) {
    (void)peer;
    co_return co_await allocate_port(std::move(session_id), transport);
  }
  virtual boost::asio::awaitable<void> release_session(std::string session_id) = 0;
  virtual void start_tcp_active_receiver(const std::string& session_id, const Endpoint& device_rtp) = 0;
  // The port the session holds (0 for TCP active), or nothing once it is released.
  virtual std::optional<std::uint16_t> port_of(const std::string& session_id) const = 0;
};

// Hands out ports of the range without binding them (the media side does that).
class MemoryRtpPorts final : public RtpPorts {
 public:
  MemoryRtpPorts(std::uint16_t min, std::uint16_t max) : min_(min), max_(max) {}
  boost::asio::awaitable<Result<std::uint16_t, MediaError>> allocate_port(std::string session_id,
                                                                          MediaTransport transport) override;
  boost::asio::awaitable<void> release_session(std::string session_id) override;
  void start_tcp_active_receiver(const std::string&, const Endpoint&) override {}
  std::size_t allocated() const;
  std::optional<std::uint16_t> port_of(const std::string& session_id) const override;

 private:
  std::uint16_t min_, max_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint16_t> by_session_;
  std::set<std::uint16_t> used_;
};

// Where the media of a session that is not published goes (a download's file): samples ready for
// a container, handed over on the session's network loop, so taking one must not block.
struct SinkVideo {
  ostrivel::codec::VideoCodec codec = ostrivel::codec::VideoCodec::H264;
  ostrivel::codec::Bytes record;  // avcC / hvcC of the parameter sets seen so far (empty before)
  ostrivel::codec::Duration dts, pts;
  ostrivel::codec::Bytes avcc;  // the access unit, length-prefixed
  bool key = false;
};
struct SinkAudio {
  ostrivel::codec::Bytes config;  // AudioSpecificConfig
  ostrivel::codec::Duration pts;
  ostrivel::codec::Bytes raw;  // one AAC access unit without its ADTS header
};
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  virtual void video(SinkVideo v) = 0;
  virtual void audio(SinkAudio a) = 0;
};

struct MediaSession {
  std::string call_id;
  std::string device_id;
  std::optional<std::string> channel_id;
  std::string stream_path;
  std::string video_codec = "H264";
  std::string audio_codec = "AAC";
  std::chrono::seconds timeout{300};
  std::chrono::steady_clock::time_point created_at{};
  std::chrono::steady_clock::time_point last_activity{};
  Endpoint rtp_addr;
  ostrivel::sdk::SharedPublisherHandle publisher;
  // Set for sessions whose media goes to a file only: nothing is published for them.
  std::shared_ptr<MediaSink> sink;
  std::uint8_t state = 0;  // 0 pending, 1 active, 3 ending
};

class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual void create_session(MediaSession s) = 0;
  virtual std::optional<MediaSession> get_session(const std::string& call_id) = 0;
  virtual std::vector<MediaSession> sessions() = 0;
  // Stores the publisher and makes the session active; fails with "Session not found: {}".
  virtual Result<void, MediaError> activate_session(const std::string& call_id,
                                                    ostrivel::sdk::SharedPublisherHandle publisher) = 0;
  // Fails with "Session not found: {}".
  virtual boost::asio::awaitable<Result<void, MediaError>> remove_session(std::string call_id) = 0;
};

class MemorySessionRegistry final : public SessionRegistry {
 public:
  void create_session(MediaSession s) override;
  std::optional<MediaSession> get_session(const std::string& call_id) override;
  std::vector<MediaSession> sessions() override;
  Result<void, MediaError> activate_session(const std::string& call_id,
                                            ostrivel::sdk::SharedPublisherHandle publisher) override;
  boost::asio::awaitable<Result<void, MediaError>> remove_session(std::string call_id) override;

 private:
  std::mutex mu_;
  std::map<std::string, MediaSession> sessions_;
};

}  // namespace plugin_gb28181::sip
