#pragma once
// Durations as log lines print them: "40ms", "1.5s", "2.000000001s", "0ns".
#include <string>

#include "codec/frame.hpp"

namespace ostrivel::core::buffer {

std::string duration_text(codec::Duration d);

}  // namespace ostrivel::core::buffer
