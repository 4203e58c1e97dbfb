#pragma once
#include <string>
#include <string_view>

namespace ostrivel {

// What the sinks write of a message, whatever its module and level: every URL password and secret
// query value masked (base/mask.hpp), and every control byte (C0 and DEL: a line break, a
// terminal escape, a NUL) written as \xNN, so one event is one line and no client that puts text
// in a message can add a line of its own or read a secret in the log. Other bytes (UTF-8 text)
// are kept.
std::string log_safe_text(std::string_view message);

}  // namespace ostrivel
