/*
 * Serves WHIP publishing and WHEP playback over HTTP: a client posts an SDP offer, gets an answer
 * and a session URL, and later names that URL in PATCH or DELETE. handle sorts the requests; offer
 * checks one, takes a place from the admission, lets the OfferHandler build the connection and
 * then records the session. Registry, statistics and connection watch share the session id. The
 * callbacks that end a session hold its stores weakly and post the teardown to the handler's
 * executor, where it looks the id up again first.
 */
#include "webrtc/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>

#include <fmt/core.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "sdk/plugin/stopping.hpp"
#include "sdk/util/stream_path.hpp"
#include "codec/media_error.hpp"
#include "codec/nal.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "webrtc/whep.hpp"
#include "webrtc/whip.hpp"
#include "sdk/http/envelope.hpp"
#include "webrtc/datachannel.hpp"
#include "webrtc/offer_lines.hpp"
#include "sdk/network/source_key.hpp"

namespace plugin_webrtc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ostrivel::Err;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using ostrivel::sdk::http::json_response;
const ostrivel::Logger log{"plugin_webrtc::plugin"};
const ostrivel::Logger whip_log{"plugin_webrtc::whip"};
const ostrivel::Logger whep_log{"plugin_webrtc::whep"};
// How long a connected WHIP publisher may send nothing before its publication ends.
constexpr std::chrono::seconds kWhipMediaIdleLimit{10};

constexpr std::string_view kSdpType = "application/sdp";

// The pointer leads into the request's own headers, so it must not outlive the request. Null means
// the header is there under neither spelling.
const std::string* header(const HttpRequest& r, const char* lower, const char* canonical) {
  if (auto it = r.headers.find(lower); it != r.headers.end()) return &it->second;
  if (auto it = r.headers.find(canonical); it != r.headers.end()) return &it->second;
  return nullptr;
}

HttpResponse json_reply(HttpResponse resp, json body) { return json_response(std::move(resp), body); }

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// pos moves past the inserted text, so a replacement that contains the searched text does not
// loop: "a" to "aa" turns "aba" into "aabaa".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

// The outer list is positional: its order must stay that of the HandlerSettings members. The
// limits are named, so those can be moved freely.
HandlerSettings HandlerSettings::from_config(const WebRtcConfig& c) {
  return {c.ice_servers, c.cors_origins, c.network.public_ip, c.pli_interval, c.enable_cors,
          SessionLimits{.max_sessions = c.max_sessions,
                        .max_pending = c.max_pending_sessions,
                        .max_per_address = c.max_sessions_per_address,
                        .max_pending_per_address = c.max_pending_sessions_per_address}};
}

// Gives 32 lower-case hex digits from 16 random bytes; a byte 0x3f becomes "3f". It throws rather
// than returning a weaker id, so callers get no error value to test.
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

