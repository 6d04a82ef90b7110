#include "llm/openai/stream_parser.h"

#include "llm/openai/stream_chunk.h"

namespace kovra::llm::openai {

StreamParser::Signals StreamParser::feed(std::string_view bytes, std::deque<ChatStreamEvent>& out) {
  Signals signals;
  lines_.append(bytes);
  while (std::optional<std::string_view> line = lines_.next_line()) {
    if (*line == "data: [DONE]") {
      signals.completed = true;
      break;
    }
    if (!line->starts_with("data: ")) continue;
    const std::string_view data = line->substr(6);
    const ChunkReading reading = read_stream_chunk(data, out);
    if (reading == ChunkReading::not_json) continue;
    if (!seen_first_) {
      seen_first_ = true;
      signals.first_chunk = true;
    }
    if (reading == ChunkReading::error) {
      signals.error = std::string(data);
      break;
    }
  }
  return signals;
}

}  // namespace kovra::llm::openai
