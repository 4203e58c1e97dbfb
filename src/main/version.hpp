/*
 * Holds the program's name, version and descriptive texts as compile-time constants.
 */
#pragma once
#include <string_view>

namespace ostrivel::main_app {

inline constexpr std::string_view kCommandName = "ostrivel";
inline constexpr std::string_view kVersion = "6.0.0";
inline constexpr std::string_view kAbout = "High-performance streaming media server";
// Repeats the number in kVersion, so the two must be changed together.
inline constexpr std::string_view kBanner = "Ostrivel Streaming Server v6.0.0";

std::string_view version();

}  // namespace ostrivel::main_app
