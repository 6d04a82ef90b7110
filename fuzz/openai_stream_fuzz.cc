// libFuzzer target for the OpenAI-compatible streamed reply (llm::openai::StreamParser). The
// first byte picks how the rest is cut into pieces. The items and signals up to the end of the
// handling (done or an error chunk) must not depend on the cut; a kovra::Error (a line past its
// bound) ends the stream, any other exception is a fault.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "llm/openai/stream_parser.h"
#include "util/error.h"

namespace {

using kovra::llm::ChatStreamEvent;

struct Outcome {
  std::deque<ChatStreamEvent> items;
  bool completed = false;
  std::optional<std::string> error;
  bool failed = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome parse(const std::vector<std::string_view>& input) {
  kovra::llm::openai::StreamParser parser;
  Outcome outcome;
  try {
    for (std::string_view piece : input) {
      const auto signals = parser.feed(piece, outcome.items);
      if (signals.completed || signals.error) {
        outcome.completed = signals.completed;
        outcome.error = signals.error;
        break;
      }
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
  if (parse({input}) != parse(kovra::fuzz::pieces(input, seed))) {
    std::fprintf(stderr, "openai_stream_fuzz: the items depend on how the bytes were cut\n");
    std::abort();
  }
  return 0;
}
