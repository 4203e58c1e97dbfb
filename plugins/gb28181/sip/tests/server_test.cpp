#include <gtest/gtest.h>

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
  EXPECT_EQ(dev.recv_response()->status_code, 481);
  // A 401 for a REGISTER this server never sent gets no digest.
  dev.send(srv.port(), "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:1;received=8.8.8.8\r\nFrom: <sip:a@b>\r\n"
                       "To: <sip:a@b>\r\nCall-ID: reg_1\r\nCSeq: 1 REGISTER\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                       "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(dev.recv(300));
  EXPECT_FALSE(srv.server->learned_public_ip());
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
  auto session = srv.sessions->get_session(inv->session_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->stream_path, inv->stream_path);
  dev.send(srv.port(), answer(inv->session_id, channel));  // retransmission: ACK only
  EXPECT_EQ(dev.recv()->method, SipMethod::Ack);
  EXPECT_EQ(srv.sessions->sessions().size(), 1u);

  auto bye = srv.run(srv.server->send_bye(kDevice, channel));
  ASSERT_TRUE(bye.ok()) << bye.error().to_string();
  auto b = dev.recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header("cseq"), "2 BYE");
  EXPECT_FALSE(srv.sessions->get_session(inv->session_id));
  EXPECT_FALSE(srv.rtp->port_of(inv->session_id));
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
