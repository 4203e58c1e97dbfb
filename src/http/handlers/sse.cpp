#include "http/handlers/sse.hpp"

#include "base/async/select.hpp"

#include "base/strings.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <ctime>

#include "http/handlers/system.hpp"
#include "http/server/detail.hpp"
#include "http/server/http_server.hpp"
#include "http/stream_services.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;

std::string sse_head(std::string_view origin) {
  std::string h =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "X-Accel-Buffering: no\r\n"
      "Access-Control-Allow-Origin: ";
  h += origin;
  h += "\r\n\r\n";
  return h;
}

std::string sse_event(const nlohmann::json& value) {
  std::string text;
  if (!sdk::http::serialize_json(value, text)) return {};
  return "data: " + text + "\n\n";
}

bool parse_write_time_ms(std::string_view t, std::uint64_t& out) {
  // 2026-12-19T01:30:03.882Z
  auto num = [&](std::size_t pos, std::size_t len, int& v) {
    if (pos + len > t.size()) return false;
    auto [p, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, v);
    return ec == std::errc() && p == t.data() + pos + len;
  };
  int y, mo, d, h, mi, s, ms = 0;
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
    return false;
  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    std::string frac(t.substr(pos + 1, end - pos - 1));
    if (frac.empty()) return false;
    frac.resize(3, '0');
    ms = std::stoi(frac);
    pos = end;
  }
  if (pos + 1 != t.size() || t[pos] != 'Z') return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t secs = timegm(&tm);
  if (secs < 0) return false;
  out = static_cast<std::uint64_t>(secs) * 1000 + static_cast<std::uint64_t>(ms);
  return true;
}

nlohmann::json track_event_record(const TrackSnapshotEntry& e, std::uint64_t now_ms) {
  std::uint64_t wt = 0;
  if (!parse_write_time_ms(e.write_time, wt)) wt = now_ms;
  nlohmann::json wrap = nlohmann::json::object();
  wrap["size"] = e.size;
  nlohmann::json rec = nlohmann::json::object();
  rec["keyFrame"] = e.keyframe;
  rec["sequence"] = e.sequence;
  rec["timestamp"] = e.timestamp;
  rec["wrap"] = nlohmann::json::array({wrap});
  rec["writeTime"] = wt;
  return rec;
}

std::optional<SseRoute> match_sse_route(std::string_view path) {
  if (path == "/api/summary/sse") return SseRoute::Summary;
  if (path == "/test/sse/cases") return SseRoute::TestCases;
  if (path.starts_with("/api/videotrack/sse/")) return SseRoute::VideoTrack;
  if (path.starts_with("/api/audiotrack/sse/")) return SseRoute::AudioTrack;
  return std::nullopt;
}

namespace {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string percent_decode_utf8(std::string_view s) {
  std::string out = base::percent_decode(s);
  return sdk::http::is_valid_utf8(out) ? out : std::string(s);
}

// A stream's first moments hold its place whatever it has sent (its client's turn-around).
constexpr std::chrono::seconds kEventStreamGrace{3};

// Waits until `next`, then moves it on by `period` (ticks are never bunched up after a slow write).
asio::awaitable<void> tick(asio::steady_timer& timer, std::chrono::steady_clock::time_point& next,
                           std::chrono::milliseconds period) {
  timer.expires_at(next);
  boost::system::error_code ec;
  auto op = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  auto now = std::chrono::steady_clock::now();
  next += period;
  if (next < now) next = now + period;
}

}  // namespace

