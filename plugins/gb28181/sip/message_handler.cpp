// MANSCDP bodies of device MESSAGEs: keepalives, catalogues gathered over several
// MESSAGEs, device information, alarms and record answers.
#include <pugixml.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "base/text.hpp"
#include "sdk/network/source_key.hpp"
#include "sip/server.hpp"

#include <limits>

namespace plugin_gb28181::sip {

namespace asio = boost::asio;
using VoidResult = Result<void, MediaError>;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::sip::message_handler"};
// A device may send bodies the server cannot read as fast as it likes, and without a password an
// address names as many devices as it likes: each kind of line is written once per source address
// while it goes on (again after a minute's quiet), then counted.
ostrivel::RepeatLog::Keyed& body_warnings() {
  static ostrivel::RepeatLog::Keyed warnings(1024, std::chrono::seconds(60));
  return warnings;
}
constexpr auto kCatalogInactivity = std::chrono::seconds(10);
constexpr auto kCatalogCompletion = std::chrono::seconds(10);
constexpr auto kCatalogQuietGap = std::chrono::seconds(2);

std::optional<std::string> text_of(const pugi::xml_node& parent, const char* name) {
  auto n = parent.child(name);
  if (!n) return std::nullopt;
  // The body is UTF-8 already, but a character reference decodes to any code point the device
  // names (a surrogate, say): the value is read as lossy UTF-8 again.
  auto t = ostrivel::base::utf8_lossy(trim(n.text().as_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

// The kind a MESSAGE's line is counted under: a CmdType of the standard's, or one kind for
// every other text, so that a device naming a new CmdType in each MESSAGE adds no line.
std::string_view cmd_kind(std::string_view cmd) {
  static constexpr std::string_view kKnown[] = {
      "Keepalive",  "Catalog",      "RecordInfo",   "DeviceInfo",     "DeviceStatus",   "Alarm",
      "ConfigDownload", "PresetQuery", "MobilePosition", "Broadcast", "DeviceControl", "DeviceConfig",
      "MediaStatus", "HomePositionQuery", "CruiseTrackListQuery", "CruiseTrackQuery", "PTZPosition",
      "SDCardStatus", "DeviceUpgradeResult", "SnapShotConfig", "VideoUploadNotify", "ImageUploadNotify"};
  for (auto k : kKnown)
    if (cmd == k) return k;
  return "other";
}

template <typename T>
std::string debug_opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some(\"{}\")", *v);
  } else {
    return fmt::format("Some({})", *v);
  }
}

// A channel id is 20 digits and a name a few words: a device that sends more does not make each
// of its channels as large as a datagram.
constexpr std::size_t kMaxChannelId = 64;
constexpr std::size_t kMaxChannelName = 256;

std::string cut_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

ChannelInfo channel_of(const pugi::xml_node& item) {
  ChannelInfo c;
  c.channel_id = text_of(item, "DeviceID").value_or("");
  if (c.channel_id.size() > kMaxChannelId) c.channel_id.clear();  // not an id: the item is skipped
  c.name = cut_utf8(text_of(item, "Name").value_or(""), kMaxChannelName);
  auto status = text_of(item, "Status").value_or("");
  c.status = (to_lower(status) == "on" || status == "1") ? DeviceStatus::Online : DeviceStatus::Offline;
  auto ptz = text_of(item, "PTZType");
  if (!ptz) ptz = text_of(item.child("Info"), "PTZType");
  c.ptz_type = ptz ? parse_unsigned<std::uint8_t>(*ptz).value_or(0) : 0;
  return c;
}

std::vector<ChannelInfo> list_of(const std::map<std::string, ChannelInfo>& m) {
  std::vector<ChannelInfo> out;
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}
}  // namespace

asio::awaitable<VoidResult> SipServer::manscdp_dispatch(const std::string& device_id, const std::string& body,
                                                         const Endpoint& src) {
  const std::string source = ostrivel::sdk::network::source_share_key(src.address().to_string());
  pugi::xml_document doc;
  const std::string xml = xml_without_nul_references(body);
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    // The device gets its 200 either way; a reply it cannot read would only be resent.
    if (body_warnings().first(source, "unreadable"))
      kLog.warn("Unreadable MANSCDP body from device {}: {}", device_id, parsed.description());
    co_return VoidResult{};
  }
  auto root = doc.document_element();
  std::string cmd = text_of(root, "CmdType").value_or("");
  // A device repeats its keepalive forever, and anyone can send MESSAGEs naming any device: each
  // device and CmdType is written once per listener while it goes on.
  const std::string listener = fmt::format("{} {}", settings_.tcp() ? "tcp" : "udp", local_port());
  if (body_warnings().first(source, fmt::format("{} cmd {}", listener, cmd_kind(cmd))))
    kLog.info("Received MESSAGE from device {} with CmdType: '{}'", device_id, cmd);
  if (cmd == "Keepalive") {
    kLog.debug("Processing keepalive for device {}", device_id);
    co_return VoidResult{};
  }
  if (cmd == "Catalog") {
    if (body_warnings().first(source, "catalog processing"))
      kLog.info("Processing catalog response from device {}", device_id);
    co_return handle_catalog(device_id, body, src);
  }
  if (cmd == "RecordInfo") {
    if (body_warnings().first(source, "record info"))
      kLog.info("Processing record info response from device {}", device_id);
    deliver_record_info(device_id, body);
    co_return VoidResult{};
  }
  if (cmd == "DeviceInfo") {
    // A device sends its information as often as it likes: the lines once per address, then counted.
    const bool line = body_warnings().first(source, "device info");
    if (line) {
      kLog.info("Processing device info response from device {}", device_id);
      kLog.info("Received device info from device {} ({} bytes)", device_id, body.size());
    }
    auto name = text_of(root, "DeviceName");
    auto manufacturer = text_of(root, "Manufacturer");
    auto model = text_of(root, "Model");
    auto firmware = text_of(root, "Firmware");
    if (!name && !manufacturer && !model && !firmware) co_return VoidResult{};
    if (line)
      kLog.info("Updating device info for {}: name={}, manufacturer={}, model={}, firmware={}", device_id, debug_opt(name),
                debug_opt(manufacturer), debug_opt(model), debug_opt(firmware));
    auto r = services_.devices->update_device_info(device_id, name, manufacturer, model, firmware);
    if (!r) co_return Err(MediaError::protocol("Failed to update device info: " + r.error()));
    co_return VoidResult{};
  }
  if (cmd == "Alarm") {
    const bool line = body_warnings().first(source, "alarm");
    if (line) {
      kLog.info("Processing alarm from device {}", device_id);
      kLog.info("Received alarm from device {} ({} bytes)", device_id, body.size());
    }
    DeviceAlarm a;
    a.device_id = device_id;
    a.priority = parse_unsigned<std::uint8_t>(text_of(root, "AlarmPriority").value_or("")).value_or(0);
    a.method = parse_unsigned<std::uint8_t>(text_of(root, "AlarmMethod").value_or("")).value_or(0);
    a.time = text_of(root, "AlarmTime").value_or("");
    a.alarm_type = text_of(root, "AlarmType");
    a.description = text_of(root, "AlarmDescription");
    if (line)
      kLog.info("Alarm from device {}: priority={}, method={}, time={}, type={}", device_id, a.priority, a.method, a.time,
                debug_opt(a.alarm_type));
    services_.devices->add_alarm(device_id, std::move(a));
    co_return VoidResult{};
  }
  if (body_warnings().first(source, "unknown"))
    kLog.warn("Received unknown MESSAGE from device {}: {}", device_id, std::string_view(body).substr(0, 100));
  co_return VoidResult{};
}

