#include "srt/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <syslog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "codec/ts_demux.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/ts_publish.hpp"
#include "sdk/util/stream_path.hpp"
#include "srt/feed.hpp"
#include "srt/sender.hpp"

namespace plugin_srt {
namespace {

const ostrivel::Logger log{"plugin_srt::plugin"};

std::string last_error() { return srt_getlasterror_str(); }

int request_hook(void* opaque, SRTSOCKET ns, int, const struct sockaddr*, const char* stream_id) {
  return static_cast<SrtServer*>(opaque)->on_request(ns, stream_id);
}

bool parse_endpoint(const std::string& text, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long p = std::stoul(port);
  if (p > 65535) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (text[0] != '[' && ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof(sockaddr_in);
    return true;
  }
  if (text[0] == '[' && ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> complete_listen_addr(const std::string& text) {
  std::string t = !text.empty() && text[0] == ':' ? "0.0.0.0" + text : text;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!parse_endpoint(t, ss, len)) return std::nullopt;
  return t;
}

struct SrtServer::Connection {
  int sock = -1;
  SrtStreamId id;
  ostrivel::async::CancellationToken cancel;
  // Publishers only: the stream and the TS reader feeding it, both touched by the thread alone.
  ostrivel::sdk::SharedPublisherHandle publisher;
  std::optional<ostrivel::sdk::TsPublishBridge> bridge;
  ostrivel::codec::ts::TsReceiver receiver;
};

SrtServer::SrtServer(std::shared_ptr<ostrivel::sdk::StreamManager> manager, boost::asio::any_io_executor ex,
                     ostrivel::async::CancellationToken token)
    : manager_(std::move(manager)), ex_(std::move(ex)), token_(std::move(token)) {}

SrtServer::~SrtServer() {
  stop();
  srt_cleanup();
}

ostrivel::Result<void, std::string> SrtServer::start(const SrtListenSettings& s) {
  srt_startup();
  srt_setloglevel(LOG_ERR);
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!parse_endpoint(s.address, addr, len)) return ostrivel::Err{std::string("invalid socket address syntax")};
  listener_ = srt_create_socket();
  if (listener_ == SRT_INVALID_SOCK) return ostrivel::Err{last_error()};
  const bool no = false;
  const int latency = static_cast<int>(std::min<std::uint32_t>(s.latency_ms, 0x7FFFFFFF));
  const int keylen = 0;
  srt_setsockflag(listener_, SRTO_RCVSYN, &no, sizeof no);
  srt_setsockflag(listener_, SRTO_SNDSYN, &no, sizeof no);
  srt_setsockflag(listener_, SRTO_LATENCY, &latency, sizeof latency);
  if (s.passphrase) {
    srt_setsockflag(listener_, SRTO_PBKEYLEN, &keylen, sizeof keylen);
    if (srt_setsockflag(listener_, SRTO_PASSPHRASE, s.passphrase->data(), static_cast<int>(s.passphrase->size())) ==
        SRT_ERROR) {
      std::string e = last_error();
      srt_close(listener_);
      listener_ = -1;
      return ostrivel::Err{e};
    }
  }
  if (srt_bind(listener_, reinterpret_cast<sockaddr*>(&addr), static_cast<int>(len)) == SRT_ERROR ||
      srt_listen(listener_, 64) == SRT_ERROR) {
    std::string e = last_error();
    srt_close(listener_);
    listener_ = -1;
    return ostrivel::Err{e};
  }
  sockaddr_storage bound;
  int blen = sizeof bound;
  if (srt_getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  srt_listen_callback(listener_, &request_hook, this);
  eid_ = srt_epoll_create();
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(eid_, listener_, &events);
  thread_ = std::thread([this] { loop(); });
  return {};
}

void SrtServer::stop() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
}

int SrtServer::on_request(int ns, const char* stream_id) {
  const std::string raw = stream_id ? stream_id : "";
  log.debug("SRT connection request: streamid={}", masked_stream_id(raw));
  if (stopping_) return -1;
  auto id = parse_srt_stream_id(raw);
  if (!id) {
    log.warn("Invalid stream ID: {}", masked_stream_id(raw));
    srt_setrejectreason(ns, SRT_REJX_BAD_REQUEST);
    return -1;
  }
  const bool publish = id->mode == SrtMode::Publish;
  std::optional<std::string_view> query;
  if (id->query) query = *id->query;
  auto auth = manager_->check_stream_auth_sign("srt", id->path, query, publish);
  if (!auth) {
    if (publish) log.error("SRT publish auth failed for {}: {}", id->path, auth.error().to_string());
    else log.error("SRT subscribe auth failed for {}: {}", id->path, auth.error().to_string());
    srt_setrejectreason(ns, SRT_REJX_UNAUTHORIZED);
    return -1;
  }
  return 0;
}

void SrtServer::loop() {
  SRT_EPOLL_EVENT events[64];
  while (!stopping_.load()) {
    std::vector<int> released;
    {
      std::lock_guard lk(release_mu_);
      released.swap(released_);
    }
    for (int s : released) {
      auto it = connections_.find(s);
      if (it != connections_.end()) close(it->second, nullptr);
    }
    const int n = srt_epoll_uwait(eid_, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      if (events[i].fd == listener_) {
        accept_one();
        continue;
      }
      auto it = connections_.find(events[i].fd);
      if (it == connections_.end()) continue;
      auto c = it->second;
      if (events[i].events & SRT_EPOLL_IN) readable(c);
      if ((events[i].events & SRT_EPOLL_ERR) && connections_.count(c->sock)) close(c, "closed");
    }
  }
  log.info("SRT server shutting down");
  while (!connections_.empty()) close(connections_.begin()->second, nullptr);
  srt_epoll_release(eid_);
  srt_close(listener_);
  listener_ = -1;
}

void SrtServer::accept_one() {
  // One per wake-up: the epoll reports the listener again while more are pending, and an accept
  // with none pending only makes libsrt complain.
  {
    sockaddr_storage peer;
    int plen = sizeof peer;
    const SRTSOCKET ns = srt_accept(listener_, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (ns == SRT_INVALID_SOCK) return;
    char sid[513] = {};
    int sid_len = sizeof sid - 1;
    srt_getsockflag(ns, SRTO_STREAMID, sid, &sid_len);
    auto id = parse_srt_stream_id(std::string(sid, static_cast<std::size_t>(std::max(sid_len, 0))));
    if (!id) {
      srt_close(ns);
      return;
    }
    auto c = std::make_shared<Connection>();
    c->sock = ns;
    c->id = std::move(*id);
    c->cancel = token_.child();
    if (c->id.mode == SrtMode::Publish) {
      log.info("SRT publish started: {}", c->id.path);
      auto pub = manager_->publish_as_plugin(c->id.path, "srt");
      if (!pub) {
        log.error("Failed to create publisher for {}: {}", c->id.path, pub.error().to_string());
        srt_close(ns);
        return;
      }
      {
        auto w = (*pub)->write();
        w->set_plugin_name("srt");
        w->set_publisher_type("srt");
        if (c->id.query) {
          auto args = ostrivel::sdk::parse_stream_path_args("?" + *c->id.query);
          w->replace_meta(std::map<std::string, std::string>(args.args.begin(), args.args.end()));
        }
        w->add_video_track();
        w->add_audio_track();
      }
      c->publisher = *pub;
      c->bridge.emplace(c->publisher);
    } else {
      log.info("SRT subscribe started: {}", c->id.path);
      // On a strand of its own: the player waits for its feed or its cancellation at once, and the
      // two branches of that wait must not complete on two runtime threads together.
      boost::asio::co_spawn(boost::asio::make_strand(ex_),
                            run_srt_player(shared_from_this(), ns, c->id.path, c->cancel, manager_),
                            ostrivel::async::report_faults("SRT player:" + c->id.path));
    }
    const int ev = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    srt_epoll_add_usock(eid_, ns, &ev);
    connections_[ns] = c;
  }
}

void SrtServer::readable(const std::shared_ptr<Connection>& c) {
  char buf[2048];
  for (;;) {
    const int n = srt_recvmsg(c->sock, buf, sizeof buf);
    if (n == SRT_ERROR) {
      if (srt_getlasterror(nullptr) != SRT_EASYNCRCV) close(c, "closed");
      return;
    }
    if (n <= 0) return;
    if (!c->bridge) continue;  // players send nothing worth reading
    c->receiver.feed(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)),
        [&](ostrivel::codec::ts::TsVideoFrame&& f) { c->bridge->on_video(f); },
        [&](ostrivel::codec::ts::TsAudioFrame&& f) { c->bridge->on_audio(f); });
  }
}

void SrtServer::close(std::shared_ptr<Connection> c, const char* why) {
  srt_epoll_remove_usock(eid_, c->sock);
  srt_close(c->sock);
  connections_.erase(c->sock);
  if (c->bridge) {
    if (why) log.debug("SRT connection closed: {}", c->id.path);
    else log.debug("SRT publish cancelled: {}", c->id.path);
    c->receiver.flush([&](ostrivel::codec::ts::TsVideoFrame&& f) { c->bridge->on_video(f); },
                      [&](ostrivel::codec::ts::TsAudioFrame&& f) { c->bridge->on_audio(f); });
    c->bridge.reset();
    c->publisher.reset();
    manager_->unpublish(c->id.path);
    log.info("SRT publish ended: {}", c->id.path);
  }
  c->cancel.cancel();
}

bool SrtServer::send(int sock, std::span<const std::uint8_t> message) {
  return srt_sendmsg2(sock, reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()), nullptr) !=
         SRT_ERROR;
}

void SrtServer::release(int sock) {
  std::lock_guard lk(release_mu_);
  released_.push_back(sock);
}

std::shared_ptr<SrtFeed> SrtServer::join_feed(const std::string& path,
                                              const std::shared_ptr<SrtFanout::Player>& player) {
  std::lock_guard lk(feeds_mu_);
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    if (it->second.expired()) it = feeds_.erase(it);
    else ++it;
  }
  if (auto f = feeds_[path].lock(); f && f->attach(player)) return f;
  auto feed = std::make_shared<SrtFeed>(path, manager_, &SrtServer::send);
  feed->attach(player);  // before the feed runs, so it never finds itself without players
  feeds_[path] = feed;
  auto run = [](std::shared_ptr<SrtFeed> f, ostrivel::async::CancellationToken t) -> boost::asio::awaitable<void> {
    co_await f->run(t);
  };
  // A strand of its own, as for the players: the feed waits for frames or its cancellation at once.
  boost::asio::co_spawn(boost::asio::make_strand(ex_), run(feed, token_.child()),
                        ostrivel::async::report_faults("SRT feed:" + path));
  return feed;
}

}  // namespace plugin_srt
