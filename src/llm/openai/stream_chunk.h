#pragma once

// One chunk of the streamed chat-completions reply (the JSON after "data: "), read in place for
// the few members that carry items. A reply sends one chunk per token, so building a JSON tree
// for each would cost several allocations per token for members nobody reads.
//
// The reader accepts exactly the texts that util::parse_json accepts (nlohmann's grammar: a
// leading byte order mark, strict UTF-8, paired surrogate escapes, numbers that stay finite) and
// sees duplicate members as that tree does: the last one counts. It applies the same depth
// bound at the same place in the text, so a chunk fails with util::JsonTooDeep exactly where the
// tree builder would.

#include <deque>
#include <string_view>

#include "llm/provider.h"

namespace kovra::llm::openai {

enum class ChunkReading {
  not_json,  // the text is not one JSON value: nothing was appended
  error,     // an object with a member "error" that is not null: nothing was appended
  items,     // any other JSON value: its items were appended (possibly none)
};

// Reads the data of one chunk line and appends its items to `out`, in this order: the delta's
// content as a Token, its reasoning (or reasoning_content) as Reasoning, one ToolCallDelta per
// tool-call element that has an id, a name or arguments, and Usage when the chunk has a member
// "usage". Only the first choice is read. Throws util::JsonTooDeep when the text nests deeper
// than util::json_max_depth() before it fails otherwise.
ChunkReading read_stream_chunk(std::string_view data, std::deque<ChatStreamEvent>& out);

}  // namespace kovra::llm::openai
