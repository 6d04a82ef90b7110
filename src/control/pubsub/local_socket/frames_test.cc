/*
 * Checks the frame texts, the framing and the reading from sockets against tables of bodies and
 * byte streams. Decoding is tried on accepted and refused bodies, encoding on exact texts and
 * round trips, and the size limit at its last allowed byte and one past it. EncodedPublish is held
 * to what append_frame writes for the same request. The stream tests send bytes over a connected
 * socket pair, from a separate thread where they may not fit the socket buffer, and shut the
 * sending side down so that the reader comes to an end.
 */
#include "control/pubsub/local_socket/frames.h"

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "control/pubsub/local_socket/frame_io.h"
#include "testing/async.h"
#include "testing/nested_json.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control::pubsub::local_socket {
namespace {

namespace asio = boost::asio;
using Publish = ClientFrame::Publish;
using Subscribe = ClientFrame::Subscribe;
using Ack = ServerFrame::Ack;
using ErrorFrame = ServerFrame::Error;
using Delivery = ServerFrame::Delivery;

// The four chars form an initializer list, so zero bytes count: length 10 gives the bytes 0, 0, 0,
// 10, where a C string would end at the first.
std::string length_prefix(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

// Applies no size limit and does not look into the body, unlike append_frame, so tests can frame
// bodies that the encoder would not write.
std::string framed(std::string_view body) {
  return length_prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A publish body of exactly `size` bytes (its payload text padded to fit).
std::string publish_body_of_size(std::size_t size) {
  // This body is 62 bytes long, and a smaller `size` would wrap the subtraction below. Each 'A'
  // needs no escape and adds one byte. The text need not be valid base64, because decoding a frame
  // does not decode its payload.
  const std::string empty = encode_body(ClientFrame{Publish{1, "t", ""}});
  return encode_body(ClientFrame{Publish{1, "t", std::string(size - empty.size(), 'A')}});
}

// What decoding a body gave: the frame, or the error text.
template <typename Frame>
std::variant<Frame, std::string> decode(std::string_view body) {
  // Other exceptions pass through and fail the test, so a refusal counts only when it comes as an
  // Error.
  try {
    return decode_frame<Frame>(body);
  } catch (const Error& e) {
    return std::string(e.message());
  }
}

// The whole body is read before its type is looked at, so the type may come last, and a fault in
// the JSON wins over an unknown variant: the deeply nested "ack" bodies fail for their nesting,
// not for their type.
TEST(FrameDecodeTest, ClientFrames) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<ClientFrame> frame;  // nullopt: refused
    // An empty piece is found in any text, so a refused case without one asks just for some error.
    std::string error_part = {};       // a piece of the error text, when refused
  };
  // The id cases refuse 1.0 and 1e2 although both are whole numbers, and 18446744073709551616
  // because it is 2^64. For the nesting offset: the brackets start at offset 18 and the body's own
  // object is level 1, so the 128th bracket opens level 129 at 18 + 127 = 145. By the same count
  // 127 nested arrays pass and 128 do not.
  const Case cases[] = {
      {"publish", R"({"type":"publish","request_id":1,"topic":"t","payload_b64":"AA=="})",
       ClientFrame{Publish{1, "t", "AA=="}}},
      {"type last", R"({"request_id":2,"topic":"t","payload_b64":"","type":"publish"})",
       ClientFrame{Publish{2, "t", ""}}},
      {"member of the other variant dropped",
       R"({"type":"publish","request_id":1,"topic":"t","payload_b64":"","subscription":"s"})",
       ClientFrame{Publish{1, "t", ""}}},
      {"unknown members ignored whatever their values, repeats included",
       R"({"x":{"type":"ack","request_id":"no"},"y":[1,{"a":null}],"x":3,"type":"subscribe",)"
       R"("request_id":3,"topic":"a","subscription":"s","payload_b64":null,"message":[]})",
       ClientFrame{Subscribe{3, "a", "s"}}},
      {"white space around",
       " \n{ \"type\" : \"subscribe\", \"request_id\":0, \"topic\":\"\", "
       "\"subscription\":\"\" }\t ",
       ClientFrame{Subscribe{0, "", ""}}},
      {"largest request id",
       R"({"type":"publish","request_id":18446744073709551615,"topic":"t","payload_b64":""})",
       ClientFrame{Publish{18446744073709551615ULL, "t", ""}}},
      {"escapes",
       R"({"type":"publish","request_id":1,"topic":"a\"b\\c\u0001\u00e9/","payload_b64":""})",
       ClientFrame{Publish{1, "a\"b\\c\x01\xc3\xa9/", ""}}},
      {"variant name in another case",
       R"({"type":"Publish","request_id":1,"topic":"t","payload_b64":""})", std::nullopt,
       "unknown variant `Publish`, expected `publish` or `subscribe`"},
      {"server variant", R"({"type":"ack","request_id":1})", std::nullopt, "unknown variant `ack`"},
      {"second type",
       R"({"type":"publish","type":"publish","request_id":1,"topic":"t","payload_b64":""})",
       std::nullopt, "duplicate field `type`"},
      {"no type", R"({"request_id":1,"topic":"t","payload_b64":""})", std::nullopt,
       "missing field `type`"},
      {"type not a string", R"({"type":1,"request_id":1,"topic":"t","payload_b64":""})",
       std::nullopt, "`type`"},
      {"missing payload", R"({"type":"publish","request_id":1,"topic":"t"})", std::nullopt,
       "missing field `payload_b64`"},
      {"first missing in member order", R"({"type":"publish"})", std::nullopt,
       "missing field `request_id`"},
      {"first missing after the id", R"({"type":"subscribe","request_id":1})", std::nullopt,
       "missing field `topic`"},
      {"repeated member",
       R"({"type":"publish","request_id":1,"topic":"t","topic":"u","payload_b64":""})",
       std::nullopt, "duplicate field `topic`"},
      {"negative id", R"({"type":"publish","request_id":-1,"topic":"t","payload_b64":""})",
       std::nullopt, "`request_id`"},
      {"fraction id", R"({"type":"publish","request_id":1.0,"topic":"t","payload_b64":""})",
       std::nullopt, "`request_id`"},
      {"exponent id", R"({"type":"publish","request_id":1e2,"topic":"t","payload_b64":""})",
       std::nullopt, "`request_id`"},
      {"id past 64 bits",
       R"({"type":"publish","request_id":18446744073709551616,"topic":"t","payload_b64":""})",
       std::nullopt, "`request_id`"},
      {"id as a string", R"({"type":"publish","request_id":"1","topic":"t","payload_b64":""})",
       std::nullopt, "`request_id`"},
      {"null id", R"({"type":"publish","request_id":null,"topic":"t","payload_b64":""})",
       std::nullopt, "`request_id`"},
      {"null topic", R"({"type":"publish","request_id":1,"topic":null,"payload_b64":""})",
       std::nullopt, "`topic`"},
      {"number payload", R"({"type":"publish","request_id":1,"topic":"t","payload_b64":5})",
       std::nullopt, "`payload_b64`"},
      {"object subscription",
       R"({"type":"subscribe","request_id":1,"topic":"t","subscription":{}})", std::nullopt,
       "`subscription`"},
      {"empty body", "", std::nullopt, ""},
      {"not an object", R"(["publish"])", std::nullopt, ""},
      {"a bare string", R"("publish")", std::nullopt, ""},
      {"trailing input", R"({"type":"publish","request_id":1,"topic":"t","payload_b64":""} {})",
       std::nullopt, ""},
      {"cut short", R"({"type":"publish","request_id":1,)", std::nullopt, ""},
      {"surrogate pair escape",
       R"({"type":"publish","request_id":1,"topic":"\ud83d\ude00","payload_b64":""})",
       ClientFrame{Publish{1, "\xf0\x9f\x98\x80", ""}}},
      {"negative zero id", R"({"type":"publish","request_id":-0,"topic":"t","payload_b64":""})",
       ClientFrame{Publish{0, "t", ""}}},
      {"lone surrogate escape",
       R"({"type":"publish","request_id":1,"topic":"\ud83d","payload_b64":""})", std::nullopt,
       "surrogate"},
      {"unknown escape", R"({"type":"publish","request_id":1,"topic":"\x","payload_b64":""})",
       std::nullopt, "invalid escape"},
      {"raw control character",
       "{\"type\":\"publish\",\"request_id\":1,\"topic\":\"a\tb\",\"payload_b64\":\"\"}",
       std::nullopt, "control character"},
      {"leading zero", R"({"type":"publish","request_id":01,"topic":"t","payload_b64":""})",
       std::nullopt, "invalid number"},
      {"nesting past the limit in an ignored member",
       R"({"type":"ack","x":)" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt,
       "JSON nested deeper than 128 levels at offset 145"},
      {"nesting 100,000 deep in an ignored member",
       R"({"type":"ack","x":)" + kovra::testing::nested_json_objects(100'000) + "}", std::nullopt,
       "JSON nested deeper than 128 levels"},
      {"nesting at the limit, the body's own object counted",
       R"({"type":"publish","request_id":7,"topic":"t","payload_b64":"","x":)" +
           kovra::testing::nested_json_arrays(127) + "}",
       ClientFrame{Publish{7, "t", ""}}},
      {"nesting one past the limit",
       R"({"type":"publish","request_id":7,"topic":"t","payload_b64":"","x":)" +
           kovra::testing::nested_json_arrays(128) + "}",
       std::nullopt, "JSON nested deeper than 128 levels"},
      {"invalid UTF-8 in a text",
       "{\"type\":\"publish\",\"request_id\":1,\"topic\":\"\xff\",\"payload_b64\":\"\"}",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode<ClientFrame>(c.body);
    if (c.frame) {
      // ASSERT rather than EXPECT, as the std::get on the next line would throw on the other
      // alternative. The error text is fetched for the message just on failure, when the variant
      // does hold it.
      ASSERT_TRUE(std::holds_alternative<ClientFrame>(result)) << std::get<std::string>(result);
      EXPECT_EQ(std::get<ClientFrame>(result), *c.frame);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      const auto& error = std::get<std::string>(result);
      // Needed beside the search below, which an empty error_part always satisfies.
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

// A body is read as a view into whatever holds it (the buffered reader's buffer): one that ends
// right after a member's colon is refused, whatever byte follows it in memory.
TEST(FrameDecodeTest, BodyEndingAfterAColonIsRefusedWithinItsBounds) {
  // "other" is not a known member, so its value is passed over instead of collected, and that path
  // must stop at the end too.
  for (const std::string_view member : {"type", "request_id", "topic", "other"}) {
    SCOPED_TRACE(member);
    const std::string body = fmt::format(R"({{"{}":)", member);
    // Each of these would start or complete a value, so a reader that ran past the view would go
    // on and give a different result. The bytes lie inside `held`, so even such a read would stay
    // within its memory.
    for (const std::string_view next : {"\"", "1", "{", "\"publish\"}"}) {
      const std::string held = body + std::string(next);
      const std::string_view view = std::string_view(held).substr(0, body.size());
      // For example, `{"type":` is 8 bytes long, so its error ends in "offset 8".
      const std::string expected =
          fmt::format("EOF while parsing a value at offset {}", body.size());
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's arguments.
      EXPECT_EQ(decode<ClientFrame>(view), (std::variant<ClientFrame, std::string>(expected)));
      EXPECT_EQ(decode<ServerFrame>(view), (std::variant<ServerFrame, std::string>(expected)));
    }
  }
}

TEST(FrameDecodeTest, ServerFrames) {
  struct Case {
    std::string body;
    std::optional<ServerFrame> frame;
    std::string error_part = {};
  };
  // The delivery with a string as its `request_id` is accepted because a delivery does not ask for
  // that member. "Ack" is refused, as type names are compared exactly.
  const Case cases[] = {
      {R"({"type":"ack","request_id":1})", ServerFrame{Ack{1}}},
      {R"({"type":"error","request_id":4,"message":"no"})", ServerFrame{ErrorFrame{4, "no"}}},
      {R"({"payload_b64":"AA==","topic":"t","type":"delivery"})",
       ServerFrame{Delivery{"t", "AA=="}}},
      {R"({"type":"delivery","topic":"t","payload_b64":"","request_id":"ignored"})",
       ServerFrame{Delivery{"t", ""}}},
      {R"({"type":"error","request_id":4})", std::nullopt, "missing field `message`"},
      {R"({"type":"delivery","payload_b64":""})", std::nullopt, "missing field `topic`"},
      {R"({"type":"publish","request_id":1,"topic":"t","payload_b64":""})", std::nullopt,
       "unknown variant `publish`"},
      {R"({"type":"Ack","request_id":1})", std::nullopt, "unknown variant `Ack`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = decode<ServerFrame>(c.body);
    if (c.frame) {
      ASSERT_TRUE(std::holds_alternative<ServerFrame>(result)) << std::get<std::string>(result);
      EXPECT_EQ(std::get<ServerFrame>(result), *c.frame);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_NE(std::get<std::string>(result).find(c.error_part), std::string::npos)
          << std::get<std::string>(result);
    }
  }
}

TEST(FrameEncodeTest, CompactBodiesInMemberOrder) {
  EXPECT_EQ(encode_body(ClientFrame{Publish{1, "t", "AA=="}}),
            R"({"type":"publish","request_id":1,"topic":"t","payload_b64":"AA=="})");
  // All 20 digits must come out; a signed or floating-point conversion would change them.
  EXPECT_EQ(
      encode_body(ClientFrame{Subscribe{18446744073709551615ULL, "a.b", "s"}}),
      R"({"type":"subscribe","request_id":18446744073709551615,"topic":"a.b","subscription":"s"})");
  EXPECT_EQ(encode_body(ServerFrame{Ack{0}}), R"({"type":"ack","request_id":0})");
  // An empty payload is still written as a member, since the decoder refuses a delivery without
  // one.
  EXPECT_EQ(encode_body(ServerFrame{Delivery{"t", ""}}),
            R"({"type":"delivery","topic":"t","payload_b64":""})");
  // Only what JSON requires is escaped; other characters, non-ASCII ones and "/" included,
  // stay as they are.
  EXPECT_EQ(encode_body(ServerFrame{ErrorFrame{2, "\"\\\b\t\n\f\r\x01\x1f\x7f \xc3\xa9/"}}),
            "{\"type\":\"error\",\"request_id\":2,\"message\":"
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9/\"}");
  // The byte 0xFF occurs in no valid UTF-8 text.
  EXPECT_THROW(encode_body(ClientFrame{Publish{1, "\xff", ""}}), Error);
}

TEST(FrameEncodeTest, EveryFrameReadsBackUnchanged) {
  // The length 9 is given because the text holds a zero byte, at which a plain literal would end
  // after seven characters. The three bytes added are one non-ASCII character, which has to come
  // through unchanged.
  const std::string awkward = std::string("a\"b\\c\n\x01\x00z", 9) + "\xe2\x82\xac";
  const ClientFrame client_frames[] = {
      {Publish{0, "", ""}}, {Publish{7, awkward, "AAEC"}}, {Subscribe{42, awkward, awkward}}};
  for (const auto& frame : client_frames) {
    EXPECT_EQ(decode_client_frame(encode_body(frame)), frame);
  }
  const ServerFrame server_frames[] = {
      {Ack{18446744073709551615ULL}}, {ErrorFrame{3, awkward}}, {Delivery{awkward, "AA=="}}};
  for (const auto& frame : server_frames) {
    EXPECT_EQ(decode_server_frame(encode_body(frame)), frame);
  }
}

TEST(FrameEncodeTest, SizeLimit) {
  std::string out = "before";
  append_frame(out, ClientFrame{Publish{1, "t", std::string(10, 'A')}});
  EXPECT_EQ(out.substr(0, 6), "before");
  // The 6 bytes of "before" and the 4 of the prefix are not body: here the body is 72 bytes, `out`
  // holds 82, and the prefix must say 72.
  EXPECT_EQ(out.substr(6, 4), length_prefix(static_cast<std::uint32_t>(out.size() - 10)));

  const std::string at_limit = publish_body_of_size(kMaxFrameBytes);
  out.clear();
  // The decoder has no size limit of its own, so it can supply frames at and past the limit. The
  // body it reads here is compact, so writing the frame gives the same length again.
  append_frame(out, decode_client_frame(at_limit));
  EXPECT_EQ(out.size(), kMaxFrameBytes + 4);

  out = "kept";
  try {
    append_frame(out, decode_client_frame(publish_body_of_size(kMaxFrameBytes + 1)));
    FAIL() << "a frame past the limit was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "frame too large: 33554433");
  }
  // The prefix and the body had been appended before the length was checked, so this shows that
  // they were cut off again.
  EXPECT_EQ(out, "kept");

  // A payload of 25,165,824 bytes fills the limit with its base64 text alone.
  const std::string payload(25'165'824, 'x');
  out.clear();
  // With an empty topic and a one-digit id the rest of the body takes 61 bytes more, 33,554,493 in
  // all.
  EXPECT_THROW(append_frame(out, ClientFrame{Publish{1, "", encode_payload(payload)}}), Error);
  EXPECT_TRUE(out.empty());
}

// An encoded publish frames under any id exactly what append_frame frames for that request.
TEST(EncodedPublishTest, FramesAsAppendFrameDoesUnderEveryId) {
  const std::string awkward = std::string("a\"b\\c\n\x01\x00z", 9) + "\xe2\x82\xac";
  struct Case {
    std::string topic;
    std::string payload;
  };
  // A payload may hold any bytes, since base64 turns them into plain symbols, while a topic has to
  // be valid UTF-8. The 9 again counts past a zero byte, here the first one.
  const Case cases[] = {{"t", ""}, {awkward, std::string("\0\xff\x10 bytes", 9)}, {"", "x"}};
  for (const Case& c : cases) {
    // One object serves all the ids, so a call that changed the stored halves would show under the
    // next id.
    const EncodedPublish encoded(c.topic, c.payload);
    for (const std::uint64_t id : {0ULL, 1ULL, 12345ULL, 18446744073709551615ULL}) {
      std::string expected = "before";
      append_frame(expected, ClientFrame{Publish{id, c.topic, encode_payload(c.payload)}});
      std::string out = "before";
      encoded.append_to(out, id);
      EXPECT_EQ(out, expected) << id;
    }
  }
  EXPECT_THROW(EncodedPublish("\xff", ""), Error);
  // With no payload at all, the topic alone is enough for the refusal.
  EXPECT_THROW(EncodedPublish::check("\xff", 0), Error);
}

TEST(EncodedPublishTest, SizeLimit) {
  // A body at the limit under a one-digit id goes over it under a two-digit one.
  const std::size_t overhead = encode_body(ClientFrame{Publish{1, "t", ""}}).size();
  // The overhead is 62 bytes, which leaves 33,554,370, room for 8,388,592 whole groups of four
  // symbols. At three bytes a group the payload is 25,165,776 bytes and needs no "=".
  const std::string payload(((kMaxFrameBytes - overhead) / 4) * 3, 'x');
  const std::size_t body = overhead + encode_payload(payload).size();
  ASSERT_LE(body, kMaxFrameBytes);
  // `body` comes to 33,554,430, so this is 2. A 't' needs no escape and adds one byte.
  const std::size_t padding = kMaxFrameBytes - body;  // topic bytes that fill the limit
  const EncodedPublish full(std::string(1 + padding, 't'), payload);
  std::string out = "kept";
  full.append_to(out, 7);
  EXPECT_EQ(out.size(), 4 + 4 + kMaxFrameBytes);
  out = "kept";
  try {
    // The second digit is the one byte too many. The constructor let this request pass because it
    // counts a one-digit id.
    full.append_to(out, 10);
    FAIL() << "a frame past the limit was framed";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "frame too large: 33554433");
  }
  EXPECT_EQ(out, "kept");
  try {
    // One more topic byte puts even a one-digit id past the limit, so the constructor itself
    // throws.
    EncodedPublish(std::string(2 + padding, 't'), payload);
    FAIL() << "a request past the limit under every id was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "frame too large: 33554433");
  }

  // The check without a payload draws the same line and says the same, whatever base64 padding
  // the payload's length needs: one to three bytes more take four more symbols.
  EncodedPublish::check(std::string(1 + padding, 't'), payload.size());
  // The longer topic adds one byte. One, two or three more payload bytes each start the same new
  // group of four symbols, so those three cases all come to 33,554,432 + 4.
  const std::pair<std::string, std::size_t> over[] = {
      {std::string(2 + padding, 't'), payload.size()},
      {std::string(1 + padding, 't'), payload.size() + 1},
      {std::string(1 + padding, 't'), payload.size() + 2},
      {std::string(1 + padding, 't'), payload.size() + 3},
  };
  const std::string expected[] = {"frame too large: 33554433", "frame too large: 33554436",
                                  "frame too large: 33554436", "frame too large: 33554436"};
  for (std::size_t i = 0; i < std::size(over); ++i) {
    try {
      EncodedPublish::check(over[i].first, over[i].second);
      // ADD_FAILURE notes the failure and goes on, where FAIL would leave the test and skip the
      // remaining requests.
      ADD_FAILURE() << "the check let request " << i << " past the limit through";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), expected[i]) << i;
    }
  }
}

TEST(FrameTextTest, DebugText) {
  EXPECT_EQ(debug_text(ServerFrame{Ack{1}}), "Ack { request_id: 1 }");
  // The quotes, the backslash and the newline in the message each come out as two characters,
  // which the raw string shows as they stand in the text.
  EXPECT_EQ(debug_text(ServerFrame{ErrorFrame{2, "bad \"x\"\\\n"}}),
            R"(Error { request_id: 2, message: "bad \"x\"\\\n" })");
  EXPECT_EQ(debug_text(ServerFrame{Delivery{"t", "AA=="}}),
            R"(Delivery { topic: "t", payload_b64: "AA==" })");
}

TEST(FrameTextTest, PayloadTextIsStrict) {
  EXPECT_EQ(encode_payload(""), "");
  // Two bytes are 16 bits, which take three symbols, and one "=" fills the group of four.
  EXPECT_EQ(encode_payload("ab"), "YWI=");
  EXPECT_EQ(decode_payload("YWI="), "ab");
  EXPECT_EQ(decode_payload(""), "");

  struct Case {
    const char* text;
    const char* error;
  };
  // Symbols are named by byte value and offset: '!' is 33, '-' is 45. "YWJ=" and "QR==" fail
  // because their last symbol has bits set that belong to no byte: J is 9, or 001001, and after
  // two whole bytes its last two bits must be zero. "!!!" also has a bad length, but the bad
  // symbol is what gets reported. "YW-_" uses symbols of the URL-safe alphabet, which is not the
  // one encode_payload writes.
  const Case refused[] = {
      {"YWI", "Invalid input length"},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"!!!", "Invalid symbol 33, offset 0."},
      {"YW I=", "Invalid symbol 32, offset 2."},
      {"YWI==", "Invalid input length"},
      {"Y===", "Invalid padding"},
      {"YW=I", "Invalid symbol 73, offset 3."},
      {"YWI=\n", "Invalid symbol 10, offset 4."},
      {"YW-_", "Invalid symbol 45, offset 2."},
  };
  for (const auto& c : refused) {
    try {
      decode_payload(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.text;
    }
  }
}

// read_frame and write_frame over a connected pair of Unix sockets.
class FrameStreamTest : public ::testing::Test {
 protected:
  struct ReadResult {
    // Empty at the end of the stream as well as after an error; `error` tells the two apart.
    std::optional<ClientFrame> frame;
    std::string error;     // empty when the read succeeded
    std::size_t left = 0;  // bytes still unread in the stream afterwards
  };

