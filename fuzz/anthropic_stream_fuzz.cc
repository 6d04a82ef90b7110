// libFuzzer target for the Anthropic messages streamed reply (llm::anthropic::StreamParser). The
// first byte picks how the rest is cut into pieces. A message_stop ends the handling of one feed
// only, so what the whole input gives at once must begin what the pieces give, and an error
// event must be met the same way; a kovra::Error (a line past its bound, JSON nested too deep)
// ends the stream, any other exception is a fault.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "llm/anthropic/stream_parser.h"
#include "util/error.h"

namespace {

using kovra::llm::ChatStreamEvent;

struct Outcome {
  std::deque<ChatStreamEvent> items;
  std::optional<std::string> error;
  bool failed = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome parse(const std::vector<std::string_view>& input) {
  kovra::llm::anthropic::StreamParser parser;
  Outcome outcome;
  try {
    for (std::string_view piece : input) {
      outcome.error = parser.feed(piece, outcome.items);
      if (outcome.error) break;
    }
  } catch (const kovra::Error&) {
    outcome.failed = true;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t seed = kovra::fuzz::take_byte(input);
  const Outcome whole = parse({input});
  const Outcome cut = parse(kovra::fuzz::pieces(input, seed));
  const bool prefix = whole.items.size() <= cut.items.size() &&
                      std::equal(whole.items.begin(), whole.items.end(), cut.items.begin());
  // Fed whole, the handling ends at the first message_stop; fed in pieces it goes on past it
  // with the next piece, so the pieces may fail on a later line (one nested too deep, say) where
  // the whole input did not.
  const bool whole_stopped = input.find("message_stop") != std::string_view::npos;
  const bool failures_differ =
      whole.failed ? !cut.failed : (cut.failed && !whole_stopped);
  if (!prefix || (whole.error && whole != cut) || failures_differ) {
    std::fprintf(stderr, "anthropic_stream_fuzz: the items depend on how the bytes were cut\n");
    std::abort();
  }
  return 0;
}
