// libFuzzer target for the model services' event-stream line splitter (llm::SseLineBuffer).
// The first byte picks how the rest is cut into pieces. Fed piece by piece, the lines must be
// the ones the whole input gives at once, each valid UTF-8 without a line feed, and what is
// left pending must be the bytes after the last line feed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "llm/sse_lines.h"
#include "util/text.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "sse_lines_fuzz: %s\n", what);
  std::abort();
}

std::vector<std::string> lines_of(const std::vector<std::string_view>& input,
                                  std::size_t& pending) {
  kovra::llm::SseLineBuffer buffer;
  std::vector<std::string> lines;
  for (std::string_view piece : input) {
    buffer.append(piece);
    while (std::optional<std::string_view> line = buffer.next_line()) lines.emplace_back(*line);
  }
  pending = buffer.pending();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t seed = kovra::fuzz::take_byte(input);
  std::size_t pending_whole = 0;
  std::size_t pending_cut = 0;
  const std::vector<std::string> whole = lines_of({input}, pending_whole);
  const std::vector<std::string> cut = lines_of(kovra::fuzz::pieces(input, seed), pending_cut);
  check(whole == cut, "lines depend on how the bytes were cut");
  check(pending_whole == pending_cut, "pending bytes depend on how the bytes were cut");
  const std::size_t last_feed = input.rfind('\n');
  check(pending_whole ==
            (last_feed == std::string_view::npos ? input.size() : input.size() - last_feed - 1),
        "pending is not the bytes after the last line feed");
  for (const std::string& line : whole) {
    check(kovra::util::is_valid_utf8(line), "a line is not UTF-8");
    check(line.find('\n') == std::string::npos, "a line holds a line feed");
  }
  return 0;
}
