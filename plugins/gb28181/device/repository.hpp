#pragma once
// Rows of tables gb28181_devices and gb28181_channels: the background copy of the device
// registry. A device's channels are rows of their own, so that a keepalive, a DeviceInfo or one
// channel's change writes that and not the whole list.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/media_error.hpp"
#include "gb28181/time.hpp"
#include "sdk/services/sql.hpp"
#include "sip/services.hpp"

namespace plugin_gb28181 {

// "Online", "Offline", "Registering", "RegisterFailed", as stored and shown.
std::string_view status_view_text(sip::DeviceStatus s);

using ostrivel::codec::MediaError;
using Db = std::shared_ptr<ostrivel::sdk::SqlDatabase>;

struct DeviceRecord {
  std::int64_t id = 0;
  std::string device_id, name, manufacturer, model, firmware, ip;
  std::uint16_t port = 5060;
  std::string call_id;
  std::string status = "registering";
  SysTime registered_at, last_heartbeat;
  // The list as an older server stored it in the device's row, until the start moves it into
  // rows of its own; absent afterwards.
  std::optional<std::string> channels_json;
  // The device's channel rows, when the read fetched them.
  std::optional<std::vector<sip::ChannelInfo>> channel_rows;
  std::optional<std::string> media_transport;
  SysTime created_at, updated_at;

  static DeviceRecord make_default();  // all four times one current reading
  static ostrivel::Result<DeviceRecord, std::string> from_row(const ostrivel::sdk::SqlRow& row);
  // Nothing when `ip` is not an address.
  std::optional<sip::GbDevice> into_device() const;
};

std::string_view status_db_text(sip::DeviceStatus s);
std::string channels_to_json(const std::vector<sip::ChannelInfo>& channels);
// An empty list for anything that is not a complete channel array.
std::vector<sip::ChannelInfo> channels_from_json(std::string_view text);

namespace repository {
using ostrivel::Result;
boost::asio::awaitable<Result<void, MediaError>> ensure_table_exists(const Db& db);
boost::asio::awaitable<Result<std::optional<DeviceRecord>, MediaError>> find_by_device_id(const Db& db, std::string id);
boost::asio::awaitable<Result<std::vector<DeviceRecord>, MediaError>> find_all(const Db& db);
boost::asio::awaitable<Result<void, MediaError>> insert_device(const Db& db, DeviceRecord r);
boost::asio::awaitable<Result<void, MediaError>> update_device(const Db& db, DeviceRecord r);
boost::asio::awaitable<Result<void, MediaError>> delete_by_device_id(const Db& db, std::string id);
boost::asio::awaitable<Result<void, MediaError>> save(const Db& db, DeviceRecord r);

// Moves every list still stored in a device's row into channel rows, all in one transaction (a
// stop midway leaves the lists where they were, for the next start). Answers the devices moved.
boost::asio::awaitable<Result<std::size_t, MediaError>> migrate_channel_lists(const Db& db);
// The transport preference stored for the device, none when it has no row or no preference.
boost::asio::awaitable<Result<std::optional<std::string>, MediaError>> find_media_transport(const Db& db, std::string id);
// The ids of the devices whose row holds a transport preference.
boost::asio::awaitable<Result<std::vector<std::string>, MediaError>> ids_with_media_transport(const Db& db);
// The device's channel rows, in list order.
boost::asio::awaitable<Result<std::vector<sip::ChannelInfo>, MediaError>> find_channels(const Db& db, std::string id);
// Makes the device's channel rows hold `channels`, writing only the rows that differ from what
// is stored. Answers the rows written or deleted.
boost::asio::awaitable<Result<std::size_t, MediaError>> write_channels(const Db& db, std::string id,
                                                                        std::vector<sip::ChannelInfo> channels);
}  // namespace repository

// How a write treats the stored transport preference when the device holds none.
enum class PreferenceWrite : std::uint8_t { KeepStored, Clear };

// What a write of the registry's copy of a device touches. A keepalive changes the presence
// alone, a DeviceInfo the information alone, a catalog or an edit the channels alone.
enum class DeviceColumns : std::uint8_t { Presence = 1, Info = 2, Channels = 4, All = 0xFF };
constexpr DeviceColumns operator|(DeviceColumns a, DeviceColumns b) {
  return static_cast<DeviceColumns>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// Updates only the given columns of the device's stored row; with Channels, the channel rows
// that changed (the row's update time stamps it). Answers false when there is no row to update
// (the caller then writes the whole device).
boost::asio::awaitable<ostrivel::Result<bool, MediaError>> update_device_columns(const Db& db, const sip::GbDevice& device,
                                                                                 DeviceColumns columns);

// Writes the device's row. Answers the stored preference the row kept, if any.
boost::asio::awaitable<ostrivel::Result<std::optional<std::string>, MediaError>> persist_device(
    const Db& db, sip::GbDevice device, PreferenceWrite pref);

}  // namespace plugin_gb28181
