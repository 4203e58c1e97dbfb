/*
 * Drives the WHIP and WHEP HTTP handler from request to reply, with the network and the stream
 * manager faked. Shell wires a handler to the fakes, and each call runs a request to its end plus
 * any work it queued. Most tests make a session by an offer, take its path from Location and its
 * tag from ETag, then act on it by PATCH, DELETE or a peer state change. Effects are read from the
 * session registry, the admission counters, the fakes and the log. The admission tests use
 * SessionAdmission directly, with real timers.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include <regex>

#include "base/testing/log_capture.hpp"
#include "fakes.hpp"
#include "webrtc/handler.hpp"

namespace plugin_webrtc {
namespace {

using namespace plugin_webrtc::testing;
using ostrivel::sdk::Bytes;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;

struct Shell {
  // Declared first and so destroyed last, after the handler that was given its executor.
  asio::io_context io;
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<WebRtcHttpHandler> handler;

  explicit Shell(HandlerSettings s = HandlerSettings::from_config(WebRtcConfig::defaults())) {
    handler = std::make_shared<WebRtcHttpHandler>(s, manager, std::make_shared<TransportOfferHandler>(factory),
                                                  io.get_executor());
  }
  HttpResponse call(std::string method, std::string path, std::string body = {},
                    ostrivel::sdk::http::HeaderMap headers = {}, std::optional<std::string> query = {},
                    std::string source = {}) {
    HttpRequest r;
    // The caller's address. It is empty unless a test gives one, so the offer and the later
    // requests of such a test come from the same empty address.
    r.remote_addr.ip = std::move(source);
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers = std::move(headers);
    r.body = Bytes::copy_from(body);
    auto resp = run(io, handler->handle(std::move(r)));
    // Runs what the request left queued, without waiting for timers. A poll that runs out of work
    // stops the context, so it must be restarted or the next run() would never progress.
    io.poll();
    io.restart();
    return resp;
  }
  // POSTs the standard offer; returns the reply.
  HttpResponse offer(const std::string& kind, const std::string& path = "live/test") {
    // `kind` is the route, push or play. A push needs a path of its own for each live session,
    // while plays may share one.
    return call("POST", "/" + kind + "/" + path, kOffer, {{"Content-Type", "application/sdp"}});
  }
};

std::string body(const HttpResponse& r) { return std::string(r.body.data(), r.body.size()); }
std::string hdr(const HttpResponse& r, const char* name) {
  auto* h = r.header(name);
  return h ? *h : std::string("<none>");
}

TEST(WebRtcRoutes, StatusByMethodAndPath) {
  Shell s;
  struct Case {
    std::string method, path;
    std::optional<std::string> query;
    int status;
  };
  // Methods are case-sensitive: "post" gets 405. A last segment of 32 hex digits in either case is
  // read as a session id, so an unknown one gives 404, while DELETE on any other path gives 405.
  // For /whep, a missing stream parameter means no route (404), but an empty app or a stream of
  // ".." makes an invalid path (400).
  std::vector<Case> cases = {
      {"GET", "/nope", {}, 404},
      {"GET", "/", {}, 404},
      {"GET", "/test", {}, 404},
      {"OPTIONS", "/test", {}, 204},
      {"OPTIONS", "/stats", {}, 204},
      {"DELETE", "/stats/anything", {}, 200},
      {"GET", "/push/live/test", {}, 405},
      {"PUT", "/play/live/test", {}, 405},
      {"post", "/push/live/test", {}, 405},
      {"DELETE", "/push/live/test", {}, 405},
      {"PATCH", "/play/0000000000000001", {}, 405},  // the old 16-digit form is no session id
      {"DELETE", "/push/0123456789abcdef0123456789abcdef", {}, 404},
      {"PATCH", "/play/0123456789ABCDEF0123456789ABCDEF", {}, 404},
      {"POST", "/whep", {}, 404},
      {"POST", "/whep", "app=live", 404},
      {"OPTIONS", "/whip", "app=live&stream=x", 204},
      // Offers for a path no stream may have are refused before anything is made.
      {"POST", "/push", {}, 400},
      {"POST", "/push/", {}, 400},
      {"POST", "/push/live/../x", {}, 400},
      {"POST", "/play/live//x", {}, 400},
      {"POST", "/whip", "app=live&stream=..", 400},
      {"POST", "/whep", "app=&stream=x", 400},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.path, {}, {}, c.query);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(body(r), "Method not allowed");
    }
    // A 404 is bare: not even the CORS headers are added.
    if (c.status == 404) {
      EXPECT_TRUE(r.headers.empty() && r.body.empty()) << c.path;
    }
  }
}

TEST(WebRtcRoutes, PreflightAndCorsFollowTheConfiguration) {
  Shell on;
  auto r = on.call("OPTIONS", "/push/live/x");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(hdr(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(hdr(r, "Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(hdr(r, "Access-Control-Allow-Headers"), "Content-Type, Authorization, If-Match");
  EXPECT_EQ(hdr(r, "Access-Control-Expose-Headers"), "Location, ETag, Link, Accept-Post");
  EXPECT_EQ(hdr(r, "Access-Control-Max-Age"), "86400");
  EXPECT_EQ(hdr(r, "Accept-Post"), "application/sdp");

  HandlerSettings two = HandlerSettings::from_config(WebRtcConfig::defaults());
  two.cors_origins = {"https://a.example", "https://b.example"};
  Shell first(two);
  // This offer sends no Origin header, and the first of the two configured origins is returned.
  auto created = first.offer("play");
  EXPECT_EQ(hdr(created, "Access-Control-Allow-Origin"), "https://a.example");
  // The session list is a guarded read: CORS for the server's configured origins alone (none
  // here), whatever the offers get, and it says that it varies by Origin.
  auto stats = first.call("GET", "/stats", {}, {{"Origin", "https://a.example"}});
  EXPECT_EQ(stats.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(hdr(stats, "Vary"), "Origin");

  // The origin list is still filled, so it is the switch alone that silences the headers.
  HandlerSettings off = two;
  off.enable_cors = false;
  Shell none(off);
  EXPECT_TRUE(none.call("OPTIONS", "/play/x").headers.empty());
  EXPECT_EQ(none.offer("play").header("Access-Control-Allow-Origin"), nullptr);
}

TEST(WebRtcOffer, ContentTypeIsChecked) {
  // The value is compared with case, so "Application/SDP" is refused, but parameters after a
  // semicolon are allowed and a missing header passes. A new Shell for each row keeps live/x free
  // to publish.
  for (auto [ct, ok] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"application/sdp", true}, {"application/sdp; charset=utf-8", true}, {std::nullopt, true},
           {"Application/SDP", false}, {"application/json", false}}) {
    Shell s;
    ostrivel::sdk::http::HeaderMap h;
    // The lower-case name shows that header lookup ignores case, unlike the value.
    if (ct) h["content-type"] = *ct;
    auto r = s.call("POST", "/push/live/x", kOffer, h);
    if (ok) {
      EXPECT_EQ(r.status, 201) << ct.value_or("none");
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(body(r), R"({"error":"Unsupported Content-Type, expected application/sdp"})");
      EXPECT_TRUE(s.factory->made.empty());
    }
  }
}

TEST(WebRtcOffer, CreatedSessionHasRandomIdEtagAndNormalisedAnswer) {
  ostrivel::testing::LogCapture logs;
  Shell s;
  // `app` is given twice and the last one wins: the stream is studio/cam1. The authorisation check
  // still receives the query as it was sent.
  auto r = s.call("POST", "/whep", kOffer, {}, "app=live&stream=cam1&app=studio");
  ASSERT_EQ(r.status, 201);
  const std::string loc = hdr(r, "Location");
  ASSERT_TRUE(std::regex_match(loc, std::regex("/webrtc/play/[0-9a-f]{32}"))) << loc;
  // "/webrtc/play/" and "/webrtc/push/" are both 13 characters long, so the same cut serves the
  // push session below.
  const std::string id = loc.substr(13);
  // The tag is the session id, a dash and more hex digits, inside quotes that are part of the
  // value.
  EXPECT_TRUE(std::regex_match(hdr(r, "ETag"), std::regex("\"" + id + "-[0-9a-f]+\"")));
  EXPECT_EQ(hdr(r, "Content-Type"), "application/sdp");
  const std::string answer = body(r);
  // The fake answered recvonly and setup:active; both lines must have been rewritten, with the
  // order of the attributes kept.
  EXPECT_NE(answer.find("a=sendonly\r\na=setup:passive\r\na=fingerprint:"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("a=setup:active"), std::string::npos);
  ASSERT_EQ(s.factory->made.size(), 1u);
  EXPECT_EQ(s.factory->made[0]->channels, std::vector<std::string>{"ostrivel"});
  EXPECT_EQ(s.manager->auth_calls, std::vector<std::string>{"webrtc|studio/cam1|app=live&stream=cam1&app=studio|play"});
  EXPECT_EQ(s.handler->sessions()->size(), 1u);
  EXPECT_TRUE(logs.contains("WHEP session created: " + id + " for stream studio/cam1"));

  auto again = s.offer("push");
  EXPECT_NE(hdr(again, "Location").substr(13), id);
  EXPECT_TRUE(s.factory->made[1]->channels.empty());  // ingest opens no data channel
}

TEST(WebRtcOffer, FailuresLeaveNoSessionBehind) {
  {
    Shell s;
    s.manager->refuse = true;
    auto r = s.offer("push", "live/x");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(body(r), R"({"error":"invalid input: auth refused","path":"live/x"})");
    EXPECT_TRUE(s.factory->made.empty());
  }
  // Text that is no SDP, an SDP without media, one of 70000 bytes and one with a 300-character
  // ice-ufrag. All must fail before a peer connection is made.
  for (std::string bad : {std::string("hello"), std::string("v=0\r\ns=-\r\n"), std::string(70000, 'a'),
                          std::string(kOffer) + "a=ice-ufrag:" + std::string(300, 'u') + "\r\n"}) {
    Shell s;
    auto r = s.call("POST", "/play/live/x", bad);
    EXPECT_EQ(r.status, 400);
    auto j = nlohmann::json::parse(body(r));
    // rfind with position 0 matches at the start alone, so this is a prefix test; the reason after
    // it may vary.
    EXPECT_EQ(j["error"].get<std::string>().rfind("WHEP offer processing failed: Invalid SDP: ", 0), 0u) << j;
    EXPECT_EQ(j["path"], "live/x");
    EXPECT_TRUE(s.factory->made.empty());
    EXPECT_EQ(s.handler->sessions()->size(), 0u);
  }
  {
    Shell s;
    // Here the failure comes after the peer exists, so the handler has to close it, exactly once.
    s.factory->fail_answers = true;
    auto r = s.offer("push");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body(r), R"({"error":"WHIP offer processing failed: DTLS error: handshake setup failed","path":"live/test"})");
    ASSERT_EQ(s.factory->made.size(), 1u);
    EXPECT_EQ(s.factory->made[0]->closes, 1);
    EXPECT_EQ(s.handler->sessions()->size(), 0u);
  }
}

// Past either bound an offer is answered 503 with Retry-After before anything is made for it;
// a connected session leaves the connecting bound, and an ended or failed one gives its place back.
TEST(WebRtcOffer, SessionBoundsTurnOffersAwayUntilPlacesAreFree) {
  ostrivel::testing::LogCapture logs;
  HandlerSettings limited = HandlerSettings::from_config(WebRtcConfig::defaults());
  // No wait for a connecting place: the offers past it are answered as they would be after one.
  limited.limits = SessionLimits{3, 2, std::chrono::milliseconds(0)};
  Shell s(limited);
  auto& admission = *s.handler->admission();
  auto refused = [&](const HttpResponse& r, const char* retry, const char* error) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(hdr(r, "Retry-After"), retry);
    EXPECT_EQ(hdr(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(nlohmann::json::parse(body(r))["error"], error);
  };
  auto first = s.offer("play");
  ASSERT_EQ(first.status, 201);
  // Two sessions are now connecting. The third offer is refused for the connecting bound (2 of 2)
  // although the total is just 2 of 3, hence the short Retry-After of 2.
  EXPECT_EQ(s.offer("push", "live/a").status, 201);
  EXPECT_EQ(admission.pending(), 2u);
  refused(s.offer("play"), "2", "Too many WebRTC sessions connecting");
  refused(s.offer("push", "live/b"), "2", "Too many WebRTC sessions connecting");
  EXPECT_EQ(s.factory->made.size(), 2u);
  // However many are turned away, one line says so until ten seconds have passed.
  EXPECT_EQ(logs.count("WebRTC turned away 1 offer(s) with 503: 2 sessions, 2 not yet connected (max_sessions 3, "
                       "max_pending_sessions 2)"),
            1u);
  EXPECT_EQ(logs.count("WebRTC turned away"), 1u);

  // Connecting leaves the total alone and lowers the pending count, so another offer fits: 3
  // sessions, 2 pending.
  s.factory->made[0]->set_state(PeerState::Connected);
  EXPECT_EQ(admission.pending(), 1u);
  EXPECT_EQ(s.offer("play").status, 201);
  EXPECT_EQ(admission.sessions(), 3u);
  // One place for connecting is free again (1 of 2), so the next refusal comes from the total of 3
  // and carries the longer Retry-After.
  s.factory->made[2]->set_state(PeerState::Connected);
  refused(s.offer("play"), "30", "Too many WebRTC sessions");
  EXPECT_EQ(s.factory->made.size(), 3u);

  // A deleted session and a failed one give their places back; a failed offer keeps none.
  EXPECT_EQ(s.call("DELETE", hdr(first, "Location").substr(7)).status, 200);
  EXPECT_EQ(admission.sessions(), 2u);
  // This is the push session, still connecting, so its failure lowers both counts: sessions from 2
  // to 1, pending from 1 to 0.
  s.factory->made[1]->set_state(PeerState::Failed);
  // Lets work queued by the state change run before the counts are read.
  s.io.poll();
  s.io.restart();
  EXPECT_EQ(admission.sessions(), 1u);
  EXPECT_EQ(admission.pending(), 0u);
  s.factory->fail_answers = true;
  // The place taken for this offer has to be returned on the error path, or each failed offer
  // would use one up for good.
  EXPECT_EQ(s.offer("push", "live/c").status, 400);
  EXPECT_EQ(admission.sessions(), 1u);
  EXPECT_EQ(admission.pending(), 0u);
}

// The offers turned away that no line has counted yet are counted once, after a pause in which
// no session has ended.
TEST(WebRtcAdmission, RefusalsAreCountedOnceAfterABurstHasEnded) {
  ostrivel::testing::LogCapture logs;
  asio::io_context io;
  auto admission = std::make_shared<SessionAdmission>(SessionLimits{4, 4}, io.get_executor());
  std::vector<std::shared_ptr<SessionTicket>> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(*admission->admit());
  // Called twice on purpose: a ticket leaves the pending count once, so 4 becomes 3 and not 2.
  tickets[0]->established();
  tickets[0]->established();
  EXPECT_EQ(admission->pending(), 3u);
  // All four sessions are taken, so each refusal is Full. The first is logged at once and the
  // other two are held back for a later line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admission->admit().error(), SessionAdmission::Refusal::Full);
  EXPECT_EQ(logs.count("WebRTC turned away 1 offer(s) with 503: 4 sessions, 3 not yet connected"), 1u);
  // Dropping a ticket ends its session; no explicit release is needed.
  tickets.erase(tickets.begin(), tickets.begin() + 2);
  io.run_for(SessionAdmission::kQuiet / 2);
  // The last two sessions end half a pause after the first two, which starts the pause again.
  tickets.clear();
  EXPECT_EQ(admission->sessions(), 0u);
  EXPECT_EQ(admission->pending(), 0u);
  // Now 1.25 pauses after the first two ended but 0.75 after the last, so the held line must still
  // be missing.
  io.run_for(SessionAdmission::kQuiet * 3 / 4);
  EXPECT_EQ(logs.count("WebRTC turned away"), 1u);  // the last session ended less than the pause ago
  // 1.75 pauses after the last end, the line appears with the 2 refusals not yet counted and with
  // counts of zero.
  io.run_for(SessionAdmission::kQuiet);
  EXPECT_EQ(logs.count("WebRTC turned away 2 offer(s) with 503: 0 sessions, 0 not yet connected"), 1u);
  EXPECT_EQ(logs.count("WebRTC turned away"), 2u);
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(logs.count("WebRTC turned away"), 2u);
}

// A crowd within max_sessions that finds the connecting places full waits its turn: each place
// that comes free (a session connected or gone) goes to the offer that has waited longest; an offer
// still waiting when the wait ends is turned away, and none waits once the sessions are full.
TEST(WebRtcAdmission, OffersWaitInTurnForAConnectingPlace) {
  asio::io_context io;
  auto admission =
      std::make_shared<SessionAdmission>(SessionLimits{5, 2, std::chrono::milliseconds(300)}, io.get_executor());
  auto step = [&](int ms) {
    // The previous run_for may have stopped the context by running out of work, so it is restarted
    // before each step.
    io.restart();
    io.run_for(std::chrono::milliseconds(ms));
  };
  std::vector<std::shared_ptr<SessionTicket>> first;
  // Takes both connecting places, so the four offers below find none free.
  for (int i = 0; i < 2; ++i) first.push_back(*admission->admit());
  std::vector<std::optional<ostrivel::Result<std::shared_ptr<SessionTicket>, SessionAdmission::Refusal>>> got(4);
  // `i` is captured by value because the coroutines run after the loop is over. `got` is captured
  // by reference and must outlive each step that runs them.
  for (std::size_t i = 0; i < got.size(); ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> { got[i] = co_await admission->admit_waiting(); },
                   asio::detached);
  step(20);
  // Three wait (with the two sessions they fill max_sessions); the fourth is refused at once.
  EXPECT_EQ(admission->waiting(), 3u);
  ASSERT_TRUE(got[3].has_value());
  EXPECT_EQ(got[3]->error(), SessionAdmission::Refusal::Full);
  // Just two sessions exist, yet the answer is Full: waiting offers count against max_sessions, 2
  // + 3 = 5.
  EXPECT_EQ(admission->admit().error(), SessionAdmission::Refusal::Full);

  first[0]->established();  // a place comes free: the first in line takes it
  step(20);
  ASSERT_TRUE(got[0].has_value() && got[0]->ok());
  EXPECT_FALSE(got[1].has_value());
  // Letting go of the ticket without established() must wake the next waiter just as a connection
  // does.
  first[1].reset();  // a session that leaves while connecting frees its place too
  step(20);
  ASSERT_TRUE(got[1].has_value() && got[1]->ok());
  // The three are first[0], got[0] and got[1]; the last two have not connected, which gives 2
  // pending.
  EXPECT_EQ(admission->sessions(), 3u);
  EXPECT_EQ(admission->pending(), 2u);

  // The wait is 300 ms and 60 ms of it have passed, so this step runs well beyond its end.
  step(400);  // no place for the last one within its wait
  ASSERT_TRUE(got[2].has_value());
  // Pending and not Full: 3 of 5 sessions are in use, and what was lacking was a connecting place.
  EXPECT_EQ(got[2]->error(), SessionAdmission::Refusal::Pending);
  EXPECT_EQ(admission->waiting(), 0u);
  EXPECT_EQ(admission->sessions(), 3u);
}

TEST(WebRtcSessionOps, TrickleChecksIfMatchAndCandidates) {
  Shell s;
  for (std::string kind : {"push", "play"}) {
    auto created = s.offer(kind);
    const std::string loc = hdr(created, "Location");
    // Location begins with "/webrtc", 7 characters that the handler's own routes do not have.
    const std::string path = loc.substr(7);
    const std::string etag = hdr(created, "ETag");
    // The Shell is shared by both kinds, so the newest peer is the one that belongs to this offer.
    auto& peer = *s.factory->made.back();
    const std::string cand = "a=candidate:1 1 UDP 2130706431 127.0.0.1 50000 typ host\r\n";

    auto wrong = s.call("PATCH", path, cand, {{"If-Match", "\"nope\""}});
    EXPECT_EQ(wrong.status, 400) << kind;
    EXPECT_EQ(body(wrong), R"({"error":"ETag mismatch"})");
    // The quotes are part of the comparison: the right tag without them is a mismatch, and no
    // candidate may be passed on.
    auto unquoted = s.call("PATCH", path, cand, {{"if-match", etag.substr(1, etag.size() - 2)}});
    EXPECT_EQ(unquoted.status, 400);
    EXPECT_TRUE(peer.candidates.empty());

    auto ok = s.call("PATCH", path, cand, {{"If-Match", etag}});
    EXPECT_EQ(ok.status, 204);
    EXPECT_EQ(hdr(ok, "ETag"), etag);
    EXPECT_EQ(peer.candidates.size(), 1u);

    // A body of blanks is a valid PATCH without candidates. It also shows that If-Match is
    // optional.
    EXPECT_EQ(s.call("PATCH", path, " \r\n\t").status, 204);
    auto bad = s.call("PATCH", path, "candidate:x");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(nlohmann::json::parse(body(bad))["error"].get<std::string>().rfind(
                  "Failed to add ICE candidate: ICE error: Failed to parse ICE candidate: ", 0),
              0u);
    // Still the one candidate from before: neither the blank body nor the malformed line reached
    // the peer.
    EXPECT_EQ(peer.candidates.size(), 1u);
  }
}

TEST(WebRtcSessionOps, DeleteChecksIfMatchClosesAndForgets) {
  for (std::string kind : {"play", "push"}) {
    ostrivel::testing::LogCapture logs;
    Shell s;
    auto created = s.offer(kind);
    const std::string path = hdr(created, "Location").substr(7);
    // Drops "/play/" or "/push/", 6 characters each.
    const std::string id = path.substr(6);
    auto& peer = *s.factory->made.back();
    // The close runs after the record is gone and outside the registry's lock (which this would
    // otherwise deadlock on).
    std::optional<std::size_t> registered_at_close;
    // Called from inside the peer's close. A size of 0 there proves that the record was removed
    // first.
    peer.on_close = [&] { registered_at_close = s.handler->sessions()->size(); };

    // A wrong tag must leave the session registered and its peer open.
    EXPECT_EQ(s.call("DELETE", path, {}, {{"If-Match", "\"other\""}}).status, 400) << kind;
    EXPECT_EQ(s.handler->sessions()->size(), 1u);
    EXPECT_EQ(peer.closes, 0);
    auto del = s.call("DELETE", path, {}, {{"If-Match", hdr(created, "ETag")}});
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(body(del), R"({"status":"deleted"})");
    EXPECT_EQ(hdr(del, "Access-Control-Allow-Origin"), "*");
    // The fake's close raises Closed, which the shell also watches; that notification must not
    // lead to a second close.
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(registered_at_close, 0u);
    EXPECT_EQ(s.handler->sessions()->size(), 0u);
    EXPECT_TRUE(logs.contains((kind == "play" ? "WHEP session " : "WHIP session ") + id + " deleted"));
    EXPECT_EQ(s.call("DELETE", path).status, 404);
    EXPECT_EQ(s.call("PATCH", path, "candidate:1 1 udp 1 127.0.0.1 1 typ host").status, 404);
  }
}

TEST(WebRtcSessionOps, OnlyTheOfferingAddressChangesOrEndsItsSession) {
  // The statistics name every session's id: another address that read it may not end the
  // session, nor add candidates to it.
  struct Case {
    const char* offerer;
    const char* caller;
    bool owner;
  };
  // An IPv4 address and its ::ffff: form count as the same caller. 2001:db8::1 and ::2 also count
  // as one, while 2001:db8:0:1::1, which differs in the fourth group, does not. A caller without
  // an address owns nothing here.
  for (const Case c : {Case{"10.0.0.1", "10.0.0.2", false}, Case{"10.0.0.1", "::ffff:10.0.0.1", true},
                       Case{"2001:db8::1", "2001:db8::2", true}, Case{"2001:db8::1", "2001:db8:0:1::1", false},
                       Case{"10.0.0.1", "", false}}) {
    for (std::string kind : {"play", "push"}) {
      SCOPED_TRACE(std::string(c.offerer) + " / " + c.caller + " " + kind);
      Shell s;
      auto created = s.call("POST", "/" + kind + "/live/test", kOffer, {{"Content-Type", "application/sdp"}}, {},
                            c.offerer);
      ASSERT_EQ(created.status, 201);
      const std::string path = hdr(created, "Location").substr(7);
      // A blank body would give the owner 204, so the status depends on ownership alone. Others
      // get 404, the same answer as for an unknown id.
      const auto patch = s.call("PATCH", path, " ", {}, {}, c.caller);
      EXPECT_EQ(patch.status, c.owner ? 204 : 404);
      const auto del = s.call("DELETE", path, {}, {}, {}, c.caller);
      EXPECT_EQ(del.status, c.owner ? 200 : 404);
      EXPECT_EQ(s.handler->sessions()->size(), c.owner ? 0u : 1u);
      if (!c.owner) {
        // The refused attempts left the session usable by the one who offered it.
        EXPECT_EQ(s.call("DELETE", path, {}, {}, {}, c.offerer).status, 200);
      }
    }
  }
}

// Knowing a session's URL is not enough: a page of another origin, which runs at its visitor's
// own address, is refused; the page that made the session and the administrator (loopback with
// the login off) may end it. The list shows the ids only to whom the guard lets act.
TEST(WebRtcSessionOps, APageOfAnotherOriginEndsNoSession) {
  struct Case {
    const char* name;
    const char* maker_origin;  // nullptr: a client that is no page
    const char* caller;
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {"foreign page at the maker's address", nullptr, "10.0.0.1", "http://evil.example", 403},
      {"foreign page on loopback", nullptr, "127.0.0.1", "http://evil.example", 403},
      {"another page than the maker's", "https://app.example", "10.0.0.1", "http://evil.example", 403},
      {"the maker's page", "https://app.example", "10.0.0.1", "https://APP.example", 200},
      {"the maker's address without its page", "https://app.example", "10.0.0.1", std::nullopt, 404},
      {"the maker", nullptr, "10.0.0.1", std::nullopt, 200},
      {"the administrator on loopback", "https://app.example", "127.0.0.1", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell s;
    ostrivel::sdk::http::HeaderMap made{{"Content-Type", "application/sdp"}};
    // The header is added just for rows made by a page; its absence is what marks the maker as
    // another kind of client.
    if (c.maker_origin) made.emplace("Origin", c.maker_origin);
    auto created = s.call("POST", "/push/live/test", kOffer, made, {}, "10.0.0.1");
    ASSERT_EQ(created.status, 201);
    const std::string path = hdr(created, "Location").substr(7);
    ostrivel::sdk::http::HeaderMap asked;
    if (c.origin) asked.emplace("Origin", *c.origin);
    EXPECT_EQ(s.call("DELETE", path, {}, asked, {}, c.caller).status, c.status);
    EXPECT_EQ(s.handler->sessions()->size(), c.status == 200 ? 0u : 1u);
  }
  Shell s;
  auto created = s.call("POST", "/push/live/test", kOffer, {{"Content-Type", "application/sdp"}}, {}, "10.0.0.1");
  const std::string id = hdr(created, "Location").substr(std::string("/webrtc/push/").size());
  s.handler->stats()->apply_sample(id, transport::StatsReport{}, 1);  // a row, as the sampler makes it
  // Even the address that made the session does not see its id in the list. Loopback does, but not
  // when the request carries a foreign Origin.
  EXPECT_EQ(body(s.call("GET", "/stats", {}, {}, {}, "10.0.0.1")).find(id), std::string::npos);
  EXPECT_EQ(body(s.call("GET", "/stats", {}, {{"Origin", "http://evil.example"}}, {}, "127.0.0.1")).find(id),
            std::string::npos);
  EXPECT_NE(body(s.call("GET", "/stats", {}, {}, {}, "127.0.0.1")).find(id), std::string::npos);
}

TEST(WebRtcSessionOps, FailedOrClosedPeerLeavesTheRegistry) {
  for (auto final_state : {PeerState::Failed, PeerState::Closed}) {
    ostrivel::testing::LogCapture logs;
    Shell s;
    auto a = s.offer("play");
    auto b = s.offer("push");
    ASSERT_EQ(s.handler->sessions()->size(), 2u);
    auto& peer = *s.factory->made[0];
    peer.set_state(PeerState::Connected);
    // Disconnected is not final, since a connection may recover from it, so both sessions must
    // still be there afterwards.
    peer.set_state(PeerState::Disconnected);
    s.io.poll();
    s.io.restart();
    EXPECT_EQ(s.handler->sessions()->size(), 2u);
    peer.set_state(final_state);
    s.io.poll();
    s.io.restart();
    EXPECT_EQ(s.handler->sessions()->size(), 1u);
    // At least one, not exactly one: in the Closed round the peer had already reported its end
    // before the shell closed it.
    EXPECT_GE(peer.closes, 1);
    EXPECT_EQ(s.call("DELETE", hdr(a, "Location").substr(7)).status, 404);
    // The other session, a push, was not touched by the first one's end and can still be deleted
    // normally.
    EXPECT_EQ(s.call("DELETE", hdr(b, "Location").substr(7)).status, 200);
  }
}

}  // namespace
}  // namespace plugin_webrtc

namespace plugin_webrtc {
namespace {

TEST(WhipPublication, LivePublisherKeepsItsPathStaleOnesAreTakenOver) {
  Shell s;
  // The reply's session stays in the handler's registry, which makes this publisher a live one for
  // the next offer.
  ASSERT_EQ(s.offer("push", "live/w").status, 201);
  auto second = s.offer("push", "live/w");
  EXPECT_EQ(second.status, 400);
  EXPECT_NE(body(second).find("Stream live/w already exists (type=whip, "), std::string::npos) << body(second);

  // A WHIP publication whose session is gone is stale and taken over; another protocol's is not.
  auto stale = std::make_shared<LockedFake>();
  stale->fake.type = "whip";
  // Subscribers do not keep a stale publication in place; what counts is that no session stands
  // behind it.
  stale->fake.subscribers = 3;
  s.manager->publishers["live/s"] = stale;
  EXPECT_EQ(s.offer("push", "live/s").status, 201);
  // The old publisher has to be unpublished before the new one is published, because the manager
  // refuses a path that is taken.
  EXPECT_EQ(s.manager->unpublished, std::vector<std::string>{"live/s"});
  auto rtmp = std::make_shared<LockedFake>();
  rtmp->fake.type = "rtmp";
  s.manager->publishers["live/r"] = rtmp;
  auto refused = s.offer("push", "live/r");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(body(refused).find("already exists (type=rtmp"), std::string::npos) << body(refused);
  // Compares pointers: the very same publisher must still be there, not a replacement at the same
  // path.
  EXPECT_EQ(s.manager->publishers["live/r"], rtmp);
}

TEST(WhipPublication, EndingASessionNeverUnpublishesANewerPublisher) {
  auto manager = std::make_shared<FakeManager>();
  auto ours = manager->publish_as_plugin("live/w", "webrtc");
  ASSERT_TRUE(ours);
  {
    WhipSession session("live/w", new_session_id(), manager);
    // The slot ties the session to one particular publisher. When the session is destroyed at the
    // end of the block, it unpublishes the path if that publisher is still the one there.
    session.publisher_slot().put(*ours);
    manager->publishers["live/w"] = std::make_shared<LockedFake>();  // a newer publisher took the path
  }
  EXPECT_TRUE(manager->unpublished.empty());
  {
    WhipSession session("live/w", new_session_id(), manager);
    // This time the slot holds the current publisher, so the same destructor must unpublish, and
    // once.
    session.publisher_slot().put(manager->get_publisher("live/w"));
  }
  EXPECT_EQ(manager->unpublished, std::vector<std::string>{"live/w"});
}

TEST(WhepOffer, MissingStreamAndUncarriableOfferAreRefused) {
  Shell s;
  // Checked before a peer connection is made, as the empty factory list below shows.
  s.manager->streams_exist = false;
  auto r = s.offer("play", "live/none");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r), R"({"error":"WHEP offer processing failed: Stream not found: live/none","path":"live/none"})");
  EXPECT_TRUE(s.factory->made.empty());
  s.manager->streams_exist = true;
  std::string vp8 = kOffer;
  // Changes the codec name in the rtpmap line, so the offer is still well-formed SDP but has no
  // H264 to send with.
  vp8.replace(vp8.find("H264"), 4, "VP8");
  r = s.call("POST", "/play/live/test", vp8, {{"Content-Type", "application/sdp"}});
  EXPECT_EQ(r.status, 400);
  // The message has to name the codec that was missing, so that the client can tell why it was
  // refused.
  EXPECT_NE(body(r).find("H264"), std::string::npos) << body(r);
}

}  // namespace
}  // namespace plugin_webrtc
