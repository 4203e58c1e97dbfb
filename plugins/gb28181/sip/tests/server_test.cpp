#include <gtest/gtest.h>

#include <functional>

#include "base/testing/log_capture.hpp"
#include "base/text.hpp"
#include "sip/tests/fixture.hpp"

using namespace gbtest;
using namespace std::chrono_literals;

namespace {
std::string keepalive() {
  return "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>1</SN>\n<DeviceID>" +
         std::string(kDevice) + "</DeviceID>\n<Status>OK</Status>\n</Notify>\n";
}
std::string catalog(int sn, int sum, std::initializer_list<const char*> ids) {
  std::string b = "<?xml version=\"1.0\"?>\n<Response><CmdType>Catalog</CmdType><SN>" + std::to_string(sn) + "</SN><DeviceID>" +
                  kDevice + "</DeviceID><SumNum>" + std::to_string(sum) + "</SumNum><DeviceList Num=\"1\">";
  for (auto id : ids) b += std::string("<Item><DeviceID>") + id + "</DeviceID><Name>c</Name><Status>ON</Status></Item>";
  return b + "</DeviceList></Response>";
}
GbDevice device_at(const char* ip, std::uint16_t port) {
  GbDevice d;
  d.device_id = kDevice;
  d.sip_addr = Endpoint(boost::asio::ip::make_address(ip), port);
  return d;
}
}  // namespace

TEST(SipServer, RegisterThenQueriesAndCatalogOverTwoMessages) {
  ServerRunner srv(SipServerSettings{});
  UdpPeer dev;
  dev.send(srv.port(), request("REGISTER", dev.port, "r1"));
  auto ok = dev.recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status_code, 200);
  EXPECT_NE(ok->header("to")->find(";tag="), std::string::npos);
  auto reg = dev.recv();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->method, SipMethod::Register);
  EXPECT_EQ(reg->header("call-id")->rfind("reg_", 0), 0u);
  auto info = dev.recv();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->header("cseq"), "1 MESSAGE");
  EXPECT_NE(info->body.find("<CmdType>DeviceInfo</CmdType>"), std::string::npos);
  auto cat = dev.recv();
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->header("cseq"), "2 MESSAGE");

  dev.send(srv.port(), request("MESSAGE", dev.port, "m1", {}, catalog(7, 3, {"34020000001310000001", "34020000001310000002"})));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  EXPECT_TRUE(srv.devices->get_device(kDevice)->channels.empty());
  dev.send(srv.port(), request("MESSAGE", dev.port, "m2", {}, catalog(7, 3, {"34020000001310000003"})));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  EXPECT_EQ(srv.devices->get_device(kDevice)->channels.size(), 3u);

  dev.send(srv.port(), request("OPTIONS", dev.port, "o1"));
  EXPECT_FALSE(dev.recv(300));
  dev.send(srv.port(), request("REGISTER", dev.port, "r2", "Expires: 0\r\n"));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  EXPECT_FALSE(srv.devices->get_device(kDevice));
}

// A REGISTER whose Expires cannot be read registers for the default hour; then a registered
// device's own INVITE with a PS offer is answered 200 with the server's SDP, and the server goes
// on serving.
TEST(SipServer, MalformedExpiresAndARegisteredDevicesInvite) {
  ServerRunner srv(SipServerSettings{});
  UdpPeer dev;
  for (const char* value : {"-1", "abc", "1e300", "4294967296", ""}) {
    SCOPED_TRACE(value);
    dev.send(srv.port(), request("REGISTER", dev.port, std::string("e") + value, std::string("Expires: ") + value + "\r\n"));
    auto r = dev.recv_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 200);
    EXPECT_TRUE(srv.devices->get_device(kDevice));
  }
  dev.send(srv.port(), request("REGISTER", dev.port, "r1", "Expires: +60\r\n"));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  ASSERT_TRUE(srv.devices->get_device(kDevice));
  const std::string offer =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 30000 RTP/AVP 96\r\n"
      "a=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n";
  for (int i = 0; i < 3; ++i) {
    dev.send(srv.port(), request("INVITE", dev.port, "own" + std::to_string(i), {}, offer));
    std::optional<SipMessage> answer;
    for (int tries = 0; tries < 5 && !(answer && answer->header("call-id") == "own" + std::to_string(i)); ++tries)
      answer = dev.recv_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status_code, 200);
    EXPECT_NE(answer->body.find("a=rtpmap:96 PS/90000"), std::string::npos);
  }
  dev.send(srv.port(), request("MESSAGE", dev.port, "k1", {}, keepalive()));
  std::optional<SipMessage> ok;
  for (int tries = 0; tries < 5 && !(ok && ok->header("call-id") == "k1"); ++tries) ok = dev.recv_response();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status_code, 200);
}