// Tests the shape alone, to tell a session URL from a stream path; whether the session exists is
// for the registry to say. Upper-case digits pass too.
bool is_session_id(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A session's URL is its id, 128 random bits, shown to its maker and to whom the guard lets act.
// Knowing it is not enough: a page of another site runs at its visitor's own address, so the
// maker is the address that made the session (its share's source: an IPv6 peer by its /64)
// together with the page it came from (its Origin, or none for a client that is no page).
bool from_owner(const WebRtcSession& rec, const std::string& source, const std::string* origin) {
  // A session has the state of one side, and the address is read from that one. With neither state
  // there is no address to compare, and the origin decides alone.
  const std::string* own = rec.whip_state ? &rec.whip_state->source() : rec.whep_state ? &rec.whep_state->source() : nullptr;
  if (own && ostrivel::sdk::network::source_share_key(*own) != ostrivel::sdk::network::source_share_key(source))
    return false;
  // Two absent origins match; one absent and one present do not. A session made by a page
  // therefore cannot be changed by a request without an Origin header on this ground, nor the
  // other way round.
  if (!rec.origin || !origin) return !rec.origin && !origin;
  // Scheme and host of an origin do not depend on case.
  return ostrivel::base::ascii_iequals(*rec.origin, *origin);
}

// The double quotes are part of the value, as HTTP wants for an ETag, and If-Match is later
// compared with the whole string. A time of 255 ns would give the id followed by "-ff" inside the
// quotes.
std::string make_etag(const std::string& session_id) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("\"{}-{:x}\"", session_id, ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

// ---- default offer handling ------------------------------------------------------------------

ostrivel::Result<PeerConnectionPtr, WebRtcError> TransportOfferHandler::make_peer(const std::string& stream_path,
                                                                                   const char* kind,
                                                                                   const HandlerSettings& s) {
  // An absent factory is an error for this offer, not for the plugin: the handler can exist
  // without a transport.
  if (!factory_) return Err{WebRtcError::internal("WebRTC transport not available")};
  if (s.public_ip.empty())
    log.info("{} no external/public IP configured for stream {}, using local ICE candidates", kind, stream_path);
  else
    log.info("{} using external/public IP {} for stream {}", kind, s.public_ip, stream_path);
  return factory_->create(transport::PeerConfig{s.ice_servers, s.public_ip});
}

namespace {

// Coroutines take their state by value: their frames outlive the offer that starts them.
asio::awaitable<void> whip_keyframe_requests(std::weak_ptr<transport::PeerConnection> weak_pc, std::string path,
                                             std::chrono::seconds interval) {
  // Asks the publisher for a keyframe once per interval. The wait comes first, so the first
  // request goes out one full interval after the start; the early one comes from the RTP callback
  // in whip.
  const auto coro_executor = co_await asio::this_coro::executor;
  asio::steady_timer t(coro_executor);
  for (;;) {
    t.expires_after(interval);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The strong pointer lives for one turn of the loop. Kept over the wait, it would hold the
    // connection open after its session had let go of it.
    auto pc = weak_pc.lock();
    if (!pc || transport::is_final(pc->state())) {
      whip_log.info("WHIP PLI task stopping for {} (ICE connection closed)", path);
      co_return;
    }
    // A failed request does not end the loop; the next interval tries again.
    if (auto r = pc->request_keyframe(); r) whip_log.trace("WHIP sent PLI request for {}", path);
    else whip_log.debug("WHIP failed to send PLI request for {}: {}", path, r.error().to_string());
  }
}

// A connected publisher that stops sending media gives its path up rather than hold it empty.
asio::awaitable<void> whip_media_watchdog(std::weak_ptr<transport::PeerConnection> weak_pc,
                                          std::weak_ptr<WhipReceiver> weak_rx, std::string path) {
  // Looks once a second and ends by itself when the connection or the receiver is gone.
  const auto coro_executor = co_await asio::this_coro::executor;
  asio::steady_timer t(coro_executor);
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  for (;;) {
    t.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto pc = weak_pc.lock();
    auto rx = weak_rx.lock();
    if (!pc || !rx || transport::is_final(pc->state())) co_return;
    // Time spent connecting does not count as silence, so a slow handshake is not cut here.
    if (pc->state() != transport::PeerState::Connected) continue;
    const auto now = std::chrono::steady_clock::now();
    // Set at the first look that finds the peer connected and never reset, so a later reconnect
    // does not restart it.
    if (!connected_at) connected_at = now;
    // Zero means that no packet has come yet, and the silence is then counted from the connection.
    // Otherwise the number must be a steady_clock count in that clock's own ticks, since it is
    // turned straight into a time point. Connected at 100 s with no packet, the peer is closed at
    // about 110 s; with its last packet at 105 s, at about 115 s.
    const auto last = rx->last_packet_ns();
    const auto since = last ? now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last))
                            : now - *connected_at;
    if (since >= kWhipMediaIdleLimit) {
      whip_log.info("WHIP no media for {}s from the publisher of {}, closing",
                    std::chrono::duration_cast<std::chrono::seconds>(since).count(), path);
      // Closes the connection alone. The session record is left to the state watch that watch_peer
      // sets.
      pc->close();
      co_return;
    }
  }
}

}  // namespace

// With work_ set, the task goes there under its name and ex is not used. Without it the task runs
// detached on ex, and nobody is told how it ended.
void TransportOfferHandler::spawn(const asio::any_io_executor& ex, const char* name, asio::awaitable<void> task) {
  if (work_) work_->spawn(name, std::move(task));
  else asio::co_spawn(ex, std::move(task), asio::detached);
}

// False when the path has no entry, when its connection has been destroyed and when the connection
// is in a final state. publish relies on this to tell a stale WHIP publication from a live one.
bool TransportOfferHandler::whip_live(const std::string& path) {
  std::lock_guard lk(whip_mu_);
  auto it = whip_peers_.find(path);
  if (it == whip_peers_.end()) return false;
  auto pc = it->second.lock();
  return pc && !transport::is_final(pc->state());
}

// Takes the path for this session. It tries a plain publish first, and looks at the present holder
// only when the path turns out to be taken. A holder that is a stale WHIP publication is removed
// and replaced; any other keeps the path and the offer fails.
ostrivel::Result<ostrivel::sdk::SharedPublisherHandle, WebRtcError> TransportOfferHandler::publish(WhipSession& session) {
  const std::string& path = session.stream_path();
  auto& manager = session.stream_manager();
  if (!manager) return Err{WebRtcError::stream("Failed to create publisher: no stream manager")};
  auto first = manager->publish_as_plugin(path, "webrtc");
  if (first) return *first;
  const std::string text = first.error().to_string();
  // The case is told by the words of the error, so a change of that wording in the stream manager
  // would turn every takeover into a plain failure.
  if (text.find("already exists") == std::string::npos)
    return Err{WebRtcError::stream(fmt::format("Failed to create publisher: {}", text))};
  // The holder can go between the failed publish and this call. The path is then free, and one
  // more try is enough.
  auto existing = manager->get_publisher(path);
  if (!existing) {
    auto again = manager->publish_as_plugin(path, "webrtc");
    if (!again) return Err{WebRtcError::stream(fmt::format("Failed to create publisher: {}", again.error().to_string()))};
    return *again;
  }
  std::string type;
  std::uint8_t state = 0;
  std::size_t subscribers = 0;
  {
    // The read guard ends with this block. It must be released before unpublish below, which works
    // on the same publisher; the copies are what the rest uses.
    auto g = existing->read();
    type = g->publisher_type();
    state = g->state();
    subscribers = g->subscriber_count();
  }
  // Indexed by the publisher's state number, so the order matters: 6 is Disposed, which the test
  // below uses as a number. A state of 7 or more is shown as Unknown instead of reading past the
  // end.
  static constexpr const char* kStates[] = {"Init",   "TrackAdded", "Subscribed", "WaitingSubscriber",
                                            "WaitingReconnect", "Paused", "Disposed"};
  const char* state_name = state < 7 ? kStates[state] : "Unknown";
  // Only a WHIP publication whose connection is gone is stale; a live one keeps its path.
  if (type == "whip" && (state == 6 || !whip_live(path))) {
    log.info("WHIP cleaning up stale stream {} (state={}, subscribers={})", path, state_name, subscribers);
    // Unpublishing comes first because the path can have one publisher. Another client may take it
    // between the two calls, so the second publish can still fail and is checked.
    manager->unpublish(path);
    auto again = manager->publish_as_plugin(path, "webrtc");
    if (!again)
      return Err{WebRtcError::stream(fmt::format("Failed to create publisher after cleanup: {}", again.error().to_string()))};
    return *again;
  }
  return Err{WebRtcError::stream(
      fmt::format("Stream {} already exists (type={}, state={}, subscribers={})", path, type, state_name, subscribers))};
}

