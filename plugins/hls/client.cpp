/*
 * Pulls an HLS stream over HTTP and republishes it as a local stream. The pull loop fetches the
 * playlist, follows a master playlist to one of its variants, downloads the segments it has not
 * taken yet, demuxes them into frames and hands these to a publish bridge at the pace of their
 * time stamps. It then waits for about half the target duration and fetches again, until the
 * playlist is marked as ended, the token is cancelled or an error ends the run. One receiver
 * serves the whole run, so demuxing carries on from segment to segment.
 */
#include "hls/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <variant>

#include <fmt/core.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/ts_demux.hpp"
#include "http_client/client.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/ts_publish.hpp"
#include "base/strings.hpp"

namespace plugin_hls {
namespace {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::http_client::decode_text;
using ostrivel::http_client::http_reason;
using ostrivel::http_client::HttpGetOptions;
using Clock = std::chrono::steady_clock;
const ostrivel::Logger log{"plugin_hls::client"};

// substr clips to the length of `s`, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trim(std::string_view s) {
  // ASCII white space and the common Unicode spaces (NBSP, BOM-less ideographic space) at the edges.
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // These are sequences of several bytes, so they are compared whole; the size test before the
  // suffix check keeps the subtraction from wrapping below zero.
  for (std::string_view u : {std::string_view("\xC2\xA0"), std::string_view("\xE3\x80\x80"), std::string_view("\xEF\xBB\xBF")}) {
    while (starts_with(s, u)) s.remove_prefix(u.size());
    while (s.size() >= u.size() && s.substr(s.size() - u.size()) == u) s.remove_suffix(u.size());
  }
  return s;
}

// Gives 0 unless the whole text is a number: "6.0" is 6, while "6s", " 6" and empty text are 0.
// strtod also accepts "nan" and "inf", which next_fetch_wait() has to cope with.
double parse_float(std::string_view s) {
  std::string text(s);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return 0;
  return v;
}

// Text that is not a decimal number counts as 0, so a playlist with an unreadable media sequence
// is numbered from 0.
std::uint64_t parse_u64(std::string_view s) {
  return ostrivel::base::parse_decimal(s).value_or(0);
}

// Negative numbers, fractions and other types give nothing, so the caller keeps its default. The
// signed branch is needed because a json value built from a C++ int is stored as signed even when
// it is positive.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Control characters are refused because a CR or LF would end the header line early. Tab is
// allowed, and so are bytes from 0x80 up.
bool valid_header_value(const std::string& v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The decimal value of NAME in an attribute list (NAME=1,OTHER="a,b"); quoted values are skipped whole.
std::optional<std::uint64_t> attribute_u64(std::string_view list, std::string_view name) {
  // For CODECS="a,b",BANDWIDTH=800000 the first round steps over the quoted text with its comma,
  // and the second finds BANDWIDTH and returns 800000.
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t eq = list.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string_view key = trim(list.substr(i, eq - i));
    std::size_t end = eq + 1;
    if (end < list.size() && list[end] == '"') {
      // Moves past the closing quote, so that the search for the comma starts after the value; an
      // unclosed quote takes the rest of the list.
      end = list.find('"', end + 1);
      end = end == std::string_view::npos ? list.size() : end + 1;
    }
    end = std::min(list.find(',', end), list.size());
    // The whole key is compared, so AVERAGE-BANDWIDTH does not pass for BANDWIDTH. The first match
    // decides, even when its value is not a number and the result is empty.
    if (key == name) return ostrivel::base::parse_decimal(trim(list.substr(eq + 1, end - eq - 1)));
    i = end + 1;
  }
  return std::nullopt;
}

// A frame of a downloaded segment, kept until its time comes.
using PulledFrame = std::variant<ostrivel::codec::ts::TsVideoFrame, ostrivel::codec::ts::TsAudioFrame>;

// Video is timed by its decoding time, since presentation times can run backwards where frames are
// reordered; audio has just the one.
ostrivel::codec::Duration time_of(const PulledFrame& f) {
  if (auto* v = std::get_if<ostrivel::codec::ts::TsVideoFrame>(&f)) return v->dts;
  return std::get<ostrivel::codec::ts::TsAudioFrame>(f).pts;
}

// Downloads a segment not taken yet and demuxes it into `frames`; false when there is nothing to
// publish from it (taken before, failed, or no whole frame yet).
asio::awaitable<bool> download(HttpClient& client, const HlsSegment& seg, const HttpGetOptions& opts,
                               const ostrivel::async::CancellationToken& cancel, std::unordered_set<std::uint64_t>& downloaded,
                               std::optional<std::uint64_t>& last_sequence, ostrivel::codec::ts::TsReceiver& receiver,
                               std::vector<PulledFrame>& frames) {
  // Every refresh lists segments again that were already taken; going by the number keeps them
  // from being published twice. With 12 as the last, 11 and 12 are skipped and 13 is fetched.
  if (last_sequence && seg.sequence <= *last_sequence) co_return false;
  // The set belongs to the puller and outlives a single run, unlike `last_sequence`.
  if (downloaded.count(seg.sequence)) co_return false;
  auto sop = client.get(seg.uri, opts, cancel);
  auto body = co_await std::move(sop);
  // A transport error and a status outside 200 to 299 end alike: logged, with neither the set nor
  // `last_sequence` changed. The segment can be tried again at a later refresh, as long as no
  // higher number has been taken meanwhile.
  if (!body || body->status < 200 || body->status > 299) {
    HlsError e = !body ? HlsError::internal("Segment download failed: " + body.error())
                       : HlsError::segment_not_found(fmt::format("HTTP {} {}", body->status, http_reason(body->status)));
    log.warn("HLS Puller: Failed to download segment {}: {}", seg.sequence, e.to_string());
    co_return false;
  }
  log.trace("HLS Puller: Downloaded segment {} ({} bytes)", seg.sequence, body->body.size());
  // Marked as taken before demuxing, so a segment that yields no whole frame is not downloaded
  // again; its bytes are already in the receiver.
  downloaded.insert(seg.sequence);
  last_sequence = seg.sequence;
  // Both callbacks append to the same vector, which keeps audio and video in the order the
  // receiver gives them out.
  receiver.feed(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body->body.data()), body->body.size()),
      [&](ostrivel::codec::ts::TsVideoFrame&& f) { frames.emplace_back(std::move(f)); },
      [&](ostrivel::codec::ts::TsAudioFrame&& f) { frames.emplace_back(std::move(f)); });
  co_return !frames.empty();
}