// The INVITEs devices send themselves hold a bounded number of media ports, per device and per
// source address; past a bound an INVITE gets 486 and takes no port. The same INVITE again keeps
// its port, a BYE gives it back, and so does the media side releasing a silent session.
TEST(SipServer, DeviceInvitesAreBoundedPerDeviceAndPerAddress) {
  SipServerSettings s;
  s.max_sessions_per_device = 2;
  s.max_sessions_per_ip = 3;
  ServerRunner srv(s);
  UdpPeer dev;
  const std::string other = "34020000001320000099";
  GbDevice a = device_at("127.0.0.1", dev.port), b = a;
  b.device_id = other;
  srv.devices->register_device(a);
  srv.devices->register_device(b);
  auto invite = [&](const std::string& call_id, std::string_view device = kDevice) {
    dev.send(srv.port(), request("INVITE", dev.port, call_id, {}, {}, device));
    std::optional<SipMessage> answer;
    for (int tries = 0; tries < 8 && !(answer && answer->header("call-id") == call_id); ++tries)
      answer = dev.recv_response();
    return answer ? answer->status_code.value_or(0) : 0;
  };
  struct Case {
    std::string call_id;
    std::string device;
    int status;
    std::size_t ports;  // held after it
  } cases[] = {
      {"a1", kDevice, 200, 1}, {"a2", kDevice, 200, 2}, {"a3", kDevice, 486, 2},
      {"a2", kDevice, 200, 2},  // a retransmission: the port it has
      {"b1", other, 200, 3},    {"b2", other, 486, 3},  // the address's bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_id);
    EXPECT_EQ(invite(c.call_id, c.device), c.status);
    EXPECT_EQ(srv.rtp->allocated(), c.ports);
  }
  dev.send(srv.port(), request("BYE", dev.port, "a1"));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  EXPECT_EQ(srv.rtp->allocated(), 2u);
  EXPECT_EQ(invite("a4"), 200);
  // The media side lets a silent session go: its place is free again.
  boost::asio::co_spawn(srv.io, srv.rtp->release_session("device-invite:b1"), boost::asio::use_future).get();
  EXPECT_EQ(invite("b3", other), 200);
  EXPECT_EQ(srv.rtp->allocated(), 3u);
}

// A device that names another device's Call-ID in its own INVITE gets nothing of that call: no
// answer with its port (so none of its media), and its BYE leaves the call as it is.
TEST(SipServer, AnotherDevicesCallIdIsRefused) {
  ServerRunner srv(SipServerSettings{});
  UdpPeer a, b("127.0.0.6");
  const std::string other = "34020000001320000098";
  GbDevice da = device_at("127.0.0.1", a.port), db = device_at("127.0.0.6", b.port);
  db.device_id = other;
  srv.devices->register_device(da);
  srv.devices->register_device(db);
  auto send = [&](UdpPeer& peer, std::string_view method, std::string_view device, std::string_view cseq) {
    peer.send(srv.port(), request(method, peer.port, "shared", {}, {}, device, cseq));
    std::optional<SipMessage> answer;
    for (int tries = 0; tries < 8 && !(answer && answer->header("cseq") == std::string(cseq) + " " + std::string(method));
         ++tries)
      answer = peer.recv_response();
    return answer ? answer->status_code.value_or(0) : 0;
  };
  EXPECT_EQ(send(a, "INVITE", kDevice, "1"), 200);
  EXPECT_EQ(srv.rtp->allocated(), 1u);
  EXPECT_EQ(send(b, "INVITE", other, "1"), 403);
  EXPECT_EQ(send(b, "BYE", other, "2"), 200);
  EXPECT_EQ(srv.rtp->allocated(), 1u);  // still the first device's
  EXPECT_EQ(send(a, "INVITE", kDevice, "1"), 200);  // its own retransmission keeps the port
  EXPECT_EQ(send(a, "BYE", kDevice, "2"), 200);
  EXPECT_EQ(srv.rtp->allocated(), 0u);
  EXPECT_EQ(send(b, "INVITE", other, "3"), 200);  // the Call-ID is free again
  EXPECT_EQ(srv.rtp->allocated(), 1u);
}

