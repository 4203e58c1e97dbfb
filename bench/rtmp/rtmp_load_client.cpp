// RTMP load client for fan-out benchmarks: N players on one thread that play a
// stream, acknowledge per the server's window, and report what they received.
//   rtmp_load_client <host> <port> <app> <stream> <players> <seconds>
// Prints one line: players=<connected> failed=<n> bytes=<total> first_keyframe_ms_median=<ms>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "load_client.hpp"

#include "rtmp/amf.hpp"
#include "rtmp/io.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace plugin_rtmp;
using load_client::Clock;

using load_client::percentile;
using load_client::Stats;

// Each player shakes hands, sends connect, createStream and play without waiting for the replies,
// then reads messages until the end time or a failed read. Command replies come through the same
// loop as the media and are ignored there. The loop also follows the server's chunk size and
// acknowledgement window while it records video arrival times. All players add to one Stats
// without locks, relying on the single thread that runs them.
asio::awaitable<void> player(std::string host, std::string port, std::string app, std::string stream,
                             Clock::time_point end, Stats& stats) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  bool counted = false;
  try {
    tcp::resolver r(ex);
    auto eps = co_await r.async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(s, eps, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    InputBuffer in;
    auto shaken = co_await client_handshake(s, in);
    if (!shaken) throw std::runtime_error("handshake");
    ChunkReader reader;
    ChunkWriter writer;
    RtmpCommand connect;
    connect.name = "connect";
    connect.transaction_id = 1;
    AmfObject obj;
    obj.set("app", app);
    obj.set("tcUrl", "rtmp://" + host + ":" + port + "/" + app);
    connect.command_object = AmfValue(obj);
    // Turns a failed write into an exception that ends the player. It captures locals by
    // reference, so each call is awaited before the coroutine moves on.
    auto send = [&](RtmpMessage m, uint32_t csid) -> asio::awaitable<void> {
      auto w = co_await write_message(s, writer, m, csid);
      if (!w) throw std::runtime_error("write");
    };
    RtmpMessage cm{*connect.encode(), 0, 0, MessageTypeId::CommandAmf0};
    co_await send(cm, 3);
    RtmpMessage cs{*RtmpCommand::create_stream(2).encode(), 0, 0, MessageTypeId::CommandAmf0};
    co_await send(cs, 3);
    RtmpMessage pm{*RtmpCommand::play(3, stream).encode(), 0, 1, MessageTypeId::CommandAmf0};
    // Started before the write, so the keyframe time covers sending the play command as well as
    // the server's response.
    auto play_sent = Clock::now();
    co_await send(pm, 3);
    uint64_t received = 0, acked = 0;
    uint32_t window = 2500000;
    bool first_key = false;
    std::vector<double> gaps;
    gaps.reserve(4096);
    double last_arrival = -1, best_offset = 1e18, last_offset = 0;
    const auto t_start = Clock::now();
    // Reached only after the handshake and all three commands were written; an exception before
    // this point counts the player as failed.
    stats.connected++;
    counted = true;
    while (Clock::now() < end) {
      auto m = co_await read_message(s, in, reader, &received);
      if (!m) break;
      const auto& msg = *m;
      if (msg.message_type == MessageTypeId::SetChunkSize && msg.payload.size() >= 4) {
        // Big-endian, so 00 00 10 00 means 4096. It has to be applied before the next read,
        // because the chunks that follow are cut to the new size.
        uint32_t v = (uint32_t{msg.payload[0]} << 24) | (uint32_t{msg.payload[1]} << 16) |
                     (uint32_t{msg.payload[2]} << 8) | msg.payload[3];
        (void)reader.set_chunk_size(v);
      } else if (msg.message_type == MessageTypeId::WindowAckSize && msg.payload.size() >= 4) {
        window = (uint32_t{msg.payload[0]} << 24) | (uint32_t{msg.payload[1]} << 16) |
                 (uint32_t{msg.payload[2]} << 8) | msg.payload[3];
      }
      // Takes sequence headers too, unlike the keyframe test below.
      if (msg.message_type == MessageTypeId::Video && msg.payload.size() >= 2) {
        const double at = std::chrono::duration<double, std::milli>(Clock::now() - t_start).count();
        if (at > 2000 && last_arrival >= 0) gaps.push_back(at - last_arrival);
        last_arrival = at;
        last_offset = at - static_cast<double>(msg.timestamp);
        best_offset = std::min(best_offset, last_offset);
      }
      if (msg.message_type == MessageTypeId::Video && !first_key && msg.payload.size() >= 2) {
        uint8_t b0 = msg.payload[0];
        bool key = (b0 >> 4) == 1 || ((b0 & 0x80) && ((b0 >> 4) & 7) == 1);
        bool seq = (b0 & 0x80) ? (b0 & 15) == 0 : msg.payload[1] == 0;
        // A sequence header can carry the keyframe type as well, so both tests are needed: 17 00
        // sets key and seq and is passed over, while 17 01 is accepted.
        if (key && !seq) {
          first_key = true;
          stats.first_keyframe_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - play_sent).count());
        }
      }
      // Acknowledges once at least a full window has arrived since the last report, so at most one
      // acknowledgement goes out per message read.
      if (received - acked >= window) {
        acked = received;
        // The protocol's field has 32 bits, so the reported total wraps after 4 GiB while received
        // goes on counting in 64 bits.
        co_await send(acknowledgement_message(static_cast<uint32_t>(received)), 2);
      }
    }
    stats.bytes += received;
    if (!gaps.empty()) stats.gap_p99_ms.push_back(percentile(gaps, 0.99));
    if (last_arrival >= 0) stats.lag_ms.push_back(last_offset - best_offset);
  } catch (const std::exception&) {
    if (!counted) stats.failed++;
  }
}

int main(int argc, char** argv) { return load_client::run(argc, argv, player); }
