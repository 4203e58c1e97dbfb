// GB28181 RTP load: N UDP sessions, each a 4 Mbit/s PS stream (25 fps H.264-shaped access units,
// a key frame every second) from a pre-packetised sender of our own in a child process, into the
// RTP handler (receive, sender check, PS demultiplexing, access-unit assembly, publishing into a
// counting publisher). Reports the receiver's CPU per received Gbit/s, lost packets and frames
// published against frames sent.
//   gb_rtp [seconds] [sessions...]     (default: 30 s; 50 and 200 sessions)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "rtp_handler/rtp_handler.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "session/session_manager.hpp"

using namespace plugin_gb28181;
namespace asio = boost::asio;
namespace codec = ostrivel::codec;
namespace sdk = ostrivel::sdk;
using Buf = std::vector<std::uint8_t>;

namespace {

constexpr int kFps = 25;
constexpr std::uint64_t kBitrate = 4'000'000;
constexpr std::size_t kMaxPayload = 1400;
constexpr std::uint16_t kPortBase = 43000;

// Stands in for a real stream: it drops the media and counts the calls. Both video entry points
// raise the same counter, so the total holds whichever of them the handler uses. The counters are
// atomic because the handler may write from a thread other than the one that reads them.
class CountingPublisher final : public sdk::PublisherHandle {
 public:
  std::atomic<std::uint64_t> video{0}, audio{0};
  std::string stream_path() const override { return {}; }
  std::size_t subscriber_count() const override { return 0; }
  std::string plugin_name() const override { return "gb28181"; }
  void set_plugin_name(const std::string&) override {}
  std::string publisher_type() const override { return {}; }
  std::uint8_t state() const override { return 0; }
  void set_publisher_type(const std::string&) override {}
  std::optional<std::string> get_meta(const std::string&) const override { return std::nullopt; }
  void set_meta(const std::string&, const std::string&) override {}
  void add_video_track() override {}
  void add_audio_track() override {}
  std::shared_ptr<sdk::VideoTrackHandle> video_track() const override { return nullptr; }
  std::shared_ptr<sdk::AudioTrackHandle> audio_track() const override { return nullptr; }
  std::optional<codec::Bytes> audio_seq_header() const override { return std::nullopt; }
  std::optional<codec::Bytes> video_seq_header() const override { return std::nullopt; }
  std::optional<codec::Bytes> decoder_config() const override { return std::nullopt; }
  void set_video_seq_header(codec::Bytes) override {}
  void set_h264_params(codec::Bytes, codec::Bytes) override {}
  void set_h265_params(codec::Bytes, codec::Bytes, codec::Bytes) override {}
  void set_audio_seq_header(codec::Bytes) override {}
  void set_video_config(codec::VideoCodecConfig) override {}
  void set_audio_config(codec::AudioCodecConfig) override {}
  VoidResult write_video(codec::FrameType, codec::Duration, codec::Duration, codec::Bytes) override {
    ++video;
    return {};
  }
  VoidResult write_video_nalus(codec::FrameType, codec::Duration, codec::Duration, std::vector<codec::Bytes>) override {
    ++video;
    return {};
  }
  VoidResult write_audio(codec::Duration, codec::Bytes) override {
    ++audio;
    return {};
  }
  std::optional<codec::AudioCodecConfig> audio_config() const override { return std::nullopt; }
  void dispose() override {}
  void replace_meta(std::map<std::string, std::string>) override {}
};

// Keeps the publisher and its lock in one object, so a single shared pointer holds both. run()
// keeps its own pointer to read the counter at the end.
class Locked final : public sdk::RwLockable<sdk::PublisherHandle> {
 public:
  Locked() : sdk::RwLockable<sdk::PublisherHandle>(&pub) {}
  CountingPublisher pub;
};

// Spreads a 33-bit time stamp over five bytes as 3, 15 and 15 bits, each group closed by a marker
// bit of 1. With prefix 2, t = 90000 gives 21 00 05 BF 21.
void put_ts(Buf& o, std::uint8_t prefix, std::uint64_t t) {
  o.push_back(static_cast<std::uint8_t>((prefix << 4) | (((t >> 30) & 7) << 1) | 1));
  o.push_back(static_cast<std::uint8_t>(t >> 22));
  o.push_back(static_cast<std::uint8_t>((((t >> 15) & 0x7F) << 1) | 1));
  o.push_back(static_cast<std::uint8_t>(t >> 7));
  o.push_back(static_cast<std::uint8_t>(((t & 0x7F) << 1) | 1));
}

// One second of PS, as the RTP packets of each frame (marker on the last).
struct Frame {
  std::vector<Buf> packets;
};

std::vector<Frame> make_second() {
  // The fixed seed makes every run send the same bytes, so results can be compared.
  std::mt19937 rng(7);
  std::vector<Frame> out;
  // 4,000,000 / 8 / 25 = 20,000 bytes. The key frame takes three times that and the other 24
  // frames 18,333 each, so a second comes to 499,992 bytes, close to the 500,000 of the bit rate.
  const std::size_t bytes_per_frame = kBitrate / 8 / kFps;
  for (int f = 0; f < kFps; ++f) {
    const bool key = f == 0;
    Buf es = {0, 0, 0, 1, 0x09, 0xF0};
    if (key) {
      es.insert(es.end(), {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x8C, 0x8D, 0x40, 0x50, 0x17, 0xFC, 0xB0});
      es.insert(es.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
    }
    es.insert(es.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)});
    const std::size_t size = key ? bytes_per_frame * 3 : bytes_per_frame * 22 / 24;
    while (es.size() < size) {
      auto v = static_cast<std::uint8_t>(rng() | 0x04);  // no 00 00 01 inside the slice data
      es.push_back(v);
    }
    // In ticks of a 90 kHz clock, where 3600 is one frame at 25 fps: frame 0 is at 90000 and frame
    // 24 at 176400.
    const std::uint64_t pts = 90000 + static_cast<std::uint64_t>(f) * 3600;
    Buf ps = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
    if (key) {
      Buf map = {0, 0, 1, 0xBC, 0, 18, 0xE0, 0xFF, 0, 0, 0, 8, 0x1B, 0xE0, 0, 0, 0x90, 0xC0, 0, 0, 0, 0, 0, 0};
      ps.insert(ps.end(), map.begin(), map.end());
    }
    // Bounded PES packets of at most 64 KiB, as cameras write them.
    for (std::size_t at = 0; at < es.size();) {
      // The PES length field has 16 bits, so a chunk must stay well below 65,536 bytes. The
      // largest frame here is 60,000 bytes and still fits in one chunk.
      const std::size_t n = std::min<std::size_t>(es.size() - at, 60000);
      // Bytes 4 and 5 are left zero until the size is known. Only the first chunk of a frame
      // announces a time stamp, with 5 as the length of what put_ts appends; the two must agree.
      Buf pes = {0, 0, 1, 0xE0, 0, 0, 0x80, static_cast<std::uint8_t>(at == 0 ? 0x80 : 0), static_cast<std::uint8_t>(at == 0 ? 5 : 0)};
      if (at == 0) put_ts(pes, 2, pts);
      pes.insert(pes.end(), es.begin() + static_cast<std::ptrdiff_t>(at), es.begin() + static_cast<std::ptrdiff_t>(at + n));
      // The length counts what follows the first six bytes. A key frame's packet has 9 + 5 +
      // 60,000 bytes, so the field holds 60,008, written as EA 68.
      pes[4] = static_cast<std::uint8_t>((pes.size() - 6) >> 8);
      pes[5] = static_cast<std::uint8_t>(pes.size() - 6);
      ps.insert(ps.end(), pes.begin(), pes.end());
      at += n;
    }
    Frame fr;
    // The key frame's 60,052 bytes of PS make 43 packets, the last with 1252 bytes; each other
    // frame's 18,361 make 14. That is 379 packets a second per session.
    for (std::size_t at = 0; at < ps.size(); at += kMaxPayload) {
      const std::size_t n = std::min(kMaxPayload, ps.size() - at);
      // A 12-byte RTP header. Sequence number and time stamp stay zero here, because they differ
      // by session and by pass and are filled in by the sender.
      Buf p(12);
      p[0] = 0x80;
      p[1] = static_cast<std::uint8_t>((at + n == ps.size() ? 0x80 : 0) | 96);
      p.insert(p.end(), ps.begin() + static_cast<std::ptrdiff_t>(at), ps.begin() + static_cast<std::ptrdiff_t>(at + n));
      fr.packets.push_back(std::move(p));
    }
    out.push_back(std::move(fr));
  }
  return out;
}