  // Sends `bytes` from the peer (then ends its side), reads one ClientFrame (through a
  // BufferedFrameReader when `buffered`), then counts what the read left in the stream.
  ReadResult read_one(std::string bytes, bool buffered = false) {
    Socket reader(runtime_.executor());
    Socket writer(runtime_.executor());
    asio::local::connect_pair(reader, writer);
    // A thread of its own: a large frame does not fit the socket buffer at once.
    std::thread sender([&writer, &bytes] {
      // A failed write is not reported, as the checks are all on what the reader got.
      boost::system::error_code ignored;
      asio::write(writer, asio::buffer(bytes), ignored);
      // Gives the reader its end of stream. Without it, a body cut short would be waited for and
      // the drain below would not stop.
      writer.shutdown(Socket::shutdown_send, ignored);
    });
    ReadResult result;
    try {
      if (buffered) {
        // Lives for this one frame, so bytes it took beyond the frame go with it and are missing
        // from `left`.
        BufferedFrameReader frames(reader);
        result.frame = testing::run_bounded(runtime_, frames.next<ClientFrame>());
      } else {
        result.frame = testing::run_bounded(runtime_, read_frame<ClientFrame>(reader));
      }
    } catch (const Error& e) {
      // Kept as a result instead of leaving the function, so that the stream is still drained and
      // the sender joined.
      result.error = e.message();
    }
    // The drain comes before the join: the sender may still be blocked writing what the frame read
    // left behind, and joining first would then wait for ever.
    std::string rest(1 << 16, '\0');
    boost::system::error_code error;
    while (!error) result.left += reader.read_some(asio::buffer(rest), error);
    sender.join();
    return result;
  }

