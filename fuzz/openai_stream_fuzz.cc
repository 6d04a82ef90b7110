// libFuzzer target for the OpenAI-compatible streamed reply (llm::openai::StreamParser). The
// first byte picks how the rest is cut into pieces. The items and signals up to the end of the
// handling (done or an error chunk) must not depend on the cut; a kovra::Error (a line past its
// bound, JSON nested past the bound) ends the stream, any other exception is a fault. The tool
// calls' arguments are then read as the agent loop reads them. Every line of the input that
// starts with "data: " is also read by the in-place chunk reader and through a whole JSON tree,
// raw bytes and all, and the two must agree.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "llm/openai/stream_chunk.h"
#include "llm/openai/stream_parser.h"
#include "testing/openai_chunk_tree.h"
#include "util/error.h"
#include "util/json.h"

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

// The agent loop reads each call's arguments once the reply has ended, through the bounded
// reader; so does this, and walks what it gets.
void read_arguments(const std::deque<ChatStreamEvent>& items) {
  std::map<std::uint64_t, std::string> arguments;
  for (const ChatStreamEvent& item : items) {
    const auto* delta = std::get_if<kovra::llm::ToolCallDelta>(&item);
    if (delta != nullptr && delta->arguments) arguments[delta->index] += *delta->arguments;
  }
  for (const auto& [index, text] : arguments) {
    try {
      (void)kovra::util::parse_json(text).dump();
    } catch (const std::exception&) {
      // Not JSON, deeper than the bound, or text that is not UTF-8.
    }
  }
}

// A chunk's reading and items, or nullopt when it nested too deep.
template <typename Read>
std::optional<std::pair<kovra::llm::openai::ChunkReading, std::deque<ChatStreamEvent>>> read_chunk(
    Read read, std::string_view data) {
  std::deque<ChatStreamEvent> items;
  try {
    const kovra::llm::openai::ChunkReading reading = read(data, items);
    return std::pair(reading, std::move(items));
  } catch (const kovra::util::JsonTooDeep&) {
    return std::nullopt;
  }
}

void compare_chunk_readers(std::string_view input) {
  while (!input.empty()) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if (!line.starts_with("data: ")) continue;
    const std::string_view data = line.substr(6);
    if (read_chunk(kovra::llm::openai::read_stream_chunk, data) !=
        read_chunk(kovra::testing::read_stream_chunk_as_tree, data)) {
      std::fprintf(stderr, "openai_stream_fuzz: the chunk readers disagree\n");
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t seed = kovra::fuzz::take_byte(input);
  const Outcome whole = parse({input});
  if (whole != parse(kovra::fuzz::pieces(input, seed))) {
    std::fprintf(stderr, "openai_stream_fuzz: the items depend on how the bytes were cut\n");
    std::abort();
  }
  read_arguments(whole.items);
  compare_chunk_readers(input);
  return 0;
}