// The child: sends every session's stream, paced by frame time, with sendmmsg.
[[noreturn]] void send_all(const std::vector<std::uint16_t>& ports, const std::vector<Frame>& second, int seconds,
                           int threads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before this function ends.
    ts.emplace_back([&, t] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      int sndbuf = 8 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      std::vector<sockaddr_in> addrs;
      // Deals the sessions out in turn: with 4 threads, thread 1 takes ports 1, 5, 9 and so on. No
      // session is shared, so the sequence numbers need no lock.
      for (std::size_t i = static_cast<std::size_t>(t); i < ports.size(); i += static_cast<std::size_t>(threads)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ports[i]);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addrs.push_back(a);
      }
      // One counter per session. It wraps at 65,536 as RTP expects, after about 173 s at 379
      // packets a second.
      std::vector<std::uint16_t> seq(addrs.size(), 0);
      const auto start = std::chrono::steady_clock::now();
      const int frames = seconds * kFps;
      for (int f = 0; f < frames; ++f) {
        // Each deadline is counted from the start, so a late frame does not delay those after it.
        // The LL matters: as int the product would overflow from frame 2148, about 86 s in.
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * f / kFps));
        const auto& fr = second[static_cast<std::size_t>(f % kFps)];
        const std::uint32_t ts90 = static_cast<std::uint32_t>(f) * 3600;
        for (std::size_t s = 0; s < addrs.size(); ++s) {
          // The template is shared by all threads, so the header is patched in a copy. The copy
          // must outlive the sendmmsg calls, since the iovec entries point into it.
          std::vector<Buf> pk = fr.packets;
          std::vector<mmsghdr> msgs(pk.size());
          std::vector<iovec> iov(pk.size());
          for (std::size_t i = 0; i < pk.size(); ++i) {
            auto& p = pk[i];
            const std::uint16_t q = seq[s]++;
            p[2] = static_cast<std::uint8_t>(q >> 8);
            p[3] = static_cast<std::uint8_t>(q);
            p[4] = static_cast<std::uint8_t>(ts90 >> 24);
            p[5] = static_cast<std::uint8_t>(ts90 >> 16);
            p[6] = static_cast<std::uint8_t>(ts90 >> 8);
            p[7] = static_cast<std::uint8_t>(ts90);
            // Each frame's PES time stamp moves on with the loop, so frames keep their order.
            iov[i] = {p.data(), p.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &addrs[s];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          // sendmmsg may take only part of the batch, so the loop resumes behind what was
          // accepted. On an error the rest of this frame is dropped for this session.
          for (std::size_t done = 0; done < msgs.size();) {
            int n = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  // Leaves without running destructors or exit handlers, so the child neither tears down its copy
  // of the parent's RTP handler nor prints the parent's buffered output a second time.
  std::_Exit(0);
}

// User plus kernel time of all threads in this process. RUSAGE_SELF leaves out child processes, so
// the sender's cost stays out of the figure.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void run(int sessions, int seconds) {
  asio::io_context io;
  auto sm = std::make_shared<session::SessionManager>();
  ostrivel::async::CancellationToken shutdown;
  rtp_handler::RtpHandlerOptions o;
  o.bind_address = asio::ip::address_v4::loopback();
  auto rtp = rtp_handler::RtpHandler::create(sm, nullptr, kPortBase, static_cast<std::uint16_t>(kPortBase + 999), shutdown, o)
                 .value();
  std::vector<std::uint16_t> ports;
  std::vector<std::shared_ptr<Locked>> pubs;
  for (int i = 0; i < sessions; ++i) {
    // 16 fixed digits and 4 from the index make a 20-digit device id, which substr(0, 20) cuts out
    // below. The statistics loop builds the same string again, so both must change together.
    const std::string id = "3402000000132000" + std::to_string(1000 + i) + "_1";
    std::optional<std::uint16_t> port;
    // Captures nothing and takes its inputs as parameters, which live in the coroutine's own
    // frame. slot refers to port, which is still in scope when io.run() returns.
    auto take = [](std::shared_ptr<rtp_handler::RtpHandler> h, std::string sid,
                   std::optional<std::uint16_t>& slot) -> asio::awaitable<void> {
      auto r = co_await h->allocate_port(std::move(sid), sip::MediaTransport::Udp);
      if (r) slot = *r;
    };
    asio::co_spawn(io, take(rtp, id, port), asio::detached);
    // A context whose run() has ended for lack of work stays stopped, and without restart() the
    // next run() would return at once.
    io.restart();
    io.run();
    if (!port) {
      std::fprintf(stderr, "allocation failed\n");
      std::exit(1);
    }
    ports.push_back(*port);
    sip::MediaSession s;
    s.call_id = id;
    s.device_id = id.substr(0, 20);
    s.channel_id = s.device_id;
    s.stream_path = "gb28181/" + s.device_id + "/" + s.device_id;
    s.rtp_addr = sip::Endpoint(asio::ip::address_v4::loopback(), 9);
    sm->create_session(s);
    pubs.push_back(std::make_shared<Locked>());
    (void)sm->activate_session(id, pubs.back());
  }
  // Built before the fork, so the child inherits the packets and the ports with its copy of the
  // memory and nothing has to be passed to it.
  const auto second = make_second();
  std::uint64_t packets_per_second = 0, bytes_per_second = 0;
  for (auto& f : second)
    for (auto& p : f.packets) {
      ++packets_per_second;
      bytes_per_second += p.size();
    }
  // Taken after the setup, so allocating ports and building packets are not charged to the
  // receiver.
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  pid_t child = fork();
  // One sender thread per 25 sessions, between 1 and 4: 10 sessions get 1, 50 get 2 and 200 get 4.
  if (child == 0) send_all(ports, second, seconds, std::max(1, std::min(4, sessions / 25)));
  int status = 0;
  waitpid(child, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last packets drain
  // Includes the half second of draining, so the share of one core is an average over slightly
  // more than the sending time.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;

  std::uint64_t received = 0, frames_pub = 0;
  for (int i = 0; i < sessions; ++i) {
    auto st = rtp->stats("3402000000132000" + std::to_string(1000 + i) + "_1");
    if (st) received += st->packets;
    frames_pub += pubs[static_cast<std::size_t>(i)]->pub.video.load();
  }
  // Worked out from the schedule, not reported by the child, so a packet the sender failed to hand
  // to the kernel also counts as lost.
  const std::uint64_t sent = packets_per_second * static_cast<std::uint64_t>(seconds) * static_cast<std::uint64_t>(sessions);
  const std::uint64_t frames_sent = static_cast<std::uint64_t>(kFps) * static_cast<std::uint64_t>(seconds) *
                                    static_cast<std::uint64_t>(sessions);
  // Scales the planned volume by the share of packets that arrived. RTP headers are counted, UDP
  // and IP headers are not. Taking the smaller of the two counts keeps the share at 1 or below
  // and, further down, the unsigned subtraction from wrapping.
  const double gbits = static_cast<double>(bytes_per_second) * 8 * seconds * sessions / 1e9 *
                       static_cast<double>(std::min(sent, received)) / static_cast<double>(sent);
  std::printf(
      "gb_rtp sessions=%d seconds=%d: received %.3f Gbit in %.1f s (%.0f Mbit/s), receiver CPU %.2f s = %.2f CPU-s per "
      "Gbit (%.0f%% of one core), packets sent %llu lost %llu (%.4f%%), frames sent %llu published %llu\n",
      sessions, seconds, gbits, wall, gbits * 1000 / seconds, cpu, cpu / gbits, 100.0 * cpu / wall,
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sent - std::min(sent, received)),
      100.0 * static_cast<double>(sent - std::min(sent, received)) / static_cast<double>(sent),
      static_cast<unsigned long long>(frames_sent), static_cast<unsigned long long>(frames_pub));
  std::fflush(stdout);
  // The handler is stopped to completion before this function returns, since the next run opens
  // its ports from the same range.
  asio::co_spawn(io, rtp->stop(), asio::detached);
  io.restart();
  io.run();
}

}  // namespace

int main(int argc, char** argv) {
  ostrivel::set_log_level("error");
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<int> counts;
  // Arguments from the second on are session counts, one run each: "gb_rtp 10 100" makes a single
  // run of 10 s with 100 sessions.
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {50, 200};
  for (int n : counts) run(n, seconds);
  return 0;
}
