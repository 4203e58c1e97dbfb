/*
 * Runs one coroutine per started pull or push entry until it is stopped, gives up or loses its
 * record. start and start_push first stop an earlier task of the same id, then check the factory
 * and pass a Run to spawn, which registers it in runs_ and launches run or run_push. Those loops
 * make one attempt per pass, under a child of the entry's token, and sleep in between. stop takes
 * the Run out of the map, cancels it and waits for the done flag the task sets at its end. The
 * mutex guards the map, while copies of a Run share their flags by pointer.
 */
#include "manager/stream/proxy_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "sdk/util/mask.hpp"
#include "sdk/util/url_target.hpp"
#include "sdk/services/registry.hpp"
#include "sdk/services/stream_manager.hpp"

namespace ostrivel::manager::stream {

namespace {
const Logger log{"ostrivel::manager::stream::proxy_runner"};

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The timer lives in the coroutine frame, so it outlasts the suspension below.
  boost::asio::steady_timer t(executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Sleeps in short steps so that a stop is noticed within a fraction of a second.
boost::asio::awaitable<void> sleep_unless_cancelled(std::chrono::milliseconds d, const async::CancellationToken& c) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!c.is_cancelled() && std::chrono::steady_clock::now() < until) co_await sleep_for(std::chrono::milliseconds(50));
}
// "401" as a status of its own: after "status ", "http " or "failed: " and before a non-digit.
bool names_status(std::string_view text, std::string_view code) {
  // Every occurrence is tried, since an early one may be part of a longer number. "port 4010,
  // status 401" skips the first match because a digit follows it, and accepts the second because
  // "status " stands before it.
  for (auto at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    const auto after = at + code.size();
    if (after < text.size() && std::isdigit(static_cast<unsigned char>(text[after]))) continue;
    const auto before = text.substr(0, at);
    for (std::string_view lead : {"status ", "status: ", "http ", "http/1.1 ", "http/1.0 ", "failed: "})
      if (before.ends_with(lead)) return true;
  }
  return false;
}

}  // namespace

// Works on the error's text: fixed phrases match anywhere, while the codes count only where
// names_status accepts them, so a port or a size containing 404 does not end a proxy. The text is
// lowered first because the phrases and lead words are compared in lower case.
bool permanent_pull_failure(std::string_view error) {
  const std::string text = base::to_lower(error);
  for (std::string_view phrase : {"authentication failed", "unauthorized", "forbidden", "permission denied",
                                  "invalid url", "invalid scheme", "missing host", "unsupported url"})
    if (text.find(phrase) != std::string::npos) return true;
  for (std::string_view code : {"401", "403", "404", "410"})
    if (names_status(text, code)) return true;
  return false;
}

// The result is the key for both puller and pusher factory lookups, so it must equal the name a
// factory is registered under; Flv maps to "http-flv", not "flv".
const char* puller_protocol_name(ProxyProtocol p) {
  switch (p) {
    case ProxyProtocol::Rtmp: return "rtmp";
    case ProxyProtocol::Rtsp: return "rtsp";
    case ProxyProtocol::Srt: return "srt";
    case ProxyProtocol::Hls: return "hls";
    case ProxyProtocol::Flv: return "http-flv";
    case ProxyProtocol::Webrtc: return "webrtc";
    case ProxyProtocol::Mp4: return "mp4";
  }
  // Reached only by a value outside the enumerators above.
  return "rtmp";
}

