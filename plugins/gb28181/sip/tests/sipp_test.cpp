// sipp plays the camera against a SIP server hosted here, over loopback UDP and TCP.
#include <gtest/gtest.h>

#include "base/testing/peers.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "sip/tests/fixture.hpp"

using namespace gbtest;
namespace fs = std::filesystem;

namespace {
// The camera's dialogue, in order: a bare REGISTER draws the 401, and auth="true" makes sipp keep
// that challenge so that the second REGISTER can fill its [authentication] line from it. The CSeq
// rises from 1 to 2 to 20 under one Call-ID. The 2.5 second pause keeps sipp alive while the
// server sends requests of its own, before the Keepalive closes the call.
const char* kDeviceScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="gb28181 device">
  <send retrans="500"><![CDATA[
REGISTER sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:34020000001320000001@3402000000>;tag=[pid]dev[call_number]
To: <sip:34020000001320000001@3402000000>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:34020000001320000001@[local_ip]:[local_port]>
Max-Forwards: 70
Expires: 3600
Content-Length: 0

]]></send>
  <recv response="401" auth="true"/>
  <send retrans="500"><![CDATA[
REGISTER sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:34020000001320000001@3402000000>;tag=[pid]dev[call_number]
To: <sip:34020000001320000001@3402000000>
Call-ID: [call_id]
CSeq: 2 REGISTER
Contact: <sip:34020000001320000001@[local_ip]:[local_port]>
[authentication]
Max-Forwards: 70
Expires: 3600
Content-Length: 0

]]></send>
  <recv response="200"/>
  <pause milliseconds="2500"/>
  <send retrans="500"><![CDATA[
MESSAGE sip:34020000002000000001@3402000000 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
From: <sip:34020000001320000001@3402000000>;tag=[pid]dev[call_number]
To: <sip:34020000002000000001@3402000000>
Call-ID: [call_id]
CSeq: 20 MESSAGE
Content-Type: Application/MANSCDP+xml
Max-Forwards: 70
Content-Length: [len]

<?xml version="1.0" encoding="GB2312"?>
<Notify>
<CmdType>Keepalive</CmdType>
<SN>5</SN>
<DeviceID>34020000001320000001</DeviceID>
<Status>OK</Status>
</Notify>
]]></send>
  <recv response="200"/>
</scenario>
)";

// The server's own REGISTER and queries carry Call-IDs of their own: sipp answers them here.
const char* kAnswerScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answer server requests">
  <recv request="REGISTER|MESSAGE" regexp_match="true"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]ans[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

// Reads the file in one go through its stream buffer. A file that can't be opened yields an empty
// string, not an error, so a search in the result simply finds nothing.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

class SippDevice : public ::testing::TestWithParam<SipNetwork> {};

TEST_P(SippDevice, RegistersWithDigestAndKeepsAlive) {
  if (std::system("command -v sipp >/dev/null 2>&1") != 0) OSTRIVEL_SKIP_WITHOUT_PEER("sipp (sip-tester) not installed");
  // The process id and the transport number keep runs apart. The checks below search the log for
  // fixed lines, so a server.log shared with another run could satisfy them wrongly.
  auto dir = fs::temp_directory_path() / ("gb28181-sipp-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(GetParam())));
  fs::create_directories(dir);
  std::ofstream(dir / "device.xml") << kDeviceScenario;
  std::ofstream(dir / "answer.xml") << kAnswerScenario;
  ostrivel::set_log_level("debug");
  // The log file is attached before the server starts, so that it holds the whole exchange from
  // the first REGISTER.
  ASSERT_TRUE(ostrivel::add_log_file((dir / "server.log").string()));

  SipServerSettings s;
  // Has to equal the -ap value on the sipp command line, or the digest in the second REGISTER
  // won't match.
  s.password = "secret";
  s.network = GetParam();
  ServerRunner srv(s);
  ASSERT_NE(srv.port(), 0);
  // One call (-m 1) over a single socket, t1 for TCP or u1 for UDP. Requests outside that call go
  // to the -oocsf scenario. sipp's own limit of 20 seconds comes first; the outer 30 second limit
  // only matters if sipp hangs.
  std::string cmd = "timeout 30 sipp 127.0.0.1:" + std::to_string(srv.port()) + " -sf " + (dir / "device.xml").string() +
                    " -oocsf " + (dir / "answer.xml").string() + " -i 127.0.0.1 -p 0 -m 1 -timeout 20s -nostdin" +
                    " -au 34020000001320000001 -ap secret" + (GetParam() == SipNetwork::Tcp ? " -t t1" : " -t u1") + " > " +
                    (dir / "sipp.out").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  // The answer to the last keepalive leaves after its log line, but the line may reach the file
  // a moment after sipp has seen the answer and exited.
  constexpr std::string_view kKeepaliveLine = "Received MESSAGE from device 34020000001320000001 with CmdType: 'Keepalive'";
  auto log = slurp(dir / "server.log");
  // Polls for at most 40 x 50 ms, about 2 seconds. Running out of tries is no failure here: the
  // Keepalive check further down reports it.
  for (int i = 0; i < 40 && log.find(kKeepaliveLine) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = slurp(dir / "server.log");
  }
  // Prints at most the last 6000 characters of the log: with 10000 it starts at 4000. The size
  // test matters because the subtraction is unsigned and would wrap for a shorter log, making
  // substr throw.
  EXPECT_EQ(rc, 0) << slurp(dir / "sipp.out") << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  auto dev = srv.devices->get_device(kDevice);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->status, DeviceStatus::Online);
  // The 200 OK here answers a REGISTER sent by the server, so this line also shows that the
  // out-of-call scenario did its part.
  EXPECT_NE(log.find("Received 200 OK for REGISTER from"), std::string::npos);
  EXPECT_NE(log.find("Sent Catalog query to device 34020000001320000001"), std::string::npos);
  EXPECT_NE(log.find("Received MESSAGE from device 34020000001320000001 with CmdType: 'Keepalive'"), std::string::npos);
  ostrivel::set_log_level("info");
  fs::remove_all(dir);
}

// The lambda names the two instances Udp and Tcp in place of the default indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Transports, SippDevice, ::testing::Values(SipNetwork::Udp, SipNetwork::Tcp),
                         [](const auto& info) { return info.param == SipNetwork::Tcp ? "Tcp" : "Udp"; });
