// Live video, record queries, playback and downloads of one device.
#include "api/router.hpp"
#include "download/download_manager.hpp"

namespace plugin_gb28181 {

namespace {
HttpResponse not_yet() { return json_reply(501, {{"error", "Not implemented"}}); }
}  // namespace

Reply start_live(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply stop_live(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply query_records(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply start_playback(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply stop_playback(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply pause_playback(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply resume_playback(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply seek_playback(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply set_playback_speed(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
Reply create_download(GbApiState, std::string, HttpRequest) { co_return not_yet(); }
HttpResponse list_downloads(const GbApiState&, const std::optional<std::string>&) { return not_yet(); }
HttpResponse delete_download(const GbApiState&, const std::string&) { return not_yet(); }

}  // namespace plugin_gb28181
