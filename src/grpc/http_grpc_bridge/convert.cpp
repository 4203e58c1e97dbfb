#include "grpc/http_grpc_bridge/convert.hpp"

#include <cmath>

namespace ostrivel::grpc::http_grpc_bridge {

namespace {

using nlohmann::json;

json string_map(const std::vector<pb::Message>& entries) {
  json out = json::object();
  // A later entry with the same key replaces the earlier one.
  for (const auto& e : entries) out[e.get_string("key")] = e.get_string("value");
  return out;
}

json uint_of(const pb::Message& m, const char* field) { return json(m.get_uint(field)); }
json int_of(const pb::Message& m, const char* field) { return json(m.get_int(field)); }

json audio_track(const pb::Message& t) {
  return json{{"codec", t.get_string("codec")}, {"bps", uint_of(t, "bps")},          {"bpsOut", uint_of(t, "bps_out")},
              {"fps", uint_of(t, "fps")},       {"sampleRate", uint_of(t, "sample_rate")}, {"channels", uint_of(t, "channels")}};
}

json video_track(const pb::Message& t) {
  return json{{"codec", t.get_string("codec")}, {"bps", uint_of(t, "bps")},     {"bpsOut", uint_of(t, "bps_out")},
              {"fps", uint_of(t, "fps")},       {"width", uint_of(t, "width")}, {"height", uint_of(t, "height")},
              {"gop", uint_of(t, "gop")}};
}

}  // namespace

json task_tree_to_json(const pb::Message& node) {
  json out = json::object();
  out["id"] = uint_of(node, "id");
  out["type"] = uint_of(node, "type");
  out["owner"] = node.get_string("owner");
  if (const auto* t = node.get_message("start_time")) {
    auto w = pb::get_time(*t);
    out["startTime"] = w.seconds * 1000 + w.nanos / 1'000'000;
  } else {
    out["startTime"] = nullptr;
  }
  out["description"] = string_map(node.messages("description"));
  json children = json::array();
  for (const auto& c : node.messages("children")) children.push_back(task_tree_to_json(c));
  out["children"] = std::move(children);
  out["state"] = uint_of(node, "state");
  const auto* blocked = node.get_message("blocked");
  out["blocked"] = blocked ? task_tree_to_json(*blocked) : json(nullptr);
  out["pointer"] = uint_of(node, "pointer");
  out["eventLoopRunning"] = node.get_bool("event_loop_running");
  out["level"] = uint_of(node, "level");
  return out;
}

json stream_info_to_json(const pb::Message& s) {
  json out = json::object();
  out["path"] = s.get_string("path");
  out["state"] = int_of(s, "state");
  out["subscribers"] = int_of(s, "subscribers");
  if (const auto* t = s.get_message("start_time")) out["startTime"] = pb::get_time(*t).seconds;
  else out["startTime"] = nullptr;
  out["pluginName"] = s.get_string("plugin_name");
  out["type"] = s.get_string("type");
  out["meta"] = s.get_string("meta");
  out["isPaused"] = s.get_bool("is_paused");
  out["gop"] = int_of(s, "gop");
  const double speed = static_cast<double>(s.get_float("speed"));
  out["speed"] = std::isfinite(speed) ? json(speed) : json(nullptr);
  out["stopOnIdle"] = s.get_bool("stop_on_idle");
  const auto* a = s.get_message("audio_track");
  out["audioTrack"] = a ? audio_track(*a) : json(nullptr);
  const auto* v = s.get_message("video_track");
  out["videoTrack"] = v ? video_track(*v) : json(nullptr);
  return out;
}

json plugin_info_to_json(const pb::Message& p) {
  return json{{"name", p.get_string("name")}, {"pushAddr", p.strings("push_addr")}, {"playAddr", p.strings("play_addr")}};
}

json stream_aliases_to_json(const std::vector<pb::Message>& aliases) {
  json out = json::array();
  for (const auto& a : aliases)
    out.push_back(json{{"streamPath", a.get_string("stream_path")},
                       {"alias", a.get_string("alias")},
                       {"autoRemove", a.get_bool("auto_remove")},
                       {"status", uint_of(a, "status")}});
  return out;
}

json wait_list_to_json(const pb::Message& reply) {
  json list = json::object();
  for (const auto& e : reply.messages("list")) list[e.get_string("key")] = e.get_int("value");
  return json{{"list", std::move(list)}};
}

}  // namespace ostrivel::grpc::http_grpc_bridge
