/*
 * Builds the field lists that describe a device record and a device section, placing the caller's
 * own fields between the common leading and trailing ones.
 */
#include "sdk/device/section.hpp"

namespace ostrivel::sdk {

using K = http::FieldKind;

http::BodyShape device_record_shape(std::string_view record, std::vector<http::FieldShape> own) {
  http::BodyShape s{record, {{"name", K::String, true, false}}};
  s.fields.insert(s.fields.end(), own.begin(), own.end());
  s.fields.push_back({"params", K::StringMap, false, false});
  return s;
}

http::BodyShape device_section_shape(std::string_view record, const http::BodyShape& device,
                                     std::vector<http::FieldShape> own) {
  // The devices field receives the address of the device shape, not a copy, so the caller must
  // keep that shape alive while the result is used.
  http::BodyShape s{record,
                    {{"enable", K::Bool, false, false},
                     {"devices", K::RecordList, false, false, &device},
                     {"auto_detect", K::Bool, false, false}}};
  s.fields.insert(s.fields.end(), own.begin(), own.end());
  s.fields.push_back({"timeout", K::U64, false, false, nullptr, http::kMaxDurationMillis});
  return s;
}

}  // namespace ostrivel::sdk
