/*
 * Renders arbitrary bytes as printable text. append_debug_quoted cuts the text at quotes and
 * backslashes, escapes those itself and passes the pieces between them to append_escaped, which
 * copies printable runs whole and rewrites control characters and malformed bytes.
 */
#include "util/quote.h"

#include <iterator>

#include "util/utf8.h"

namespace kovra::util {

void append_escaped(fmt::memory_buffer& out, std::string_view text) {
  std::size_t copied = 0;  // text before this has been appended
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++at;
      continue;
    }
    std::size_t length = 1;
    bool c1 = false;  // U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F
    if (byte >= 0x80) {
      length = utf8_sequence_length(text, at);
      c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
      if (length > 1 && !c1) {
        at += length;
        continue;
      }
    }
    // Flushes the run before the escape: for "ab" and a newline, copied is 0 and at is 2, so "ab"
    // goes out first.
    out.append(text.substr(copied, at - copied));
    const auto to = std::back_inserter(out);
    if (byte == '\n') {
      out.append(std::string_view("\\n"));
    } else if (byte == '\r') {
      out.append(std::string_view("\\r"));
    } else if (byte == '\t') {
      out.append(std::string_view("\\t"));
    } else if (byte < 0x80) {
      fmt::format_to(to, "\\u{{{:x}}}", byte);
    } else if (c1) {
      fmt::format_to(to, "\\u{{{:x}}}", static_cast<unsigned char>(text[at + 1]));
    } else {
      // A byte from 0x80 up that starts no longer sequence is written alone, FF as \xff.
      fmt::format_to(to, "\\x{:02x}", byte);
    }
    at += length;
    copied = at;
  }
  out.append(text.substr(copied));
}

void append_debug_quoted(fmt::memory_buffer& out, std::string_view text) {
  out.push_back('"');
  std::size_t copied = 0;  // text before this has been appended
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '"' && text[at] != '\\') continue;
    // The cut falls at an ASCII byte, so it never splits a valid multi-byte sequence.
    append_escaped(out, text.substr(copied, at - copied));
    out.push_back('\\');
    out.push_back(text[at]);
    copied = at + 1;
  }
  append_escaped(out, text.substr(copied));
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  fmt::memory_buffer out;
  append_debug_quoted(out, text);
  return fmt::to_string(out);
}

}  // namespace kovra::util
