#pragma once
// One recording fetched from its device: a Download INVITE of the range, the answered session's
// stream read back from the stream core and written into an MP4 file.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "gb28181/error.hpp"

namespace plugin_gb28181 {

namespace sip {
class SipServer;
}

struct FetchPlan {
  std::shared_ptr<sip::SipServer> server;
  std::string device_id;
  std::optional<std::string> channel_id;
  std::int64_t start_secs = 0, end_secs = 0;
  std::string file_path;
  std::string stream_path;
  // How long the device may take to answer, and how long media may pause before the
  // recording counts as ended.
  std::chrono::milliseconds answer_limit{10000};
  std::chrono::milliseconds media_gap{5000};
};

struct FetchProgress {
  std::uint64_t bytes = 0;
  std::uint64_t media_ms = 0;  // media time written so far
};

struct FetchResult {
  std::uint64_t file_size = 0;
  std::uint64_t media_ms = 0;
};

// `report` is called as media arrives; `cancelled` is asked between reads.
boost::asio::awaitable<ostrivel::Result<FetchResult, Gb28181Error>> fetch_recording(
    FetchPlan plan, std::function<void(const FetchProgress&)> report, std::function<bool()> cancelled);

}  // namespace plugin_gb28181
