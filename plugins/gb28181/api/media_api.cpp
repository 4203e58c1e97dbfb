// Live video, record queries, playback and downloads of one device.
#include <fmt/format.h>

#include <cmath>

#include "api/json_body.hpp"
#include "api/router.hpp"
#include "base/log.hpp"
#include "download/download_manager.hpp"
#include "sdk/http/envelope.hpp"
#include "sip/builder.hpp"

namespace plugin_gb28181 {

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::api::playback"};

std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

// Ids from requests go into SIP header lines; one with a line break could add headers of its own.
bool header_safe(const std::optional<std::string>& id) {
  return !id || id->find_first_of("\r\n") == std::string::npos;
}
HttpResponse unsafe_id() { return json_reply(400, {{"error", "Invalid id: line breaks are not allowed"}}); }

std::string speed_text(float v) {
  auto s = fmt::format("{}", v);
  return s;
}

// The optional "sessionId" and "channelId" of a control body; nothing when the body is missing or unreadable.
struct ControlBody {
  std::optional<std::string> session_id;
  std::optional<std::string> channel_id;
  const nlohmann::json* extra = nullptr;
  nlohmann::json doc;
};

Result<ControlBody, std::string> control_body(std::string_view text, std::string_view type_name,
                                              std::optional<std::string_view> required) {
  auto j = body::parse(text);
  if (!j) return Err(j.error());
  std::vector<body::Field> layout = {{"sessionId", false}, {"channelId", false}};
  if (required) layout.push_back({*required, true});
  ControlBody out;
  out.doc = std::move(*j);
  auto d = body::fields(out.doc, text, layout, type_name, required ? 3 : 0);
  if (!d) return Err(d.error());
  auto s = body::as_opt_string((*d)[0], *d);
  if (!s) return Err(s.error());
  out.session_id = *s;
  auto c = body::as_opt_string((*d)[1], *d);
  if (!c) return Err(c.error());
  out.channel_id = *c;
  if (required) out.extra = (*d)[2];
  return out;
}

std::shared_ptr<sip::SipServer> first_server(const GbApiState& s) {
  return s.sip_servers.empty() ? nullptr : s.sip_servers.front();
}

HttpResponse device_message(const std::string& id, const char* message) {
  return json_reply(200, {{"device_id", id}, {"message", message}});
}

}  // namespace

// ---- live ----

Reply start_live(GbApiState state, std::string device_id, HttpRequest req) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  std::optional<std::string> channel;
  if (auto text = req.body_text()) {
    auto b = control_body(*text, "LiveRequest", std::nullopt);
    if (!b) co_return json_reply(400, {{"error", "Invalid request body: " + b.error()}});
    channel = b->channel_id;
  }
  if (!header_safe(channel)) co_return unsafe_id();
  auto server = first_server(state);
  if (!server) co_return sip_server_unavailable();
  auto transport = state.device_manager->get_media_transport(device_id);
  auto r = co_await server->send_invite(device_id, channel, transport);
  if (!r) co_return json_reply(500, {{"error", "Failed to start live: " + r.error().to_string()}});
  co_return json_reply(200, {{"streamPath", r->stream_path}, {"ssrc", r->ssrc}, {"sessionId", r->session_id}});
}

Reply stop_live(GbApiState state, std::string device_id, HttpRequest req) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  std::optional<std::string> channel;
  if (auto text = req.body_text()) {
    auto b = control_body(*text, "LiveRequest", std::nullopt);
    if (!b) co_return json_reply(400, {{"error", "Invalid request body: " + b.error()}});
    channel = b->channel_id;
  }
  auto server = first_server(state);
  if (!server) co_return sip_server_unavailable();
  auto r = co_await server->send_bye(device_id, channel);
  if (!r) co_return json_reply(500, {{"error", "Failed to stop live: " + r.error().to_string()}});
  co_return device_message(device_id, "Live stopped");
}

// ---- record query ----