  // The sockets use its executor, so it has to outlive them; they are locals of the tests and of
  // read_one, and go first.
  util::Runtime runtime_{{.threads = 2}};
};

TEST_F(FrameStreamTest, ReadTable) {
  const std::string good = R"({"type":"publish","request_id":1,"topic":"t","payload_b64":""})";
  // Its bytes must still be in the stream after an unbuffered read of the frame before it, hence
  // the expected `left` of next.size().
  const std::string next =
      framed(R"({"type":"subscribe","request_id":2,"topic":"t","subscription":"s"})");
  struct Case {
    const char* name;
    std::string bytes;
    bool frame;         // a frame is expected
    std::string error;  // a piece of the error text expected (empty: none)
    std::size_t left;
  };
  // A stream that ends inside the four length bytes counts as a plain end, with neither frame nor
  // error, while one that ends inside the body is an error giving both counts: 10 promised, 6
  // read. A length over the limit is refused from the prefix alone, which is why the ten bytes
  // after it are all left.
  const Case cases[] = {
      {"nothing sent", "", false, "", 0},
      {"two length bytes", std::string("\0\0", 2), false, "", 0},
      {"three length bytes", std::string("\0\0\0", 3), false, "", 0},
      {"one frame", framed(good), true, "", 0},
      {"never a byte of the next frame", framed(good) + next, true, "", next.size()},
      {"empty body", length_prefix(0), false, "", 0},
      {"body cut short", length_prefix(10) + "123456", false,
       "unexpected frame length: expected 10 bytes, read 6", 0},
      // The body's buffer grows as its bytes come, past the first chunks, up to the end.
      {"long body cut short", length_prefix(33'554'432) + std::string(200'000, 'x'), false,
       "unexpected frame length: expected 33554432 bytes, read 200000", 0},
      {"over the limit, body left unread", length_prefix(33'554'433) + "0123456789", false,
       "frame too large: 33554433", 10},
      {"largest length the prefix can carry", length_prefix(0xFFFFFFFF), false,
       "frame too large: 4294967295", 0},
      {"not a client frame", framed(R"({"type":"ack","request_id":1})"), false, "unknown variant",
       0},
      {"not JSON", framed("hello"), false, "", 0},
  };
  // The buffered reader gives the same frames and errors; it may take more of the stream.
  for (const bool buffered : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ""));
      const ReadResult result = read_one(c.bytes, buffered);
      EXPECT_EQ(result.frame.has_value(), c.frame);
      // An empty `error` means two things in the table: with fewer than four bytes sent it is a
      // quiet end, but the empty body and "hello" have to fail with some text.
      if (c.frame || (c.error.empty() && c.bytes.size() < 4)) {
        EXPECT_EQ(result.error, "");
      } else {
        EXPECT_NE(result.error, "");
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
      }
      // A buffered reader may have taken bytes past the frame, so the count is compared only for
      // the unbuffered one.
      if (!buffered) EXPECT_EQ(result.left, c.left);
    }
  }
}

