/*
 * Turns stream events into transcoding jobs. The watcher coroutine takes one event at a time: a
 * published path goes through the compiled rules in on_published, which expands and checks each
 * output's target before starting a run and registering it under that path; an unpublished path
 * stops the jobs registered under it. RuleChains carries state between events: what is recorded
 * when a job is launched decides which rules may fire when that job's own output appears as a new
 * stream.
 */
#include "transcode/watcher.hpp"

#include <re2/re2.h>

#include <boost/asio/this_coro.hpp>

#include <cctype>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "sdk/util/mask.hpp"
#include "transcode/targets.hpp"

namespace plugin_transcode {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_transcode::plugin"};

// The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "$" references of the replacement, expanded against the groups of one match.
std::string expand(const re2::RE2& re, std::string_view target, const std::vector<re2::StringPiece>& groups) {
  const auto& names = re.NamedCapturingGroups();
  auto group = [&](std::string_view name) -> std::string {
    int index = -1;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      // Ten or more digits leave the index at -1, so stoi cannot overflow.
      if (name.size() <= 9) index = std::stoi(std::string(name));
    } else if (auto it = names.find(std::string(name)); it != names.end()) {
      index = it->second;
    }
    // An unknown name, a number past the last group and a group that took no part in the match all
    // expand to nothing.
    if (index < 0 || static_cast<std::size_t>(index) >= groups.size() || groups[index].data() == nullptr) return {};
    return std::string(groups[index].data(), groups[index].size());
  };
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c != '$' || i + 1 >= target.size()) {
      out += c;
      continue;
    }
    const char n = target[i + 1];
    if (n == '$') {
      out += '$';
      ++i;
    } else if (n == '{') {
      const auto close = target.find('}', i + 2);
      // Without a closing brace the "$" stays literal and the scan goes on from the "{", so later
      // references still expand.
      if (close == std::string_view::npos) {
        out += c;
        continue;
      }
      out += group(target.substr(i + 2, close - i - 2));
      i = close;
    } else if (name_char(n)) {
      // The longest run of name characters is the name: "$1_low" looks up a group called "1_low"
      // and gives nothing, while "${1}_low" gives group 1 and then "_low".
      std::size_t end = i + 1;
      while (end < target.size() && name_char(target[end])) ++end;
      out += group(target.substr(i + 1, end - i - 1));
      i = end - 1;
    } else {
      out += c;
    }
  }
  return out;
}

// The output's target as FFmpeg gets it, or none (skipped with a WARN) when the expansion would
// move it to another host or out of the folder.
std::optional<std::string> safe_rule_target(const WatcherContext& ctx, const CompiledOnPubRule& rule,
                                            const std::string& path, const TranscodeOutputRule& out) {
  auto expanded = rule_target(*rule.pattern, path, out.target);
  if (!expanded) return std::nullopt;
  const auto template_origin = url_origin(out.target);
  // Captured text comes from the stream path, so a URL output must keep the origin written in the
  // rule. A template without an origin goes straight to resolve_target.
  if (template_origin) {
    const auto origin = url_origin(*expanded);
    if (!origin || *origin != *template_origin) {
      log.warn("Transcode: output {} of rule '{}' for {} leaves its host, skipped", ostrivel::sdk::mask_url_secrets(*expanded),
               rule.key, path);
      return std::nullopt;
    }
  }
  auto resolved = resolve_target(*expanded, ctx.folder);
  if (!resolved) {
    log.warn("Transcode: output {} of rule '{}' for {} is not allowed, skipped", ostrivel::sdk::mask_url_secrets(*expanded),
             rule.key, path);
    return std::nullopt;
  }
  return std::move(resolved).value();
}

}  // namespace

std::vector<CompiledOnPubRule> compile_rules(const TranscodePluginConfig& config) {
  std::vector<CompiledOnPubRule> rules;
  for (const auto& [key, rule] : config.onpub) {
    re2::RE2::Options opts;
    // RE2's own logging is off because the failure is reported below together with its key.
    opts.set_log_errors(false);
    auto re = std::make_shared<re2::RE2>(key, opts);
    if (!re->ok()) {
      log.warn("Transcode: invalid onpub regex '{}': {}", key, re->error());
      continue;
    }
    rules.push_back({key, std::move(re), rule.outputs});
  }
  return rules;
}