Reply query_records(GbApiState state, std::string device_id, HttpRequest req) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  auto start = req.query_param("startTime"), end = req.query_param("endTime"), channel = req.query_param("channelId");
  auto server = first_server(state);
  if (!server) co_return sip_server_unavailable();
  // The answer is the device's to give, up to the query's time-out.
  ostrivel::sdk::http::WaitingOutside waiting(req);
  if (!waiting) {
    auto busy = json_reply(503, {{"error", "Too many long-lived requests"}});
    busy.with_header("Retry-After", "10");
    co_return busy;
  }
  auto r = co_await server->query_record_info(device_id, channel, start, end);
  if (!r && r.error().kind() == MediaError::Kind::LimitExceeded) {
    // The query in flight answers for the device: this one may ask again once it is over. No
    // line: a client can ask as often as it likes.
    auto busy = json_reply(429, {{"error", r.error().to_string()}});
    busy.with_header("Retry-After", "10");
    co_return busy;
  }
  if (!r) {
    kLog.info("Record query failed for device {}: {}", device_id, r.error().to_string());
    if (r.error().kind() == MediaError::Kind::Protocol)
      co_return json_reply(504, {{"error", "Record query timed out: " + r.error().to_string()}});
    co_return json_reply(502, {{"error", "Record query failed: " + r.error().to_string()}});
  }
  if (r->empty()) kLog.info("Record query returned empty for device {}", device_id);
  auto arr = nlohmann::json::array();
  for (const auto& i : *r) {
    arr.push_back({{"deviceId", i.device_id},
                   {"channelId", i.channel_id},
                   {"name", i.name},
                   {"startTime", i.start_time},
                   {"endTime", i.end_time},
                   {"filePath", i.file_path},
                   {"recorderId", i.recorder_id ? nlohmann::json(*i.recorder_id) : nlohmann::json()},
                   {"recordType", i.record_type},
                   {"secrecy", i.secrecy}});
  }
  co_return json_reply(200, arr);
}

// ---- playback ----

Reply start_playback(GbApiState state, std::string device_id, HttpRequest req) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  auto text = req.body_text();
  if (!text) co_return text_reply(400, "Missing request body");
  auto j = body::parse(*text);
  if (!j) co_return text_reply(400, "Invalid JSON: " + j.error());
  static const std::vector<body::Field> layout = {{"channelId", false}, {"startTime"}, {"endTime"}};
  auto d = body::fields(*j, *text, layout, "PlaybackRequest", 3);
  if (!d) co_return text_reply(400, "Invalid JSON: " + d.error());
  auto channel = body::as_opt_string((*d)[0], *d);
  if (!channel) co_return text_reply(400, "Invalid JSON: " + channel.error());
  auto start = body::as_string(*(*d)[1], *d);
  if (!start) co_return text_reply(400, "Invalid JSON: " + start.error());
  auto end = body::as_string(*(*d)[2], *d);
  if (!end) co_return text_reply(400, "Invalid JSON: " + end.error());
  if (!header_safe(*channel)) co_return unsafe_id();
  kLog.info("Playback request for device {}, channel: {}, time: {} - {}", device_id, opt_text(*channel), *start, *end);
  auto server = first_server(state);
  if (!server) co_return sip_server_unavailable();
  sip::RecordingInvite inv;
  inv.kind = sip::RecordingInvite::Kind::Playback;
  inv.device_id = device_id;
  inv.channel_id = *channel;
  inv.start_secs = sip::parse_playback_time(*start).value_or(0);
  inv.end_secs = sip::parse_playback_time(*end).value_or(0);
  inv.stream_path = *channel ? fmt::format("gb28181/{}/{}/playback", device_id, **channel)
                             : fmt::format("gb28181/{}/playback", device_id);
  auto r = co_await server->send_recording_invite(std::move(inv));
  if (!r) {
    kLog.error("Failed to send playback INVITE to device {}: {}", device_id, r.error().to_string());
    co_return json_reply(500, {{"error", "Failed to start playback: " + r.error().to_string()}});
  }
  // This reply keeps its keys in this order.
  nlohmann::ordered_json out;
  out["streamPath"] = r->stream_path;
  out["ssrc"] = r->ssrc;
  out["sessionId"] = r->session_id;
  co_return HttpResponse::ok().with_header("Content-Type", "application/json").with_body(
      ostrivel::sdk::Bytes(ostrivel::sdk::http::json_text(out)));
}

