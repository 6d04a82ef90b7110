/*
 * Cuts received bytes into lines inside one string: append adds at the end, next_line moves start_
 * past each line it takes, and scanned_ spares searching the same bytes twice.
 */
#include "llm/sse_lines.h"

#include <cstring>

#include "util/text.h"
#include "util/utf8.h"

namespace kovra::llm {

void SseLineBuffer::append(std::string_view bytes) {
  // Taken bytes are dropped once they are the larger part, so appending stays linear.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  // A line feed among the unscanned bytes lets the piece in even when it exceeds the bound;
  // next_line then judges each line by itself.
  if (pending() > max_line_ &&
      std::memchr(buffer_.data() + start_ + scanned_, '\n', pending() - scanned_) == nullptr) {
    throw ReplyTooLarge(reply_too_large(max_line_));
  }
}

std::optional<std::string_view> SseLineBuffer::next_line() {
  const char* from = buffer_.data() + start_;
  const void* found = std::memchr(from + scanned_, '\n', pending() - scanned_);
  if (found == nullptr) {
    scanned_ = pending();
    if (pending() > max_line_) throw ReplyTooLarge(reply_too_large(max_line_));
    return std::nullopt;
  }
  // Counts the line feed, which the bound leaves out.
  const std::size_t length = static_cast<const char*>(found) - from + 1;
  if (length - 1 > max_line_) throw ReplyTooLarge(reply_too_large(max_line_));
  const std::string_view raw(from, length);
  start_ += length;
  scanned_ = 0;
  if (util::is_valid_utf8(raw)) return util::trim(raw);
  decoded_ = util::lossy_utf8(raw);
  return util::trim(decoded_);
}

}  // namespace kovra::llm
