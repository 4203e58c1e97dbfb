#pragma once
// Publish rules: a newly published stream whose path matches a rule's expression launches one job
// per output of the rule; a disposed stream stops its jobs.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "sdk/services/stream_manager.hpp"
#include "transcode/config.hpp"
#include "transcode/jobs.hpp"

namespace re2 {
class RE2;
}

namespace plugin_transcode {

struct CompiledOnPubRule {
  std::string key;  // the rule text, naming the rule in a job's chain of rules
  std::shared_ptr<const re2::RE2> pattern;
  std::vector<TranscodeOutputRule> outputs;
};

// The compiled rules; a key that does not compile is logged and left out.
std::vector<CompiledOnPubRule> compile_rules(const TranscodePluginConfig& config);

// `target` with "$1", "${1}", "$name", "${name}" and "$$" expanded against the rule's leftmost
// match in `path`, put in place of that match. None when the rule does not match.
std::optional<std::string> rule_target(const re2::RE2& pattern, std::string_view path, std::string_view target);

// The rules already used on the way to each stream that our own jobs publish here: a stream a job
// writes does not start the same rule again, so no chain of rules runs on by itself.
class RuleChains {
 public:
  std::set<std::string> chain_of(const std::string& path) const;
  void record(const std::string& published_path, std::set<std::string> chain);
  void forget(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> chains_;
};

struct WatcherContext {
  std::vector<CompiledOnPubRule> rules;
  std::shared_ptr<const TranscodePluginConfig> config;
  std::shared_ptr<TranscodeJobRegistry> jobs;
  std::shared_ptr<RuleChains> chains;
  std::filesystem::path folder;
};

// The jobs launched for a published stream (the watcher's step, also run by tests).
void on_published(const WatcherContext& ctx, boost::asio::any_io_executor ex, const std::string& path);

boost::asio::awaitable<void> transcode_event_watcher(WatcherContext ctx,
                                                     std::unique_ptr<ostrivel::sdk::StreamEventReceiver> events,
                                                     ostrivel::async::CancellationToken token);

}  // namespace plugin_transcode
