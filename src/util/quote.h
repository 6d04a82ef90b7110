#pragma once

// Quoting of text for debug output (a frame's or a configuration value's debug form).

#include <string>
#include <string_view>

namespace kovra::util {

// `text` in double quotes: `"` and `\` escaped with a backslash, "\t", "\n", "\r" and "\0" for
// those controls, "\u{1b}" (the code in hex) for the other C0 controls and DEL; every other
// byte, those of UTF-8 included, copied as it is.
std::string debug_quoted(std::string_view text);

}  // namespace kovra::util