// Builds the receiving side for one publisher. What it makes goes into the session's slots as it
// is made, so a return with an error leaves the cleanup to the session, which the caller drops.
asio::awaitable<ostrivel::Result<std::string, WebRtcError>> TransportOfferHandler::whip(const transport::SdpOffer& offer,
                                                                                         WhipSession& session,
                                                                                         const HandlerSettings& s) {
  const std::string path = session.stream_path();
  session.pli_interval = s.pli_interval;
  const bool say = offer_line(session.source(), "WHIP processing");
  if (say) whip_log.info("WHIP processing offer for stream: {}", path);
  auto codecs = scan_whip_offer(offer.text);
  whip_log.debug("WHIP parsed codec info from offer: {}", debug_string(codecs.info));
  // A publication without video we can carry is refused rather than published empty.
  if (!codecs.video) co_return Err{WebRtcError::invalid_sdp("the offer has no H264 or H265 video")};
  if (say)
    whip_log.info("WHIP configuring video: codec={}, pt={}, clock_rate={} for {}", codecs.video->name,
                codecs.video->payload_type, codecs.video->clock_rate, path);
  if (say && codecs.audio)
    whip_log.info("WHIP configuring audio: codec={}, pt={}, clock_rate={}, channels={} for {}", codecs.audio->name,
                  codecs.audio->payload_type, codecs.audio->clock_rate, codecs.audio->channels, path);
  // The connection is made before the path is taken, so a transport that is missing or fails does
  // not push out a stale publication for nothing.
  auto pc = make_peer(path, "WHIP", s);
  if (!pc) co_return Err{pc.error()};
  auto publisher = publish(session);
  if (!publisher) co_return Err{publisher.error()};
  {
    // One write guard covers type, source and tracks, so that no reader sees the publisher half
    // set up. The type "whip" is what publish looks for when it judges a later holder of the path.
    auto g = (*publisher)->write();
    g->set_plugin_name("webrtc");
    g->set_publisher_type("whip");
    // The offer got here past its signature check: a signature asked for now is one it proved.
    auto& manager = session.stream_manager();
    g->set_source(session.source(), manager && manager->publish_sign_required("webrtc"));
    g->add_video_track();
    if (codecs.audio) g->add_audio_track();
  }
  // From here the session holds both, and each later return with an error is covered by dropping
  // it.
  session.publisher_slot().put(*publisher);
  session.peer_connection_slot().put(*pc);
  {
    std::lock_guard lk(whip_mu_);
    // Entries are weak and nothing removes them when a session ends, so the dead ones are swept at
    // each new publication. Without this the map would grow with every path ever used.
    std::erase_if(whip_peers_, [](const auto& e) { return e.second.expired(); });
    whip_peers_[path] = *pc;
  }
  // The plan and the callbacks below are in place before accept_offer, so the first packets of a
  // fast peer find their receiver.
  transport::MediaPlan plan;
  plan.video = codecs.video;
  plan.audio = codecs.audio;
  (*pc)->set_media(plan);

  // WHEP sessions of the same path ask for their media object by the same key, which is how a
  // viewer's need for a keyframe can reach this publisher.
  auto media = media_->for_stream(path);
  auto receiver = std::make_shared<WhipReceiver>(path, *publisher, codecs.video, codecs.audio);
  // Memory for pictures being put together is counted against the publisher's address.
  receiver->use_budget(ostrivel::sdk::network::AssemblyBudget::in_assembly()->hold(session.source(), "WHIP picture"));
  // The connection keeps the callbacks set below; a strong pointer in them would make it own
  // itself and never be freed.
  std::weak_ptr<transport::PeerConnection> weak_pc = *pc;
  // Shared, because the callback is a const lambda and copies of it must see the same flag.
  auto asked = std::make_shared<bool>(false);
  (*pc)->on_rtp([receiver, media, weak_pc, asked](transport::MediaKind k, const ostrivel::rtp::RtpPacket& p) {
    // The first picture we can use is the next keyframe: ask for it as soon as video flows.
    if (k == transport::MediaKind::Video && !*asked) {
      *asked = true;
      // The flag is already set, so a request that fails is not repeated from here. Later ones
      // come from the periodic task or the keyframe source.
      if (auto pc = weak_pc.lock()) (void)pc->request_keyframe();
    }
    receiver->on_rtp(k, p);
  });
  media->set_keyframe_source([weak_pc] {
    if (auto pc = weak_pc.lock()) (void)pc->request_keyframe();
  });
  // The background tasks are started before the answer exists. If accept_offer fails they need no
  // cancelling: they find the connection gone at their next turn and stop.
  auto ex = co_await asio::this_coro::executor;
  spawn(ex, "WHIPPublisher", whip_media_watchdog(weak_pc, receiver, path));
  if (s.pli_interval > 0) {
    whip_log.info("WHIP starting periodic PLI requests for {} (interval: {}s)", path, s.pli_interval);
    spawn(ex, "WHIPPublisher", whip_keyframe_requests(weak_pc, path, std::chrono::seconds(s.pli_interval)));
  }

  auto answer = co_await (*pc)->accept_offer(offer.text);
  if (!answer) co_return Err{answer.error()};
  // The publisher sends, so the server's side of the answer has to say that it receives.
  std::string text = transport::replace_sdp_attribute(*answer, "sendonly", "recvonly");
  // In H264 over RTP, mode 0 allows one NAL unit per packet and nothing else, while mode 1 also
  // allows units that are split or grouped. The answer offers the wider mode, so the publisher may
  // send large pictures in fragments.
  if (text.find("packetization-mode=0") != std::string::npos) {
    replace_all(text, "packetization-mode=0", "packetization-mode=1");
    whip_log.info("WHIP: Replaced packetization-mode=0 with 1 in answer for {}", path);
  }
  whip_log.info("WHIP session created for stream: {}", path);
  co_return transport::normalize_answer_sdp(text);
}

