#pragma once
// What the media sessions that devices open themselves (their own INVITEs, made without anyone
// asking) may hold at once while they reassemble access units: a total in bytes, and a share of
// it per source address. A session holds the room of its pending access unit and the room its
// demultiplexer keeps for the next packet; what it holds past its share is dropped by the
// session. At the total the address holding the most gives way, its session whose unit has been
// in assembly longest losing that unit. The devices' own budget (`max_device_media_bytes`), of
// the one shape every unit in assembly is held by.
#include "sdk/network/assembly_budget.hpp"

namespace plugin_gb28181::rtp_handler {

using MediaBudget = ostrivel::sdk::network::AssemblyBudget;

}  // namespace plugin_gb28181::rtp_handler
