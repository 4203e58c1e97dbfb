/*
 * Lets a test talk to a running SipServer over loopback UDP and also call its coroutines directly.
 * ServerRunner starts the server on a background io_context and gives its port; a UdpPeer sends
 * text made by request() to that port and parses what returns. The server works on its own thread,
 * so tests wait with the recv timeouts or poll with eventually instead of looking once.
 */
#pragma once
// A SIP server on a loopback port run by its own thread, and a bare UDP "device".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "sip/server.hpp"

namespace gbtest {

using namespace plugin_gb28181::sip;

struct ServerRunner {
  // `registry`: the plugin's own registry, when the test needs what it counts.
  explicit ServerRunner(SipServerSettings s, bool with_rtp = true,
                        std::function<std::shared_ptr<DeviceRegistry>(boost::asio::any_io_executor)> registry = {}) {
    s.lan_ip = boost::asio::ip::address_v4::loopback();
    // Port 0 lets the system pick a free one; the real number is read back through local_port().
    s.port = 0;
    if (registry) devices = registry(io.get_executor());
    else devices = std::make_shared<MemoryDeviceRegistry>();
    rtp = std::make_shared<MemoryRtpPorts>(s.rtp_port_min, s.rtp_port_max);
    sessions = std::make_shared<MemorySessionRegistry>();
    server = std::make_shared<SipServer>(io.get_executor(), s, SipServices{devices, with_rtp ? rtp : nullptr, sessions}, cancel);
    // Queued before the thread starts, since io.run() returns at once when it has no work.
    boost::asio::co_spawn(io, server->start(), boost::asio::detached);
    thread = std::thread([this] { io.run(); });
    // Waits at most 200 * 5 ms, one second, for a port other than 0.
    for (int i = 0; i < 200 && server->local_port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ServerRunner() {
    cancel.cancel();
    // stop() makes run() return even with coroutines still waiting; the join must then come before
    // the members that thread uses are destroyed.
    io.stop();
    thread.join();
  }
  // Runs the coroutine on the server's thread and blocks the caller, so calling it from that
  // thread would deadlock. The captures by reference hold because get() returns only once the
  // coroutine has ended; an exception in it is rethrown to the caller.
  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> {
              auto r = co_await std::move(a);
              out.emplace(std::move(r));
            }, boost::asio::use_future)
        .get();
    return std::move(*out);
  }
  std::uint16_t port() const { return server->local_port(); }

  // Declared first and so destroyed last, after the server that was given its executor.
  boost::asio::io_context io;
  ostrivel::async::CancellationToken cancel;
  std::shared_ptr<DeviceRegistry> devices;
  std::shared_ptr<MemoryRtpPorts> rtp;
  std::shared_ptr<MemorySessionRegistry> sessions;
  std::shared_ptr<SipServer> server;
  std::thread thread;
};

struct UdpPeer {
  explicit UdpPeer(const char* ip = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // bind was given port 0, so the number the system chose has to be asked for; tests put it in
    // the Via.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd); }
  void send(std::uint16_t to, const std::string& text) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Silence for `ms`, a failed read and text that does not parse all come back as nullopt.
  std::optional<SipMessage> recv(int ms = 2000) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto m = SipMessage::parse(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  // The next request of a method, skipping the server's own background requests.
  std::optional<SipMessage> recv_response(int ms = 2000) const {
    // A status code marks a response. `ms` is the wait for each message, not for the whole call;
    // one silent wait or eight requests in a row end it with nullopt.
    for (int i = 0; i < 8; ++i) {
      auto m = recv(ms);
      if (!m || m->status_code) return m;
    }
    return std::nullopt;
  }
  int fd;
  std::uint16_t port;
};

// The server acts after its last send, so a test that saw the send waits a little for the state.
template <typename F>
bool eventually(F&& f, int ms = 1000) {
  // 1000 ms makes 200 tries; the call after the loop looks once more after the last sleep.
  for (int i = 0; i < ms / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

inline const char* kDevice = "34020000001320000001";

// `extra` is pasted in as it is, so each header in it must end in CRLF. The Via branch is made
// from the Call-ID, so a new call_id also gives a new branch.
inline std::string request(std::string_view method, std::uint16_t from_port, std::string_view call_id,
                           std::string_view extra = {}, std::string_view body = {}, std::string_view device = kDevice,
                           std::string_view cseq = "1") {
  std::string out = std::string(method) + " sip:34020000002000000001@3402000000 SIP/2.0\r\n";
  out += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from_port) + ";branch=z9hG4bK" + std::string(call_id) + "\r\n";
  out += "From: <sip:" + std::string(device) + "@3402000000>;tag=dev\r\n";
  out += "To: <sip:" + std::string(device) + "@3402000000>\r\n";
  out += "Call-ID: " + std::string(call_id) + "\r\nCSeq: " + std::string(cseq) + " " + std::string(method) + "\r\n";
  out += extra;
  if (!body.empty()) out += "Content-Type: Application/MANSCDP+xml\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace gbtest