TEST(SipServer, SenderChecks) {
  SipServerSettings s;
  s.password = "pw";  // no auto-registration
  ServerRunner srv(s);
  UdpPeer dev;
  // An unregistered device's INVITE and MESSAGE: 404, no port.
  dev.send(srv.port(), request("INVITE", dev.port, "i1"));
  EXPECT_EQ(dev.recv_response()->status_code, 404);
  dev.send(srv.port(), request("MESSAGE", dev.port, "m0", {}, keepalive()));
  EXPECT_EQ(dev.recv_response()->status_code, 404);
  // Registered at another address (nothing listens there): requests from here are refused.
  srv.devices->register_device(device_at("127.0.0.2", 5999));
  auto before = srv.devices->get_device(kDevice)->heartbeat;
  dev.send(srv.port(), request("MESSAGE", dev.port, "m1", {}, keepalive()));
  EXPECT_EQ(dev.recv_response()->status_code, 403);
  EXPECT_EQ(srv.devices->get_device(kDevice)->heartbeat, before);
  dev.send(srv.port(), request("INVITE", dev.port, "i2"));
  EXPECT_EQ(dev.recv_response()->status_code, 403);
  EXPECT_EQ(srv.rtp->allocated(), 0u);
  MediaSession ms;
  ms.call_id = "s1";
  ms.device_id = kDevice;
  srv.sessions->create_session(ms);
  dev.send(srv.port(), request("BYE", dev.port, "s1"));
  EXPECT_EQ(dev.recv_response()->status_code, 403);
  EXPECT_TRUE(srv.sessions->get_session("s1"));
  dev.send(srv.port(), request("BYE", dev.port, "nope"));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  // A 401 for a REGISTER this server never sent gets no digest.
  dev.send(srv.port(), "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:1;received=8.8.8.8\r\nFrom: <sip:a@b>\r\n"
                       "To: <sip:a@b>\r\nCall-ID: reg_1\r\nCSeq: 1 REGISTER\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                       "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(dev.recv(300));
  EXPECT_FALSE(srv.server->learned_public_ip());
}

// BYEs, MESSAGEs from an address that is not the device's, and SIP responses that answer nothing
// of ours: anyone can send them at will. Each is still answered as before, and the log gets a line
// per address and kind, not one per datagram.
TEST(SipServer, RequestsAnyoneCanRepeatAddALinePerAddressAndKind) {
  ostrivel::testing::LogCapture cap;
  ServerRunner srv(SipServerSettings{});
  UdpPeer peer("127.0.0.5");  // an address no other test of this binary speaks from
  srv.devices->register_device(device_at("127.0.0.2", 5999));
  MediaSession ms;
  ms.call_id = "theirs";
  ms.device_id = kDevice;
  srv.sessions->create_session(ms);
  constexpr int kEach = 30;
  struct Case {
    std::string_view what;
    std::function<std::string(int)> text;
    int status;  // 0: no answer expected
    std::string_view line;
  };
  const Case cases[] = {
      {"BYE of an unknown call", [&](int i) { return request("BYE", peer.port, "gone-" + std::to_string(i)); }, 200,
       "Handling BYE from"},
      {"BYE of another device's call", [&](int i) { return request("BYE", peer.port, "theirs", {}, {}, kDevice, std::to_string(i + 2)); },
       403, "does not come from its device"},
      {"MESSAGE for a device registered elsewhere",
       [&](int i) { return request("MESSAGE", peer.port, "m-" + std::to_string(i), {}, keepalive()); }, 403,
       "does not come from its registered address"},
      {"response to nothing", [&](int i) {
         return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.5:1;branch=z9hG4bK" + std::to_string(i) +
                "\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>;tag=2\r\nCall-ID: r-" + std::to_string(i) +
                "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
       }, 0, "Handling SIP response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    for (int i = 0; i < kEach; ++i) {
      peer.send(srv.port(), c.text(i));
      if (!c.status) continue;
      auto answer = peer.recv_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status_code, c.status);
    }
    if (!c.status) {
      EXPECT_FALSE(peer.recv(300));
    }
    EXPECT_LE(cap.count(c.line), 1u);
  }
  EXPECT_TRUE(srv.sessions->get_session("theirs"));
}

// Without a password, a live registration stays with its address: another address's REGISTER
// (or unregistration) is refused and the real camera keeps talking. A keepalive before REGISTER
// makes no device, and so fixes no media transport: the REGISTER's own transport does.
TEST(SipServer, RegisterFromAnotherAddressCannotTakeTheDeviceOver) {
  ServerRunner srv(SipServerSettings{});
  UdpPeer cam;
  UdpPeer intruder("127.0.0.7");
  cam.send(srv.port(), request("MESSAGE", cam.port, "k0", {}, keepalive()));
  EXPECT_EQ(cam.recv_response()->status_code, 404);
  EXPECT_FALSE(srv.devices->get_device(kDevice));
  cam.send(srv.port(), request("REGISTER", cam.port, "r1"));
  EXPECT_EQ(cam.recv_response()->status_code, 200);
  EXPECT_EQ(srv.devices->get_device(kDevice)->learned_transport, "udp");
  for (const char* extra : {"", "Expires: 0\r\n"}) {
    SCOPED_TRACE(extra);
    intruder.send(srv.port(), request("REGISTER", intruder.port, "x1", extra));
    EXPECT_EQ(intruder.recv_response()->status_code, 403);
    auto d = srv.devices->get_device(kDevice);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sip_addr.address().to_string(), "127.0.0.1");
    EXPECT_EQ(d->sip_addr.port(), cam.port);
  }
  cam.send(srv.port(), request("MESSAGE", cam.port, "k1", {}, keepalive()));
  EXPECT_EQ(cam.recv_response()->status_code, 200);
  // Once the registration has run out, a new address may register the id.
  auto d = *srv.devices->get_device(kDevice);
  d.registration_expires = std::chrono::steady_clock::now() - 1s;
  srv.devices->register_device(d);
  intruder.send(srv.port(), request("REGISTER", intruder.port, "x2"));
  EXPECT_EQ(intruder.recv_response()->status_code, 200);
  EXPECT_EQ(srv.devices->get_device(kDevice)->sip_addr.address().to_string(), "127.0.0.7");
}

