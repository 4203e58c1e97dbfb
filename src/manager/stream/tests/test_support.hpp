/*
 * Shared setup for the stream tests: a configuration, an environment with its own io_context and
 * manual clock, and a frame writer. Env creates the manager on that io_context, but nothing runs
 * there until a test or subscribe_async drives it. Time likewise moves when a test advances the
 * clock, so timeouts can be reached without waiting.
 */
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

#include "codec/frame.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"

namespace mtest {

namespace ms = ostrivel::manager::stream;
namespace codec = ostrivel::codec;
namespace sdk = ostrivel::sdk;
using namespace std::chrono_literals;

// Both parameters are passed on as whole seconds. They must not be negative, because the cast to
// unsigned would turn -1 into a huge value.
inline ms::StreamManagerConfig config(std::chrono::seconds wait_close = 30s, std::chrono::seconds publish_timeout = 10s) {
  ms::StreamManagerConfig c;
  c.publish_defaults = ms::publish_settings_from(0, 10000, static_cast<std::uint64_t>(wait_close.count()),
                                                 static_cast<std::uint64_t>(publish_timeout.count()), 64, 32, 0);
  c.idle_timeout = 60s;
  c.delay_close_time = 0s;
  return c;
}

struct Env {
  // The manager is built from io and clock, so both are declared before it; destruction runs in
  // reverse and lets go of the manager first.
  boost::asio::io_context io;
  std::shared_ptr<ms::ManualClock> clock = std::make_shared<ms::ManualClock>();
  std::shared_ptr<ms::StreamManager> mgr;

  explicit Env(ms::StreamManagerConfig cfg = config(), bool task_tree = false) {
    mgr = ms::StreamManager::create(cfg, io.get_executor(), clock, task_tree);
  }

  sdk::SharedPublisherHandle publish(const std::string& path) {
    auto r = mgr->publish(path);
    // A refusal becomes null and its error text is lost; call mgr directly to check the message.
    if (!r.ok()) return nullptr;
    return r.value();
  }

  std::shared_ptr<sdk::SubscriberHandle> subscribe(const std::string& path, std::string name = "player",
                                                   std::chrono::milliseconds buffer = 1000ms) {
    sdk::SubscribeOptions o;
    o.name = std::move(name);
    o.buffer_time = codec::Duration::from_chrono(buffer);
    auto r = mgr->subscribe(path, o);
    if (!r.ok()) return nullptr;
    return r.value();
  }

  // Runs an asynchronous subscribe to completion on the test's io_context after `between` ran.
  template <typename F>
  ostrivel::Result<std::shared_ptr<sdk::SubscriberHandle>, codec::MediaError> subscribe_async(const std::string& path,
                                                                                             F&& between) {
    std::optional<ostrivel::Result<std::shared_ptr<sdk::SubscriberHandle>, codec::MediaError>> out;
    // The coroutine keeps its own reference, so the manager lives as long as the subscribe does.
    auto mgr_copy = mgr;
    boost::asio::co_spawn(
        io,
        [mgr_copy, path, &out]() -> boost::asio::awaitable<void> {
          sdk::SubscribeOptions o;
          o.name = "waiter";
          auto op = mgr_copy->subscribe_async(path, o);
          auto r = co_await std::move(op);
          out.emplace(std::move(r));
        },
        boost::asio::detached);
    // Lets the subscribe start and go as far as it can without blocking, so it is already waiting
    // when between() publishes or changes something.
    io.poll();
    between();
    // If the subscribe finished during poll(), io is stopped and run() would return at once. The
    // last restart leaves io usable for the next call.
    io.restart();
    // Blocks until io has no work left, so between() or a timeout must let the subscribe end.
    io.run();
    io.restart();
    return std::move(*out);
  }
};

inline codec::Bytes bytes(std::string_view s) { return codec::Bytes(std::string(s)); }

// Writes one IDR frame whose AVCC payload carries `tag` as a NAL unit body.
inline void write_idr(const sdk::SharedPublisherHandle& h, std::uint64_t ms, std::string_view tag) {
  std::string nal;
  // The length counts the header byte as well as the tag and is written in four bytes, highest
  // first. For the tag x that gives 00 00 00 02 65 78.
  const std::uint32_t len = static_cast<std::uint32_t>(tag.size() + 1);
  nal.push_back(static_cast<char>(len >> 24));
  nal.push_back(static_cast<char>(len >> 16));
  nal.push_back(static_cast<char>(len >> 8));
  nal.push_back(static_cast<char>(len));
  // The low five bits are 5, the H.264 type for an IDR slice.
  nal.push_back(0x65);
  nal.append(tag);
  auto ts = codec::Duration::from_millis(ms);
  (void)h->read()->write_video(codec::FrameType::IDR, ts, ts, codec::Bytes(std::move(nal)));
}

}  // namespace mtest