// Builds the sending side for one viewer: it reads the codecs of the running stream, picks payload
// types from the offer that match, answers, and then starts the sender. It needs a stream that
// already exists; a viewer is not kept waiting for one.
asio::awaitable<ostrivel::Result<std::string, WebRtcError>> TransportOfferHandler::whep(const transport::SdpOffer& offer,
                                                                                         WhepSession& session,
                                                                                         const HandlerSettings& s) {
  namespace codec = ostrivel::codec;
  const std::string path = session.stream_path();
  auto& manager = session.stream_manager();
  const bool say = offer_line(session.source(), "WHEP processing");
  if (say) whep_log.info("WHEP processing offer for stream: {}", path);
  if (!manager || !manager->has_stream(path)) co_return Err{WebRtcError::stream_not_found(path)};
  std::optional<codec::VideoCodec> stream_video;
  std::optional<codec::AudioCodec> stream_audio;
  std::optional<codec::Bytes> sps, pps;
  // The guard holds the publisher for reading through this block, so the parameter sets are copied
  // out and used after it is released.
  if (auto pub = manager->get_publisher(path)) {
    auto g = pub->read();
    // The first byte of the stored header decides the codec: 0x17 is taken as H264, 0x1C as H265,
    // anything else as Unknown. A header that is absent or empty leaves the optional empty, which
    // tells choose_whep_codecs something else than Unknown does.
    if (auto h = g->video_seq_header(); h && !h->empty()) {
      if ((*h)[0] == 0x17) stream_video = codec::VideoCodec::H264;
      else if ((*h)[0] == 0x1C) stream_video = codec::VideoCodec::H265;
      else stream_video = codec::VideoCodec::Unknown;
      if (stream_video == codec::VideoCodec::H264) {
        auto sets = codec::parse_avc_decoder_config({h->data(), h->size()});
        sps = sets.sps;
        pps = sets.pps;
      }
    }
    if (auto a = g->audio_config()) stream_audio = a->codec;
  }
  if (say)
    whep_log.info("WHEP publisher codecs for {}: video={}, audio={}", path,
                stream_video ? fmt::format("Some({})", codec::to_string(*stream_video)) : std::string("None"),
                stream_audio ? fmt::format("Some({})", codec::to_string(*stream_audio)) : std::string("None"));
  std::optional<std::uint8_t> profile;
  // Byte 0 of an SPS is the NAL header and byte 1 the profile: an SPS that begins 67 42 gives
  // 0x42, the Baseline profile. Anything shorter than two bytes leaves the profile unset.
  if (sps && sps->size() >= 2) profile = (*sps)[1];
  // Chosen before a connection is made, so an offer without a usable codec costs no transport.
  auto choice = choose_whep_codecs(scan_whep_offer(offer.text), stream_video, stream_audio, profile);
  if (!choice) co_return Err{WebRtcError::codec(choice.error())};
  if (say)
    whep_log.info("WHEP selected codecs for {}: video={}(PT{}), audio={}(PT{})", path,
                choice->video ? choice->video->name : std::string("none"), choice->video ? choice->video->payload_type : 0,
                choice->audio ? choice->audio->name : std::string("none"), choice->audio ? choice->audio->payload_type : 0);

  transport::MediaPlan plan;
  plan.send = true;
  if (choice->video) {
    transport::MediaCodec v;
    v.payload_type = choice->video->payload_type;
    v.name = choice->video->name;
    // RTP video of both codecs runs on a 90 kHz clock, whatever the frame rate.
    v.clock_rate = 90000;
    if (v.name == "H264") v.fmtp = h264_answer_fmtp(sps, pps, choice->video->fmtp);
    // Lets the viewer report lost packets (nack) and ask for a new keyframe (pli and fir).
    v.feedback = {"nack", "nack pli", "ccm fir"};
    plan.video = v;
  }
  if (choice->audio) {
    transport::MediaCodec a;
    a.payload_type = choice->audio->payload_type;
    // The chooser's name is upper case, the name in the answer lower case. Opus is declared as
    // 48000 Hz with two channels in SDP whatever is really encoded, so neither is taken from the
    // offer.
    if (choice->audio->name == "OPUS") {
      a.name = "opus";
      a.clock_rate = 48000;
      a.channels = 2;
      a.fmtp = "minptime=10;useinbandfec=1;stereo=1";
    } else {
      a.name = choice->audio->name;
      // An offer may name a payload type without giving its clock rate, which arrives here as 0;
      // 8000 then stands in.
      a.clock_rate = choice->audio->clock_rate ? choice->audio->clock_rate : 8000;
    }
    plan.audio = a;
  }

  auto pc = make_peer(path, "WHEP", s);
  if (!pc) co_return Err{pc.error()};
  (*pc)->set_media(plan);
  // In the slot before the next step that can fail, so that dropping the session closes it.
  session.peer_connection_slot().put(*pc);
  // The channel must exist before the answer so that it is negotiated with it.
  if (auto dc = create_server_data_channel(**pc)) {
    auto id = dc->id();
    whep_log.info("WHEP DataChannel created (id={}) for {}", id ? fmt::format("{}", *id) : std::string("none"), path);
  }
  // Set before the answer for the same reason as the media plan: the peer may open channels as
  // soon as it is connected.
  handle_remote_data_channels(path, **pc);
  auto answer = co_await (*pc)->accept_offer(offer.text);
  if (!answer) co_return Err{answer.error()};
  // The server only sends here, so both other directions the transport may have written become
  // sendonly. The second call works on the result of the first.
  std::string text = transport::replace_sdp_attribute(*answer, "inactive", "sendonly");
  text = transport::replace_sdp_attribute(text, "recvonly", "sendonly");

  // Filled and started only after the answer succeeded, so a refused offer leaves no sender
  // behind.
  WhepSenderConfig cfg;
  cfg.stream_path = path;
  cfg.manager = manager;
  cfg.peer = *pc;
  cfg.media = media_->for_stream(path);
  cfg.send_video = choice->video.has_value();
  // Without chosen video this says H264, but send_video is false then, so the value does not
  // count.
  cfg.video = choice->video && choice->video->name == "H265" ? codec::VideoCodec::H265 : codec::VideoCodec::H264;
  if (choice->audio) {
    cfg.audio = *choice->audio;
    if (cfg.audio->name != "OPUS") cfg.audio->clock_rate = plan.audio->clock_rate;
  }
  auto ex = co_await asio::this_coro::executor;
  // The sender waits for frames or its tick (`||`); on a strand the two never complete on two
  // runtime threads at once, which corrupted the wait's shared state and then the heap.
  spawn(ex, "WHEPSubscriber", ostrivel::async::on_strand(whep_media_sender(std::move(cfg))));
  whep_log.info("WHEP session created for stream: {}", path);
  co_return transport::normalize_answer_sdp(text);
}