// A device that has dropped out of the registry (silence, a restart) is not re-made by whoever
// sends a MESSAGE in its name: every MESSAGE for an id the registry does not hold gets 404 and
// leaves the registry as it was, with or without a password; only REGISTER brings it back.
TEST(SipServer, MessageForAnUnregisteredIdNeverMakesADevice) {
  for (bool with_password : {false, true}) {
    SCOPED_TRACE(with_password);
    SipServerSettings s;
    if (with_password) s.password = "pw";
    ServerRunner srv(s);
    UdpPeer cam;
    UdpPeer intruder("127.0.0.7");
    cam.send(srv.port(), request("REGISTER", cam.port, "r1"));
    if (with_password) {
      EXPECT_EQ(cam.recv_response()->status_code, 401);
      srv.devices->register_device(device_at("127.0.0.1", cam.port));
    } else {
      EXPECT_EQ(cam.recv_response()->status_code, 200);
    }
    ASSERT_TRUE(srv.devices->get_device(kDevice));
    // The registry forgets it, as the heartbeat monitor does after five time-outs.
    srv.devices->remove_device(kDevice);
    const std::string bodies[] = {keepalive(), catalog(3, 1, {"34020000001310000009"}),
                                  "<?xml version=\"1.0\"?>\n<Notify><CmdType>Alarm</CmdType><SN>4</SN></Notify>"};
    int n = 0;
    for (const auto& body : bodies) {
      intruder.send(srv.port(), request("MESSAGE", intruder.port, "x" + std::to_string(n++), {}, body));
      auto answer = intruder.recv_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status_code, 404);
      EXPECT_FALSE(srv.devices->get_device(kDevice));
    }
    // The real camera's keepalive is not enough either: it registers again.
    cam.send(srv.port(), request("MESSAGE", cam.port, "k1", {}, keepalive()));
    EXPECT_EQ(cam.recv_response()->status_code, 404);
    EXPECT_FALSE(srv.devices->get_device(kDevice));
    if (!with_password) {
      cam.send(srv.port(), request("REGISTER", cam.port, "r2"));
      EXPECT_EQ(cam.recv_response()->status_code, 200);
      auto d = srv.devices->get_device(kDevice);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->sip_addr.port(), cam.port);
      cam.send(srv.port(), request("MESSAGE", cam.port, "k2", {}, keepalive()));
      std::optional<SipMessage> ok;
      for (int i = 0; i < 5 && (!ok || !ok->is_response() || ok->header("call-id") != "k2"); ++i) ok = cam.recv();
      ASSERT_TRUE(ok);
      EXPECT_EQ(ok->status_code, 200);
    }
  }
}

TEST(SipServer, DigestRegister) {
  SipServerSettings s;
  s.password = "secret";
  ServerRunner srv(s);
  UdpPeer dev;
  dev.send(srv.port(), request("REGISTER", dev.port, "r1"));
  auto ch = dev.recv_response();
  ASSERT_TRUE(ch);
  ASSERT_EQ(ch->status_code, 401);
  auto params = parse_digest_params(ch->header("www-authenticate").value());
  EXPECT_EQ(params["realm"], s.domain);
  EXPECT_EQ(params["qop"], "auth");
  auto auth_for = [&](const std::string& nc, const std::string& password) {
    DigestInput in{DigestAlgorithm::Md5, kDevice, s.domain, password, "REGISTER", "sip:34020000002000000001@3402000000",
                   params["nonce"], std::string("auth"), nc, "cn"};
    return "Authorization: " + build_authorization_header(in, "MD5", compute_digest_response(in), {}) + "\r\n";
  };
  dev.send(srv.port(), request("REGISTER", dev.port, "r1", auth_for("00000001", "wrong"), {}, kDevice, "2"));
  EXPECT_EQ(dev.recv_response()->status_code, 401);
  EXPECT_FALSE(srv.devices->get_device(kDevice));
  dev.send(srv.port(), request("REGISTER", dev.port, "r1", auth_for("00000001", "secret"), {}, kDevice, "3"));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  EXPECT_TRUE(srv.devices->get_device(kDevice));
  dev.send(srv.port(), request("REGISTER", dev.port, "r1", auth_for("00000001", "secret"), {}, kDevice, "4"));
  EXPECT_EQ(dev.recv_response()->status_code, 401);
}

