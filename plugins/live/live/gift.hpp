#pragma once
// The gift catalogue and the gifts sent into rooms. A room keeps its latest gift records (at most
// kMaxGiftRecords) and, beside them, running per-sender totals for its ranking, which the cap on
// the records leaves unchanged.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/util.hpp"

namespace plugin_live {

enum class GiftResourceType : std::uint8_t { Emoji = 0, Image = 1, Svg = 2, Mp4 = 3 };
std::string_view resource_type_name(GiftResourceType t);
std::optional<GiftResourceType> resource_type_from(std::string_view text);

struct GiftItem {
  std::string id;
  std::string name;
  std::string icon;
  std::string category;
  std::optional<std::string> animation;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> resource_url;
  std::optional<std::string> description;
  std::int32_t price = 0;
  std::int32_t sort_order = 0;
  bool is_combo = false;
  bool enabled = true;
  GiftResourceType resource_type = GiftResourceType::Emoji;
};

// The catalogue entry as the gift routes write it (its keys in their fixed order).
ordered_json gift_json(const GiftItem& g);
// The seven gifts used when the configuration names none.
std::vector<GiftItem> builtin_gifts();

struct GiftRecord {
  std::string id;
  std::string room_id;
  std::string sender_id;
  std::string sender_name;
  GiftItem gift;
  std::uint32_t count = 0;
  std::uint32_t combo = 0;
  SysNanos sent_at;
};
json gift_record_json(const GiftRecord& r);

struct GiftRanking {
  std::string user_id;
  std::string user_name;
  std::int64_t total_value = 0;
  std::uint32_t rank = 0;
};

struct SendGiftResult {
  bool success = false;
  std::string message;
  std::optional<std::string> record_id;
  std::uint32_t combo = 0;
  // The catalogue entry the gift was sent as; none for an unknown gift.
  std::optional<GiftItem> gift;
};

inline constexpr std::size_t kMaxGiftRecords = 10000;

class GiftManager {
 public:
  explicit GiftManager(std::vector<GiftItem> catalogue = {});

  std::optional<GiftItem> gift(const std::string& id) const;
  std::vector<GiftItem> all() const;  // in catalogue order
  void put(GiftItem g);
  bool remove(const std::string& id);
  bool contains(const std::string& id) const;

  // Records one send of `count` gifts priced from the catalogue; an unknown gift records nothing.
  SendGiftResult send_gift(const std::string& room_id, const std::string& gift_id, const std::string& sender_id,
                           const std::string& sender_name, std::uint32_t count);
  std::vector<GiftRecord> room_records(const std::string& room_id) const;
  std::vector<GiftRanking> rankings(const std::string& room_id) const;

 private:
  struct SenderTotal {
    std::string user_name;
    std::int64_t total = 0;
    std::size_t first_seen = 0;
  };
  struct RoomGifts {
    std::deque<GiftRecord> records;
    std::map<std::string, SenderTotal> totals;
  };
  mutable std::mutex mu_;
  std::vector<GiftItem> catalogue_;
  std::map<std::string, RoomGifts> rooms_;
};

}  // namespace plugin_live