// ---- the HTTP handler ------------------------------------------------------------------------

struct WebRtcHttpHandler::Request {
  std::string method;
  // One of push, play, stats or test once handle has parsed the request; whip and whep are
  // rewritten to push and play.
  std::string kind;
  // For a POST the stream path, as in live/cam; for PATCH and DELETE the session id.
  std::string rest;
  std::optional<std::string> query;
  std::optional<std::string> content_type;
  std::optional<std::string> if_match;
  ostrivel::sdk::Bytes body;
  std::string source;  // the client's address
  std::optional<std::string> origin;  // the page's, when a browser sent one
};

// admission_ is built from the members settings_ and executor_, not from the parameters, which are
// moved from by then. Both must therefore stay declared before it in the class.
WebRtcHttpHandler::WebRtcHttpHandler(HandlerSettings settings, std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                     std::shared_ptr<OfferHandler> offers, asio::any_io_executor executor)
    : settings_(std::move(settings)),
      manager_(std::move(manager)),
      offers_(std::move(offers)),
      executor_(std::move(executor)),
      admission_(std::make_shared<SessionAdmission>(settings_.limits, executor_)) {}

WebRtcHttpHandler::~WebRtcHttpHandler() = default;

// The header can carry a single origin, so the first of the list is given.
std::string WebRtcHttpHandler::allowed_origin() const {
  return settings_.cors_origins.empty() ? std::string("*") : settings_.cors_origins.front();
}

// Does nothing with CORS off. The exposed headers matter to pages: without them a script cannot
// read Location and ETag, which it needs for its later PATCH and DELETE.
void WebRtcHttpHandler::cors_pair(HttpResponse& resp) const {
  if (!settings_.enable_cors) return;
  resp.with_header("Access-Control-Allow-Origin", allowed_origin());
  resp.with_header("Access-Control-Expose-Headers", "Location, ETag, Link, Accept-Post");
}

// With CORS off the reply is a bare 204, which a browser takes as a refusal. The maximum age lets
// a browser reuse the answer for up to 86400 seconds, one day.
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