// Waits `d` unless the token fires first; false when it fired.
asio::awaitable<bool> wait_or_cancel(const ostrivel::async::CancellationToken& cancel, Clock::duration d) {
  // Checked first because a zero or negative wait returns true without looking at the token again.
  if (cancel.is_cancelled()) co_return false;
  if (d <= Clock::duration::zero()) co_return true;
  auto r = co_await ostrivel::async::first_of(cancel.cancelled(), ostrivel::async::sleep_for(d));
  // Index 1 is the sleep. The token is asked once more in case it fired just as the sleep ended.
  co_return r.index() == 1 && !cancel.is_cancelled();
}

}  // namespace

// Reads the text line by line; a tag sets state that the next URI line uses up. After a media
// sequence of 10, two URIs become segments 10 and 11, each with the duration of the #EXTINF before
// it, or 0 without one.
HlsPlaylist parse_playlist(const std::string& text, const std::string& base_url) {
  HlsPlaylist pl;
  auto base = boost::urls::parse_uri(base_url);
  auto resolve = [&](std::string_view line) {
    // Relative URIs are resolved against the address the playlist came from. If either of the two
    // does not parse, the line is kept as it stands.
    if (starts_with(line, "http://") || starts_with(line, "https://") || !base) return std::string(line);
    auto ref = boost::urls::parse_uri_reference(line);
    boost::urls::url dest;
    if (ref && boost::urls::resolve(*base, *ref, dest)) return std::string(dest.buffer());
    return std::string(line);
  };
  std::uint64_t counter = 0;
  double pending = 0;
  // Set by #EXT-X-STREAM-INF: the next URI names a variant playlist, not a segment.
  std::optional<HlsVariant> variant;
  std::size_t pos = 0;
  // A last line without a newline is still read. `pos` then lies one past the end, so the loop
  // also stops when that line was skipped by `continue`.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = trim(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (starts_with(line, "#EXT-X-TARGETDURATION:")) {
      pl.target_duration = parse_float(line.substr(22));
    } else if (starts_with(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      counter = parse_u64(line.substr(22));
    } else if (starts_with(line, "#EXTINF:")) {
      auto rest = line.substr(8);
      pending = parse_float(rest.substr(0, rest.find(',')));
    } else if (starts_with(line, "#EXT-X-ENDLIST")) {
      pl.end_list = true;
    } else if (starts_with(line, "#EXT-X-STREAM-INF:")) {
      variant.emplace();
      variant->bandwidth = attribute_u64(line.substr(18), "BANDWIDTH");
    } else if (line.empty() || line[0] == '#') {
      // Must come after the known tags, since it drops every other line that starts with '#'.
      continue;
    } else if (variant) {
      variant->uri = resolve(line);
      pl.variants.push_back(std::move(*variant));
      // Without the reset, the URIs that follow would be taken for variants as well.
      variant.reset();
    } else {
      HlsSegment s;
      s.uri = resolve(line);
      s.duration = pending;
      s.sequence = counter++;
      pending = 0;
      pl.segments.push_back(std::move(s));
    }
    if (nl == text.size()) break;
  }
  log.debug("HLS Puller: Parsed {} segments, target_duration={}", pl.segments.size(), pl.target_duration);
  return pl;
}

