/*
 * Turns the test plugin's JSON section into a TestPluginConfig and back, and holds the built-in
 * cases and the settings schema. Reading nests from section to case to task, and each level hands
 * read_record a list of decoders that write into a local struct. The first error ends the whole
 * read and travels up as text, so a caller gets either a complete config or a message. Accepted
 * key spellings come from one table shared by the three levels, while writing uses the snake_case
 * names.
 */
#include "test/config.hpp"

#include <charconv>
#include <functional>
#include <initializer_list>

#include "base/time/bounds.hpp"
#include "sdk/config/json_fields.hpp"

namespace plugin_test {
namespace {

using nlohmann::json;
using ostrivel::Err;
using ostrivel::Result;
using ostrivel::sdk::config::find_field;

std::string type_error(const char* field) { return std::string("invalid type for `") + field + "`"; }

// Each field decoder fills its target from one JSON value or says why not.
Result<void, std::string> read_text(const json& v, std::string& out, const char* field) {
  if (!v.is_string()) return Err{type_error(field)};
  out = v.get<std::string>();
  return {};
}
Result<void, std::string> read_bool(const json& v, bool& out, const char* field) {
  if (!v.is_boolean()) return Err{type_error(field)};
  out = v.get<bool>();
  return {};
}
Result<void, std::string> read_uint(const json& v, std::uint64_t max, std::uint64_t& out, const char* field) {
  // True for signed and unsigned integers but not for floats, so 1.0 is refused even though its
  // value is whole.
  if (!v.is_number_integer()) return Err{type_error(field)};
  // The sign is tested before the unsigned read below, where -1 would turn into
  // 18446744073709551615.
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return Err{std::string("invalid value for `") + field + "`"};
  std::uint64_t x = v.get<std::uint64_t>();
  if (x > max) return Err{std::string("invalid value for `") + field + "`"};
  out = x;
  return {};
}
// Unlike the other decoders it takes no field name: the message from parse_duration_secs is passed
// on as it is.
Result<void, std::string> read_duration(const json& v, std::uint64_t& out) {
  auto d = parse_duration_secs(v);
  if (!d) return Err{d.error()};
  out = d.value();
  return {};
}

using Decoder = std::function<Result<void, std::string>(const json&)>;
// The decoders capture the struct being filled by reference, so a list of these must not outlive
// it. The order of the list matters too: it gives the positions for the array form and decides
// which error is reported first.
struct FieldDef {
  std::string path;  // the field's entry in test_config_keys()
  Decoder decode;
};

// A record from an object (by its accepted keys; unknown keys ignored, two spellings refused)
// or an array of the values in declaration order (shorter: the rest stay; longer: refused).
Result<void, std::string> read_record(const json& j, const std::vector<FieldDef>& fields, const char* what) {
  if (j.is_array()) {
    // Checked up front, since the loop indexes fields by the array's position.
    if (j.size() > fields.size()) return Err{std::string("invalid length for ") + what};
    for (std::size_t i = 0; i < j.size(); ++i) {
      // Position i goes to fields[i], so a case task written as ["push", "live/x"] sets action and
      // stream_path. A null is not a way to skip a position: it goes to the decoder, and read_text
      // refuses it.
      if (auto r = fields[i].decode(j[i]); !r) return r;
    }
    return {};
  }
  if (!j.is_object()) return Err{std::string("invalid type for ") + what};
  // The walk follows the declared fields and not the document's keys, which is why unknown keys
  // pass unnoticed.
  for (const auto& f : fields) {
    // The path is looked up in the key table, so a new field needs an entry there as well as a
    // decoder.
    auto found = find_field(j, ostrivel::sdk::config::field_keys(test_config_keys(), f.path));
    if (!found) return Err{found.error()};
    // An absent field leaves its target alone, so the default from the struct's construction
    // stands.
    if (!found.value()) continue;
    if (auto r = f.decode(*found.value()); !r) return r;
  }
  return {};
}

Result<TestTaskConfig, std::string> read_task(const json& j) {
  TestTaskConfig t;
  // The port is read into 64 bits so that read_uint can compare it with 65535 before it is
  // narrowed; 65536 would otherwise wrap to 0. It starts from the struct's default, which survives
  // when the key is absent.
  std::uint64_t port = t.port;
  std::vector<FieldDef> fields = {
      {"cases{}.tasks[].action", [&](const json& v) { return read_text(v, t.action, "action"); }},
      {"cases{}.tasks[].stream_path",
       [&](const json& v) { return read_text(v, t.stream_path, "stream_path"); }},
      {"cases{}.tasks[].protocol", [&](const json& v) { return read_text(v, t.protocol, "protocol"); }},
      {"cases{}.tasks[].format", [&](const json& v) { return read_text(v, t.format, "format"); }},
      {"cases{}.tasks[].input", [&](const json& v) { return read_text(v, t.input, "input"); }},
      {"cases{}.tasks[].server_addr",
       [&](const json& v) { return read_text(v, t.server_addr, "server_addr"); }},
      {"cases{}.tasks[].port", [&](const json& v) { return read_uint(v, 65535, port, "port"); }},
      {"cases{}.tasks[].delay", [&](const json& v) { return read_duration(v, t.delay); }},
      {"cases{}.tasks[].duration", [&](const json& v) { return read_uint(v, ostrivel::base::kMaxDurationSecs, t.duration, "duration"); }},
      {"cases{}.tasks[].expect", [&](const json& v) { return read_text(v, t.expect, "expect"); }},
  };
  if (auto r = read_record(j, fields, "task"); !r) return Err{r.error()};
  // Nothing is lost here: the value is either the default or has passed the 65535 limit.
  t.port = static_cast<std::uint16_t>(port);
  return t;
}

// Reads one case with its nested tasks. A bad task fails the case, and through it the whole
// section.
Result<TestCaseConfig, std::string> read_case(const json& j) {
  TestCaseConfig c;
  std::vector<FieldDef> fields = {
      {"cases{}.description", [&](const json& v) { return read_text(v, c.description, "description"); }},
      {"cases{}.stream_path",
       [&](const json& v) { return read_text(v, c.stream_path, "stream_path"); }},
      {"cases{}.video_codec",
       [&](const json& v) { return read_text(v, c.video_codec, "video_codec"); }},
      {"cases{}.audio_codec",
       [&](const json& v) { return read_text(v, c.audio_codec, "audio_codec"); }},
      {"cases{}.video_only",
       [&](const json& v) { return read_bool(v, c.video_only, "video_only"); }},
      {"cases{}.audio_only",
       [&](const json& v) { return read_bool(v, c.audio_only, "audio_only"); }},
      {"cases{}.timeout", [&](const json& v) { return read_duration(v, c.timeout); }},
      {"cases{}.tags",
       [&](const json& v) -> Result<void, std::string> {
         if (!v.is_array()) return Err{type_error("tags")};
         // A given list replaces what was there and is not added to it, so an empty array means no
         // tags.
         c.tags.clear();
         for (const auto& e : v) {
           if (!e.is_string()) return Err{type_error("tags")};
           c.tags.push_back(e.get<std::string>());
         }
         return {};
       }},
      {"cases{}.tasks",
       [&](const json& v) -> Result<void, std::string> {
         if (!v.is_array()) return Err{type_error("tasks")};
         c.tasks.clear();
         for (const auto& e : v) {
           auto t = read_task(e);
           // The task's message goes up unchanged; it names the field at most, not the task's
           // position or the case.
           if (!t) return Err{t.error()};
           c.tasks.push_back(std::move(t).value());
         }
         return {};
       }},
  };
  if (auto r = read_record(j, fields, "case"); !r) return Err{r.error()};
  return c;
}

// An unsigned decimal: optional "+", digits only, within 64 bits.
std::optional<std::uint64_t> read_decimal(std::string_view s) {
  // Only one sign is dropped: "+5" gives 5, while "++5" fails in the digit scan.
  if (s.starts_with('+')) s.remove_prefix(1);
  // Catches a lone "+" as well as empty text.
  if (s.empty()) return std::nullopt;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With only digits left by now, what can still fail is the size: 18446744073709551616 is one
  // past the 64-bit range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result is a view into the caller's text, with no copy made, so that text must live as long
// as the view is used.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Replaces whatever out held with a complete object; defaults are written too, not just changed
// values.
void write_case(const TestCaseConfig& c, json& out) {
  // Made an array explicitly, so a case without tasks is written as [] and not as null.
  json tasks = json::array();
  for (const auto& t : c.tasks) {
    tasks.push_back({{"action", t.action},     {"stream_path", t.stream_path}, {"protocol", t.protocol},
                     {"format", t.format},     {"input", t.input},             {"server_addr", t.server_addr},
                     {"port", t.port},         {"delay", t.delay},             {"duration", t.duration},
                     {"expect", t.expect}});
  }
  out = {{"description", c.description}, {"stream_path", c.stream_path}, {"video_codec", c.video_codec},
         {"audio_codec", c.audio_codec}, {"video_only", c.video_only},   {"audio_only", c.audio_only},
         {"timeout", c.timeout},         {"tags", c.tags},               {"tasks", std::move(tasks)}};
}

}  // namespace

// Maps each field's path to the key spellings accepted for it. In a path, "{}" stands for the case
// name and "[]" for a position in the task list. The paths must match those in the FieldDef lists
// exactly, as that is how read_record finds the spellings.
const ostrivel::sdk::config::KeyTable& test_config_keys() {
  // Built once on the first call and kept for the life of the program, so the returned reference
  // stays valid.
  static const ostrivel::sdk::config::KeyTable table{
      {"cases{}.tasks[].action", {"action"}},
      {"cases{}.tasks[].stream_path", {"stream_path", "StreamPath", "streampath"}},
      {"cases{}.tasks[].protocol", {"protocol"}},
      {"cases{}.tasks[].format", {"format"}},
      {"cases{}.tasks[].input", {"input"}},
      {"cases{}.tasks[].server_addr", {"server_addr", "ServerAddr", "serveraddr"}},
      {"cases{}.tasks[].port", {"port"}},
      {"cases{}.tasks[].delay", {"delay"}},
      {"cases{}.tasks[].duration", {"duration"}},
      {"cases{}.tasks[].expect", {"expect"}},
      {"cases{}.description", {"description"}},
      {"cases{}.stream_path", {"stream_path", "StreamPath", "streampath"}},
      {"cases{}.video_codec", {"video_codec", "VideoCodec", "videocodec"}},
      {"cases{}.audio_codec", {"audio_codec", "AudioCodec", "audiocodec"}},
      {"cases{}.video_only", {"video_only", "VideoOnly", "videoonly"}},
      {"cases{}.audio_only", {"audio_only", "AudioOnly", "audioonly"}},
      {"cases{}.timeout", {"timeout"}},
      {"cases{}.tags", {"tags"}},
      {"cases{}.tasks", {"tasks"}},
      {"enable", {"enable"}},
      {"ffmpeg_path", {"ffmpeg_path", "FFmpegPath", "ffmpegpath"}},
      {"stream_prefix", {"stream_prefix", "StreamPrefix", "streamprefix"}},
      {"record_path", {"record_path", "RecordPath", "recordpath"}},
      {"cases", {"cases"}},
      {"auto_start", {"auto_start", "AutoStart", "autostart"}},
      {"timeout", {"timeout"}},
  };
  return table;
}

ostrivel::sdk::network::PluginNetworkConfig TestPluginConfig::default_network() {
  ostrivel::sdk::network::PluginNetworkConfig n;
  n.tcp.listen_addr = "0.0.0.0:1935";
  return n;
}

// Reads seconds from a number or from text with an optional unit: 5, "5" and "5s" give 5, and "2m"
// gives 120. Blank text and values that are neither number nor string, such as null or true, give
// 0 and no error. Fractions, negative numbers and other units are refused.
Result<std::uint64_t, std::string> parse_duration_secs(const json& value) {
  if (value.is_number()) {
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
      return Err{std::string("invalid number")};
    }
    if (value.get<std::uint64_t>() > ostrivel::base::kMaxDurationSecs) return Err{std::string("invalid number")};
    return value.get<std::uint64_t>();
  }
  if (!value.is_string()) return std::uint64_t{0};
  const std::string& text = value.get_ref<const std::string&>();
  // The view points into the JSON value's own string, which the caller keeps alive during the
  // call.
  std::string_view s = trim(text);
  if (s.empty()) return std::uint64_t{0};
  std::uint64_t factor = 1;
  // One unit letter is removed at most. "5ms" loses its "s", and the "5m" that remains is not a
  // decimal, so it is refused and not taken for minutes.
  if (s.ends_with('m')) {
    factor = 60;
    // Trimmed again so that "3 m" works: the space before the unit goes, leaving "3" and a result
    // of 180.
    s = trim(s.substr(0, s.size() - 1));
  } else if (s.ends_with('s')) {
    s = trim(s.substr(0, s.size() - 1));
  }
  auto n = read_decimal(s);
  // Bounded before the unit is applied, so that minutes cannot wrap either.
  if (!n || *n > ostrivel::base::kMaxDurationSecs / factor) return Err{"invalid duration: " + text};
  return *n * factor;
}

Result<TestPluginConfig, std::string> read_test_config(const json& section) {
  // The section must be an object, although read_record would take an array too: the network keys
  // below are looked up by name.
  if (!section.is_object()) return Err{std::string("invalid type: expected a map")};
  TestPluginConfig c;
  std::vector<FieldDef> fields = {
      {"enable", [&](const json& v) { return read_bool(v, c.enable, "enable"); }},
      {"ffmpeg_path",
       [&](const json& v) { return read_text(v, c.ffmpeg_path, "ffmpeg_path"); }},
      {"stream_prefix",
       [&](const json& v) { return read_text(v, c.stream_prefix, "stream_prefix"); }},
      {"record_path",
       [&](const json& v) { return read_text(v, c.record_path, "record_path"); }},
      {"cases",
       [&](const json& v) -> Result<void, std::string> {
         if (!v.is_object()) return Err{type_error("cases")};
         for (const auto& [name, body] : v.items()) {
           auto k = read_case(body);
           if (!k) return Err{k.error()};
           // Each case is stored under its name, replacing a case already held there and leaving
           // the others in place.
           c.cases[name] = std::move(k).value();
         }
         return {};
       }},
      {"auto_start",
       [&](const json& v) { return read_bool(v, c.auto_start, "auto_start"); }},
      {"timeout", [&](const json& v) { return read_uint(v, ostrivel::base::kMaxDurationSecs, c.timeout, "timeout"); }},
  };
  // The network keys have no entry in the list above, so this pass ignores them as unknown; the
  // steps below pick them up.
  if (auto r = read_record(section, fields, "section"); !r) return Err{r.error()};
  // The network part from the keys of its own; absent ones keep the test plugin's defaults.
  json net = json::object();
  for (const char* k : {"public_ip", "public_ipv6", "tcp", "udp"}) {
    // These four keys are matched in this exact spelling only, without the key table.
    if (auto it = section.find(k); it != section.end()) net[k] = *it;
  }
  // With none of the four keys present the network part keeps the value it was constructed with.
  if (!net.empty()) {
    auto n = ostrivel::sdk::network::network_config_from_json(net);
    if (!n) return Err{n.error()};
    c.network = std::move(n).value();
    if (!net.contains("tcp")) c.network.tcp = TestPluginConfig::default_network().tcp;
  }
  return c;
}

json to_json(const TestPluginConfig& c) {
  json out = json::object();
  out["enable"] = c.enable;
  // The network part is written straight into the section object, beside the plugin's own keys and
  // not under a key of its own, which is where read_test_config looks for it.
  ostrivel::sdk::network::network_config_to_json(c.network, out);
  out["ffmpeg_path"] = c.ffmpeg_path;
  out["stream_prefix"] = c.stream_prefix;
  out["record_path"] = c.record_path;
  json cases = json::object();
  // Indexing creates a null entry under the case's name, and write_case then overwrites it with
  // the full object.
  for (const auto& [name, k] : c.cases) write_case(k, cases[name]);
  out["cases"] = std::move(cases);
  out["auto_start"] = c.auto_start;
  out["timeout"] = c.timeout;
  return out;
}

// readhls reads back an HLS playlist of this server on loopback (never a public host).
const std::string_view kBuiltinCasesYaml = R"(cases:
  rtmp2rtmp:
    description: 推流到RTMP用RTMP播放
    tasks:
      - action: push
        format: rtmp
      - action: snapshot
        format: rtmp
        delay: 5s
  rtmp2rtsp:
    description: 推流到RTMP用RTSP播放
    tasks:
      - action: push
        format: rtmp
      - action: snapshot
        format: rtsp
        delay: 5s
  rtmp2srt:
    description: 推流到RTMP用SRT播放
    tasks:
      - action: push
        format: rtmp
      - action: snapshot
        format: srt
        serveraddr: localhost:6000
        delay: 5s
  rtsp2rtsp:
    description: 推流到RTSP用RTSP播放
    tasks:
      - action: push
        format: rtsp
      - action: snapshot
        format: rtsp
        delay: 5s
  rtsp2rtmp:
    description: 推流到RTSP用RTMP播放
    tasks:
      - action: push
        format: rtsp
      - action: snapshot
        format: rtmp
        delay: 5s
  srt2rtmp:
    description: 推流到SRT用RTMP播放
    tasks:
      - action: push
        format: srt
        serveraddr: localhost:6000
      - action: snapshot
        format: rtmp
        delay: 5s
  srt2srt:
    description: 推流到SRT用SRT播放
    tasks:
      - action: push
        format: srt
        serveraddr: localhost:6000
      - action: snapshot
        format: srt
        delay: 5s
        serveraddr: localhost:6000
  readmp4:
    description: 读取MP4文件
    tasks:
      - action: read
        format: mp4
        input: test.mp4
      - action: snapshot
        delay: 5s
  readflv:
    description: 读取FLV文件
    tasks:
      - action: read
        format: flv
        input: test.flv
      - action: snapshot
        delay: 5s
  readhls:
    description: 读取HLS文件
    tasks:
      - action: read
        input: http://127.0.0.1:8180/hls/live/test/index.m3u8
        format: hls
        streampath: test/readhls
      - action: snapshot
        streampath: test/readhls
        delay: 10s
  recordmp4:
    description: 录制MP4
    tasks:
      - action: push
        format: rtmp
      - action: write
        format: mp4
        delay: 5s
  recordflv:
    description: 录制FLV
    tasks:
      - action: push
        format: rtmp
      - action: write
        format: flv
        delay: 5s
  recordhls:
    description: 录制HLS
    tasks:
      - action: push
        format: rtmp
      - action: write
        format: hls
        delay: 5s
  muxps:
    description: 封装PS并通过RTP回环验证
    tasks:
      - action: push
        format: rtmp
        streampath: test/muxps
      - action: write
        format: ps
        streampath: test/muxps
        delay: 5s
      - action: snapshot
        streampath: test/muxps
        delay: 8s
  annexb:
    description: AnnexB
    tasks:
      - action: push
        format: rtmp
        streampath: test/annexb
      - action: read
        format: annexb
        input: annexb
        delay: 3s
      - action: snapshot
        streampath: test/annexb
        delay: 5s
  webrtc:
    description: WebRTC测试
    video_only: true
    tasks:
      - action: push
        format: rtmp
        streampath: test/webrtc
      - action: read
        format: webrtc
        input: webrtc
        delay: 3s
      - action: snapshot
        streampath: test/webrtc
        delay: 5s
)";

