/*
 * Keeps the gift catalogue and, for each room, a bounded list of sent gifts plus a running total
 * per sender. A send looks the gift up, builds a record with its own copy of the item, then
 * updates total and record list in one locked step. Rankings are worked out on request from the
 * totals, so they still count gifts whose records have been trimmed. One mutex, mu_, guards both
 * catalogue and rooms, and the methods take it themselves, so code already holding it must not
 * call them.
 */
#include "live/gift.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace plugin_live {
namespace {
const ostrivel::Logger gift_log{"plugin_live::gift"};

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
}  // namespace

std::string_view resource_type_name(GiftResourceType t) {
  switch (t) {
    case GiftResourceType::Emoji: return "emoji";
    case GiftResourceType::Image: return "image";
    case GiftResourceType::Svg: return "svg";
    case GiftResourceType::Mp4: return "mp4";
  }
  return "emoji";
}

// Unlike resource_type_name, which falls back to "emoji", unknown text gives nullopt, so the
// caller can refuse it. Matching is case-sensitive.
std::optional<GiftResourceType> resource_type_from(std::string_view t) {
  if (t == "emoji") return GiftResourceType::Emoji;
  if (t == "image") return GiftResourceType::Image;
  if (t == "svg") return GiftResourceType::Svg;
  if (t == "mp4") return GiftResourceType::Mp4;
  return std::nullopt;
}

// Keys mix snake_case and camelCase; readers of the JSON depend on these exact spellings, so don't
// even them out.
ordered_json gift_json(const GiftItem& g) {
  ordered_json o;
  o["id"] = g.id;
  o["name"] = g.name;
  o["icon"] = g.icon;
  o["price"] = g.price;
  o["animation"] = opt(g.animation);
  o["is_combo"] = g.is_combo;
  o["resourceType"] = resource_type_name(g.resource_type);
  o["category"] = g.category;
  o["thumbnailUrl"] = opt(g.thumbnail_url);
  o["resourceUrl"] = opt(g.resource_url);
  o["sortOrder"] = g.sort_order;
  o["enabled"] = g.enabled;
  o["description"] = opt(g.description);
  return o;
}

json gift_record_json(const GiftRecord& r) {
  // gift_json yields ordered_json while the record is plain json; going through text converts one
  // into the other.
  json gift = json::parse(dump_text(gift_json(r.gift)));
  return json{{"combo", r.combo}, {"count", r.count},         {"gift", std::move(gift)},      {"id", r.id},
              {"room_id", r.room_id}, {"sender_id", r.sender_id}, {"sender_name", r.sender_name}, {"sent_at", time_z(r.sent_at)}};
}

// Fields the lambda does not set, such as resource_type and enabled, keep GiftItem's defaults.
// Sort numbers overlap between categories: clap and rose both have 1, so sort_order alone does not
// give a unique order.
std::vector<GiftItem> builtin_gifts() {
  auto g = [](const char* id, const char* name, const char* icon, const char* category, std::int32_t price,
              std::int32_t sort, bool combo, std::optional<std::string> anim, std::optional<std::string> desc) {
    GiftItem i;
    i.id = id;
    i.name = name;
    i.icon = icon;
    i.category = category;
    i.price = price;
    i.sort_order = sort;
    i.is_combo = combo;
    i.animation = std::move(anim);
    i.description = std::move(desc);
    return i;
  };
  const std::string free_desc = "免费测试礼物";
  return {g("thumb", "点赞", "\U0001F44D", "free", 0, 0, true, std::nullopt, free_desc),
          g("clap", "掌声", "\U0001F44F", "free", 0, 1, true, std::nullopt, free_desc),
          g("flower_free", "小花", "\U0001F33C", "free", 0, 2, true, std::nullopt, free_desc),
          g("rose", "玫瑰", "\U0001F339", "common", 1, 1, true, std::nullopt, std::nullopt),
          g("heart", "爱心", "\u2764\uFE0F", "common", 5, 2, true, std::nullopt, std::nullopt),
          g("rocket", "火箭", "\U0001F680", "premium", 100, 3, false, std::string("rocket_launch"), std::nullopt),
          g("crown", "皇冠", "\U0001F451", "premium", 500, 4, false, std::string("crown_effect"), std::nullopt)};
}