// The highest bandwidth wins and a tie goes to the one listed first; if none states a bandwidth,
// the first variant is taken. Null only when there are no variants. The pointer leads into `pl`
// and is valid no longer than its list.
const HlsVariant* choose_variant(const HlsPlaylist& pl) {
  const HlsVariant* best = nullptr;
  for (const auto& v : pl.variants) {
    if (v.bandwidth && (!best || !best->bandwidth || *v.bandwidth > *best->bandwidth)) best = &v;
  }
  if (!best && !pl.variants.empty()) best = &pl.variants.front();
  return best;
}

// A field that is missing or of the wrong type keeps its default, and so do all of them when
// `options` is not an object; nothing is reported.
HlsPullerOptions read_hls_puller_options(const nlohmann::json& options) {
  HlsPullerOptions o;
  if (!options.is_object()) return o;
  if (auto v = non_negative_integer(options, "timeout_ms")) o.timeout = std::chrono::milliseconds(*v);
  if (auto v = non_negative_integer(options, "segment_timeout_ms")) o.segment_timeout = std::chrono::milliseconds(*v);
  if (auto v = non_negative_integer(options, "refresh_interval_ms")) o.refresh_interval = std::chrono::milliseconds(*v);
  if (auto it = options.find("user_agent"); it != options.end() && it->is_string()) o.user_agent = it->get<std::string>();
  return o;
}