// Describes the settings for an editing form. The cases and the network part have no field here,
// though both appear in the defaults.
ostrivel::sdk::config::PluginSchemaRecord test_config_schema() {
  using ostrivel::sdk::config::FieldType;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Test Plugin Configuration";
  r.description = "Testing and automation plugin";
  // The defaults come from a freshly constructed config through to_json, so a default changed in
  // the struct shows up here without a second edit. This must run before the fields are built,
  // because the lambda below reads from it.
  r.defaults = to_json(TestPluginConfig{});
  auto field = [&](const char* name, FieldType type, const char* label, const char* description) {
    // at() throws when the name is missing, so a field's name must equal the key that to_json
    // writes.
    return ostrivel::sdk::config::labelled_field(name, std::move(type), label, description, r.defaults.at(name));
  };
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin"),
      field("ffmpeg_path", FieldType::string(), "FFmpeg Path", "FFmpeg executable path"),
      field("stream_prefix", FieldType::string(), "Stream Prefix", "Stream path prefix for test streams"),
      field("record_path", FieldType::string(), "Record Path", "Directory for test record files (default: test_record)"),
      field("auto_start", FieldType::boolean(), "Auto Start", "Auto-start tests on plugin init"),
      field("timeout", FieldType::integer(), "Timeout", "Test timeout in seconds"),
  };
  std::vector<std::string> names;
  // The group's names are gathered from the fields themselves, so a field added above joins the
  // group without further change.
  for (const auto& f : r.fields) names.push_back(f.name);
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{{"specific", "专属配置", std::nullopt, names}};
  return r;
}

}  // namespace plugin_test