// Owns the request and the parsed r for the whole exchange. offer takes r by reference across its
// own waits, which works because this frame is suspended meanwhile.
asio::awaitable<HttpResponse> WebRtcHttpHandler::handle(HttpRequest request) {
  std::string_view path = request.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  Request r;
  auto slash = path.find('/');
  // "/push/live/cam" gives the kind push and the rest live/cam. Without a slash the whole path is
  // the kind and the rest stays empty.
  r.kind = std::string(path.substr(0, slash));
  if (slash != std::string_view::npos) r.rest = std::string(path.substr(slash + 1));

  // The query form of the same offers: /whip?app=live&stream=cam is handled as /push/live/cam. A
  // missing app or stream is a 404; of a repeated key the last counts. Values are taken as they
  // stand, without percent-decoding, and offer checks the joined path.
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
  // Method, query and body are moved out, so from here they must be read from r. Headers and
  // address stay in request for the guard calls below.
  r.method = std::move(request.method);
  r.query = std::move(request.query);
  r.body = std::move(request.body);
  r.source = request.remote_addr.ip;
  if (auto* o = header(request, "origin", "Origin")) r.origin = *o;

  // Comes before every guard and signature check, because a browser sends its preflight without
  // credentials.
  if (r.method == "OPTIONS") co_return preflight();
  if (r.kind == "stats") {
    // A read of the sessions: CORS for the configured origins only, whatever WHIP's pages get.
    if (auto refused = ostrivel::sdk::http::refuse_read(guard_.get(), request)) {
      ostrivel::sdk::http::apply_guarded_cors(guard_.get(), request, *refused);
      co_return std::move(*refused);
    }
    // A caller who may read but not act still gets the figures, without the session ids, since an
    // id is what a PATCH or DELETE is addressed to.
    HttpResponse resp = statistics(!ostrivel::sdk::http::refuse_act(guard_.get(), request));
    ostrivel::sdk::http::apply_guarded_cors(guard_.get(), request, resp);
    co_return resp;
  }
  if (r.kind == "test") co_return HttpResponse::not_found();
  if (r.method == "POST") co_return co_await offer(r);
  // A rest that is no session id falls through to the 405 below, so a DELETE on /push/live/cam
  // cannot end a stream by its path.
  if ((r.method == "PATCH" || r.method == "DELETE") && is_session_id(r.rest)) {
    auto rec = changeable(r, request);
    if (!rec) co_return std::move(rec).error();
    if (r.method == "PATCH") co_return trickle(r, *rec);
    co_return teardown(r, *rec);
  }
  co_return HttpResponse::method_not_allowed().with_text("Method not allowed");
}

