#include "webrtc/handler.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <chrono>

#include <fmt/core.h>

#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "sdk/http/envelope.hpp"
#include "webrtc/datachannel.hpp"

namespace plugin_webrtc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ostrivel::Err;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using ostrivel::sdk::http::json_response;
const ostrivel::Logger log{"plugin_webrtc::plugin"};

constexpr std::string_view kSdpType = "application/sdp";

const std::string* header(const HttpRequest& r, const char* lower, const char* canonical) {
  if (auto it = r.headers.find(lower); it != r.headers.end()) return &it->second;
  if (auto it = r.headers.find(canonical); it != r.headers.end()) return &it->second;
  return nullptr;
}

HttpResponse json_reply(HttpResponse resp, json body) { return json_response(std::move(resp), body); }

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

HandlerSettings HandlerSettings::from_config(const WebRtcConfig& c) {
  return {c.ice_servers, c.cors_origins, c.network.public_ip, c.pli_interval, c.enable_cors};
}

std::string new_session_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The CSPRNG is seeded from the kernel at start; failing now is not something to paper over.
    throw std::runtime_error("no random bytes for a session id");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < sizeof b; ++i) {
    out[2 * i] = hex[b[i] >> 4];
    out[2 * i + 1] = hex[b[i] & 15];
  }
  return out;
}

