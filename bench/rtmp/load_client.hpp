#pragma once
// What the fan-out load clients share: the figures each player reports and the run of N players
// on one thread with the one-line summary the bench scripts read.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace load_client {

using Clock = std::chrono::steady_clock;

struct Stats {
  int connected = 0;
  int failed = 0;
  std::uint64_t bytes = 0;
  std::vector<double> first_keyframe_ms;
  // Per player: the 99th percentile gap between arrivals of consecutive video messages (after
  // the first two seconds, so the join backlog does not count), and how much later the last
  // message arrived, relative to its timestamp, than the player's best-delivered message.
  std::vector<double> gap_p99_ms;
  std::vector<double> lag_ms;
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// `player(host, port, app, stream, end, stats)` is one player's coroutine.
template <class Player>
int run(int argc, char** argv, Player player) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s host port app stream players seconds\n", argv[0]);
    return 2;
  }
  std::string host = argv[1], port = argv[2], app = argv[3], stream = argv[4];
  int players = std::atoi(argv[5]);
  int seconds = std::atoi(argv[6]);
  boost::asio::io_context io;
  Stats stats;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < players; ++i)
    boost::asio::co_spawn(io, player(host, port, app, stream, end, stats), boost::asio::detached);
  boost::asio::steady_timer stop(io, end + std::chrono::seconds(2));
  stop.async_wait([&](auto) { io.stop(); });
  io.run();
  auto& v = stats.first_keyframe_ms;
  std::sort(v.begin(), v.end());
  double median = v.empty() ? -1 : v[v.size() / 2];
  std::printf(
      "players=%d failed=%d bytes=%llu first_keyframe_ms_median=%.1f keyframe_players=%zu gap_p99_ms_median=%.1f "
      "gap_p99_ms_max=%.1f lag_ms_median=%.1f lag_ms_max=%.1f\n",
      stats.connected, stats.failed, static_cast<unsigned long long>(stats.bytes), median, v.size(),
      percentile(stats.gap_p99_ms, 0.5), percentile(stats.gap_p99_ms, 1.0), percentile(stats.lag_ms, 0.5),
      percentile(stats.lag_ms, 1.0));
  return 0;
}

}  // namespace load_client