TEST(SipServer, InviteAnswerAckAndSession) {
  ServerRunner srv(SipServerSettings{});
  UdpPeer dev;
  srv.devices->register_device(device_at("127.0.0.1", dev.port));
  const std::string channel = "34020000001310000001";
  auto inv = srv.run(srv.server->send_invite(kDevice, channel, MediaTransport::Udp));
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  EXPECT_EQ(inv->stream_path, "gb28181/" + std::string(kDevice) + "/" + channel);
  EXPECT_EQ(inv->ssrc, "0" + channel.substr(10));
  auto second = srv.run(srv.server->send_invite(kDevice, channel, MediaTransport::Udp));
  EXPECT_NE(second->session_id, inv->session_id);
  auto req = dev.recv();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, SipMethod::Invite);
  EXPECT_NE(req->body.find("m=video " + std::to_string(*srv.rtp->port_of(inv->session_id)) + " RTP/AVP 96"), std::string::npos);
  EXPECT_EQ(req->header("subject"), channel + ",34020000002000000001,0");
  dev.recv();  // the second INVITE

  auto answer = [&](const std::string& call_id, const std::string& to_user) {
    return "SIP/2.0 200 OK\r\nVia: " + req->header("via").value() + "\r\nFrom: " + req->header("from").value() +
           "\r\nTo: <sip:" + to_user + "@127.0.0.1>;tag=d1\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: 58\r\n\r\n"
           "v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 40000 RTP/AVP 96\r\ny=0100000001\r\n";
  };
  dev.send(srv.port(), answer(second->session_id, "34020000001310000009"));  // another channel: dropped
  EXPECT_FALSE(dev.recv(300));
  dev.send(srv.port(), answer(inv->session_id, channel));
  auto ack = dev.recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->method, SipMethod::Ack);
  ASSERT_TRUE(eventually([&] { return srv.sessions->get_session(inv->session_id).has_value(); }));
  auto session = srv.sessions->get_session(inv->session_id);
  EXPECT_EQ(session->stream_path, inv->stream_path);
  dev.send(srv.port(), answer(inv->session_id, channel));  // retransmission: ACK only
  EXPECT_EQ(dev.recv()->method, SipMethod::Ack);
  EXPECT_EQ(srv.sessions->sessions().size(), 1u);

  auto bye = srv.run(srv.server->send_bye(kDevice, channel));
  ASSERT_TRUE(bye.ok()) << bye.error().to_string();
  auto b = dev.recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header("cseq"), "2 BYE");
  EXPECT_TRUE(eventually([&] { return !srv.rtp->port_of(inv->session_id); }));
  EXPECT_FALSE(srv.sessions->get_session(inv->session_id));
}

TEST(SipServer, TcpModeRequiresTheDevicesConnection) {
  SipServerSettings s;
  s.network = SipNetwork::Tcp;
  ServerRunner srv(s);
  srv.devices->register_device(device_at("127.0.0.1", 5998));
  auto inv = srv.run(srv.server->send_invite(kDevice, std::nullopt, MediaTransport::TcpPassive));
  ASSERT_FALSE(inv.ok());
  EXPECT_NE(inv.error().to_string().find("No TCP connection"), std::string::npos);
  EXPECT_EQ(srv.rtp->allocated(), 0u);  // the port of the failed INVITE was given back
}

TEST(SipServer, AnswersTheDevicesChallengeTwicePerCallId) {
  SipServerSettings s;
  s.password = "secret";
  ServerRunner srv(s);
  UdpPeer dev;
  dev.send(srv.port(), request("REGISTER", dev.port, "r1"));
  auto ch = dev.recv_response();
  ASSERT_EQ(ch->status_code, 401);
  auto params = parse_digest_params(ch->header("www-authenticate").value());
  DigestInput in{DigestAlgorithm::Md5, kDevice, s.domain, "secret", "REGISTER", "sip:34020000002000000001@3402000000",
                 params["nonce"], std::string("auth"), "00000001", "cn"};
  dev.send(srv.port(), request("REGISTER", dev.port, "r1",
                               "Authorization: " + build_authorization_header(in, "MD5", compute_digest_response(in), {}) + "\r\n",
                               {}, kDevice, "2"));
  ASSERT_EQ(dev.recv_response()->status_code, 200);
  auto reg = dev.recv();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->method, SipMethod::Register);
  auto challenge = [&](const SipMessage& r) {
    return "SIP/2.0 401 Unauthorized\r\nVia: " + r.header("via").value() + "\r\nFrom: " + r.header("from").value() +
           "\r\nTo: " + r.header("to").value() + ";tag=x\r\nCall-ID: " + r.header("call-id").value() + "\r\nCSeq: " +
           r.header("cseq").value() + "\r\nWWW-Authenticate: Digest realm=\"dev\", nonce=\"dn\", qop=\"auth\"\r\n"
           "Content-Length: 0\r\n\r\n";
  };
  std::uint32_t cseq = 1;
  for (const char* nc : {"00000001", "00000002"}) {
    dev.send(srv.port(), challenge(*reg));
    std::optional<SipMessage> retry;
    for (int i = 0; i < 4 && (!retry || retry->method != SipMethod::Register); ++i) retry = dev.recv();
    ASSERT_TRUE(retry && retry->method == SipMethod::Register) << nc;
    EXPECT_EQ(retry->header("cseq"), std::to_string(++cseq) + " REGISTER");
    auto auth = parse_digest_params(retry->header("authorization").value());
    EXPECT_EQ(auth["nc"], nc);
    EXPECT_EQ(auth["username"], "34020000002000000001");
    DigestInput mine{DigestAlgorithm::Md5, auth["username"], "dev", "secret", "REGISTER", auth["uri"], "dn",
                     std::string("auth"), auth["nc"], auth["cnonce"]};
    EXPECT_EQ(auth["response"], compute_digest_response(mine));
    reg = retry;
  }
  dev.send(srv.port(), challenge(*reg));
  for (int i = 0; i < 3; ++i) {
    auto m = dev.recv(700);
    if (!m) break;
    EXPECT_NE(m->method, SipMethod::Register) << "a third answer to the challenge";
  }
}

