/*
 * Builds the publish and play address templates of each plugin and puts them into its JSON entry.
 * plugin_entries_to_json lower-cases the plugin's name and passes it to build_plugin_addresses,
 * which takes the port from the running listeners or, for plugins served over HTTP, from the
 * context's port table. Both placeholders stay in the text for the client to fill in.
 */
#include "api/addresses.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"

namespace ostrivel::api {

namespace {

// The limit of 65535 keeps the cast to 16 bits from losing anything.
std::optional<std::uint16_t> parse_port(std::string_view t) {
  auto v = base::parse_decimal(t, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// The scheme's default port is left out: with default 80, port 80 gives {hostName} and 8080 gives
// {hostName}:8080. Doubled braces are fmt's escape for literal ones.
std::string host(std::uint16_t port, std::uint16_t default_port) {
  return port == default_port ? std::string("{hostName}") : fmt::format("{{hostName}}:{}", port);
}

// A plugin without a port of its own is reached through the main server's port.
std::uint16_t http_port(std::string_view name, const ApiContext& ctx) {
  auto it = ctx.plugin_ports.find(std::string(name));
  return it == ctx.plugin_ports.end() ? ctx.server_port : it->second;
}

}  // namespace

// The last colon starts the port, so [::1]:1935 gives 1935; an address without a colon is read as
// a bare port. The first listener of that name decides: if its port cannot be read the result is
// empty, and callers fall back as if there were no listener.
std::optional<std::uint16_t> listener_port(const std::vector<ListenerInfo>& listeners, std::string_view name) {
  for (const auto& l : listeners) {
    if (l.name.size() != name.size() || !base::ascii_iequals(l.name, name)) continue;
    auto colon = l.address.rfind(':');
    return parse_port(colon == std::string::npos ? std::string_view(l.address)
                                                 : std::string_view(l.address).substr(colon + 1));
  }
  return std::nullopt;
}

std::pair<std::vector<std::string>, std::vector<std::string>> build_plugin_addresses(std::string_view name,
                                                                                     const ApiContext& ctx) {
  const std::string sp = "{streamPath}";
  if (name == "rtmp") {
    auto t = fmt::format("rtmp://{}/{}", host(listener_port(ctx.listeners, "RTMP").value_or(1935), 1935), sp);
    return {{t}, {t}};
  }
  if (name == "rtsp") {
    auto t = fmt::format("rtsp://{}/{}", host(listener_port(ctx.listeners, "RTSP").value_or(554), 554), sp);
    return {{t}, {t}};
  }
  if (name == "srt") {
    // The SRT port is written out even when it is the fallback 6000.
    const auto port = listener_port(ctx.listeners, "SRT").value_or(6000);
    return {{fmt::format("srt://{{hostName}}:{}?streamid=publish:/{}", port, sp)},
            {fmt::format("srt://{{hostName}}:{}?streamid=subscribe:/{}", port, sp)}};
  }
  if (name == "flv" || name == "httpflv") {
    const auto h = host(http_port(name, ctx), 80);
    return {{}, {fmt::format("http://{}/flv/{}", h, sp), fmt::format("ws://{}/flv/{}", h, sp)}};
  }
  if (name == "hls" || name == "llhls") return {{}, {fmt::format("http://{}/hls/{}.m3u8", host(http_port(name, ctx), 80), sp)}};
  if (name == "mp4") return {{}, {fmt::format("http://{}/mp4/{}.mp4", host(http_port(name, ctx), 80), sp)}};
  if (name == "webrtc") {
    const auto h = host(http_port(name, ctx), 80);
    return {{fmt::format("http://{}/webrtc/push/{}", h, sp)}, {fmt::format("http://{}/webrtc/play/{}", h, sp)}};
  }
  if (name == "webtransport") {
    const auto h = host(listener_port(ctx.listeners, "WEBTRANSPORT").value_or(ctx.webtransport_port), 443);
    // The endpoint takes QUIC connections but has no session layer that plays a stream, so no
    // play address is offered: a client given one would find nothing there.
    return {{fmt::format("https://{}/webtransport/push/{}", h, sp)}, {}};
  }
  // An unknown name gets two empty lists, so its plugin is still listed, without addresses.
  return {};
}

nlohmann::json plugin_entries_to_json(const ApiContext& ctx) {
  auto out = nlohmann::json::array();
  for (const auto& p : ctx.plugins) {
    // Only the lookup uses the lower-cased name; the entry shows the name as registered.
    auto [push, play] = build_plugin_addresses(base::to_lower(p.name), ctx);
    out.push_back({{"name", p.name},
                   {"version", p.version},
                   {"description", p.description},
                   {"disabled", p.off()},
                   {"pushAddr", push},
                   {"playAddr", play}});
  }
  return out;
}

}  // namespace ostrivel::api
