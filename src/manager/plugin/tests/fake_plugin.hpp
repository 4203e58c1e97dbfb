/*
 * Does no real work: each lifecycle coroutine records the new state and finishes with success
 * without waiting on anything. The members are public so that a test can read the state, token and
 * work handle directly after driving the plugin.
 */
#pragma once
// A plugin for tests: fixed metadata, stored state, optional own enable flag.
#include <optional>
#include <string>

#include "base/async/cancellation.hpp"
#include "codec/media_error.hpp"
#include "sdk/plugin/plugin.hpp"

namespace ostrivel::testing {

class FakePlugin : public sdk::Plugin {
 public:
  // The enable flag and the reason are stored independently; neither is derived from the other.
  explicit FakePlugin(std::string name, bool enabled = true, const std::optional<std::string>& reason = std::nullopt)
      : name_(std::move(name)), enabled_(enabled), reason_(reason) {}

  sdk::PluginMetadata metadata() const override { return {name_, "1.2.3", "fake plugin", "Ostrivel"}; }
  // The view points into name_, so it is valid only while this plugin lives and name_ is
  // unchanged.
  std::string_view name() const override { return name_; }
  sdk::PluginState state() const override { return state_; }
  bool is_enabled() const override { return enabled_; }
  std::optional<std::string> disabled_reason() const override { return reason_; }

  boost::asio::awaitable<sdk::PluginResult> init(std::shared_ptr<sdk::StreamManager>,
                                                 std::shared_ptr<config::ConfigLoader>) override {
    state_ = sdk::PluginState::Initialized;
    co_return sdk::PluginResult{};
  }
  // Keeps the token so a test can check later whether cancellation reached it; no earlier init is
  // required.
  boost::asio::awaitable<sdk::PluginResult> start(async::CancellationToken token) override {
    token_ = std::move(token);
    state_ = sdk::PluginState::Running;
    co_return sdk::PluginResult{};
  }
  boost::asio::awaitable<sdk::PluginResult> stop() override {
    state_ = sdk::PluginState::Stopped;
    co_return sdk::PluginResult{};
  }
  void set_work(std::shared_ptr<sdk::WorkHandle> work) override { work_ = std::move(work); }

  std::string name_;
  bool enabled_;
  std::optional<std::string> reason_;
  sdk::PluginState state_ = sdk::PluginState::Created;
  std::optional<async::CancellationToken> token_;
  std::shared_ptr<sdk::WorkHandle> work_;
};

}  // namespace ostrivel::testing