namespace {

// The URL schemes of pulls and the puller protocols that may take each; an "http" URL is
// pulled as FLV, HLS or MP4 by its path.
struct PullScheme {
  std::string_view scheme;
  // Unused places stay empty views, which check_pull skips; a scheme with more than three
  // protocols needs a larger array.
  std::array<std::string_view, 3> protocols;
};
constexpr std::array<PullScheme, 7> kPullSchemes{{
    {"rtmp", {"rtmp"}},
    {"rtmps", {"rtmp"}},
    {"rtsp", {"rtsp"}},
    {"rtsps", {"rtsp"}},
    {"srt", {"srt"}},
    {"http", {"http-flv", "hls", "mp4"}},
    {"https", {"http-flv", "hls", "mp4"}},
}};

// Joins names for a sentence: one gives "rtsp", two give "rtmp or rtsp", three give "rtmp, rtsp or
// srt". An empty list gives an empty string.
std::string listed(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// Collects the schemes at least one registered puller can take, then tests the URL against them,
// then the entry's protocol. With only an "rtsp" puller registered, served is rtsp and rtsps, and
// an srt URL is refused with "takes an rtsp or rtsps URL".
Result<void, MediaError> ProxyRunner::check_pull(const PullProxyRecord& rec) const {
  std::vector<std::string_view> served;
  for (const auto& s : kPullSchemes) {
    bool any = false;
    for (auto p : s.protocols)
      if (!p.empty() && registry_ && registry_->get_puller_factory(p)) any = true;
    if (any) served.push_back(s.scheme);
  }
  auto place = sdk::url_place(rec.url);
  const bool usable = place && std::find(served.begin(), served.end(), place->scheme) != served.end();
  if (!usable) {
    // A null registry also ends here, because nothing was served; that is why the lookup further
    // down can use registry_ without testing it.
    if (served.empty()) return Err{err_invalid_input("Unsupported URL: no puller is available on this server")};
    return Err{err_invalid_input(
        fmt::format("Unsupported URL: a proxy takes an {} URL with a host", listed(served)))};
  }
  const char* protocol = puller_protocol_name(rec.protocol);
  // The scheme test alone is not enough: an http URL passes it when just the "hls" puller exists,
  // yet an entry set to Mp4 still has no factory.
  if (!registry_->get_puller_factory(protocol))
    return Err{err_config(fmt::format("no puller for protocol '{}'", protocol))};
  return {};
}

ProxyRunner::ProxyRunner(ProxyManager& proxies, std::shared_ptr<sdk::ServiceRegistry> registry,
                                 std::weak_ptr<sdk::StreamManager> streams, boost::asio::any_io_executor ex,
                                 async::CancellationToken parent)
    : proxies_(proxies),
      registry_(std::move(registry)),
      streams_(std::move(streams)),
      ex_(std::move(ex)),
      parent_(std::move(parent)) {}

bool ProxyRunner::running(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  return runs_.contains(id);
}

// False for an unknown id. The flag is atomic because run changes it without taking mu_.
bool ProxyRunner::holds_stream(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = runs_.find(id);
  return it != runs_.end() && it->second.holds->load();
}

// Polls the done flag every 20 ms up to stop_wait. On a time-out it logs and returns; the task is
// then still alive and removes nothing but its own Run when it ends.
boost::asio::awaitable<void> ProxyRunner::wait_done(const Run& r) const {
  const auto until = std::chrono::steady_clock::now() + stop_wait;
  while (!r.done->load() && std::chrono::steady_clock::now() < until) co_await sleep_for(std::chrono::milliseconds(20));
  if (!r.done->load()) log.warn("Proxy task did not end within {} ms", stop_wait.count());
}

// Pull and push entries have separate setters, so the Run's push flag picks the one that fits the
// id.
void ProxyRunner::set_status(const Run& r, std::uint64_t id, ProxyStatus st, std::optional<std::string> error) {
  if (r.push)
    (void)proxies_.set_push_proxy_status(id, st, std::move(error));
  else
    (void)proxies_.set_pull_proxy_status(id, st, std::move(error));
}

void ProxyRunner::spawn(std::uint64_t id, Run r) {
  {
    std::lock_guard lk(mu_);
    // The map keeps a copy of the Run and the coroutine another; both point to the same done and
    // holds flags.
    runs_[id] = r;
  }
  // A pusher has no stream of its own to watch: it counts as active once started.
  set_status(r, id, r.push ? ProxyStatus::Active : ProxyStatus::Connecting);
  // The captured pointer keeps the runner alive until the task has ended. It requires that the
  // runner is owned by a shared_ptr.
  auto self = shared_from_this();
  // Launched after the first status is written, so that the status cannot overwrite one the task
  // sets.
  boost::asio::co_spawn(
      ex_,
      [self, id, r]() -> boost::asio::awaitable<void> {
        // The task is detached, so nobody else would receive its exception; it is turned into the
        // Error status, with secrets masked since the text is kept with the entry.
        try {
          auto op = r.push ? self->run_push(id, self->registry_, r) : self->run(id, self->registry_, r);
          co_await std::move(op);
        } catch (const std::exception& e) {
          log.error("Proxy {} task failed: {}", id, e.what());
          self->set_status(r, id, ProxyStatus::Error, sdk::mask_text_secrets(e.what()));
        }
        // Set on the normal and the failed path alike, and before the lock is taken, so a waiting
        // stop does not depend on the map.
        r.done->store(true);
        std::lock_guard lk(self->mu_);
        auto it = self->runs_.find(id);
        // The done pointer identifies the Run. After a stop that timed out, a restart may already
        // have put a new Run under this id, and the old task must not erase that one.
        if (it != self->runs_.end() && it->second.done == r.done) self->runs_.erase(it);
      },
      boost::asio::detached);
}

boost::asio::awaitable<Result<void, MediaError>> ProxyRunner::start(std::uint64_t id) {
  // Restarting goes through stop, so the earlier task is cancelled and waited for before a new one
  // takes the id. The stop happens even if the checks below then refuse the start.
  co_await stop(id);
  auto rec = proxies_.get_pull_proxy(id);
  if (!rec) co_return Err{err_config(fmt::format("Pull proxy with id {} not found", id))};
  const char* protocol = puller_protocol_name(rec->protocol);
  if (!registry_ || !registry_->get_puller_factory(protocol))
    co_return Err{err_config(fmt::format("no puller for protocol '{}'", protocol))};
  // A child token lets stop end this entry alone, while cancelling parent_ ends them all.
  spawn(id, Run{parent_.child()});
  co_return Result<void, MediaError>{};
}

boost::asio::awaitable<Result<void, MediaError>> ProxyRunner::start_push(std::uint64_t id) {
  co_await stop(id);
  auto rec = proxies_.get_push_proxy(id);
  if (!rec) co_return Err{err_config(fmt::format("Push proxy with id {} not found", id))};
  const char* protocol = puller_protocol_name(rec->protocol);
  if (!registry_ || !registry_->get_pusher_factory(protocol))
    co_return Err{err_config(fmt::format("no pusher for protocol '{}'", protocol))};
  Run r{parent_.child()};
  // Must be set before spawn, which reads it to choose the coroutine, the first status and the
  // status setter.
  r.push = true;
  spawn(id, r);
  co_return Result<void, MediaError>{};
}

// Each pass creates the pusher and awaits the whole push as one operation. A push that ends
// without error is also repeated unless reconnecting is disabled; in that case the entry goes
// Offline, or Error if the push failed.
boost::asio::awaitable<void> ProxyRunner::run_push(std::uint64_t id, std::shared_ptr<sdk::ServiceRegistry> registry,
                                                   Run r) {
  while (!r.cancel.is_cancelled()) {
    // Read anew on each pass, so a changed target or interval applies from the next attempt and a
    // removed entry ends the task.
    auto rec = proxies_.get_push_proxy(id);
    if (!rec) co_return;
    auto streams = streams_.lock();
    auto factory = registry->get_pusher_factory(puller_protocol_name(rec->protocol));
    if (!streams || !factory) co_return;
    auto attempt = r.cancel.child();
    auto op = factory->create_pusher(rec->stream_path, rec->target_url, rec->options, streams, attempt);
    auto pushed = co_await std::move(op);
    attempt.cancel();
    // After a cancel the task writes no status: stop sets Offline itself, and an ended push is no
    // error then.
    if (r.cancel.is_cancelled()) co_return;
    std::optional<std::string> error;
    if (!pushed) {
      error = sdk::mask_text_secrets(display(pushed.error()));
      log.warn("Push proxy '{}' (id={}) ended: {}", rec->name, id, *error);
    }
    if (rec->reconnect_disabled != 0) {
      set_status(r, id, pushed ? ProxyStatus::Offline : ProxyStatus::Error, std::move(error));
      co_return;
    }
    if (error) set_status(r, id, ProxyStatus::Error, std::move(error));
    // An interval of 0 is raised to 1 second, so a target that fails at once is not retried in a
    // tight loop.
    const auto wait = std::chrono::seconds(std::max<std::uint64_t>(1, rec->reconnect_interval));
    co_await sleep_unless_cancelled(std::chrono::duration_cast<std::chrono::milliseconds>(wait), r.cancel);
  }
}

boost::asio::awaitable<void> ProxyRunner::watch_stream(std::uint64_t id, std::string path, sdk::SharedPuller puller,
                                                       async::CancellationToken until, bool taken) {
  // Records that the puller's own stream has appeared. Before that, a missing stream just means
  // the puller has not published yet.
  bool seen = false;
  while (!until.is_cancelled()) {
    auto streams = streams_.lock();
    if (!streams) co_return;
    const bool published = streams->has_stream(path);
    // Once the other source's stream is gone, the next one seen on the path counts as the
    // puller's.
    if (!published) taken = false;
    if (published && !seen && !taken) {
      seen = true;
      (void)proxies_.set_pull_proxy_status(id, ProxyStatus::Active);
    } else if (!published && seen) {
      log.info("Pull proxy (id={}): stream {} was unpublished while its puller ran; stopping the puller", id, path);
      (void)puller->stop();
      co_return;
    }
    // Released before the sleep, so that the watcher does not keep the stream manager alive
    // between polls.
    streams.reset();
    co_await sleep_unless_cancelled(std::chrono::milliseconds(200), until);
  }
}

// One pass is one attempt: read the entry, create the puller, run it beside a watcher, then decide
// from the error whether to end or wait and try again. The order of the checks at the end matters:
// cancellation first, then permanent failure, then the entry's reconnect setting.
boost::asio::awaitable<void> ProxyRunner::run(std::uint64_t id, std::shared_ptr<sdk::ServiceRegistry> registry,
                                                  Run r) {
  while (!r.cancel.is_cancelled()) {
    // Read anew for each attempt, as edits to the entry take effect here and a removed entry ends
    // the task.
    auto rec = proxies_.get_pull_proxy(id);
    if (!rec) co_return;
    if (auto usable = check_proxy_url(rec->url); !usable) {
      (void)proxies_.set_pull_proxy_status(id, ProxyStatus::Error, display(usable.error()));
      // A URL that fails the check would fail it on each pass, so the task ends instead of waiting
      // for a retry.
      co_return;
    }
    auto streams = streams_.lock();
    auto factory = registry->get_puller_factory(puller_protocol_name(rec->protocol));
    if (!streams || !factory) co_return;
    std::optional<std::string> error;
    // Each attempt has its own token under the entry's: a puller may cancel what it was given
    // when it stops, and that must not look like a stop of the whole entry.
    auto attempt = r.cancel.child();
    // Must be read before the puller is created; afterwards a stream on the path could be the
    // puller's own.
    const bool taken = streams->has_stream(rec->stream_path);
    auto create_op = factory->create(rec->url, rec->stream_path, rec->options, streams, attempt);
    // Drops this coroutine's own reference before the waits that follow, which may last as long as
    // the pull.
    streams.reset();
    auto created = co_await std::move(create_op);
    if (!created) {
      error = sdk::mask_text_secrets(display(created.error()));
      log.warn("Pull proxy '{}' (id={}) could not connect to {}: {}", rec->name, id, sdk::mask_url_secrets(rec->url),
               *error);
    } else {
      auto puller = *created;
      // A child of the attempt's token, so the watcher can be ended without cancelling the puller,
      // and ends with the attempt in any case.
      auto watching = attempt.child();
      // Shared by pointer because the detached watcher may outlive this block if the bounded wait
      // below runs out.
      auto watched = std::make_shared<std::atomic<bool>>(false);
      boost::asio::co_spawn(
          ex_,
          [self = shared_from_this(), id, path = rec->stream_path, puller, watching, watched,
           taken]() -> boost::asio::awaitable<void> {
            co_await self->watch_stream(id, path, puller, watching, taken);
            watched->store(true);
          },
          boost::asio::detached);
      // A path that was free when the attempt began is the puller's to publish; one held by
      // another source makes the puller's publish fail, and the stream stays that source's.
      r.holds->store(!taken);
      auto ran = co_await puller->start();
      // Cleared as soon as the puller returns, so holds_stream does not answer true during the
      // reconnect wait.
      r.holds->store(false);
      watching.cancel();
      // The watcher is over before the entry's next state is set, so it cannot mark it active
      // after the fact.
      for (int i = 0; i < 100 && !watched->load(); ++i) co_await sleep_for(std::chrono::milliseconds(10));
      // A failure after a cancel is the result of the stop and is neither logged nor kept as the
      // entry's error.
      if (!ran && !r.cancel.is_cancelled()) {
        error = sdk::mask_text_secrets(display(ran.error()));
        log.warn("Pull proxy '{}' (id={}) ended: {}", rec->name, id, *error);
      }
      (void)puller->stop();
    }
    // Reached whether the puller was created or not, so anything still tied to this attempt is
    // cancelled before the next one begins.
    attempt.cancel();
    // Leaves the status to stop, which sets Offline after waiting for this task.
    if (r.cancel.is_cancelled()) co_return;
    // A max_retries of 0 means "keep reconnecting"; anything else ends the proxy here, and so
    // does a failure that the next attempt would meet again.
    if (error && permanent_pull_failure(*error)) {
      log.warn("Pull proxy '{}' (id={}) gave up: {}", rec->name, id, *error);
      (void)proxies_.set_pull_proxy_status(id, ProxyStatus::Error, std::move(error));
      co_return;
    }
    // A disabled reconnect ends the entry after a single attempt: Error if there was a reason,
    // Offline if the pull simply ended.
    if (rec->reconnect_disabled != 0) {
      (void)proxies_.set_pull_proxy_status(id, error ? ProxyStatus::Error : ProxyStatus::Offline, std::move(error));
      co_return;
    }
    (void)proxies_.set_pull_proxy_status(id, ProxyStatus::Reconnecting, std::move(error));
    // At least 1 second, also for an interval of 0. The sleep notices a cancel, so a long interval
    // does not hold up a stop.
    const auto wait = std::chrono::seconds(std::max<std::uint64_t>(1, rec->reconnect_interval));
    log.info("Pull proxy '{}' (id={}) reconnecting in {} s", rec->name, id, wait.count());
    co_await sleep_unless_cancelled(std::chrono::duration_cast<std::chrono::milliseconds>(wait), r.cancel);
  }
}

// The Run is copied out and erased under the lock, but cancelled and awaited without it, because
// the ending task needs mu_ for its own clean-up. A second stop for the same id finds nothing,
// returns false at once and does not wait for the first.
boost::asio::awaitable<bool> ProxyRunner::stop(std::uint64_t id) {
  std::optional<Run> r;
  {
    std::lock_guard lk(mu_);
    auto it = runs_.find(id);
    if (it != runs_.end()) {
      r = it->second;
      runs_.erase(it);
    }
  }
  if (!r) co_return false;
  r->cancel.cancel();
  co_await wait_done(*r);
  // Written after the wait, so that it follows whatever status the ending task still set.
  set_status(*r, id, ProxyStatus::Offline);
  co_return true;
}

void ProxyRunner::stop_detached(std::uint64_t id) {
  // On the runner's own executor, as every stop: the cancellation may resume the puller at once,
  // and that must not happen on the caller's thread, in the middle of what it does.
  auto self = shared_from_this();
  boost::asio::co_spawn(
      ex_, [self, id]() -> boost::asio::awaitable<void> { co_await self->stop(id); }, boost::asio::detached);
}

boost::asio::awaitable<void> ProxyRunner::stop_all() {
  // The ids are copied first, since stop locks mu_ itself and erases from the map being walked.
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, r] : runs_) ids.push_back(id);
  }
  // One after the other, so the bounds add up: three tasks that do not end take about 15 seconds
  // with a stop_wait of 5000 ms.
  for (auto id : ids) co_await stop(id);
}

}  // namespace ostrivel::manager::stream