TEST(SipServer, TcpFramingHandlesEachMessageOnce) {
  SipServerSettings s;
  s.network = SipNetwork::Tcp;
  ServerRunner srv(s);
  srv.devices->register_device(device_at("127.0.0.1", 5997));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto ka = [](const char* id) {
    std::string body = "<?xml version=\"1.0\"?>\n<Notify><CmdType>Keepalive</CmdType><SN>1</SN></Notify>";
    return request("MESSAGE", 1, id, {}, body);
  };
  std::string two = ka("t1") + ka("t2");
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  std::string three = ka("t3");
  for (std::size_t off : {0ul, 10ul, 60ul}) {
    auto end = off == 60 ? three.size() : (off == 0 ? 10 : 60);
    ::send(fd, three.data() + off, end - off, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string got;
  char buf[8192];
  for (int i = 0; i < 20; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t oks = 0;
  for (auto p = got.find("SIP/2.0 200 OK"); p != std::string::npos; p = got.find("SIP/2.0 200 OK", p + 1)) ++oks;
  EXPECT_EQ(oks, 3u) << got;
  for (const char* id : {"t1", "t2", "t3"}) EXPECT_NE(got.find(std::string("Call-ID: ") + id + "\r\n"), std::string::npos);
}

TEST(SipServer, ExpiredNonceIsStale) {
  SipServerSettings s;
  s.password = "secret";
  s.nonce_lifetime_secs = 1;
  ServerRunner srv(s);
  UdpPeer dev;
  dev.send(srv.port(), request("REGISTER", dev.port, "r1"));
  auto params = parse_digest_params(dev.recv_response()->header("www-authenticate").value());
  std::this_thread::sleep_for(1100ms);
  DigestInput in{DigestAlgorithm::Md5, kDevice, s.domain, "secret", "REGISTER", "sip:34020000002000000001@3402000000",
                 params["nonce"], std::string("auth"), "00000001", "cn"};
  dev.send(srv.port(), request("REGISTER", dev.port, "r1",
                               "Authorization: " + build_authorization_header(in, "MD5", compute_digest_response(in), {}) + "\r\n",
                               {}, kDevice, "2"));
  auto again = dev.recv_response();
  ASSERT_EQ(again->status_code, 401);
  auto fresh = parse_digest_params(again->header("www-authenticate").value());
  EXPECT_EQ(fresh["stale"], "true");
  EXPECT_NE(fresh["nonce"], params["nonce"]);
  EXPECT_FALSE(srv.devices->get_device(kDevice));
}

TEST(SipServer, CatalogPartsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::size_t channels;  // after the last part
  };
  auto item = [](const char* id, const char* status = "ON") {
    return std::string("<Item><DeviceID>") + id + "</DeviceID><Name>n</Name><Status>" + status + "</Status></Item>";
  };
  auto cat = [](int sn, const char* sum, const std::string& items) {
    return std::string("<?xml version=\"1.0\"?>\n<Response><CmdType>Catalog</CmdType><SN>") + std::to_string(sn) +
           "</SN><SumNum>" + sum + "</SumNum><DeviceList>" + items + "</DeviceList></Response>";
  };
  const Case cases[] = {
      {"two in one", {cat(1, "2", item("a") + item("b"))}, 2},
      {"repeated id counts once", {cat(1, "2", item("a") + item("a")), cat(1, "2", item("b"))}, 2},
      {"item without DeviceID dropped", {cat(1, "1", "<Item><Name>x</Name></Item>" + item("a"))}, 1},
      {"new SN resets", {cat(1, "3", item("a") + item("b")), cat(2, "2", item("c") + item("d"))}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRunner srv(SipServerSettings{});
    UdpPeer dev;
    srv.devices->register_device(device_at("127.0.0.1", dev.port));
    int n = 0;
    for (const auto& b : c.bodies) {
      dev.send(srv.port(), request("MESSAGE", dev.port, "c" + std::to_string(n++), {}, b));
      ASSERT_EQ(dev.recv_response()->status_code, 200);
    }
    EXPECT_EQ(srv.devices->get_device(kDevice)->channels.size(), c.channels);
  }
}

// The address offered to a device for its media: private devices get the LAN address, devices
// on the Internet the first public one of learned, configured WAN, local route and the host's
// public address (configured public_ip or the engine's lookup); nothing private goes to them.
TEST(SipServer, MediaAddressOfferedToDevices) {
  struct Case {
    const char* device;
    const char* lan;
    const char* wan;
    const char* learned;  // Via received=, or empty
    std::optional<std::string> public_ip;  // the host's public address service, if any
    const char* expect;
  };
  const Case cases[] = {
      {"192.168.1.50", "192.168.1.10", "198.51.100.7", "198.51.100.4", std::string("198.51.100.9"), "192.168.1.10"},
      {"203.0.113.9", "192.168.1.10", "198.51.100.7", "198.51.100.4", std::nullopt, "198.51.100.4"},
      {"203.0.113.9", "192.168.1.10", "198.51.100.7", "", std::nullopt, "198.51.100.7"},
      {"100.64.3.3", "192.168.1.10", "198.51.100.7", "", std::nullopt, "198.51.100.7"},  // shared space is public
      {"203.0.113.9", "192.168.1.10", "10.1.1.1", "", std::string(" 198.51.100.9\n"), "198.51.100.9"},
      {"203.0.113.9", "192.168.1.10", "192.168.1.10", "", std::string("10.0.0.1"), "192.168.1.10"},
      {"203.0.113.9", "192.168.1.10", "10.1.1.1", "", std::nullopt, "192.168.1.10"},
      {"127.0.0.1", "0.0.0.0", "0.0.0.0", "", std::string("198.51.100.9"), "127.0.0.1"},
      {"::1", "0.0.0.0", "198.51.100.7", "", std::nullopt, "198.51.100.7"},
      {"::1", "0.0.0.0", "0.0.0.0", "", std::nullopt, "0.0.0.0"},
      // An IPv6 device never gets a local route from the IPv4 probe: the host's public address
      // (trimmed) is what is left for it, unless that is private too.
      {"2001:db8::9", "192.168.1.10", "10.1.1.1", "", std::string(" 198.51.100.9\n"), "198.51.100.9"},
      {"2001:db8::9", "192.168.1.10", "10.1.1.1", "", std::string("10.0.0.1"), "192.168.1.10"},
      {"2001:db8::9", "192.168.1.10", "10.1.1.1", "", std::string("not an address"), "192.168.1.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " lan " + c.lan + " wan " + c.wan);
    boost::asio::io_context io;
    SipServerSettings s;
    s.lan_ip = boost::asio::ip::make_address_v4(c.lan);
    s.wan_ip = boost::asio::ip::make_address_v4(c.wan);
    SipServices services{std::make_shared<MemoryDeviceRegistry>()};
    if (c.public_ip) {
      services.public_ip = [text = *c.public_ip]() -> boost::asio::awaitable<std::string> { co_return text; };
    }
    auto server = std::make_shared<SipServer>(io.get_executor(), s, services, ostrivel::async::CancellationToken());
    if (*c.learned) server->learn_public_ip_from_via(std::string("SIP/2.0/UDP 10.0.0.2:5060;received=") + c.learned);
    auto f = boost::asio::co_spawn(
        io, server->resolve_media_ip(Endpoint(boost::asio::ip::make_address(c.device), 5060)), boost::asio::use_future);
    io.run();
    // Where the host itself routes toward a public device from a public address, that address
    // comes before the host's public address service (this machine's routing, not the case's).
    std::string expect = c.expect;
    auto dev = boost::asio::ip::make_address(c.device);
    if (dev.is_v4() && is_routable_ip(dev) && *c.learned == 0 && !is_routable_ip(s.wan_ip)) {
      boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::v4());
      boost::system::error_code ec;
      probe.connect(Endpoint(dev, 5060), ec);
      auto local = ec ? boost::asio::ip::address() : probe.local_endpoint(ec).address();
      if (!ec && is_routable_ip(local)) expect = local.to_string();
    }
    EXPECT_EQ(f.get(), expect);
  }
}

// A catalog keeps at most the configured channels, whatever its SumNum says: the list is stored
// when it reaches the bound, the rest of that catalog is refused with one line, and a new SN is a
// new catalog.
TEST(SipServer, ACatalogStopsAtTheChannelBound) {
  ostrivel::testing::LogCapture cap;
  SipServerSettings s;
  s.max_channels_per_device = 3;
  ServerRunner srv(s);
  UdpPeer dev;
  srv.devices->register_device(device_at("127.0.0.1", dev.port));
  auto message = [&](const std::string& call_id, const std::string& body) {
    dev.send(srv.port(), request("MESSAGE", dev.port, call_id, {}, body));
    std::optional<SipMessage> answer;
    for (int tries = 0; tries < 8 && !(answer && answer->header("call-id") == call_id); ++tries)
      answer = dev.recv_response();
    return answer ? answer->status_code.value_or(0) : 0;
  };
  EXPECT_EQ(message("c1", catalog(9, 80000, {"34020000001310000001", "34020000001310000002"})), 200);
  EXPECT_TRUE(srv.devices->get_device(kDevice)->channels.empty());
  EXPECT_EQ(message("c2", catalog(9, 80000, {"34020000001310000003", "34020000001310000004"})), 200);
  EXPECT_EQ(srv.devices->get_device(kDevice)->channels.size(), 3u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(message("c" + std::to_string(3 + i), catalog(9, 80000, {"34020000001310000005"})), 200);
  auto kept = srv.devices->get_device(kDevice)->channels;
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.back().channel_id, "34020000001310000003");
  EXPECT_EQ(cap.count("is past its bound of 3 channels"), 1u);
  EXPECT_EQ(cap.count("announces 80000 channels; only 3 are kept"), 1u);
  EXPECT_EQ(message("d1", catalog(10, 1, {"34020000001310000009"})), 200);
  ASSERT_EQ(srv.devices->get_device(kDevice)->channels.size(), 1u);
}

// However many addresses call, the devices' own INVITEs leave half of the media range free.
TEST(SipServer, DeviceInvitesLeaveHalfTheMediaRange) {
  SipServerSettings s;
  s.rtp_port_min = 10000;
  s.rtp_port_max = 10005;
  s.max_sessions_per_device = 0;
  s.max_sessions_per_ip = 0;
  ServerRunner srv(s);
  UdpPeer dev;
  srv.devices->register_device(device_at("127.0.0.1", dev.port));
  auto invite = [&](const std::string& call_id) {
    dev.send(srv.port(), request("INVITE", dev.port, call_id));
    std::optional<SipMessage> answer;
    for (int tries = 0; tries < 8 && !(answer && answer->header("call-id") == call_id); ++tries)
      answer = dev.recv_response();
    return answer ? answer->status_code.value_or(0) : 0;
  };
  const int want[] = {200, 200, 200, 486, 486};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(invite("h" + std::to_string(i)), want[i]) << i;
  EXPECT_EQ(srv.rtp->allocated(), 3u);
}

// An id longer than any channel's is no channel; a long name is cut, never inside a character.
TEST(SipServer, CatalogItemsAreBoundedInSize) {
  ServerRunner srv(SipServerSettings{});
  UdpPeer dev;
  srv.devices->register_device(device_at("127.0.0.1", dev.port));
  std::string name(255, 'n');
  name += "\xC3\xA9xxxx";  // an "é" across the 256th byte
  const std::string body = "<?xml version=\"1.0\"?>\n<Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>" +
                           std::string(kDevice) + "</DeviceID><SumNum>1</SumNum><DeviceList Num=\"2\"><Item><DeviceID>" +
                           std::string(65, '1') + "</DeviceID><Name>x</Name></Item><Item><DeviceID>34020000001310000001" +
                           "</DeviceID><Name>" + name + "</Name></Item></DeviceList></Response>";
  dev.send(srv.port(), request("MESSAGE", dev.port, "c1", {}, body));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  std::vector<ChannelInfo> kept;
  for (int i = 0; i < 100 && kept.empty(); ++i) {
    kept = srv.devices->get_device(kDevice)->channels;
    if (kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, std::string(255, 'n'));
}

// A catalog as a GB2312 camera writes it (GB18030 names), and as a hostile one might (0xFF bytes,
// a character reference to a surrogate, a NUL raw or referenced, a name cut mid-character, a long one): every name
// kept is UTF-8, the long one cut at 256 bytes on a character, and the catalog is taken whole.
TEST(SipServer, CatalogNamesAreStoredAsUtf8) {
  ServerRunner srv(SipServerSettings{});
  UdpPeer dev;
  srv.devices->register_device(device_at("127.0.0.1", dev.port));
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> names[] = {
      {"\xD6\xD0\xD6\xD0", R + R + R + R},
      {"\xFF\xFF", R + R},
      {"Ref &#xD800; x", "Ref " + R + R + R + " x"},
      {std::string("a\0b", 3), "a" + R + "b"},
      {"&#0;", R},  // a reference to NUL reads as a raw NUL does
      {"n&#x00;m &#X0;", "n" + R + "m " + R},
      {"gate \xE4\xB8", "gate " + R},
      {std::string(400, '\xD6'), ""},  // 400 U+FFFD: 1,200 bytes, cut to 85 of them
  };
  std::string items;
  for (std::size_t i = 0; i < std::size(names); ++i)
    items += "<Item><DeviceID>3402000000131000000" + std::to_string(i + 1) + "</DeviceID><Name>" + names[i].first +
             "</Name><Status>ON</Status></Item>";
  const std::string body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response><CmdType>Catalog</CmdType><SN>1</SN>"
                           "<DeviceID>" + std::string(kDevice) + "</DeviceID><SumNum>" + std::to_string(std::size(names)) +
                           "</SumNum><DeviceList Num=\"" + std::to_string(std::size(names)) + "\">" + items + "</DeviceList></Response>";
  dev.send(srv.port(), request("MESSAGE", dev.port, "c1", {}, body));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  std::vector<ChannelInfo> kept;
  for (int i = 0; i < 100 && kept.size() < std::size(names); ++i) {
    kept = srv.devices->get_device(kDevice)->channels;
    if (kept.size() < std::size(names)) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_EQ(kept.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ostrivel::base::is_valid_utf8(kept[i].name));
    if (!names[i].second.empty()) {
      EXPECT_EQ(kept[i].name, names[i].second);
    }
  }
  std::string cut;
  for (int i = 0; i < 85; ++i) cut += R;
  EXPECT_EQ(kept.back().name, cut);
}

// CmdTypes outside the standard's set share one kind of line: 50 made-up ones write one.
TEST(SipServer, UnknownCmdTypesShareOneLine) {
  ostrivel::testing::LogCapture cap;
  ServerRunner srv(SipServerSettings{});
  UdpPeer dev("127.0.0.46");
  srv.devices->register_device(device_at("127.0.0.46", dev.port));
  for (int i = 0; i < 50; ++i) {
    const std::string body = "<?xml version=\"1.0\"?>\n<Notify><CmdType>Zz" + std::to_string(i) + "</CmdType><SN>" +
                             std::to_string(i) + "</SN></Notify>";
    dev.send(srv.port(), request("MESSAGE", dev.port, "z" + std::to_string(i), {}, body));
    ASSERT_EQ(dev.recv_response()->status_code, 200);
  }
  EXPECT_EQ(cap.count("with CmdType: 'Zz"), 1u);
  // A known one still has its own line.
  dev.send(srv.port(), request("MESSAGE", dev.port, "k", {}, keepalive()));
  ASSERT_EQ(dev.recv_response()->status_code, 200);
  EXPECT_EQ(cap.count("with CmdType: 'Keepalive'"), 1u);
}