// Runs the checks from cheap to costly: content type, path, signature, server stop, and then the
// place from the admission. Only after these is anything built. Each refusal returns at once, and
// the session is recorded last, when there is an answer to give.
asio::awaitable<HttpResponse> WebRtcHttpHandler::offer(Request& r) {
  const bool push = r.kind == "push";
  const char* label = push ? "WHIP" : "WHEP";
  // A missing Content-Type is accepted, and parameters are too: "application/sdp; charset=utf-8"
  // contains the type looked for.
  if (r.content_type && r.content_type->find(kSdpType) == std::string::npos)
    co_return json_reply(HttpResponse::bad_request(),
                         {{"error", "Unsupported Content-Type, expected application/sdp"}});
  const std::string path = r.rest;
  if (!ostrivel::sdk::is_valid_stream_path(path)) {
    if (offer_line(r.source, std::string(label) + " invalid path"))
      log.warn("{} offer refused: invalid stream path \"{}\"", label, path);
    co_return json_reply(HttpResponse::bad_request(), {{"error", "Invalid stream path"}, {"path", path}});
  }
  if (manager_) {
    // The raw query goes along because the signature is carried in it; push tells a publish
    // signature from a play one.
    std::optional<std::string_view> q;
    if (r.query) q = *r.query;
    auto auth = manager_->check_stream_auth_sign("webrtc", path, q, push);
    if (!auth) co_return json_reply(HttpResponse::unauthorized(), {{"error", auth.error().to_string()}, {"path", path}});
  }
  // A session made once the stop has begun would be cut by it before it is stable.
  if (ostrivel::sdk::server_stopping()) {
    HttpResponse resp =
        json_reply(HttpResponse::service_unavailable(), {{"error", std::string(ostrivel::sdk::kServerStoppingText)}});
    cors_pair(resp);
    co_return resp;
  }
  // The place is taken before anything is made for the offer and held until the session ends.
  auto ticket = co_await admission_->admit_waiting(r.source);
  if (!ticket) {
    // Pending means that too many sessions are still connecting, the short case with a retry after
    // 2 seconds. Full and Share wait for running sessions to end, hence 30.
    const auto why = ticket.error();
    const bool full = why != SessionAdmission::Refusal::Pending;
    const char* text = why == SessionAdmission::Refusal::Full    ? "Too many WebRTC sessions"
                       : why == SessionAdmission::Refusal::Share ? "Too many WebRTC sessions from this address"
                                                                 : "Too many WebRTC sessions connecting";
    HttpResponse resp = json_reply(HttpResponse::service_unavailable(), {{"error", text}});
    // Sessions that are connecting are done within seconds; a full server or share waits for sessions to end.
    resp.with_header("Retry-After", full ? "30" : "2");
    cors_pair(resp);
    co_return resp;
  }
  const std::string id = new_session_id();
  // Exactly one of the two is set, by push. The code below tests or picks them by the same flag.
  std::shared_ptr<WhipSession> whip;
  std::shared_ptr<WhepSession> whep;
  if (push) {
    whip = std::make_shared<WhipSession>(path, id, manager_);
    whip->set_source(r.source);
  } else {
    whep = std::make_shared<WhepSession>(path, id, manager_);
    whep->set_source(r.source);
  }

  // Stands as the reply when no offer handler was given; each other way through replaces it.
  ostrivel::Result<std::string, WebRtcError> answer = Err{WebRtcError::internal("no offer handler")};
  // Bytes that are not valid UTF-8 are replaced rather than refused, and parse_offer then judges
  // the text.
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
    // Once per address for each side and kind of failure: their number is fixed, paths are not.
    const auto kind = fmt::format("{} failed {}", label, static_cast<int>(answer.error().kind()));
    if (offer_line(r.source, kind)) log.info("{} offer processing failed for {}: {}", label, path, text);
    // Returning drops the session state, which closes anything the offer handler had made.
    co_return json_reply(HttpResponse::bad_request(),
                         {{"error", fmt::format("{} offer processing failed: {}", label, text)}, {"path", path}});
  }

  // Reached only with an answer in hand; a failed offer has returned above, and its session is
  // dropped without this call.
  if (whip) whip->established();
  if (whep) whep->established();
  // The signalling of a WHIP/WHEP resource is one offer and its answer: taken, then stable.
  const auto& slog = push ? whip_log : whep_log;
  slog.debug("{} signaling state: HaveRemoteOffer for {}", label, path);
  slog.debug("{} signaling state: Stable for {}", label, path);

  WebRtcSession rec;
  rec.session_id = id;
  rec.stream_path = path;
  rec.etag = make_etag(id);
  rec.is_publisher = push;
  rec.peer_connection = push ? whip->peer_connection_slot().get() : whep->peer_connection_slot().get();
  rec.whip_state = whip;
  rec.whep_state = whep;
  // The record holds the ticket strongly, so the place is given back when the record goes, and no
  // sooner.
  rec.ticket = *ticket;
  rec.origin = r.origin;
  auto pc = rec.peer_connection;
  // Copied because rec is moved into the registry on the next line and the reply still needs it.
  const std::string etag = rec.etag;
  // Must come before watch_peer, which looks up the stream path by id, and whose teardown does
  // nothing for an id that is not recorded.
  sessions_->insert(std::move(rec));
  if (pc) {
    stats_->register_session(id, path, push, pc);
    watch_peer(id, push, pc, *ticket);
    // At max_sessions the session keeps its place by what it does, told by its samples; asked to
    // give way it ends as a DELETE would end it, on the handler's executor.
    (*ticket)->hold_place([weak_sessions = std::weak_ptr<WebRtcSessionRegistry>(sessions_),
                           weak_stats = std::weak_ptr<WebRtcStatsStore>(stats_), ex = executor_, id, push] {
      asio::post(ex, [weak_sessions, weak_stats, id, push] {
        // By the time this runs the session may have been deleted or the handler destroyed. Either
        // way there is nothing left to do.
        auto sessions = weak_sessions.lock();
        auto stats = weak_stats.lock();
        if (!sessions || !stats || !sessions->find(id)) return;
        log.debug("{} session {} closed to make room: it kept no media going", push ? "WHIP" : "WHEP", id);
        teardown_session(*sessions, *stats, id, push ? SessionKind::Push : SessionKind::Play);
      });
    });
    // Weak, so that the statistics callback does not keep a place taken after the session has
    // ended.
    std::weak_ptr<SessionTicket> weak_ticket = *ticket;
    stats_->watch_media(id, [weak_ticket, push](std::uint64_t bytes) {
      if (auto t = weak_ticket.lock()) t->moved(bytes, push);
    });
  }
  HttpResponse resp = HttpResponse::created();
  resp.with_header("Content-Type", kSdpType);
  // The part after /webrtc is what handle splits again: push or play as the kind, the id as the
  // rest.
  resp.with_header("Location", fmt::format("/webrtc/{}/{}", push ? "push" : "play", id));
  resp.with_header("ETag", etag);
  cors_pair(resp);
  resp.with_body(ostrivel::sdk::Bytes::copy_from(*answer));
  log.info("{} session created: {} for stream {}", label, id, path);
  co_return resp;
}

