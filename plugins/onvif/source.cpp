#include "onvif/source.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "sdk/services/registry.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_onvif {
namespace {

const ostrivel::Logger log{"plugin_onvif::source"};

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

OnvifSourceState failed(std::string text) { return {OnvifSourceState::Kind::Failed, std::move(text)}; }

}  // namespace

std::string OnvifSourceState::debug_text() const {
  switch (kind) {
    case Kind::Connecting: return "Connecting";
    case Kind::Pulling: return "Pulling";
    case Kind::Reconnecting: return "Reconnecting";
    case Kind::Stopped: return "Stopped";
    case Kind::Failed: return "Failed(" + quote_text(error) + ")";
  }
  return "Unknown";
}

OnvifSourceState OnvifSource::status() const {
  std::lock_guard lock(mu_);
  return state_;
}

void OnvifSource::set_from_loop(OnvifSourceState s) {
  std::lock_guard lock(mu_);
  if (cancel.is_cancelled()) return;
  state_ = std::move(s);
}

void OnvifSource::stop() {
  std::lock_guard lock(mu_);
  cancel.cancel();
  state_ = {OnvifSourceState::Kind::Stopped, {}};
}

boost::asio::awaitable<void> run_source_pull_loop(std::string url, std::string stream_path,
                                                  std::shared_ptr<OnvifSource> source,
                                                  std::shared_ptr<ostrivel::sdk::PullerFactory> factory,
                                                  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager,
                                                  ostrivel::async::CancellationToken cancel, std::uint32_t retry_limit,
                                                  std::chrono::milliseconds pause) {
  struct Running {
    OnvifSource& s;
    ~Running() { s.loop_running = false; }
  } running{*source};
  source->retry_count = 0;
  source->set_from_loop({OnvifSourceState::Kind::Connecting, {}});
  nlohmann::json options{{"username", source->username ? nlohmann::json(*source->username) : nlohmann::json(nullptr)},
                         {"password", source->password ? nlohmann::json(*source->password) : nlohmann::json(nullptr)},
                         {"max_reconnect_attempts", retry_limit}};
  auto created = co_await factory->create(url, stream_path, std::move(options), std::move(stream_manager), cancel);
  if (!created) {
    log.error("Failed to create RTSP puller for {}: {}", stream_path, created.error().to_string());
    source->set_from_loop(failed(created.error().to_string()));
    co_return;
  }
  auto puller = std::move(created).value();
  auto stop_on_cancel = cancel.on_cancel([puller] { (void)puller->stop(); });
  std::uint32_t attempt = 0;
  while (!cancel.is_cancelled()) {
    source->set_from_loop({attempt == 0 ? OnvifSourceState::Kind::Pulling : OnvifSourceState::Kind::Reconnecting, {}});
    auto run = puller->start();
    auto r = co_await std::move(run);
    if (cancel.is_cancelled()) break;
    if (r) {
      log.info("RTSP puller completed successfully for {}", stream_path);
      break;
    }
    attempt = source->retry_count.fetch_add(1) + 1;
    if (attempt > retry_limit) {
      log.error("RTSP puller failed after {} attempts for {}: {}", attempt, stream_path, r.error().to_string());
      source->set_from_loop(failed(r.error().to_string()));
      break;
    }
    log.warn("RTSP puller attempt {} failed for {}, retrying...", attempt, stream_path);
    auto nap = ostrivel::async::sleep_for(pause);
    auto stopped = cancel.cancelled();
    auto first = co_await ostrivel::async::first_of(std::move(nap), std::move(stopped));
    if (first.index() == 1) break;
  }
  co_return;
}

OnvifSourceManager::OnvifSourceManager(std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, Settings settings)
    : stream_manager_(std::move(stream_manager)), settings_(settings) {
  log.info("ONVIF Source Manager event listener initialized (polling-based cleanup)");
}

std::shared_ptr<OnvifSource> OnvifSourceManager::reuse(const std::string& stream_path) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(stream_path);
  if (it == sources_.end() || !it->second->loop_running || it->second->cancel.is_cancelled()) return nullptr;
  const auto before = it->second->ref_count.fetch_add(1);
  log.info("Reusing existing ONVIF connection for {} (ref_count: {} -> {})", stream_path, before, before + 1);
  return it->second;
}

std::shared_ptr<OnvifSource> OnvifSourceManager::insert_or_reuse(std::shared_ptr<OnvifSource> fresh) {
  std::lock_guard lock(mu_);
  auto& slot = sources_[fresh->stream_path];
  if (slot && slot->loop_running && !slot->cancel.is_cancelled()) {
    const auto before = slot->ref_count.fetch_add(1);
    log.info("Reusing existing ONVIF connection for {} (ref_count: {} -> {})", slot->stream_path, before, before + 1);
    return slot;
  }
  if (slot) slot->cancel.cancel();  // a loop that ended: its puller is gone already
  fresh->ref_count = 1;
  fresh->loop_running = true;
  slot = fresh;
  return fresh;
}

bool OnvifSourceManager::release(const std::string& stream_path) {
  std::shared_ptr<OnvifSource> s;
  {
    std::lock_guard lock(mu_);
    auto it = sources_.find(stream_path);
    if (it == sources_.end()) return false;
    s = it->second;
    auto n = s->ref_count.load();
    while (n > 0 && !s->ref_count.compare_exchange_weak(n, n - 1)) {
    }
    const auto left = n > 0 ? n - 1 : 0;
    log.info("Decremented ref count for {} to {}", stream_path, left);
    if (left > 0) return true;
  }
  log.info("No more references for {}, stopping puller", stream_path);
  s->stop();
  log.info("Set ONVIF source {} status to Stopped", stream_path);
  log.info("Stopped ONVIF source for {}", stream_path);
  return true;
}

std::vector<OnvifSourceInfo> OnvifSourceManager::list_sources() const {
  std::lock_guard lock(mu_);
  std::vector<OnvifSourceInfo> out;
  for (const auto& [key, s] : sources_)
    out.push_back({s->ip, s->port, s->stream_path, s->status().debug_text(), s->created, s->ref_count.load(),
                   s->retry_count.load()});
  return out;
}

void OnvifSourceManager::stop_all() {
  std::lock_guard lock(mu_);
  for (auto& [key, s] : sources_) s->cancel.cancel();
}

}  // namespace plugin_onvif