Reply stop_playback(GbApiState state, std::string device_id, HttpRequest req) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  kLog.info("Stop playback request for device {}", device_id);
  std::optional<std::string> session;
  if (auto text = req.body_text()) {
    if (auto b = control_body(*text, "PlaybackControlRequest", std::nullopt)) session = b->session_id;
  }
  auto server = first_server(state);
  if (!server) co_return sip_server_unavailable();
  if (!session) {
    // The device's latest playback, never a live session.
    std::optional<sip::MediaSession> chosen;
    if (auto store = server->services().sessions) {
      for (auto& s : store->sessions()) {
        if (s.device_id != device_id || !s.stream_path.ends_with("/playback")) continue;
        if (!chosen || s.created_at >= chosen->created_at) chosen = s;
      }
    }
    if (!chosen) co_return json_reply(404, {{"device_id", device_id}, {"error", "No playback session"}});
    session = chosen->call_id;
  }
  auto r = co_await server->end_call(device_id, *session);
  if (!r) {
    kLog.error("Failed to send BYE for playback stop to device {}: {}", device_id, r.error().to_string());
    co_return json_reply(500, {{"error", "Failed to stop playback: " + r.error().to_string()}});
  }
  co_return device_message(device_id, "Playback stopped");
}

namespace {

// Pause, resume, seek and speed: each needs the session it steers.
Reply control(GbApiState state, std::string device_id, std::optional<std::string> session,
              sip::PlaybackControl ctl, const char* verb, const char* done, nlohmann::json extra) {
  if (!session) co_return json_reply(400, {{"device_id", device_id}, {"error", "sessionId is required"}});
  if (!header_safe(session)) co_return unsafe_id();
  auto server = first_server(state);
  if (!server) co_return sip_server_unavailable();
  auto r = co_await server->send_playback_control(device_id, *session, ctl);
  if (!r) {
    kLog.error("Failed to send {} command to device {}: {}", verb, device_id, r.error().to_string());
    std::string what = std::string(verb) == "speed" ? "change playback speed" : fmt::format("{} playback", verb);
    co_return json_reply(500, {{"error", fmt::format("Failed to {}: {}", what, r.error().to_string())}});
  }
  nlohmann::json out{{"device_id", device_id}, {"message", done}};
  for (auto& [k, v] : extra.items()) out[k] = v;
  co_return json_reply(200, out);
}

}  // namespace

namespace {

// Pause and resume: the optional session id of the body, then the control.
Reply pause_or_resume(GbApiState state, std::string device_id, HttpRequest req, bool pause) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  std::optional<std::string> session;
  if (auto text = req.body_text())
    if (auto b = control_body(*text, "PlaybackControlRequest", std::nullopt)) session = b->session_id;
  kLog.info("{} playback request for device {}, session: {}", pause ? "Pause" : "Resume", device_id, opt_text(session));
  sip::PlaybackControl ctl;
  ctl.kind = pause ? sip::PlaybackControl::Kind::Pause : sip::PlaybackControl::Kind::Resume;
  auto op = control(std::move(state), device_id, session, ctl, pause ? "pause" : "resume",
                    pause ? "Playback paused" : "Playback resumed", nlohmann::json::object());
  co_return co_await std::move(op);
}

}  // namespace

Reply pause_playback(GbApiState state, std::string device_id, HttpRequest req) {
  return pause_or_resume(std::move(state), std::move(device_id), std::move(req), true);
}

Reply resume_playback(GbApiState state, std::string device_id, HttpRequest req) {
  return pause_or_resume(std::move(state), std::move(device_id), std::move(req), false);
}

Reply seek_playback(GbApiState state, std::string device_id, HttpRequest req) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  auto text = req.body_text();
  if (!text) co_return text_reply(400, "Missing request body");
  auto b = control_body(*text, "PlaybackSeekRequest", "time");
  if (!b) co_return text_reply(400, "Invalid JSON: " + b.error());
  body::Decoded where;
  auto t = body::as_unsigned(*b->extra, UINT64_MAX, where);
  if (!t) co_return text_reply(400, "Invalid JSON: " + t.error());
  kLog.info("Seek playback request for device {}, time: {}s", device_id, *t);
  sip::PlaybackControl ctl;
  ctl.kind = sip::PlaybackControl::Kind::Seek;
  ctl.position = *t;
  nlohmann::json extra = nlohmann::json::object();
  extra["time"] = *t;
  auto op = control(std::move(state), device_id, b->session_id, ctl, "seek", "Playback seeked", std::move(extra));
  co_return co_await std::move(op);
}

