#pragma once

// The one reader of JSON that comes from outside the process: model replies and the tool-call
// arguments in them, MCP messages, chat bodies, cloud and secret-service answers, tokens, stored
// documents. It bounds how deep arrays and objects may nest, and it does so while parsing,
// before any code walks the tree: nlohmann's dump, copy and comparison recurse once per level,
// as do the node's own tree walks, so a reply of a few hundred kilobytes nested 100,000 deep
// would overflow the thread's stack.
//
// The bound is one value for the whole process, set once at start-up (KOVRA_JSON_MAX_DEPTH, read
// by the node's main) before any JSON is read; unset, it is kDefaultJsonMaxDepth. The readers
// that do not go through nlohmann (the configuration's neutral tree, the local broker's frame
// reader) apply the same value.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace kovra::util {

inline constexpr const char* kJsonMaxDepthVariable = "KOVRA_JSON_MAX_DEPTH";

// 128 levels, the bound that common JSON libraries apply by default: the documents the node
// exchanges (JSON schemas of tools, configuration, frames) nest a few levels, a generous schema
// a few dozen.
inline constexpr std::size_t kDefaultJsonMaxDepth = 128;

// The largest value the setting takes; a greater one is lowered to it. Trees this deep are still
// walked well within the smallest thread stack the node runs on.
inline constexpr std::size_t kJsonMaxDepthCeiling = 4096;

// Sets the process's bound; called once at start-up, before any JSON is read. 0 gives
// kDefaultJsonMaxDepth, a value above kJsonMaxDepthCeiling the ceiling.
void set_json_max_depth(std::size_t depth) noexcept;

// The process's bound: how many arrays and objects may be open at once. A scalar is at depth 0,
// `[]` at 1, `[{}]` at 2.
std::size_t json_max_depth() noexcept;

// A document nested deeper than the bound: "JSON nested deeper than {bound} levels".
class JsonTooDeep : public Error {
 public:
  explicit JsonTooDeep(std::size_t max_depth);
};

// The text of JsonTooDeep for another format's reader, e.g. "YAML nested deeper than 128
// levels".
std::string nested_too_deep_message(std::string_view format, std::size_t max_depth);

// One JSON value from `text` (white space around it allowed), into `Json` (nlohmann::json or
// nlohmann::ordered_json). Throws JsonTooDeep as soon as the bound is passed, Json::parse_error
// for text that is not JSON, and what `callback` throws; `callback` sees every event, as
// nlohmann's parser callback does, and may refuse values the way that callback does.
namespace json_detail {

// nlohmann's DOM builder with a count of the containers open: the plain reader's speed (a
// parser callback costs a call per event), with the bound checked as each container opens.
template <typename Json>
class DepthBoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  DepthBoundedBuilder(Json& result, std::size_t max_depth) : Base(result), max_depth_(max_depth) {}

  bool start_object(std::size_t elements) { return open() && Base::start_object(elements); }
  bool start_array(std::size_t elements) { return open() && Base::start_array(elements); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  bool open() {
    if (depth_ >= max_depth_) throw JsonTooDeep(max_depth_);
    ++depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace json_detail

template <typename Json = nlohmann::json>
Json parse_json(std::string_view text, const typename Json::parser_callback_t& callback = nullptr) {
  const std::size_t max_depth = json_max_depth();
  if (!callback) {
    Json result;
    json_detail::DepthBoundedBuilder<Json> builder(result, max_depth);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return result;
  }
  using Event = typename Json::parse_event_t;
  // `depth` is the number of containers open around the one starting.
  const typename Json::parser_callback_t bounded = [&](int depth, Event event, Json& parsed) {
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      throw JsonTooDeep(max_depth);
    }
    return callback(depth, event, parsed);
  };
  return Json::parse(text, bounded);
}

// What parse_json_or_discarded does with a document deeper than the bound.
enum class WhenTooDeep {
  fail,     // throws JsonTooDeep: the reader's call fails with that error
  discard,  // gives a discarded value, as for text that is not JSON
};

// As parse_json, but a discarded value (`is_discarded()`) for text that is not JSON, for the
// readers that pass such text over or answer it with an error of their own. A document deeper
// than the bound is not merely "not JSON": by default it still throws JsonTooDeep; `discard`
// is for readers with no error to give (a preview, a description of an error answer).
template <typename Json = nlohmann::json>
Json parse_json_or_discarded(std::string_view text, WhenTooDeep too_deep = WhenTooDeep::fail) {
  try {
    return parse_json<Json>(text);
  } catch (const JsonTooDeep&) {
    if (too_deep == WhenTooDeep::fail) throw;
  } catch (const nlohmann::json::exception&) {
  }
  return Json(Json::value_t::discarded);
}

// Appends `text` as a JSON string, as nlohmann's compact dump with error_handler_t::replace
// writes it: '"', '\\' and control characters escaped (\b \t \n \f \r, the others as \u00xx in
// lower case), everything else as it is, and each bad UTF-8 sequence as U+FFFD. Writers of
// large documents use it in place of building the tree first.
void append_json_string(std::string& out, std::string_view text);

// As append_json_string, for `text` that the caller has found valid UTF-8 already (it is not
// looked at again).
void append_valid_json_string(std::string& out, std::string_view text);

}  // namespace kovra::util