void SipServer::forget_gathered(const CatalogAccumulator& acc) {
  const auto n = acc.channels.size();
  gathering_ -= std::min(gathering_, n);
  auto it = gathering_by_source_.find(acc.source);
  if (it == gathering_by_source_.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) gathering_by_source_.erase(it);
}

std::uint64_t SipServer::catalog_room(const std::string& device_id, const std::string& source, std::uint64_t wanted,
                                      std::size_t gathered_here, bool* by_total) {
  if (by_total) *by_total = false;
  if (settings_.password || settings_.max_channels_without_password == 0) return wanted;
  // What the device holds now is replaced by its catalog, so it does not count against it.
  const auto own = services_.devices->channels_of(device_id);
  boost::system::error_code ec;
  const auto src_address = boost::asio::ip::make_address(source.substr(0, source.find('/')), ec);
  const auto all = services_.devices->held_in_all();
  const auto mine = services_.devices->held_by(src_address);
  const auto left = [](std::size_t cap, std::size_t used) -> std::uint64_t { return cap > used ? cap - used : 0; };
  std::size_t gathering_all = 0, gathering_mine = 0;
  {
    std::lock_guard lock(mu_);
    gathering_all = gathering_ - std::min(gathering_, gathered_here);
    auto it = gathering_by_source_.find(source);
    if (it != gathering_by_source_.end()) gathering_mine = it->second - std::min(it->second, gathered_here);
  }
  const std::uint64_t in_all =
      left(settings_.max_channels_without_password, all.channels - std::min(all.channels, own) + gathering_all);
  const std::uint64_t share =
      left(settings_.channel_share_per_ip(), mine.channels - std::min(mine.channels, own) + gathering_mine);
  if (by_total) *by_total = in_all < std::min(wanted, share);
  return std::min({wanted, in_all, share});
}

