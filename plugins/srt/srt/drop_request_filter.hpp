#pragma once
// A socket filter on the SRT listener's UDP socket that drops, in the kernel, the message-drop
// requests libsrt cannot afford. libsrt walks its receive buffer over the whole sequence range a
// drop request names, one step per sequence number however few packets it holds, on the one
// receive thread every caller shares: a 24-byte request naming 2^30 numbers (or a reversed range,
// which it reads as wrapping round) keeps that thread busy for seconds, and no other datagram is
// read meanwhile. libsrt reads the two numbers as signed 32-bit words, so a word with its top bit
// set is a negative number to it, and the walk between a negative and a positive end is about 2^31
// steps however close their low 31 bits are. No sender can have dropped more packets than a
// receive buffer holds, nor numbers a packet past 31 bits, so a request with the top bit set in
// either word, or a range longer than the connection's receive buffer, reversed ranges included,
// is refused before libsrt reads it, as is one cut short of its two words (libsrt would read them
// from what its buffer held before); every other datagram passes untouched.
//
// The program sees the datagram from its UDP header on:
//   UDP header (8) | SRT header: word 0 = F bit (1: control) + 15-bit type + subtype, type-specific
//   word (the message number), timestamp, destination socket id | CIF: first and last sequence
//   numbers of the messages dropped (31 bits each; bit 31 clear).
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