bool is_session_id(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string make_etag(const std::string& session_id) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("\"{}-{:x}\"", session_id, ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

// ---- default offer handling ------------------------------------------------------------------

ostrivel::Result<PeerConnectionPtr, WebRtcError> TransportOfferHandler::make_peer(const std::string& stream_path,
                                                                                   const char* kind,
                                                                                   const HandlerSettings& s) {
  if (!factory_) return Err{WebRtcError::internal("WebRTC transport not available")};
  if (s.public_ip.empty())
    log.info("{} no external/public IP configured for stream {}, using local ICE candidates", kind, stream_path);
  else
    log.info("{} using external/public IP {} for stream {}", kind, s.public_ip, stream_path);
  return factory_->create(transport::PeerConfig{s.ice_servers, s.public_ip});
}

asio::awaitable<ostrivel::Result<std::string, WebRtcError>> TransportOfferHandler::whip(const transport::SdpOffer& offer,
                                                                                         WhipSession& session,
                                                                                         const HandlerSettings& s) {
  session.pli_interval = s.pli_interval;
  auto pc = make_peer(session.stream_path(), "WHIP", s);
  if (!pc) co_return Err{pc.error()};
  session.peer_connection_slot().put(*pc);
  auto answer = co_await (*pc)->accept_offer(offer.text);
  if (!answer) co_return Err{answer.error()};
  std::string text = transport::replace_sdp_attribute(*answer, "sendonly", "recvonly");
  if (text.find("packetization-mode=0") != std::string::npos) {
    replace_all(text, "packetization-mode=0", "packetization-mode=1");
    log.info("WHIP: Replaced packetization-mode=0 with 1 in answer for {}", session.stream_path());
  }
  co_return transport::normalize_answer_sdp(text);
}

asio::awaitable<ostrivel::Result<std::string, WebRtcError>> TransportOfferHandler::whep(const transport::SdpOffer& offer,
                                                                                         WhepSession& session,
                                                                                         const HandlerSettings& s) {
  auto pc = make_peer(session.stream_path(), "WHEP", s);
  if (!pc) co_return Err{pc.error()};
  session.peer_connection_slot().put(*pc);
  // The channel must exist before the answer so that it is negotiated with it.
  if (auto dc = create_server_data_channel(**pc)) {
    auto id = dc->id();
    log.info("WHEP DataChannel created (id={}) for {}", id ? fmt::format("{}", *id) : std::string("none"),
             session.stream_path());
  }
  handle_remote_data_channels(session.stream_path(), **pc);
  auto answer = co_await (*pc)->accept_offer(offer.text);
  if (!answer) co_return Err{answer.error()};
  std::string text = transport::replace_sdp_attribute(*answer, "inactive", "sendonly");
  text = transport::replace_sdp_attribute(text, "recvonly", "sendonly");
  co_return transport::normalize_answer_sdp(text);
}

// ---- the HTTP handler ------------------------------------------------------------------------

struct WebRtcHttpHandler::Request {
  std::string method;
  std::string kind;
  std::string rest;
  std::optional<std::string> query;
  std::optional<std::string> content_type;
  std::optional<std::string> if_match;
  ostrivel::sdk::Bytes body;
};

WebRtcHttpHandler::WebRtcHttpHandler(HandlerSettings settings, std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                     std::shared_ptr<OfferHandler> offers, asio::any_io_executor executor)
    : settings_(std::move(settings)),
      manager_(std::move(manager)),
      offers_(std::move(offers)),
      executor_(std::move(executor)) {}

WebRtcHttpHandler::~WebRtcHttpHandler() = default;

std::string WebRtcHttpHandler::allowed_origin() const {
  return settings_.cors_origins.empty() ? std::string("*") : settings_.cors_origins.front();
}

void WebRtcHttpHandler::cors_pair(HttpResponse& resp) const {
  if (!settings_.enable_cors) return;
  resp.with_header("Access-Control-Allow-Origin", allowed_origin());
  resp.with_header("Access-Control-Expose-Headers", "Location, ETag, Link, Accept-Post");
}

HttpResponse WebRtcHttpHandler::preflight() const {
  HttpResponse resp = HttpResponse::no_content();
  if (!settings_.enable_cors) return resp;
  resp.with_header("Access-Control-Allow-Origin", allowed_origin());
  resp.with_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
  resp.with_header("Access-Control-Allow-Headers", "Content-Type, Authorization, If-Match");
  resp.with_header("Access-Control-Expose-Headers", "Location, ETag, Link, Accept-Post");
  resp.with_header("Access-Control-Max-Age", "86400");
  resp.with_header("Accept-Post", kSdpType);
  return resp;
}

asio::awaitable<HttpResponse> WebRtcHttpHandler::handle(HttpRequest request) {
  std::string_view path = request.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  Request r;
  auto slash = path.find('/');
  r.kind = std::string(path.substr(0, slash));
  if (slash != std::string_view::npos) r.rest = std::string(path.substr(slash + 1));

  if (r.kind == "whip" || r.kind == "whep") {
    if (!request.query) co_return HttpResponse::not_found();
    std::optional<std::string> app, stream;
    std::string_view q = *request.query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = piece.substr(0, eq);
      if (key == "app") app = std::string(piece.substr(eq + 1));
      else if (key == "stream") stream = std::string(piece.substr(eq + 1));
    }
    if (!app || !stream) co_return HttpResponse::not_found();
    r.kind = r.kind == "whip" ? "push" : "play";
    r.rest = *app + "/" + *stream;
  } else if (r.kind != "test" && r.kind != "push" && r.kind != "play" && r.kind != "stats") {
    co_return HttpResponse::not_found();
  }
  if (auto* ct = header(request, "content-type", "Content-Type")) r.content_type = *ct;
  if (auto* im = header(request, "if-match", "If-Match")) r.if_match = *im;
  r.method = std::move(request.method);
  r.query = std::move(request.query);
  r.body = std::move(request.body);

  if (r.method == "OPTIONS") co_return preflight();
  if (r.kind == "stats") co_return statistics();
  if (r.kind == "test") co_return HttpResponse::not_found();
  if (r.method == "POST") co_return co_await offer(r);
  if ((r.method == "PATCH" || r.method == "DELETE") && is_session_id(r.rest)) {
    if (r.method == "PATCH") co_return trickle(r);
    co_return teardown(r);
  }
  co_return HttpResponse::method_not_allowed().with_text("Method not allowed");
}

asio::awaitable<HttpResponse> WebRtcHttpHandler::offer(Request& r) {
  const bool push = r.kind == "push";
  const char* label = push ? "WHIP" : "WHEP";
  if (r.content_type && r.content_type->find(kSdpType) == std::string::npos)
    co_return json_reply(HttpResponse::bad_request(),
                         {{"error", "Unsupported Content-Type, expected application/sdp"}});
  const std::string path = r.rest;
  if (manager_) {
    std::optional<std::string_view> q;
    if (r.query) q = *r.query;
    auto auth = manager_->check_stream_auth_sign("webrtc", path, q, push);
    if (!auth) co_return json_reply(HttpResponse::unauthorized(), {{"error", auth.error().to_string()}, {"path", path}});
  }
  const std::string id = new_session_id();
  std::shared_ptr<WhipSession> whip;
  std::shared_ptr<WhepSession> whep;
  if (push) whip = std::make_shared<WhipSession>(path, id, manager_);
  else whep = std::make_shared<WhepSession>(path, id, manager_);

  ostrivel::Result<std::string, WebRtcError> answer = Err{WebRtcError::internal("no offer handler")};
  auto parsed = transport::parse_offer(
      ostrivel::sdk::http::utf8_lossy(std::string_view(r.body.data(), r.body.size())));
  if (!parsed) {
    answer = Err{WebRtcError::invalid_sdp(parsed.error())};
  } else if (offers_) {
    if (push) answer = co_await offers_->whip(*parsed, *whip, settings_);
    else answer = co_await offers_->whep(*parsed, *whep, settings_);
  }
  if (!answer) {
    auto text = answer.error().to_string();
    log.info("{} offer processing failed for {}: {}", label, path, text);
    // Returning drops the session state, which closes anything the offer handler had made.
    co_return json_reply(HttpResponse::bad_request(),
                         {{"error", fmt::format("{} offer processing failed: {}", label, text)}, {"path", path}});
  }

  WebRtcSession rec;
  rec.session_id = id;
  rec.stream_path = path;
  rec.etag = make_etag(id);
  rec.is_publisher = push;
  rec.peer_connection = push ? whip->peer_connection_slot().get() : whep->peer_connection_slot().get();
  rec.whip_state = whip;
  rec.whep_state = whep;
  auto pc = rec.peer_connection;
  const std::string etag = rec.etag;
  sessions_->insert(std::move(rec));
  if (pc) {
    stats_->register_session(id, path, push, pc);
    watch_peer(id, push, pc);
  }
  HttpResponse resp = HttpResponse::created();
  resp.with_header("Content-Type", kSdpType);
  resp.with_header("Location", fmt::format("/webrtc/{}/{}", push ? "push" : "play", id));
  resp.with_header("ETag", etag);
  cors_pair(resp);
  resp.with_body(ostrivel::sdk::Bytes::copy_from(*answer));
  log.info("{} session created: {} for stream {}", label, id, path);
  co_return resp;
}

void WebRtcHttpHandler::watch_peer(const std::string& id, bool is_publisher, const PeerConnectionPtr& pc) {
  std::weak_ptr<WebRtcSessionRegistry> weak_sessions = sessions_;
  std::weak_ptr<WebRtcStatsStore> weak_stats = stats_;
  auto ex = executor_;
  auto on_final = [weak_sessions, weak_stats, ex, id, is_publisher](transport::PeerState s) {
    if (!transport::is_final(s)) return;
    // Never close from inside the transport's own callback: post the teardown.
    asio::post(ex, [weak_sessions, weak_stats, id, is_publisher, s] {
      auto sessions = weak_sessions.lock();
      auto stats = weak_stats.lock();
      if (!sessions || !stats) return;
      if (!sessions->find(id)) return;
      log.info("{} session {} removed: peer connection {}", is_publisher ? "WHIP" : "WHEP", id, transport::to_string(s));
      teardown_session(*sessions, *stats, id, is_publisher ? SessionKind::Push : SessionKind::Play);
    });
  };
  pc->on_state_change(on_final);
  // A connection that failed before the watch was set would otherwise never be noticed.
  if (transport::is_final(pc->state())) on_final(pc->state());
}

HttpResponse WebRtcHttpHandler::trickle(Request& r) {
  auto rec = sessions_->find(r.rest);
  if (!rec) return HttpResponse::not_found();
  if (r.if_match && *r.if_match != rec->etag) return json_reply(HttpResponse::bad_request(), {{"error", "ETag mismatch"}});
  const bool push = r.kind == "push";
  std::string body =
      ostrivel::sdk::http::utf8_lossy(std::string_view(r.body.data(), r.body.size()));
  Slot<PeerConnectionPtr>* slot = nullptr;
  if (push && rec->whip_state) slot = &rec->whip_state->peer_connection_slot();
  if (!push && rec->whep_state) slot = &rec->whep_state->peer_connection_slot();
  if (!is_blank(body) && slot) {
    auto added = slot->with([&](PeerConnectionPtr& pc) -> ostrivel::Result<void, WebRtcError> {
      if (!pc) return {};
      auto cand = transport::parse_candidate(body);
      if (!cand) return Err{WebRtcError::ice(fmt::format("Failed to parse ICE candidate: {}", cand.error()))};
      return pc->add_remote_candidate(body);
    });
    if (!added)
      return json_reply(HttpResponse::bad_request(),
                        {{"error", fmt::format("Failed to add ICE candidate: {}", added.error().to_string())}});
  }
  HttpResponse resp = HttpResponse::no_content();
  resp.with_header("ETag", rec->etag);
  cors_pair(resp);
  return resp;
}

HttpResponse WebRtcHttpHandler::teardown(Request& r) {
  if (r.if_match) {
    auto rec = sessions_->find(r.rest);
    if (!rec) return HttpResponse::not_found();
    if (*r.if_match != rec->etag) return json_reply(HttpResponse::bad_request(), {{"error", "ETag mismatch"}});
  }
  if (!teardown_session(*sessions_, *stats_, r.rest, r.kind == "push" ? SessionKind::Push : SessionKind::Play))
    return HttpResponse::not_found();
  HttpResponse resp = json_response(HttpResponse::ok(), {{"status", "deleted"}});
  cors_pair(resp);
  return resp;
}

HttpResponse WebRtcHttpHandler::statistics() {
  json arr = json::array();
  for (const auto& s : stats_->snapshot()) arr.push_back(s.to_json());
  HttpResponse resp = json_response(HttpResponse::ok(), arr);
  if (resp.status == 200) cors_pair(resp);
  return resp;
}

}  // namespace plugin_webrtc
