// Recordings kept on devices: the RecordInfo query, the Playback and Download INVITEs, and
// ending one call.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pugixml.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "sip/server.hpp"

namespace plugin_gb28181::sip {

namespace asio = boost::asio;
using VoidResult = Result<void, MediaError>;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::sip::recording"};

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Lossy UTF-8 again: a character reference in the body may name any code point.
std::string child_text(const pugi::xml_node& n, const char* name) {
  return ostrivel::base::utf8_lossy(trim(n.child(name).text().as_string()));
}

std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }
std::string last_ten(std::string_view s) { return std::string(s.size() > 10 ? s.substr(s.size() - 10) : s); }
}  // namespace

struct SipServer::RecordQuery {
  explicit RecordQuery(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::string channel_id;
  std::vector<RecordItem> items;
  std::optional<std::uint64_t> sum_num;
  bool answered = false;
};

std::string new_recording_session_id(std::string_view device_id) {
  static std::atomic<std::int64_t> last{0};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto prev = last.load();
  std::int64_t s = 0;
  do {
    s = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, s));
  return fmt::format("{}_{}", device_id, s);
}

void SipServer::deliver_record_info(const std::string& device_id, const std::string& body) {
  pugi::xml_document doc;
  const std::string xml = xml_without_nul_references(body);
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return;
  auto root = doc.document_element();
  auto sn = child_text(root, "SN");
  std::shared_ptr<RecordQuery> q;
  {
    std::lock_guard lock(mu_);
    auto it = record_queries_.find({device_id, sn});
    if (it != record_queries_.end()) q = it->second;
  }
  if (!q) {
    kLog.debug("RecordInfo response from device {} (SN {}) matches no pending query", device_id, sn);
    return;
  }
  std::vector<RecordItem> got;
  for (auto item : root.child("RecordList").children("Item")) {
    RecordItem r;
    r.device_id = device_id;
    r.channel_id = q->channel_id;
    if (auto v = child_text(item, "DeviceID"); !v.empty()) r.channel_id = v;
    r.name = child_text(item, "Name");
    r.start_time = child_text(item, "StartTime");
    r.end_time = child_text(item, "EndTime");
    r.file_path = child_text(item, "FilePath");
    if (auto v = child_text(item, "Type"); !v.empty()) r.record_type = v;
    auto sec = child_text(item, "Secrecy");
    if (!sec.empty() && sec.front() == '+') sec.erase(0, 1);
    r.secrecy = parse_unsigned<std::uint8_t>(sec).value_or(0);
    got.push_back(std::move(r));
  }
  auto sum = parse_unsigned<std::uint64_t>(child_text(root, "SumNum"));
  asio::post(ex_, [q, got = std::move(got), sum]() mutable {
    q->answered = true;
    if (sum) q->sum_num = sum;
    for (auto& r : got) q->items.push_back(std::move(r));
    if (!q->sum_num || q->items.size() >= *q->sum_num) q->timer.cancel();
  });
}

asio::awaitable<Result<std::vector<RecordItem>, MediaError>> SipServer::query_record_info(
    std::string device_id, std::optional<std::string> channel_id, std::optional<std::string> start,
    std::optional<std::string> end, std::chrono::milliseconds limit) {
  auto dev = services_.devices->get_device(device_id);
  if (!dev) co_return Err(MediaError::device("Device not found: " + device_id));
  std::string channel = channel_id ? *channel_id : device_id;
  auto sn = std::to_string(next_sn());
  auto body = fmt::format(
      "<?xml version=\"1.0\"?>\n<Query>\n<CmdType>RecordInfo</CmdType>\n<SN>{}</SN>\n<DeviceID>{}</DeviceID>\n"
      "<StartTime>{}</StartTime>\n<EndTime>{}</EndTime>\n<Secrecy>0</Secrecy>\n<Type>all</Type>\n</Query>",
      sn, xml_escape(channel), xml_escape(start.value_or("2020-01-01T00:00:00")),
      xml_escape(end.value_or("2030-12-31T23:59:59")));
  auto text = build_sip_message_request(settings_, device_id, dev->sip_addr, body);
  auto call_id = SipMessage::parse(text).value().header("call-id").value_or("");
  auto q = std::make_shared<RecordQuery>(ex_);
  q->channel_id = channel;
  q->timer.expires_after(limit);
  const auto key = std::make_pair(device_id, sn);
  {
    // One query of a device at a time: a device that never answers would otherwise hold a
    // waiting request (and its connection) for every ask, each until its time-out.
    std::lock_guard lock(mu_);
    auto same = record_queries_.lower_bound(std::make_pair(device_id, std::string()));
    if (same != record_queries_.end() && same->first.first == device_id)
      co_return Err(MediaError(MediaError::Kind::LimitExceeded, "A record query of this device is in progress"));
    record_queries_[key] = q;
  }
  kLog.info("Sending record query to device {} for channel {} (call_id={})", device_id, opt_text(channel_id), call_id);
  auto forget = [&] {
    std::lock_guard lock(mu_);
    if (auto it = record_queries_.find(key); it != record_queries_.end() && it->second == q) record_queries_.erase(it);
  };
  auto sent = co_await send_request(dev->sip_addr, std::move(text), call_id, "MESSAGE");
  if (!sent) {
    forget();
    kLog.info("Record query to device {} did not receive response: {}", device_id, sent.error().to_string());
    co_return Err(MediaError::network("Failed to send record query: " + sent.error().text()));
  }
  boost::system::error_code ec;
  co_await q->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  forget();
  if (!q->answered) {
    auto e = MediaError::protocol(fmt::format("Timeout waiting for SIP response (call_id={})", call_id));
    kLog.info("Record query to device {} did not receive response: {}", device_id, e.to_string());
    co_return Err(e);
  }
  if (q->sum_num && q->items.size() < *q->sum_num)
    kLog.warn("Record query to device {}: {} of {} records arrived in time", device_id, q->items.size(), *q->sum_num);
  kLog.info("Received {} records from device {}", q->items.size(), device_id);
  co_return std::move(q->items);
}

