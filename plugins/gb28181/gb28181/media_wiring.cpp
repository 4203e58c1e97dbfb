/*
 * Builds the session registry first, then the RTP handler on top of it, and returns both with
 * functions that create their background tasks. Nothing runs until the caller invokes those
 * functions; the handler and the monitor are both given the setup's cancellation token.
 */
#include "gb28181/media_wiring.hpp"

#include "base/log.hpp"
#include "rtp_handler/rtp_handler.hpp"
#include "session/session_manager.hpp"

namespace plugin_gb28181 {

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::plugin"};

// The tasks own their object, so it lives as long as they run.
boost::asio::awaitable<void> run_rtp_handler(std::shared_ptr<rtp_handler::RtpHandler> rtp) { co_await rtp->start(); }
boost::asio::awaitable<void> run_session_monitor(std::shared_ptr<session::SessionManager> sessions,
                                                 ostrivel::async::CancellationToken token) {
  co_await sessions->run_monitor(std::move(token));
}
}  // namespace

MediaServices make_media_services(const MediaSetup& setup) {
  MediaServices m;
  auto sessions = std::make_shared<session::SessionManager>();
  sessions->set_devices(setup.devices);
  sessions->set_streams(setup.streams);
  rtp_handler::RtpHandlerOptions options;
  options.device_media = {setup.device_media_bytes, setup.device_media_bytes_per_ip};
  auto rtp = rtp_handler::RtpHandler::create(sessions, setup.streams, setup.rtp_port_min, setup.rtp_port_max,
                                             setup.cancel, std::move(options));
  if (!rtp) {
    // init refuses such ranges before it gets here.
    kLog.error("Invalid RTP port range: {}", rtp.error());
    // The fallback keeps both services non-null, while the two task functions stay empty and the
    // plugin's start skips them.
    m.rtp = std::make_shared<sip::MemoryRtpPorts>(setup.rtp_port_min, setup.rtp_port_max);
    m.sessions = sessions;
    return m;
  }
  std::shared_ptr<rtp_handler::RtpHandler> handler = *rtp;
  // An expired session gives its port and receiver back.
  std::weak_ptr<rtp_handler::RtpHandler> weak = handler;
  // Held weakly so that the registry's listener doesn't keep the handler alive; once the handler
  // is gone, an expiry does nothing here. The locked pointer `r` holds it through the awaited
  // release.
  sessions->set_expiry_listener([weak](std::string id) -> boost::asio::awaitable<void> {
    if (auto r = weak.lock()) co_await r->release_session(std::move(id));
  });
  m.rtp = handler;
  m.sessions = sessions;
  // A plain lambda that passes the pointer as an argument: the coroutine's frame gets its own
  // copy, so the task stays valid after this function object is destroyed.
  m.rtp_task = [handler] { return run_rtp_handler(handler); };
  m.session_monitor = [sessions, token = setup.cancel] { return run_session_monitor(sessions, token); };
  return m;
}

}  // namespace plugin_gb28181