Result<void, MediaError> SipServer::handle_catalog(const std::string& device_id, const std::string& body,
                                                   const Endpoint& src) {
  const std::string source = ostrivel::sdk::network::source_share_key(src.address().to_string());
  auto now = std::chrono::steady_clock::now();
  if (body_warnings().first(source, "catalog received"))
    kLog.info("Received catalog from device {} ({} bytes)", device_id, body.size());
  std::optional<std::vector<ChannelInfo>> flushed;
  {
    std::lock_guard lock(mu_);
    auto it = catalogs_.find(device_id);
    if (it != catalogs_.end() && now - it->second.last_update >= kCatalogInactivity) {
      if (!it->second.full && !it->second.channels.empty()) {
        flushed = list_of(it->second.channels);
        kLog.warn("Catalog accumulator timeout for device {} (sn={}, got={}, expected={}), flushing partial result",
                  device_id, debug_opt(it->second.sn), flushed->size(), debug_opt(it->second.sum_num));
      }
      forget_gathered(it->second);
      catalogs_.erase(it);
    }
  }
  if (flushed) {
    auto n = flushed->size();
    auto r = services_.devices->sync_channels(device_id, std::move(*flushed));
    if (!r) return Err(MediaError::protocol("Failed to sync channels: " + r.error()));
    if (body_warnings().first(source, "catalog flushed"))
      kLog.info("Updated {} channels for device {} from timeout flush", n, device_id);
  }

  pugi::xml_document doc;
  const std::string xml = xml_without_nul_references(body);
  doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  auto root = doc.document_element();
  auto sn = text_of(root, "SN");
  std::optional<std::uint64_t> sum_num;
  if (auto s = text_of(root, "SumNum")) sum_num = parse_unsigned<std::uint64_t>(*s);
  // A device may announce any count: it is waited for only up to the channels it may have.
  const std::uint64_t bound = settings_.max_channels_per_device;
  std::size_t gathered_here = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = catalogs_.find(device_id); it != catalogs_.end()) gathered_here = it->second.channels.size();
  }
  // Without a password the devices' channels have a total, and each address a share of it.
  const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t per_device = bound ? bound : unbounded;
  bool by_total = false;
  std::uint64_t room = catalog_room(device_id, source, per_device, gathered_here, &by_total);
  // The total is full before this catalog is: the address holding the most gives way, one device
  // a message, never one that holds less than this device's address.
  if (by_total && room <= gathered_here &&
      services_.devices->make_room(src.address(), HoldingKind::Channels,
                                   [this](const std::string& id) { return device_busy(id); }))
    room = catalog_room(device_id, source, per_device, gathered_here, &by_total);
  const std::uint64_t limit = room;
  if (bound && sum_num && *sum_num > bound) {
    if (body_warnings().first(source, "catalog sum bound"))
      kLog.warn("Catalog of device {} announces {} channels; only {} are kept", device_id, *sum_num, bound);
    sum_num = bound;
  }
  std::vector<ChannelInfo> items;
  for (const char* list : {"DeviceList", "DeviceChannelList"}) {
    for (auto item : root.child(list).children("Item")) {
      auto c = channel_of(item);
      if (!c.channel_id.empty()) items.push_back(std::move(c));
    }
  }
  if (items.empty()) {
    kLog.debug("Catalog from device {} has no channel items (sn={}, sum_num={})", device_id, debug_opt(sn), debug_opt(sum_num));
    return {};
  }
  std::optional<std::vector<ChannelInfo>> complete;
  std::optional<std::uint64_t> expected;
  std::size_t total = 0, refused = 0, refused_for_total = 0;
  std::chrono::steady_clock::duration elapsed{};
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = catalogs_.try_emplace(device_id);
    auto& acc = it->second;
    auto reset = [&] {
      forget_gathered(acc);
      acc = CatalogAccumulator{};
      acc.source = source;
      acc.sum_num = sum_num;
      acc.sn = sn;
      acc.started_at = acc.last_update = now;
    };
    if (inserted) reset();
    if (!acc.sn) {
      acc.sn = sn;
    } else if (sn && *sn != *acc.sn) {
      if (body_warnings().first(source, "catalog sn changed"))
        kLog.warn("Catalog SN changed for device {}: {} -> {}, resetting accumulator", device_id, debug_opt(acc.sn),
                  debug_opt(sn));
      reset();
    }
    if (!acc.sum_num) {
      acc.sum_num = sum_num;
    } else if (sum_num && *sum_num != *acc.sum_num && body_warnings().first(source, "catalog sum mismatch")) {
      kLog.warn("Catalog SumNum mismatch for device {} sn={}: old={}, new={}", device_id, debug_opt(acc.sn), *acc.sum_num,
                *sum_num);
    }
    auto previous = acc.last_update;
    acc.message_count += 1;
    acc.last_update = now;
    if (acc.full) {
      refused = items.size();
      if (acc.full_for_total) refused_for_total = refused;
    } else {
      for (auto& c : items) {
        auto key = c.channel_id;
        if (auto at = acc.channels.find(key); at != acc.channels.end()) {
          at->second = std::move(c);
        } else if (acc.channels.size() >= limit) {
          ++refused;
          refused_for_total += limit < per_device;
        } else {
          acc.channels.emplace(std::move(key), std::move(c));
          ++gathering_;
          ++gathering_by_source_[acc.source];
        }
      }
    }
    total = acc.channels.size();
    elapsed = now - acc.started_at;
    expected = acc.sum_num;
    const bool at_bound = total >= limit;
    bool done = !acc.full && (at_bound || (acc.sum_num ? (total >= *acc.sum_num || elapsed >= kCatalogCompletion)
                                                       : (elapsed >= kCatalogCompletion ||
                                                          (total != 0 && acc.message_count >= 2 &&
                                                           now - previous >= kCatalogQuietGap))));
    if (done) {
      // Nothing gathered (no room at all): the list the device holds stays as it is.
      if (!acc.channels.empty()) complete = list_of(acc.channels);
      forget_gathered(acc);
      if (at_bound) {
        // Kept (without its channels) so that the rest of this catalog is refused, not gathered again.
        acc.full = true;
        acc.full_for_total = limit < per_device;
        acc.channels.clear();
      } else {
        catalogs_.erase(it);
      }
    }
  }
  if (refused > refused_for_total && body_warnings().first(source, "catalog channel bound"))
    kLog.warn("Catalog of device {} is past its bound of {} channels: {} items refused", device_id, bound,
              refused - refused_for_total);
  if (refused_for_total && body_warnings().first(source, "catalog channel total"))
    kLog.warn("Catalog of device {} from {} is past the channels devices without a password may hold ({} in all, {} per "
              "address): {} items refused",
              device_id, source, settings_.max_channels_without_password, settings_.channel_share_per_ip(),
              refused_for_total);
  if (!complete) {
    kLog.debug("Catalog aggregation in progress for device {} (sn={}, expected={})", device_id, debug_opt(sn), debug_opt(sum_num));
    return {};
  }
  auto n = complete->size();
  auto r = services_.devices->sync_channels(device_id, std::move(*complete));
  if (!r) return Err(MediaError::protocol("Failed to sync channels: " + r.error()));
  if (body_warnings().first(source, "catalog updated"))
    kLog.info("Updated {} channels for device {} (expected={}, aggregated={}, elapsed={}ms)", n, device_id, debug_opt(expected), total,
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return {};
}

}  // namespace plugin_gb28181::sip
