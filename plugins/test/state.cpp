#include "test/state.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>

#include "sdk/util/mask.hpp"

namespace plugin_test {
namespace {

int rank(TestCaseStatus s) {
  switch (s) {
    case TestCaseStatus::Running: return 0;
    case TestCaseStatus::Starting: return 1;
    case TestCaseStatus::Failed: return 2;
    case TestCaseStatus::Success: return 3;
    case TestCaseStatus::Init: return 4;
  }
  return 4;
}

std::string now_text() { return format_utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace

std::string_view to_string(TestCaseStatus s) {
  switch (s) {
    case TestCaseStatus::Init: return "init";
    case TestCaseStatus::Starting: return "starting";
    case TestCaseStatus::Running: return "running";
    case TestCaseStatus::Success: return "success";
    case TestCaseStatus::Failed: return "failed";
  }
  return "init";
}

std::optional<TestCaseStatus> status_from_text(std::string_view s) {
  for (auto v : {TestCaseStatus::Init, TestCaseStatus::Starting, TestCaseStatus::Running, TestCaseStatus::Success,
                 TestCaseStatus::Failed}) {
    if (to_string(v) == s) return v;
  }
  return std::nullopt;
}

nlohmann::json to_json(const TestCase& c) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& t : c.tasks) {
    // What a listing shows of an address or a URL carries no password.
    tasks.push_back({{"action", t.action},
                     {"format", t.format},
                     {"delay", t.delay},
                     {"stream_path", t.stream_path},
                     {"server_addr", ostrivel::sdk::mask_address_password(t.server_addr)},
                     {"input", ostrivel::sdk::mask_url_secrets(t.input)},
                     {"duration", t.duration}});
  }
  nlohmann::json j{{"name", c.name},
                   {"description", c.description},
                   {"timeout", c.timeout},
                   {"tasks", std::move(tasks)},
                   {"status", to_string(c.status)},
                   {"duration", c.duration},
                   {"videoCodec", c.video_codec},
                   {"audioCodec", c.audio_codec},
                   {"videoOnly", c.video_only},
                   {"audioOnly", c.audio_only},
                   {"errorMsg", c.error_msg},
                   {"logs", c.logs},
                   {"tags", c.tags}};
  if (c.start_time) j["startTime"] = *c.start_time;
  if (c.end_time) j["endTime"] = *c.end_time;
  return j;
}

bool TestCaseFilter::matches(const TestCase& c) const {
  if (!tags.empty()) {
    bool any = std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
      return std::find(c.tags.begin(), c.tags.end(), t) != c.tags.end();
    });
    if (!any) return false;
  }
  return !status || c.status == *status;
}

TestCaseFilter parse_test_case_filter(std::optional<std::string_view> query) {
  TestCaseFilter f;
  if (!query) return f;
  std::string_view q = *query;
  while (true) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (key == "status") {
        f.status = status_from_text(value);
      } else if (key == "tags") {
        f.tags.clear();
        while (true) {
          auto comma = value.find(',');
          f.tags.emplace_back(value.substr(0, comma));
          if (comma == std::string_view::npos) break;
          value.remove_prefix(comma + 1);
        }
      }
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return f;
}

TestStateStore::TestStateStore() : changes_(ostrivel::async::watch::channel<std::uint64_t>(0).first) {}

void TestStateStore::notify_changed() {
  std::lock_guard g(notify_lock_);
  changes_.send(++generation_);
}

void TestStateStore::upsert_case(TestCase c) {
  {
    std::unique_lock g(lock_);
    std::string name = c.name;
    cases_.insert_or_assign(std::move(name), std::move(c));
  }
  notify_changed();
}

void TestStateStore::update_status(const std::string& name, TestCaseStatus status) {
  {
    std::unique_lock g(lock_);
    if (auto it = cases_.find(name); it != cases_.end()) {
      it->second.status = status;
      if (status == TestCaseStatus::Running) it->second.start_time = now_text();
      if (status == TestCaseStatus::Success) it->second.end_time = now_text();
    }
  }
  notify_changed();
}

void TestStateStore::append_log(const std::string& name, std::string_view line) {
  {
    std::unique_lock g(lock_);
    if (auto it = cases_.find(name); it != cases_.end()) {
      if (!it->second.logs.empty()) it->second.logs += '\n';
      it->second.logs += line;
    }
  }
  notify_changed();
}

void TestStateStore::mark_failed(const std::string& name, std::string_view error) {
  {
    std::unique_lock g(lock_);
    if (auto it = cases_.find(name); it != cases_.end()) {
      it->second.error_msg = std::string(error);
      it->second.status = TestCaseStatus::Failed;
      it->second.end_time = now_text();
    }
  }
  notify_changed();
}

std::vector<TestCase> TestStateStore::list_cases(const TestCaseFilter& filter) const {
  std::vector<TestCase> out;
  {
    std::shared_lock g(lock_);
    for (const auto& [name, c] : cases_) {
      if (filter.matches(c)) out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end(), [](const TestCase& a, const TestCase& b) {
    int ra = rank(a.status), rb = rank(b.status);
    return ra != rb ? ra < rb : a.name < b.name;
  });
  return out;
}

nlohmann::json TestStateStore::list_json(std::optional<std::string_view> query) const {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& c : list_cases(parse_test_case_filter(query))) arr.push_back(to_json(c));
  return arr;
}

const std::shared_ptr<TestStateStore>& global_test_state() {
  static const std::shared_ptr<TestStateStore> store = [] {
    auto s = std::make_shared<TestStateStore>();
    ostrivel::sdk::set_test_case_source(s);
    return s;
  }();
  return store;
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch().count() < 0) secs = 0;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::uint16_t web_port_of_addr(std::string_view addr) {
  constexpr std::uint16_t kDefault = 8180;
  auto colon = addr.rfind(':');
  std::string_view p = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  if (p.starts_with('+')) p.remove_prefix(1);
  if (p.empty()) return kDefault;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size() || v > 65535) return kDefault;
  if (p.front() == '-' ) return kDefault;
  if (v == 1935 || v == 1936) return kDefault;
  return static_cast<std::uint16_t>(v);
}

}  // namespace plugin_test
