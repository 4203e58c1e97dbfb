#pragma once
// The process's descriptors, shared by the caps of its TCP doors. Every open connection holds a
// descriptor, so caps whose sum passes the process's limit let two flooded doors take all of
// them, and the next accept anywhere (the API's, the database's next file) fails. At start the
// soft limit is raised to the hard one; each door's gate joins the share when its listener
// starts, and when the caps together do not fit in what the limit leaves after a reserve (the
// database, recordings, UDP sockets, children's pipes), the largest caps are lowered until they fit (a small
// cap is kept, the others are evened out).
#include <cstddef>
#include <memory>
#include <string>

namespace ostrivel::sdk::network {

class ConnectionGate;

// Raises the soft RLIMIT_NOFILE to the hard one; returns the limit now in force (0 when unknown).
std::size_t raise_descriptor_limit();

// The limit the caps must fit in, and the descriptors kept for everything else. Without a call
// the caps are never lowered (unit tests, tools).
void set_descriptor_limit(std::size_t limit, std::size_t reserved);
// The reserve for a limit: a share of it, never fewer than 1024.
std::size_t descriptor_reserve(std::size_t limit);

// Joins a door's gate to the share (held weakly: a stopped door leaves it) and fits the caps
// again.
void share_descriptors(const std::shared_ptr<ConnectionGate>& gate);

// The caps lowered to fit, as "HTTP 10000 -> 5833, RTMP 10000 -> 5833" (empty when none). After the
// first call, a door that joins and lowers caps writes its own WARN.
std::string lowered_caps();

}  // namespace ostrivel::sdk::network
