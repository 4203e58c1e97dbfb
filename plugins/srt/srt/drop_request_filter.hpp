#pragma once
// A socket filter on the SRT listener's UDP socket that drops, in the kernel, the message-drop
// requests libsrt cannot afford. libsrt walks its receive buffer over the whole sequence range a
// drop request names, one step per sequence number however few packets it holds, on the one
// receive thread every caller shares: a 24-byte request naming 2^30 numbers (or a reversed range,
// which it reads as wrapping round) keeps that thread busy for seconds, and no other datagram is
// read meanwhile. No sender can have dropped more packets than a receive buffer holds, so a range
// longer than the connection's receive buffer, reversed ranges included, is refused before libsrt
// reads it; every other datagram passes untouched.
//
// The program sees the datagram from its UDP header on:
//   UDP header (8) | SRT header: word 0 = F bit (1: control) + 15-bit type + subtype, type-specific
//   word (the message number), timestamp, destination socket id | CIF: first and last sequence
//   numbers (31 bits each) of the messages dropped.
#include <linux/filter.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plugin_srt {

// The program for a receive buffer of `receive_packets` (at least 1).
std::vector<sock_filter> drop_request_filter(std::uint32_t receive_packets);

// Attaches the program to `fd` (SO_ATTACH_FILTER); the error says what failed.
std::optional<std::string> attach_drop_request_filter(int fd, std::uint32_t receive_packets);

}  // namespace plugin_srt