std::optional<std::string> rule_target(const re2::RE2& re, std::string_view path, std::string_view target) {
  // Slot 0 holds the whole match, the capturing groups follow from 1.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), re2::RE2::UNANCHORED, groups.data(),
                static_cast<int>(groups.size())))
    return std::nullopt;
  // The pieces point into `path` itself, so the pointer difference is the offset of the match.
  const std::size_t begin = static_cast<std::size_t>(groups[0].data() - path.data());
  const std::string replacement = target.find('$') == std::string_view::npos ? std::string(target) : expand(re, target, groups);
  // Text around the match is kept: "cam(\d+)" on "live/cam1" with target "out$1.mp4" gives
  // "live/out1.mp4". An expression has to match the whole path for the target to stand alone.
  return std::string(path.substr(0, begin)) + replacement + std::string(path.substr(begin + groups[0].size()));
}

std::set<std::string> RuleChains::chain_of(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = chains_.find(path);
  return it == chains_.end() ? std::set<std::string>{} : it->second;
}

void RuleChains::record(const std::string& published_path, std::set<std::string> chain) {
  std::lock_guard lock(mu_);
  // Merges with what is already there, so a path written by several jobs carries the rules of all
  // of them.
  chains_[published_path].insert(chain.begin(), chain.end());
}

void RuleChains::forget(const std::string& path) {
  std::lock_guard lock(mu_);
  chains_.erase(path);
}

void on_published(const WatcherContext& ctx, asio::any_io_executor ex, const std::string& path) {
  const std::string input = join_input_url(ctx.config->local_rtmp, path);
  // Example: rule A on "live/a" publishes "live/b" here, recorded as {A}. When "live/b" appears, A
  // is skipped but B may run, and its local output then carries {A, B}.
  const std::set<std::string> chain = ctx.chains->chain_of(path);
  for (const auto& rule : ctx.rules) {
    if (chain.count(rule.key) || !re2::RE2::PartialMatch(path, *rule.pattern)) continue;
    for (const auto& out : rule.outputs) {
      if (out.target.empty()) continue;
      auto target = safe_rule_target(ctx, rule, path, out);
      // When two outputs resolve to the same target, the first running job keeps it and the other
      // is not started.
      if (!target || ctx.jobs->exists(*target)) continue;
      // Recorded before the run starts, so the chain is in place by the time the output's publish
      // event arrives.
      if (auto published = local_stream_of(*target, ctx.config->local_rtmp)) {
        std::set<std::string> next = chain;
        next.insert(rule.key);
        ctx.chains->record(*published, std::move(next));
      }
      auto handle = start_transcode_task(ex, FfmpegOptions::from_config(out.options), ctx.config->ffmpeg_path, input, *target);
      const auto id = ctx.jobs->launch(ex, path, input, *target, std::move(handle));
      log.info("Transcode: launched job {} for {} -> {}", id, path, ostrivel::sdk::mask_url_secrets(*target));
    }
  }
}

asio::awaitable<void> transcode_event_watcher(WatcherContext ctx,
                                              std::unique_ptr<ostrivel::sdk::StreamEventReceiver> events,
                                              ostrivel::async::CancellationToken token) {
  using ostrivel::sdk::StreamEvent;
  using ostrivel::sdk::StreamEventRecv;
  const auto ex = co_await asio::this_coro::executor;
  while (!token.is_cancelled()) {
    auto next = ostrivel::async::first_of(events->recv(), token.cancelled());
    auto got = co_await std::move(next);
    // Index 1 is the token's branch; index 0 holds the received event.
    if (got.index() == 1) co_return;
    const StreamEventRecv& r = std::get<0>(got);
    if (r.status == StreamEventRecv::Status::Closed) co_return;
    if (r.status == StreamEventRecv::Status::Lagged) {
      log.warn("Transcode: stream event receiver lagged by {}, continuing", r.lagged);
      continue;
    }
    if (r.status != StreamEventRecv::Status::Event) continue;
    if (r.event.kind == StreamEvent::Kind::Published) {
      on_published(ctx, ex, r.event.path);
    } else if (r.event.kind == StreamEvent::Kind::Unpublished) {
      const std::size_t n = ctx.jobs->stop_by_source(r.event.path);
      // A later publish of the same path starts with an empty chain, unless a job records one for
      // it again.
      ctx.chains->forget(r.event.path);
      if (n > 0) log.info("Transcode: stopped {} job(s) for disposed stream {}", n, r.event.path);
    }
  }
}

}  // namespace plugin_transcode
