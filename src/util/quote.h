#pragma once

// Escaping of text for debug output and log lines: a log event is one line, and text from
// outside (a configuration value, a broker frame, a caller's name) must neither end it nor steer
// the terminal that shows it. C0 controls, DEL and the C1 controls (U+0080 to U+009F) become
// "\n", "\r", "\t" or "\u{1b}" (the code point in hex), and each byte that is not part of
// well-formed UTF-8 becomes "\xff"; everything else, other UTF-8 included, is copied as it is.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kovra::util {

// Appends `text` escaped as above, quotes and backslashes as they are: a log value's display
// form.
void append_escaped(fmt::memory_buffer& out, std::string_view text);

// Appends `text` in double quotes, escaped as above and with `"` and `\` escaped by a
// backslash: the debug form.
void append_debug_quoted(fmt::memory_buffer& out, std::string_view text);

// The debug form of `text` (append_debug_quoted).
std::string debug_quoted(std::string_view text);

}  // namespace kovra::util
