#pragma once
// The plugin's registry of registered devices. The SIP side feeds it; the REST API, the
// heartbeat monitor and the media requests read it. With a database, every change is copied
// into gb28181_devices in the background; one device's writes and deletes reach the table in
// the order they were made.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log_repeats.hpp"
#include "device/repository.hpp"
#include "gb28181/config.hpp"
#include "gb28181/error.hpp"
#include "sip/services.hpp"

namespace plugin_gb28181 {

using sip::ChannelInfo;
using sip::DeviceAlarm;
using sip::DeviceStatus;
using sip::GbDevice;

// A device's free-text preference read leniently; anything unknown gives the default.
MediaTransport transport_from_text(const std::optional<std::string>& pref, MediaTransport fallback);

class DeviceManager final : public sip::DeviceRegistry, public std::enable_shared_from_this<DeviceManager> {
 public:
  DeviceManager(boost::asio::any_io_executor ex, std::chrono::seconds heartbeat_timeout, Db db,
                MediaTransport default_transport);

  // sip::DeviceRegistry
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
  sip::Holdings held_by(const boost::asio::ip::address& source) override;
  sip::Holdings held_in_all() override;
  std::size_t channels_of(const std::string& id) override;
  std::optional<std::string> make_room(const boost::asio::ip::address& source, sip::HoldingKind kind,
                                       const std::function<bool(const std::string&)>& busy) override;

  // Makes the tables, and moves the channel lists an older server kept in the device rows into
  // rows of their own; once, at start (later calls answer at once).
  boost::asio::awaitable<Result<void, MediaError>> prepare_storage();

  std::vector<GbDevice> list_devices();
  Result<void, Gb28181Error> add_channel(const std::string& id, ChannelInfo channel);
  Result<void, Gb28181Error> remove_channel(const std::string& id, const std::string& channel_id);
  void set_media_transport(const std::string& id, std::optional<std::string> pref);
  MediaTransport get_media_transport(const std::string& id);
  // The device's own preference, else the configured plugin-wide one, else the transport it
  // registered over, else the default.
  MediaTransport effective_transport(const GbDevice& d) const;
  // The plugin-wide transport was set by the operator (not just the default).
  void set_transport_configured(bool configured) { transport_configured_ = configured; }
  MediaTransport default_transport() const { return default_transport_; }
  std::chrono::seconds heartbeat_timeout() const { return heartbeat_timeout_; }
  const Db& database() const { return db_; }

  // Database-backed operations.
  boost::asio::awaitable<std::vector<GbDevice>> list_all_devices();
  boost::asio::awaitable<std::optional<GbDevice>> load_from_db(std::string id);
  boost::asio::awaitable<bool> delete_device(std::string id);
  boost::asio::awaitable<std::optional<std::string>> stored_media_transport(std::string id);
  struct Provision {
    std::string device_id, name;
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    std::string manufacturer, model, firmware;
    std::optional<std::string> media_transport;
  };
  enum class Provisioned : std::uint8_t { Inserted, AlreadyStored };
  // A row for a device that has not registered yet (status offline); it enters the registry
  // when it registers. The caller refuses ids that are in the registry.
  boost::asio::awaitable<Result<Provisioned, MediaError>> provision_device(Provision p);
  // The stored preference for the REGISTER of a device whose record holds none.
  boost::asio::awaitable<std::optional<std::string>> stored_preference(std::string id) override {
    return stored_media_transport(std::move(id));
  }
  // Stores the preference the registry now holds (absent clears the stored one).
  boost::asio::awaitable<Result<void, MediaError>> persist_media_transport(std::string id, std::optional<std::string> pref);

  // One pass of the heartbeat monitor at `now`: silent online devices go offline, devices
  // offline for five time-outs leave the registry (and the table).
  void heartbeat_tick(std::chrono::steady_clock::time_point now);
  // Waits until every queued database write and delete has been applied (for tests).
  boost::asio::awaitable<void> flush_writes();

 private:
  struct Job {
    enum class Kind : std::uint8_t { Save, Delete } kind = Kind::Save;
    GbDevice device;
    PreferenceWrite pref = PreferenceWrite::KeepStored;
    // What the write touches: a keepalive or a device's information need not rewrite the row.
    DeviceColumns columns = DeviceColumns::All;
  };
  void persist(GbDevice copy, PreferenceWrite pref = PreferenceWrite::KeepStored,
               DeviceColumns columns = DeviceColumns::All);
  void delete_row(const std::string& id);
  void enqueue(const std::string& id, Job job);
  boost::asio::awaitable<void> drain(std::string id);
  boost::asio::awaitable<void> save_whole(const Job& job);
  // What a device holds, counted by its source, as it enters or leaves the registry (under mu_).
  void count_in(const GbDevice& d);
  void count_out(const GbDevice& d);
  void erase_device_locked(const std::string& id);
  // Without a password anybody names new ids at will, and a device sends its information and
  // catalogs as often as it likes: each line is written once per source address and kind while
  // it goes on, then counted, however many ids the address names.
  bool first_line(const GbDevice& d, std::string_view kind);
  void note_preference(const std::string& id);
  ostrivel::RepeatLog::Keyed lines_{1024, std::chrono::seconds(60)};

  boost::asio::any_io_executor ex_;
  std::chrono::seconds heartbeat_timeout_;
  Db db_;
  MediaTransport default_transport_;
  bool transport_configured_ = false;

  std::shared_mutex mu_;
  std::map<std::string, GbDevice> devices_;
  std::map<std::string, std::chrono::steady_clock::time_point> presence_written_;  // under mu_
  // A device's information reaches its row at most once a keepalive gap; a change within the gap
  // waits here for the next presence write or heartbeat pass (under mu_).
  std::map<std::string, std::chrono::steady_clock::time_point> info_written_;
  std::set<std::string> info_pending_;
  std::map<std::string, sip::Holdings> held_;  // by source (under mu_)
  std::size_t channels_held_ = 0;               // under mu_

  // Ids whose row may hold a transport preference (under mu_): every one stored, read at start
  // and added to before a preference is written; an id outside it has none once known.
  std::set<std::string> with_preference_;
  bool preferences_known_ = false;

  std::atomic<bool> storage_ready_{false};

  std::mutex jobs_mu_;
  std::map<std::string, std::deque<Job>> jobs_;  // an entry exists while its drain runs
};

// Runs heartbeat_tick every 10 s, the first at once, for as long as the registry exists.
boost::asio::awaitable<void> heartbeat_monitor(std::weak_ptr<DeviceManager> devices);

}  // namespace plugin_gb28181