TEST_F(FrameStreamTest, BodyAtTheLimitIsRead) {
  // The limit is inclusive, so both readers must take this body. Of its bytes 62 are not payload
  // text, so 33,554,370 symbols must arrive.
  const std::string body = publish_body_of_size(kMaxFrameBytes);
  for (const bool buffered : {false, true}) {
    const ReadResult result = read_one(framed(body), buffered);
    // Checked first so that a failed read shows its error text.
    ASSERT_EQ(result.error, "");
    ASSERT_TRUE(result.frame);
    EXPECT_EQ(std::get<Publish>(result.frame->kind).payload_b64.size(),
              body.size() - encode_body(ClientFrame{Publish{1, "t", ""}}).size());
  }
}

// Frames that arrive together, one split over many writes, and a large one between small ones:
// the buffered reader gives each in order, then the end.
TEST_F(FrameStreamTest, BufferedReaderTakesFramesAsTheyCome) {
  std::vector<ClientFrame> frames;
  std::string bytes;
  for (int i = 0; i < 1000; ++i)
    frames.push_back({Subscribe{static_cast<std::uint64_t>(i), "t", "s"}});
  // 3 << 20 is 3,145,728 symbols, so this frame alone spans hundreds of the sender's pieces. Each
  // id is the frame's place in the list, so a lost, repeated or swapped frame shows in the final
  // comparison.
  frames.push_back({Publish{1000, "t", std::string(3 << 20, 'A')}});
  frames.push_back({Publish{1001, "t", "AA=="}});
  for (const auto& frame : frames) append_frame(bytes, frame);

  Socket reader(runtime_.executor());
  Socket writer(runtime_.executor());
  asio::local::connect_pair(reader, writer);
  // Uneven pieces, so that frames and length prefixes are split across reads.
  std::thread sender([&writer, &bytes] {
    boost::system::error_code ignored;
    // The piece sizes run 1, 8, 57, 400, 2801, 9635 and stay between 1 and 9973. They are never 0,
    // so the loop moves on each time, and std::min cuts the last piece to what is left.
    for (std::size_t at = 0, piece = 1; at < bytes.size();
         at += piece, piece = piece * 7 % 9973 + 1) {
      asio::write(writer, asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)),
                  ignored);
    }
    writer.shutdown(Socket::shutdown_send, ignored);
  });
  // The socket comes in as a parameter, not a capture, so the coroutine needs nothing from the
  // lambda object.
  auto body = [](Socket& socket) -> asio::awaitable<std::vector<ClientFrame>> {
    // One reader serves the whole stream: it may already hold the start of the next frames, which
    // a new one for each frame would lose.
    BufferedFrameReader buffered(socket);
    std::vector<ClientFrame> read;
    while (auto frame = co_await buffered.next<ClientFrame>()) read.push_back(std::move(*frame));
    co_return read;
  };
  const std::vector<ClientFrame> read = testing::run_bounded(runtime_, body(reader));
  // The sender can go on only while the reader makes room, so joining before the read would wait
  // for ever.
  sender.join();
  EXPECT_EQ(read, frames);
}