asio::awaitable<Result<InviteResult, MediaError>> SipServer::send_recording_invite(RecordingInvite inv) {
  auto dev = services_.devices->get_device(inv.device_id);
  if (!dev) co_return Err(MediaError::device("Device not found: " + inv.device_id));
  auto session_id = new_recording_session_id(inv.device_id);
  std::uint16_t port = 5000;
  if (services_.rtp) {
    auto a = co_await services_.rtp->allocate_port(session_id, MediaTransport::Udp);
    if (!a) co_return Err(a.error());
    port = *a;
  }
  auto media_ip = co_await resolve_media_ip(dev->sip_addr);
  std::string source = inv.channel_id ? *inv.channel_id : inv.device_id;
  auto ssrc = "0" + last_ten(source);
  const bool download = inv.kind == RecordingInvite::Kind::Download;
  const char* name = download ? "Download" : "Playback";
  auto sdp = fmt::format(
      "v=0\r\no=- 0 0 IN IP4 {}\r\ns={}\r\nc=IN IP4 {}\r\nt={} {}\r\nm=video {} RTP/AVP 96 98\r\n"
      "a=rtpmap:96 H264/90000\r\na=rtpmap:98 H265/90000\r\na=recvonly\r\n{}y={}\r\n",
      media_ip, name, media_ip, inv.start_secs, inv.end_secs, port, download ? "a=downloadspeed:1\r\n" : "", ssrc);
  auto text = build_invite_request(settings_, inv.device_id, dev->sip_addr, inv.channel_id, session_id, sdp, name);
  kLog.info("Sending {} INVITE to device {} for channel {}, RTP port: {}", download ? "download" : "playback",
            inv.device_id, opt_text(inv.channel_id), port);
  {
    std::lock_guard lock(mu_);
    invites_[session_id] = InviteRecord{inv.device_id, inv.channel_id, inv.stream_path, false, inv.sink};
  }
  auto r = co_await send_request(dev->sip_addr, std::move(text), session_id, "INVITE");
  if (!r) {
    {
      std::lock_guard lock(mu_);
      invites_.erase(session_id);
    }
    if (services_.rtp) co_await services_.rtp->release_session(session_id);
    co_return Err(r.error());
  }
  co_return InviteResult{session_id, ssrc, inv.stream_path};
}

asio::awaitable<void> SipServer::invite_refused(std::string call_id, std::uint16_t code) {
  bool ours = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = invites_.find(call_id); it != invites_.end() && !it->second.acked) {
      invites_.erase(it);
      ours = true;
    }
  }
  if (!ours) co_return;
  kLog.info("INVITE {} refused with {}: its RTP port is given back", call_id, code);
  if (services_.rtp) co_await services_.rtp->release_session(call_id);
}

bool SipServer::invite_pending(const std::string& call_id) const {
  std::lock_guard lock(mu_);
  auto it = invites_.find(call_id);
  return it != invites_.end() && !it->second.acked;
}

asio::awaitable<VoidResult> SipServer::end_call(std::string device_id, std::string call_id) {
  auto dev = services_.devices->get_device(device_id);
  if (!dev) co_return Err(MediaError::device("Device not found: " + device_id));
  std::shared_ptr<SessionRegistry> store = services_.sessions ? services_.sessions : local_sessions_;
  auto s = store->get_session(call_id);
  if (!s || s->device_id != device_id) {
    bool pending = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = invites_.find(call_id); it != invites_.end() && it->second.device_id == device_id && !it->second.acked) {
        invites_.erase(it);
        pending = true;
      }
    }
    if (!pending) co_return Err(MediaError::session("Session not found: " + call_id));
    // Never answered: nothing to say BYE to, but the port is ours to give back.
    if (services_.rtp) co_await services_.rtp->release_session(call_id);
    co_return VoidResult{};
  }
  std::string target = s->channel_id ? *s->channel_id : device_id;
  auto addr = endpoint_text(dev->sip_addr);
  auto lan = settings_.lan_ip.to_string();
  auto text = fmt::format(
      "BYE sip:{}@{} SIP/2.0\r\nVia: SIP/2.0/{} {}:{};branch=z9hG4bK{}\r\nFrom: <sip:{}@{}>;tag={}\r\nTo: <sip:{}@{}>\r\n"
      "Call-ID: {}\r\nCSeq: {} BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      target, addr, settings_.transport_word(), lan, settings_.port, random_hex(), settings_.domain_id, lan, random_hex(),
      target, addr, call_id, 2);
  kLog.info("Sending BYE to device {} for call {}", device_id, call_id);
  auto r = co_await send_request(dev->sip_addr, std::move(text), call_id, "BYE");
  if (!r) co_return Err(r.error());
  co_await end_session(store, *s, "after BYE");
  co_return VoidResult{};
}

}  // namespace plugin_gb28181::sip
