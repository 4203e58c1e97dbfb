/*
 * Reads a section of device records from JSON into plain structs and checks the values or the
 * refusal that comes back. Two shapes name the fields in order: an array is matched to them by
 * position, an object by key. Each record is then turned into a struct by cam_of, and a lambda
 * picks up the section's own setting. What the JSON leaves out keeps the struct's initial value,
 * and a refusal arrives as text in the Result.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/device/section.hpp"

namespace ostrivel::sdk {
namespace {

using json = nlohmann::json;
using K = http::FieldKind;

struct Cam {
  std::string name, path, format = "mjpeg";
  std::optional<std::string> stream_path;
  std::map<std::string, std::string> params;
};
struct Section {
  bool enable = false, auto_detect = true;
  std::vector<Cam> devices;
  std::uint32_t lanes = 1;
  std::uint64_t timeout = 5000;
};

const http::BodyShape kCam = device_record_shape("Cam", {{"path", K::String, true, false},
                                                         {"format", K::String, false, false},
                                                         {"stream_path", K::String, false, true}});
// kCam has to be defined first and live as long as this shape: the devices field points at that
// very object and holds no copy.
const http::BodyShape kSection = device_section_shape("Section", kCam, {{"lanes", K::U32, false, false}});

// Only path is taken here; format and stream_path arrive through read_common_device_fields, as the
// array test shows.
Cam cam_of(const json& r) {
  Cam c;
  read_common_device_fields(r, c);
  // at() throws on a missing key, yet a record without path is expected to end in an error text,
  // so the shape has to refuse it before this runs.
  c.path = r.at("path").get<std::string>();
  return c;
}

// The fallback given to value() is the member's current value, so a section without lanes keeps 1.
Result<Section, std::string> read(const json& j) {
  return read_device_section<Section>(j, kSection, cam_of,
                                      [](const json& r, Section& s) { s.lanes = r.value("lanes", s.lanes); });
}

std::vector<std::string_view> names(const http::BodyShape& s) {
  std::vector<std::string_view> out;
  for (const auto& f : s.fields) out.push_back(f.name);
  return out;
}

TEST(DeviceSection, FieldOrderIsTheArrayForm) {
  EXPECT_EQ(names(kCam), (std::vector<std::string_view>{"name", "path", "format", "stream_path", "params"}));
  EXPECT_EQ(names(kSection), (std::vector<std::string_view>{"enable", "devices", "auto_detect", "lanes", "timeout"}));
  EXPECT_EQ(kSection.fields[1].shape, &kCam);
  // Read by position: the plugin's own setting sits between the scan switch and the timeout.
  auto s = read(json::parse(R"([true, [["cam", "/dev/video3", "h264", "live/x"]], false, 7, 9])"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->enable);
  EXPECT_FALSE(s->auto_detect);
  EXPECT_EQ(s->lanes, 7u);
  EXPECT_EQ(s->timeout, 9u);
  ASSERT_EQ(s->devices.size(), 1u);
  EXPECT_EQ(s->devices[0].path, "/dev/video3");
  EXPECT_EQ(s->devices[0].format, "h264");
  EXPECT_EQ(s->devices[0].stream_path, "live/x");
}

TEST(DeviceSection, ObjectsKeepDefaultsAndRefusalsAreTheReaders) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"devices": [{"name": "a", "path": "p", "params": {"k": "v"}}]})", ""},
      {R"({})", ""},
      {R"({"devices": [{"name": "a"}]})", "missing field `path`"},
      {R"({"lanes": -1})", "expected u32"},
      {R"({"devices": [{"name": "a", "path": "p", "params": {"k": 1}}]})", "expected a map of strings"},
  };
  for (const auto& [text, want] : cases) {
    auto s = read(json::parse(text));
    // An empty want marks a case that must succeed, so the text's first character is tested, not
    // the pointer.
    if (!*want) {
      ASSERT_TRUE(s) << text << ": " << s.error();
      EXPECT_EQ(s->lanes, 1u) << text;
      EXPECT_EQ(s->timeout, 5000u) << text;
    } else {
      ASSERT_FALSE(s) << text;
      EXPECT_NE(s.error().find(want), std::string::npos) << text << ": " << s.error();
    }
  }
  auto one = read_device_record(json::parse(R"({"name": "a", "path": "p", "params": {"k": "v"}})"), kCam, cam_of);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->params.at("k"), "v");
}

}  // namespace
}  // namespace ostrivel::sdk
