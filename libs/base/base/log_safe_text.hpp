#pragma once
#include <string>
#include <string_view>

namespace ostrivel {

// What the sinks write of a message, whatever its module and level: every URL password and secret
// query value masked (base/mask.hpp), and every control character (C0 and DEL: a line break, a
// terminal escape, a NUL; the C1 controls U+0080-U+009F and the bidirectional controls U+061C,
// U+200E-U+200F, U+202A-U+202E and U+2066-U+2069, each byte of their UTF-8 form) and every
// byte that is not part of well-formed UTF-8 written as \xNN, so one event is one line, the log
// stays text, and no client that puts bytes in a message can add a line of its own, drive a
// terminal or read a secret in the log. UTF-8 text is kept.
std::string log_safe_text(std::string_view message);

}  // namespace ostrivel