// Loading goes through put, so ids end up unique: input a, b, a leaves two gifts, with the second
// a in the first one's place.
GiftManager::GiftManager(std::vector<GiftItem> catalogue) {
  for (auto& g : catalogue) put(std::move(g));
}

// Returns a copy made under the lock, which stays valid when the catalogue changes afterwards.
std::optional<GiftItem> GiftManager::gift(const std::string& id) const {
  std::lock_guard l(mu_);
  for (const auto& g : catalogue_)
    if (g.id == id) return g;
  return std::nullopt;
}

std::vector<GiftItem> GiftManager::all() const {
  std::lock_guard l(mu_);
  return catalogue_;
}

void GiftManager::put(GiftItem g) {
  std::lock_guard l(mu_);
  for (auto& e : catalogue_)
    if (e.id == g.id) {
      // Replacing in place keeps the gift's position in the list that all() returns.
      e = std::move(g);
      return;
    }
  catalogue_.push_back(std::move(g));
}

// Records of gifts already sent hold their own copy of the item, so removal does not alter them.
bool GiftManager::remove(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = std::find_if(catalogue_.begin(), catalogue_.end(), [&](const GiftItem& g) { return g.id == id; });
  if (it == catalogue_.end()) return false;
  catalogue_.erase(it);
  return true;
}

bool GiftManager::contains(const std::string& id) const { return gift(id).has_value(); }

SendGiftResult GiftManager::send_gift(const std::string& room_id, const std::string& gift_id, const std::string& sender_id,
                                      const std::string& sender_name, std::uint32_t count) {
  SendGiftResult res;
  // This copy supplies both the price and the record, so they agree even if the catalogue is
  // edited before the second lock below.
  auto item = gift(gift_id);
  if (!item) {
    res.message = "Gift not found";
    return res;
  }
  GiftRecord rec;
  rec.id = new_uuid();
  rec.room_id = room_id;
  rec.sender_id = sender_id;
  rec.sender_name = sender_name;
  rec.gift = *item;
  rec.count = count;
  rec.combo = count;
  rec.sent_at = now_utc();
  // The count is widened to 64 bits before multiplying: 10,000,000 gifts at price 500 make
  // 5,000,000,000, which 32 bits cannot hold.
  const std::int64_t amount = sat_mul(static_cast<std::int64_t>(count), item->price);
  {
    std::lock_guard l(mu_);
    RoomGifts& room = rooms_[room_id];
    // Only a sender's first gift in the room is fresh; it fixes the name and the arrival number
    // that rankings use.
    auto [it, fresh] = room.totals.try_emplace(sender_id);
    if (fresh) {
      it->second.user_name = sender_name;
      // The size already includes the new entry, so the first sender gets 1 and the second 2.
      it->second.first_seen = room.totals.size();
    }
    it->second.total = sat_add(it->second.total, amount);
    // Trimming old records leaves the totals alone.
    room.records.push_back(rec);
    while (room.records.size() > kMaxGiftRecords) room.records.pop_front();
  }
  gift_log.info("Gift sent room={} sender={} gift={} count={}", room_id, sender_id, gift_id, count);
  res.success = true;
  res.message = "Gift sent successfully";
  res.record_id = rec.id;
  res.combo = count;
  // Moved last, because the price and the record copy were taken from item above.
  res.gift = std::move(item);
  return res;
}

std::vector<GiftRecord> GiftManager::room_records(const std::string& room_id) const {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return {};
  return {it->second.records.begin(), it->second.records.end()};
}

// Rows are copied out under the lock and sorted after it is released, so a large room does not
// hold up senders.
std::vector<GiftRanking> GiftManager::rankings(const std::string& room_id) const {
  std::vector<std::pair<std::size_t, GiftRanking>> rows;
  {
    std::lock_guard l(mu_);
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return {};
    for (const auto& [id, t] : it->second.totals) rows.push_back({t.first_seen, {id, t.user_name, t.total, 0}});
  }
  // Two passes settle ties: this one orders by arrival, and the stable sort then orders by total
  // without disturbing equal rows. Senders A (first, 5), B (second, 100) and C (third, 5) come out
  // as B, A, C.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.total_value > b.second.total_value; });
  std::vector<GiftRanking> out;
  out.reserve(rows.size());
  for (auto& [seen, r] : rows) {
    // Rank is the position in the list, so equal totals still get different ranks: A and C above
    // become 2 and 3.
    r.rank = static_cast<std::uint32_t>(out.size() + 1);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace plugin_live