Reply set_playback_speed(GbApiState state, std::string device_id, HttpRequest req) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  auto text = req.body_text();
  if (!text) co_return json_reply(400, {{"error", "Missing request body"}});
  auto b = control_body(*text, "PlaybackSpeedRequest", "speed");
  if (!b) co_return json_reply(400, {{"error", "Invalid request body: " + b.error()}});
  body::Decoded where;
  auto v = body::as_f32(*b->extra, where);
  if (!v) co_return json_reply(400, {{"error", "Invalid request body: " + v.error()}});
  float speed = *v;
  if (speed != 0.5f && speed != 1.0f && speed != 2.0f && speed != 4.0f)
    co_return json_reply(400, {{"error", fmt::format("Invalid speed: {}. Valid values: 0.5, 1.0, 2.0, 4.0", speed_text(speed))}});
  kLog.info("Speed playback request for device {}, speed: {}x", device_id, speed_text(speed));
  sip::PlaybackControl ctl;
  ctl.kind = sip::PlaybackControl::Kind::Speed;
  ctl.scale = speed;
  nlohmann::json extra = nlohmann::json::object();
  extra["speed"] = speed;
  auto op = control(std::move(state), device_id, b->session_id, ctl, "speed", "Playback speed changed", std::move(extra));
  co_return co_await std::move(op);
}

// ---- downloads ----

Reply create_download(GbApiState state, std::string device_id, HttpRequest req) {
  if (!state.device_manager->get_device(device_id)) co_return device_not_found_reply(device_id);
  auto text = req.body_text();
  if (!text) co_return json_reply(400, {{"error", "Missing request body"}});
  auto fail = [](const std::string& e) { return json_reply(400, {{"error", "Invalid request body: " + e}}); };
  auto j = body::parse(*text);
  if (!j) co_return fail(j.error());
  static const std::vector<body::Field> layout = {{"device_id"}, {"channel_id", false}, {"start_time"}, {"end_time"}};
  auto d = body::fields(*j, *text, layout, "CreateDownloadRequest", 4);
  if (!d) co_return fail(d.error());
  CreateDownloadRequest r;
  auto dev = body::as_string(*(*d)[0], *d);
  if (!dev) co_return fail(dev.error());
  r.device_id = *dev;
  auto ch = body::as_opt_string((*d)[1], *d);
  if (!ch) co_return fail(ch.error());
  r.channel_id = *ch;
  auto st = body::as_string(*(*d)[2], *d);
  if (!st) co_return fail(st.error());
  r.start_time = *st;
  auto en = body::as_string(*(*d)[3], *d);
  if (!en) co_return fail(en.error());
  r.end_time = *en;
  if (!header_safe(r.channel_id) || !header_safe(r.device_id)) co_return unsafe_id();
  kLog.info("Download request for device {}, channel: {}, time: {} - {}", device_id, opt_text(r.channel_id), r.start_time,
            r.end_time);
  auto id = co_await state.download_manager->create_task(std::move(r));
  if (!id) co_return json_reply(500, {{"error", "Failed to create download task: " + id.error().to_string()}});
  state.download_manager->start_download(*id);
  nlohmann::ordered_json out;
  out["task_id"] = *id;
  out["status"] = "pending";
  out["message"] = "Download task created successfully";
  co_return HttpResponse::ok().with_header("Content-Type", "application/json").with_body(ostrivel::sdk::Bytes(ostrivel::sdk::http::json_text(out)));
}

HttpResponse list_downloads(const GbApiState& state, const std::optional<std::string>& device_id) {
  auto tasks = device_id ? state.download_manager->list_tasks_by_device(*device_id) : state.download_manager->list_tasks();
  return json_reply(200, DownloadTask::serialize(tasks));
}

HttpResponse delete_download(const GbApiState& state, const std::string& task_id) {
  auto r = state.download_manager->delete_task(task_id);
  if (!r) {
    auto code = r.error().kind() == Gb28181Error::Kind::TaskNotFound ? 404 : 400;
    return json_reply(code, {{"error", r.error().to_string()}});
  }
  return json_reply(200, {{"message", "Download task deleted"}, {"task_id", task_id}});
}

}  // namespace plugin_gb28181