// Follows the connection from now to its end: it tells the ticket when the peer connects, logs the
// changes and removes the session on a final state. The session must already be in the registry.
void WebRtcHttpHandler::watch_peer(const std::string& id, bool is_publisher, const PeerConnectionPtr& pc,
                                   const std::shared_ptr<SessionTicket>& ticket) {
  std::weak_ptr<WebRtcSessionRegistry> weak_sessions = sessions_;
  std::weak_ptr<WebRtcStatsStore> weak_stats = stats_;
  auto ex = executor_;
  std::string path;
  if (auto rec = sessions_->find(id)) path = rec->stream_path;
  // The state before the latest, for the words about a connection that drops and comes back.
  auto previous = std::make_shared<std::atomic<transport::PeerState>>(pc->state());
  // Weak: the record, not the connection, holds the session's place.
  std::weak_ptr<SessionTicket> weak_ticket = ticket;
  // Runs for every state change, despite its name; the part for final states starts after the
  // is_final test.
  auto on_final = [weak_sessions, weak_stats, ex, id, is_publisher, path, previous, weak_ticket](transport::PeerState s) {
    if (s == transport::PeerState::Connected)
      if (auto t = weak_ticket.lock()) t->established();
    const auto& plog = is_publisher ? whip_log : whep_log;
    const char* label = is_publisher ? "WHIP" : "WHEP";
    plog.info("{} PeerConnection state: {} for {}", label, transport::to_string(s), path);
    // Swaps in the new state and gets the old one in a single step, so two callbacks on different
    // threads cannot both see the same Disconnected.
    const auto was = previous->exchange(s);
    if (s == transport::PeerState::Disconnected) {
      // Only logged. Nothing is torn down until the transport reports a final state.
      plog.info("{} ICE disconnected for {}, waiting 5s for recovery...", label, path);
    } else if (was == transport::PeerState::Disconnected) {
      if (s == transport::PeerState::Connected) plog.info("{} ICE recovered for {}", label, path);
      else plog.info("{} ICE did not recover for {}, cleaning up", label, path);
    }
    if (!transport::is_final(s)) return;
    plog.debug("{} signaling state: Closed for {}", label, path);
    // Never close from inside the transport's own callback: post the teardown.
    asio::post(ex, [weak_sessions, weak_stats, id, is_publisher, s] {
      auto sessions = weak_sessions.lock();
      auto stats = weak_stats.lock();
      if (!sessions || !stats) return;
      // Two final states in a row, or a DELETE in between, post or leave work for a session that
      // is already gone; the lookup makes the later one harmless.
      if (!sessions->find(id)) return;
      log.info("{} session {} removed: peer connection {}", is_publisher ? "WHIP" : "WHEP", id, transport::to_string(s));
      teardown_session(*sessions, *stats, id, is_publisher ? SessionKind::Push : SessionKind::Play);
    });
  };
  // Set first, and the state read after it. In the other order a change between the two steps
  // would be lost. The same state may now be handled twice, which the lookup by id allows for.
  pc->on_state_change(on_final);
  // A connection that connected or failed before the watch was set would otherwise never be noticed.
  if (const auto now = pc->state(); transport::is_final(now)) on_final(now);
  else if (now == transport::PeerState::Connected) ticket->established();
}

// Lets a caller change a session on either of two grounds: it made the session, or the guard lets
// it act. It returns a copy of the record, so the session may end while the caller still works
// with it.
ostrivel::Result<WebRtcSession, HttpResponse> WebRtcHttpHandler::changeable(const Request& r,
                                                                            const HttpRequest& request) const {
  auto rec = sessions_->find(r.rest);
  if (rec && (from_owner(*rec, r.source, r.origin ? &*r.origin : nullptr) ||
              !ostrivel::sdk::http::refuse_act(guard_.get(), request)))
    return std::move(*rec);
  // A page of another site (or a request for another host) is refused as at every door that
  // acts; to any other caller the session does not exist.
  if (auto refused = ostrivel::sdk::http::refuse_foreign(guard_.get(), request)) return Err{std::move(*refused)};
  // The same reply for an unknown id and for one that belongs to somebody else, so a caller cannot
  // learn which ids exist.
  return Err{HttpResponse::not_found()};
}

// Adds one ICE candidate sent after the offer. The request may come without If-Match; if it has
// one, it must equal the stored ETag, quotes included.
HttpResponse WebRtcHttpHandler::trickle(Request& r, const WebRtcSession& session) {
  const auto* rec = &session;
  if (r.if_match && *r.if_match != rec->etag) return json_reply(HttpResponse::bad_request(), {{"error", "ETag mismatch"}});
  const bool push = r.kind == "push";
  std::string body =
      ostrivel::sdk::http::utf8_lossy(std::string_view(r.body.data(), r.body.size()));
  // Picked by the kind in the URL together with the state the session has, and left null when they
  // do not meet.
  Slot<PeerConnectionPtr>* slot = nullptr;
  if (push && rec->whip_state) slot = &rec->whip_state->peer_connection_slot();
  if (!push && rec->whep_state) slot = &rec->whep_state->peer_connection_slot();
  // A blank body adds nothing and still gets the 204 with the ETag.
  if (!is_blank(body) && slot) {
    auto added = slot->with([&](PeerConnectionPtr& pc) -> ostrivel::Result<void, WebRtcError> {
      // An empty slot counts as success: there is no connection left to give the candidate to.
      if (!pc) return {};
      // Parsed here for the error text; the transport gets the body as it came, not the parsed
      // form.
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

HttpResponse WebRtcHttpHandler::teardown(Request& r, const WebRtcSession& session) {
  const auto* rec = &session;
  if (r.if_match && *r.if_match != rec->etag) return json_reply(HttpResponse::bad_request(), {{"error", "ETag mismatch"}});
  // False when the session went between the lookup in handle and this call, for instance because
  // its connection closed on its own. The client then gets a 404, as for any session that is gone.
  if (!teardown_session(*sessions_, *stats_, r.rest, r.kind == "push" ? SessionKind::Push : SessionKind::Play))
    return HttpResponse::not_found();
  HttpResponse resp = json_response(HttpResponse::ok(), {{"status", "deleted"}});
  cors_pair(resp);
  return resp;
}

// Works on a snapshot, so sessions may come and go while the reply is built. With no sessions the
// reply is an empty array.
HttpResponse WebRtcHttpHandler::statistics(bool with_ids) {
  json arr = json::array();
  for (const auto& s : stats_->snapshot()) {
    auto entry = s.to_json();
    if (!with_ids) entry.erase("session_id");
    arr.push_back(std::move(entry));
  }
  return json_response(HttpResponse::ok(), arr);
}

}  // namespace plugin_webrtc
