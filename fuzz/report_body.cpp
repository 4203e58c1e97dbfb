// Report bodies from clients: the first byte picks the reader, the rest is the body. 0: the
// metrics report of POST /report/metrics; 1: a room leave report; 2: a room's event list;
// 3: the join payload a room client sends, over the User-Agent's defaults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/records.hpp"
#include "room/reporting/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto r = plugin_report::parse_report(body))
        for (const auto& u : r->metrics) (void)plugin_report::to_json(u);
      break;
    case 1:
      if (auto r = ostrivel::room::reporting::decode_leave_report(body))
        (void)ostrivel::room::reporting::leave_report_stored_json(*r);
      break;
    case 2: (void)ostrivel::room::reporting::events_stored_json(ostrivel::room::reporting::decode_events(body)); break;
    case 3: {
      auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
      if (j.is_discarded() || !j.is_object()) break;
      (void)ostrivel::room::reporting::client_join_info_from_payload(j, "Unknown", "Unknown", 15, 1);
      break;
    }
  }
  return 0;
}
