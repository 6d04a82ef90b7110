/*
 * Checks the nesting bound of the JSON readers and the text that the string writer appends. The
 * bound is shared by the whole process, so tests of it use a fixture that puts the default back,
 * and some count on that default of 128. The writer is compared with nlohmann's own dump rather
 * than with texts written by hand.
 */
#include "util/json.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/nested_json.h"

namespace kovra::util {
namespace {

using testing::nested_json_arrays;
using testing::nested_json_objects;

// Restores the process's bound after a test that changes it.
class JsonDepthTest : public ::testing::Test {
 protected:
  ~JsonDepthTest() override { set_json_max_depth(kDefaultJsonMaxDepth); }
};

TEST_F(JsonDepthTest, RefusesDocumentsDeeperThanTheBoundWhileParsing) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The builder counts open containers: the 128th opens with 127 around it and passes, the 129th
  // finds 128 and throws. The unclosed brackets therefore fail on depth before the parser reaches
  // the missing end. Brackets inside a string open nothing, and siblings do not add up, since each
  // closing one lowers the count.
  const Case cases[] = {
      {"arrays at the bound", nested_json_arrays(128), true},
      {"objects at the bound", nested_json_objects(128), true},
      {"arrays one deeper", nested_json_arrays(129), false},
      {"objects one deeper", nested_json_objects(129), false},
      {"arrays 100,000 deep", nested_json_arrays(100'000), false},
      {"objects 100,000 deep", nested_json_objects(100'000), false},
      {"unclosed arrays 100,000 deep", std::string(100'000, '['), false},
      {"mixed 100,000 deep", "[" + nested_json_objects(99'999) + "]", false},
      {"deep inside a string", "\"" + nested_json_arrays(100'000) + "\"", true},
      {"wide, not deep", "[" + std::string(100'000 * 3, ' ') + "[],[],[]]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW((void)parse_json(c.text));
      EXPECT_NO_THROW((void)parse_json<nlohmann::ordered_json>(c.text));
      EXPECT_FALSE(parse_json_or_discarded(c.text).is_discarded());
      EXPECT_FALSE(parse_json_or_discarded(c.text, WhenTooDeep::discard).is_discarded());
    } else {
      // A try block instead of EXPECT_THROW, because the message is checked too.
      try {
        (void)parse_json(c.text);
        ADD_FAILURE() << "parsed";
      } catch (const JsonTooDeep& error) {
        EXPECT_STREQ(error.what(), "JSON nested deeper than 128 levels");
      }
      EXPECT_THROW((void)parse_json<nlohmann::ordered_json>(c.text), JsonTooDeep);
      EXPECT_THROW((void)parse_json_or_discarded(c.text), JsonTooDeep);
      EXPECT_TRUE(parse_json_or_discarded(c.text, WhenTooDeep::discard).is_discarded());
    }
  }
}

TEST_F(JsonDepthTest, TheBoundIsTheProcessSetting) {
  set_json_max_depth(3);
  EXPECT_EQ(json_max_depth(), 3u);
  EXPECT_NO_THROW((void)parse_json(nested_json_arrays(3)));
  try {
    (void)parse_json(nested_json_arrays(4));
    ADD_FAILURE() << "parsed";
  } catch (const JsonTooDeep& error) {
    EXPECT_STREQ(error.what(), "JSON nested deeper than 3 levels");
  }
  set_json_max_depth(0);
  EXPECT_EQ(json_max_depth(), kDefaultJsonMaxDepth);
  // Lowered to the ceiling of 4096, not refused.
  set_json_max_depth(1'000'000);
  EXPECT_EQ(json_max_depth(), kJsonMaxDepthCeiling);
}

TEST_F(JsonDepthTest, OtherFailuresKeepTheirOwnErrors) {
  EXPECT_THROW((void)parse_json("[1,"), nlohmann::json::parse_error);
  // The mode matters only for depth: a syntax error gives a discarded value in both.
  EXPECT_TRUE(parse_json_or_discarded("{\"a\":").is_discarded());
  EXPECT_TRUE(parse_json_or_discarded("{\"a\":", WhenTooDeep::discard).is_discarded());
  // The caller's callback still sees the events and may throw its own error.
  const nlohmann::json::parser_callback_t refuse_keys = [](int, nlohmann::json::parse_event_t event,
                                                           nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::key) throw Error("no keys");
    return true;
  };
  // An array of numbers raises no key event, so the callback does not throw.
  EXPECT_NO_THROW((void)parse_json("[1,2]", refuse_keys));
  EXPECT_THROW((void)parse_json("{\"a\":1}", refuse_keys), Error);
  // With the callback, the bound still holds.
  EXPECT_THROW((void)parse_json(nested_json_arrays(129), refuse_keys), JsonTooDeep);
  EXPECT_EQ(parse_json("{\"b\":[1,{\"c\":null}]}").dump(), "{\"b\":[1,{\"c\":null}]}");
}

// A JSON string as the writer gives it, checked against nlohmann's compact dump: every ASCII
// byte at every place of a text longer than two of the eight-byte words the writer skips over,
// between plain letters, and texts of several characters to escape, UTF-8 and bad bytes.
TEST(JsonStrings, AppendsWhatTheCompactDumpWrites) {
  // The replace handler is needed for the bad bytes below: with the default one dump throws.
  const auto dumped = [](std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::vector<std::string> texts = {
      "",
      "plain",
      std::string(64, 'a'),
      "\"quoted\" and \\ back\\slashed\n\ttabbed\r\f\b",
      std::string("nul \0 inside", 12),
      "\x01\x02\x1f\x7f\x20~",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and more than eight bytes",
      "bad \xC3 byte, then \xFF\xFE and a quote\"",
      "\"\"\"\"\"\"\"\"\"\\\\\\\\\\\\\\\\",
  };
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(17, 'x');
      text[at] = static_cast<char>(byte);
      texts.push_back(std::move(text));
    }
  }
  for (const std::string& text : texts) {
    // The bracket shows that the writer appends and keeps what out already holds.
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + dumped(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace kovra::util
