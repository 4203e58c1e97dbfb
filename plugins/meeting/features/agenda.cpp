/*
 * Keeps an agenda and a current position for each room, in two maps with separate mutexes.
 * handle_message turns the JSON of agenda_create into a list through read_agenda_item, which hands
 * the fields one by one to fill, and agenda_next moves the position within that list. Where both
 * mutexes are held, agendas_mu_ is taken first. Creating a room resets both entries and destroying
 * it erases them.
 */
#include <algorithm>
#include <limits>

#include "meeting/features.hpp"

namespace plugin_meeting {
namespace {
using json = nlohmann::json;
using ostrivel::sdk::http::HttpMethod;

// Accepts a plain name such as "Pending", or an object with the name as its sole key and null as
// the value, {"Pending": null}. Case must match exactly; anything else gives nothing.
std::optional<AgendaStatus> read_status(const json& v) {
  static const std::pair<const char*, AgendaStatus> kNames[] = {{"Pending", AgendaStatus::Pending},
                                                                {"InProgress", AgendaStatus::InProgress},
                                                                {"Completed", AgendaStatus::Completed},
                                                                {"Skipped", AgendaStatus::Skipped}};
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  for (const auto& [n, s] : kNames)
    if (name == n) return s;
  return std::nullopt;
}
// The result tells whether the value was acceptable, not whether there is text: null empties out
// and succeeds, a number fails.
bool opt_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// The index follows the order of kKeys. The comma expressions store the value and then yield true,
// so a wrong type returns false with nothing stored.
bool fill(std::size_t i, const json& v, AgendaItem& a) {
  switch (i) {
    case 0: return v.is_string() && (a.id = v.get<std::string>(), true);
    case 1: return v.is_string() && (a.title = v.get<std::string>(), true);
    case 2: {
      std::uint64_t x = 0;
      // Parsed non-negative integers are unsigned, but JSON built in code from an int is signed,
      // hence the two branches. 45 passes; -1 and 45.0 fail.
      if (v.is_number_unsigned()) x = v.get<std::uint64_t>();
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) x = v.get<std::uint64_t>();
      else return false;
      // Checked before the narrowing cast, which would turn 4294967296 into 0.
      if (x > std::numeric_limits<std::uint32_t>::max()) return false;
      a.duration_mins = static_cast<std::uint32_t>(x);
      return true;
    }
    case 3: return opt_text(v, a.description);
    case 4: return opt_text(v, a.presenter);
    case 5: {
      auto s = read_status(v);
      if (!s) return false;
      a.status = *s;
      return true;
    }
    case 6: return v.is_string() && (a.notes = v.get<std::string>(), true);
  }
  return false;
}
constexpr const char* kKeys[] = {"id", "title", "duration_mins", "description", "presenter", "status", "notes"};
}  // namespace

std::optional<AgendaItem> read_agenda_item(const json& v) {
  AgendaItem a;
  // The array form needs all seven values in kKeys order, so a missing description or presenter
  // has to be written as null.
  if (v.is_array()) {
    if (v.size() != 7) return std::nullopt;
    for (std::size_t i = 0; i < 7; ++i)
      if (!fill(i, v[i], a)) return std::nullopt;
    return a;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < 7; ++i) {
    auto it = v.find(kKeys[i]);
    if (it == v.end()) {
      // Only description and presenter may be missing from an object. Unknown keys are ignored.
      if (i == 3 || i == 4) continue;
      return std::nullopt;
    }
    if (!fill(i, *it, a)) return std::nullopt;
  }
  return a;
}

AgendaFeature::AgendaFeature()
    : MeetingFeature({"agenda", "议程管理", "1.0.0", "会议议程创建和管理", {},
                      {"agenda_create", "agenda_update", "agenda_next", "agenda_prev", "agenda_jump",
                       "agenda_complete"},
                      true}) {}

boost::asio::awaitable<Handled> AgendaFeature::handle_message(std::string room, std::string, std::string type,
                                                              json payload) {
  if (type == "agenda_create") {
    if (!payload.is_object()) co_return Handled{false};
    auto items = payload.find("items");
    if (items == payload.end() || !items->is_array()) co_return Handled{false};
    // Items gather in a local list first, so one bad item refuses the message and leaves the
    // stored agenda and position as they were.
    std::vector<AgendaItem> list;
    for (const auto& e : *items) {
      auto a = read_agenda_item(e);
      if (!a) co_return Handled{false};
      list.push_back(std::move(*a));
    }
    {
      std::lock_guard l(agendas_mu_);
      agendas_[room] = std::move(list);
    }
    std::lock_guard l(index_mu_);
    current_index_[room] = 0;
    co_return Handled{true};
  }
  if (type == "agenda_next") {
    std::lock_guard l(agendas_mu_);
    auto it = agendas_.find(room);
    if (it == agendas_.end()) co_return Handled{true};
    const std::uint64_t n = it->second.size();
    std::lock_guard li(index_mu_);
    auto& p = current_index_[room];
    // The position stops at the last item: with 3 items it goes 0, 1, 2 and stays at 2. The test
    // for an empty agenda keeps n - 1 from wrapping round.
    const std::uint64_t last = n == 0 ? 0 : n - 1;
    p = std::min(p + 1, last);
    co_return Handled{true};
  }
  co_return Handled{false};
}

boost::asio::awaitable<Done> AgendaFeature::on_room_create(std::string room) {
  {
    std::lock_guard l(agendas_mu_);
    agendas_[room] = {};
  }
  std::lock_guard l(index_mu_);
  current_index_[room] = 0;
  co_return Done{};
}
boost::asio::awaitable<Done> AgendaFeature::on_room_destroy(std::string room) {
  {
    std::lock_guard l(agendas_mu_);
    agendas_.erase(room);
  }
  std::lock_guard l(index_mu_);
  current_index_.erase(room);
  co_return Done{};
}
std::vector<FeatureRoute> AgendaFeature::routes() const {
  return {{"/meeting/{room_id}/agenda", "get_agenda", HttpMethod::Get},
          {"/meeting/{room_id}/agenda", "create_agenda", HttpMethod::Post}};
}
std::optional<std::size_t> AgendaFeature::agenda_size(const std::string& room) const {
  std::lock_guard l(agendas_mu_);
  auto it = agendas_.find(room);
  if (it == agendas_.end()) return std::nullopt;
  return it->second.size();
}
std::optional<std::uint64_t> AgendaFeature::position(const std::string& room) const {
  std::lock_guard l(index_mu_);
  auto it = current_index_.find(room);
  if (it == current_index_.end()) return std::nullopt;
  return it->second;
}

}  // namespace plugin_meeting