TEST_F(FrameStreamTest, RefusedWriteLeavesTheStreamUsable) {
  Socket reader(runtime_.executor());
  Socket writer(runtime_.executor());
  asio::local::connect_pair(reader, writer);
  const ClientFrame too_large = decode_client_frame(publish_body_of_size(kMaxFrameBytes + 1));
  const ClientFrame small{Subscribe{5, "t", "s"}};
  // The coroutine reaches the captured references through the lambda object, so `body` has to stay
  // alive until run_bounded returns.
  auto body = [&]() -> asio::awaitable<std::optional<ClientFrame>> {
    try {
      co_await write_frame(writer, too_large);
      ADD_FAILURE() << "the oversized frame was written";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "frame too large: 33554433");
    }
    // Had any byte of the refused frame gone out, the reader would take it for the start of this
    // one's length prefix. No sender thread is needed: the small frame waits in the socket buffer
    // until it is read below.
    co_await write_frame(writer, small);
    writer.shutdown(Socket::shutdown_send);
    auto first = co_await read_frame<ClientFrame>(reader);
    // The second read must give neither a frame nor an error, which shows that nothing follows the
    // small frame.
    auto end = co_await read_frame<ClientFrame>(reader);
    EXPECT_FALSE(end);
    co_return first;
  };
  const auto read = testing::run_bounded(runtime_, body());
  // Stops on an empty result, which the next line would dereference.
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, small);
}

TEST_F(FrameStreamTest, ServerFramesRoundTripThroughTheSocket) {
  Socket reader(runtime_.executor());
  Socket writer(runtime_.executor());
  asio::local::connect_pair(reader, writer);
  // One frame of each variant, with quotes in a message so that escaping is part of the trip.
  const std::vector<ServerFrame> frames = {
      {Ack{1}}, {ErrorFrame{9, "broken \"pipe\""}}, {Delivery{"kovra.session.parts.3", "AAEC"}}};
  auto body = [&]() -> asio::awaitable<std::vector<ServerFrame>> {
    // All frames are written before the first is read, which works because together they are small
    // enough for the socket buffer.
    for (const auto& frame : frames) co_await write_frame(writer, frame);
    // Brings the empty optional that ends the read loop below; without it the last read would wait
    // for another frame.
    writer.shutdown(Socket::shutdown_send);
    std::vector<ServerFrame> read;
    while (auto frame = co_await read_frame<ServerFrame>(reader)) read.push_back(*frame);
    co_return read;
  };
  EXPECT_EQ(testing::run_bounded(runtime_, body()), frames);
}

}  // namespace
}  // namespace kovra::control::pubsub::local_socket