// Half the target duration in milliseconds, at most one minute: 6 s gives 3000 ms, 200 s gives
// 60000 ms. Zero, negative and NaN targets fall back to the refresh interval, while an infinite
// one is cut to the minute.
std::chrono::milliseconds next_fetch_wait(double target, std::chrono::milliseconds refresh) {
  constexpr double kMaxMs = 60'000;
  if (!(target > 0) || std::isnan(target)) return refresh;
  const double ms = std::min(target * 500.0, kMaxMs);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

HlsPuller::HlsPuller(std::string url, std::string stream_path, HlsPullerOptions options,
                     std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel,
                     std::shared_ptr<HttpClient> client)
    : url_(std::move(url)),
      stream_path_(std::move(stream_path)),
      options_(std::move(options)),
      stream_manager_(std::move(stream_manager)),
      cancel_(cancel.child()),
      client_(std::move(client)) {
  // A user agent a request line cannot carry leaves the client with its defaults.
  if (!valid_header_value(options_.user_agent)) {
    options_.user_agent.clear();
    options_.timeout = std::chrono::milliseconds(0);
  }
}

// Suspends until run() has ended, so `running_` is true for the length of the pull. An error of
// the run is wrapped into a plugin error for the caller; a cancelled pull counts as success.
asio::awaitable<ostrivel::Result<void, ostrivel::codec::MediaError>> HlsPuller::start() {
  running_.store(true);
  // The pull sleeps between refreshes unless cancelled first (first_of): on a strand of its own the
  // two branches never complete on two runtime threads together.
  const auto coro_executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(coro_executor);
  auto r = co_await asio::co_spawn(strand, run(), asio::use_awaitable);
  running_.store(false);
  if (r) co_return ostrivel::Result<void, ostrivel::codec::MediaError>{};
  co_return Err{ostrivel::codec::MediaError::plugin("HLS puller error: " + r.error().to_string())};
}

// The URL given at construction until a variant has been followed, then that variant's. The lock
// is needed because run() changes the string on its own strand.
std::string HlsPuller::media_url() const {
  std::lock_guard lk(mu_);
  return media_url_.empty() ? url_ : media_url_;
}

// Only fires the token and does not wait: run() notices at its next check or wait, then
// unpublishes and returns.
ostrivel::Result<void, ostrivel::codec::MediaError> HlsPuller::stop() {
  cancel_.cancel();
  return {};
}

asio::awaitable<ostrivel::Result<void, HlsError>> HlsPuller::run() {
  log.info("HLS Puller: Starting for {} -> {}", url_, stream_path_);
  // Only a check: the result is not used further. A URL without a scheme or with a fragment is
  // refused here, before any request.
  auto parsed = boost::urls::parse_absolute_uri(url_);
  if (!parsed) co_return Err{HlsError::invalid_request("Invalid URL: " + parsed.error().message())};

  HttpGetOptions playlist_opts{options_.user_agent, options_.timeout, options_.max_playlist_bytes};
  HttpGetOptions segment_opts{options_.user_agent, options_.segment_timeout, options_.max_segment_bytes};

  ostrivel::sdk::SharedPublisherHandle publisher;
  std::optional<ostrivel::sdk::TsPublishBridge> bridge;
  ostrivel::codec::ts::TsReceiver receiver;
  std::vector<PulledFrame> frames;
  // Wall-clock moment of media time zero, set by the first frame published.
  std::optional<Clock::time_point> origin;
  // None until this run downloaded a segment, so a playlist numbered from 0 keeps its first one.
  std::optional<std::uint64_t> last_sequence;
  bool ended = false;
  // The playlist fetched: the URL given, or the variant a master playlist led to.
  std::string playlist_url = url_;
  int hops = 0;
  // Does nothing if no frame was ever published. The handle held here is dropped before the
  // manager is told to remove the path.
  auto unpublish = [&] {
    if (publisher) {
      publisher.reset();
      stream_manager_->unpublish(stream_path_);
    }
  };

  for (;;) {
    if (cancel_.is_cancelled()) {
      log.info("HLS Puller: Cancelled");
      break;
    }
    // Taken before the request, so the download of the playlist counts towards the wait as well.
    const auto fetched_at = Clock::now();
    auto op = client_->get(playlist_url, playlist_opts, cancel_);
    auto got = co_await std::move(op);
    std::optional<HlsError> failure;
    HlsPlaylist pl;
    if (!got) failure = HlsError::internal("HTTP request failed: " + got.error());
    else if (got->status < 200 || got->status > 299)
      failure = HlsError::playlist_not_found(fmt::format("HTTP {} {}", got->status, http_reason(got->status)));
    else pl = parse_playlist(decode_text(got->body, got->content_type), playlist_url);
    // A playlist that lists segments is treated as a media playlist even if it names variants too.
    if (!failure && pl.segments.empty() && !pl.variants.empty()) {
      // A master playlist: its segments are in a variant's playlist, which is what is refreshed.
      const HlsVariant* v = choose_variant(pl);
      // The count runs over the whole pull: three master playlists are followed, a fourth ends the
      // run with an error.
      if (++hops > 3) co_return Err{HlsError::invalid_request("master playlists nested too deep")};
      if (v->bandwidth) log.info("HLS Puller: Master playlist, following variant {} (BANDWIDTH={})", v->uri, *v->bandwidth);
      else log.info("HLS Puller: Master playlist, following variant {} (first listed)", v->uri);
      playlist_url = v->uri;
      {
        std::lock_guard lk(mu_);
        media_url_ = playlist_url;
      }
      // The variant is fetched at once, without the refresh wait.
      continue;
    }
    if (failure) {
      log.warn("HLS Puller: Failed to fetch playlist: {}", failure->to_string());
      // A failed fetch does not end the pull; it is repeated after each refresh interval, with the
      // publisher left in place.
      auto woke = co_await wait_or_cancel(cancel_, options_.refresh_interval);
      if (!woke) break;
      continue;
    }
    // Does not stop this pass: the listed segments are published first, then the receiver is
    // flushed, and only after that does the loop end.
    if (pl.end_list) ended = true;
    bool cancelled = false;
    // One step past the last segment: at the end of a finished playlist the receiver gives up the
    // frames it still holds (the last ones of the last segment).
    for (std::size_t i = 0; i <= pl.segments.size(); ++i) {
      if (cancel_.is_cancelled()) {
        cancelled = true;
        break;
      }
      // The vector is reused and the callbacks append to it, so frames left from the last segment
      // would go out twice.
      frames.clear();
      if (i == pl.segments.size()) {
        if (!ended) break;
        receiver.flush([&](ostrivel::codec::ts::TsVideoFrame&& f) { frames.emplace_back(std::move(f)); },
                       [&](ostrivel::codec::ts::TsAudioFrame&& f) { frames.emplace_back(std::move(f)); });
        if (frames.empty()) break;
      } else {
        const bool fetched =
            co_await download(*client_, pl.segments[i], segment_opts, cancel_, downloaded_, last_sequence, receiver, frames);
        if (!fetched) continue;
      }
      if (frames.empty()) continue;
      // The stream is published only once there are frames, so a source that never delivers media
      // does not take up the path.
      if (!publisher) {
        auto pub = stream_manager_->publish_as_plugin(stream_path_, "hls");
        if (!pub) co_return Err{HlsError::internal("publish failed: " + pub.error().to_string())};
        publisher = *pub;
        {
          // The write handle ends with this block, before the bridge is made on the same
          // publisher.
          auto w = publisher->write();
          w->set_plugin_name("hls");
          w->set_publisher_type("hls-pull");
          w->add_video_track();
          w->add_audio_track();
        }
        bridge.emplace(publisher);
      }
      // Frames leave at the pace of their time stamps, as a live source would send them.
      for (auto& f : frames) {
        const auto t = time_of(f).to_chrono();
        // Ties media time to the clock: a first frame stamped 10 s and sent at clock time 100 s
        // puts the origin at 90 s, so a frame stamped 12 s is due at 102 s.
        if (!origin) origin = Clock::now() - t;
        const auto due = *origin + t;
        const auto now = Clock::now();
        // Frames due within 20 ms are sent right away, which saves a timer for each small gap.
        if (due > now + std::chrono::milliseconds(20)) {
          auto woke = co_await wait_or_cancel(cancel_, due - now);
          if (!woke) {
            cancelled = true;
            break;
          }
        } else if (now - due > std::chrono::seconds(10)) {
          origin = now - t;  // far behind (a stall or a time stamp jump): start the clock again
        }
        if (auto* v = std::get_if<ostrivel::codec::ts::TsVideoFrame>(&f)) bridge->on_video(*v);
        else bridge->on_audio(std::get<ostrivel::codec::ts::TsAudioFrame>(f));
      }
      if (cancelled) break;
    }
    if (cancelled || cancel_.is_cancelled()) {
      log.info("HLS Puller: Cancelled");
      break;
    }
    if (ended) {
      log.info("HLS Puller: End of playlist");
      break;
    }
    // The time spent publishing counts towards the wait.
    const auto wait = next_fetch_wait(pl.target_duration, options_.refresh_interval);
    const auto spent = Clock::now() - fetched_at;
    // With a target of 6 s the wait is 3 s; if publishing took 5 s the difference is negative and
    // the next fetch follows at once.
    auto woke = co_await wait_or_cancel(cancel_, wait - spent);
    if (!woke) break;
  }
  // Reached by every `break` of the outer loop, so a cancelled pull and a finished one both take
  // the stream down.
  unpublish();
  co_return ostrivel::Result<void, HlsError>{};
}

}  // namespace plugin_hls