asio::awaitable<Result<void, std::string>> run_sse(Stream& stream, std::shared_ptr<HttpServer> server,
                                                   SseRoute route, std::string path,
                                                   std::optional<std::string> query,
                                                   sdk::network::ConnectionGate::FirstMessage place) {
  const auto timeout = server->settings().write_timeout;
  const std::string origin = server->cors_origin();
  // The stream holds its place at a full door by what its client takes, not for being open: the
  // writes end at once (the kernel takes them), so what went is what counts.
  sdk::network::ConnectionGate::Pace pace(std::move(place), kEventStreamGrace);
  auto send = [&stream, &pace, timeout](std::string bytes) -> asio::awaitable<bool> {
    if (bytes.empty()) co_return true;  // a value that cannot be serialised is skipped
    auto op = detail::write_all(stream, bytes, timeout);
    auto ec = co_await std::move(op);
    if (!ec) pace.moved(bytes.size());
    co_return !ec;
  };
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();

  if (route == SseRoute::VideoTrack || route == SseRoute::AudioTrack) {
    const bool video = route == SseRoute::VideoTrack;
    std::string stream_path = percent_decode_utf8(std::string_view(path).substr(20));
    if (stream_path.empty()) co_return Err{std::string("Missing stream path")};
    {
      auto op = detail::write_all(stream, sse_head(origin), timeout);
      auto ec = co_await std::move(op);
      if (ec) co_return Err{ec.message()};
    }
    auto streams = server->streams();
    auto track = streams ? streams->track(stream_path, video)
                         : Result<std::shared_ptr<TrackSnapshotSource>, TrackLookupError>(
                               Err{TrackLookupError::StreamNotFound});
    if (!track) {
      nlohmann::json err = nlohmann::json::object();
      err["error"] = track.error() == TrackLookupError::StreamNotFound
                         ? "Stream not found"
                         : (video ? "Video track not found" : "Audio track not found");
      auto op = send(sse_event(err));
      co_await std::move(op);
      co_return Result<void, std::string>{};
    }
    const std::chrono::milliseconds period(video ? 33 : 20);
    std::optional<std::uint64_t> last_sent;
    while (true) {
      auto t = tick(timer, next, period);
      co_await std::move(t);
      auto snap = (*track)->snapshot();
      if (!snap.empty() && last_sent && snap.back().sequence < *last_sent) last_sent.reset();
      for (const auto& e : snap) {
        if (last_sent && e.sequence <= *last_sent) continue;
        auto op = send(sse_event(track_event_record(e, now_ms())));
        auto sent = co_await std::move(op);
        if (!sent) co_return Result<void, std::string>{};
        last_sent = e.sequence;
      }
    }
  }

  {
    auto op = detail::write_all(stream, sse_head(origin), timeout);
    auto ec = co_await std::move(op);
    if (ec) co_return Err{ec.message()};
  }
  if (route == SseRoute::Summary) {
    const std::chrono::milliseconds period(parse_summary_interval(query));
    // The summary this stream sent a tick ago was computed a little after that tick: at a
    // period of one second the cache would still be just under a second old and the same
    // summary would go out twice. The stream takes the cache only when it is clearly younger.
    constexpr std::chrono::milliseconds kFresh{900};
    while (true) {
      auto t = tick(timer, next, period);
      co_await std::move(t);
      auto summary = build_summary_json(server->streams().get(), *server->summary_cache(), kFresh);
      auto op = send(sse_event(*summary));
      auto sent = co_await std::move(op);
      if (!sent) co_return Result<void, std::string>{};
    }
  }

  // Test cases: the list at once, then on every change of the test plugin's cases and at
  // least every 5 s.
  auto streams = server->streams();
  auto list = [streams, query]() -> nlohmann::json {
    if (!streams) return nlohmann::json::array();
    return streams->list_test_cases(query.value_or(""));
  };
  {
    auto op = send(sse_event(list()));
    auto sent = co_await std::move(op);
    if (!sent) co_return Result<void, std::string>{};
  }
  const std::chrono::milliseconds period(5000);
  auto changes = streams ? streams->subscribe_test_cases() : std::nullopt;
  while (true) {
    if (changes) {
      // The next tick or the next change, whichever comes first (on a strand: the two branches
      // must not complete at once on different threads).
      auto either = async::on_strand(async::first_of(tick(timer, next, period), changes->changed()));
      (void)co_await std::move(either);
    } else {
      auto t = tick(timer, next, period);
      co_await std::move(t);
    }
    auto op = send(sse_event(list()));
    auto sent = co_await std::move(op);
    if (!sent) co_return Result<void, std::string>{};
  }
}

}  // namespace ostrivel::http
