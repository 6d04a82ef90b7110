/*
 * Feeds the reader bodies cut at chosen points and checks the messages, the final status, the
 * number of reads, the buffer's capacity and the bytes held against the budget; the encoding
 * functions are checked byte by byte. Reader tests queue chunks in a fake call, usually end or
 * fail its body, and then run the reader on the fixture's runtime, mostly through drain(), which
 * collects messages up to the end or a status. Most tests are tables whose rows are named by
 * SCOPED_TRACE, and statuses are compared as the text that describe() makes of them.
 */
#include "gateway/grpc/framing.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kovra/gateway/resources.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "testing/async.h"
#include "testing/fake_server_call.h"
#include "testing/grpc_message_frames.h"
#include "util/runtime.h"

namespace kovra::gateway::grpc {
namespace {

namespace asio = boost::asio;
using testing::FakeServerCall;
using ::testing::IsEmpty;

// A status as text, so that a mismatch reads plainly: "13 some message [x-name: value]".
std::string describe(const std::optional<CallStatus>& status) {
  // A missing status gets a text of its own, so a row that expects a clean end compares like any
  // other.
  if (!status) return "none";
  std::string text = std::to_string(static_cast<int>(status->code)) + " " + status->message;
  // Metadata and details are part of the text, so a status that carries something unexpected there
  // fails the comparison too.
  for (const auto& [name, value] : status->metadata) text += " [" + name + ": " + value + "]";
  if (!status->details.empty()) text += " details=" + status->details;
  return text;
}

using kovra::testing::grpc_frame;
using kovra::testing::grpc_prefix;

// `bytes` cut into chunks of the given sizes; what is left over is the last chunk.
std::vector<std::string> split(const std::string& bytes, std::vector<std::size_t> sizes) {
  std::vector<std::string> chunks;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    // Cutting "abcdef" by {2, 3} gives "ab", "cde" and the rest, "f". The last size may reach past
    // the end, but a further one would make substr throw, as its start would lie outside the
    // string.
    chunks.push_back(bytes.substr(at, size));
    at += size;
  }
  if (at < bytes.size()) chunks.push_back(bytes.substr(at));
  return chunks;
}

std::vector<std::string> bytewise(const std::string& bytes) {
  // One size of 1 for each byte, so nothing is left over for a last chunk.
  return split(bytes, std::vector<std::size_t>(bytes.size(), 1));
}

// Everything a reader yields until the end of the body or a status.
struct Drained {
  std::vector<std::string> messages;
  std::optional<CallStatus> status;  // nullopt: the body ended cleanly
};

// Every message of the body, then its status. `at_hand`: each step first asks next_at_hand and
// reads with next() only when that gives nothing.
asio::awaitable<Drained> drain(MessageReader& reader, bool at_hand = false) {
  // The coroutine holds the reader by reference, so the caller must keep it alive until the
  // coroutine has finished.
  Drained drained;
  for (;;) {
    std::optional<Result<std::optional<std::string_view>>> ready;
    // Without at_hand, `ready` stays empty and each step goes through next().
    if (at_hand) ready = reader.next_at_hand();
    Result<std::optional<std::string_view>> next =
        ready ? std::move(*ready) : co_await reader.next();
    if (!next.ok()) {
      drained.status = next.status();
      co_return drained;
    }
    // Only nullopt is the end. An empty message is a present view of size 0, so it is collected
    // and the loop goes on.
    if (!next.value()) co_return drained;
    // Copied into a string, because the view is valid only until the reader is asked again.
    drained.messages.emplace_back(*next.value());
  }
}

// The reader uses nothing of the call but its body, so these values have no bearing on the
// results.
http::RequestHead grpc_request() {
  http::RequestHead head;
  head.method = "POST";
  head.path = "/kovra.gateway.GatewayService/CreateNamespace";
  return head;
}

// The leading :: is needed: inside kovra, a plain `testing` finds kovra::testing and not
// GoogleTest's namespace.
class MessageReaderTest : public ::testing::Test {
 protected:
  Drained read(FakeServerCall& call, std::size_t limit = kDefaultMaxDecodingSize,
               bool at_hand = false) {
    // The reader is a local here and run_bounded() returns the coroutine's result, so it outlives
    // the drain.
    MessageReader reader(call, limit);
    return testing::run_bounded(runtime_, drain(reader, at_hand), std::chrono::seconds(10));
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2}};
};

// These texts are written out again and not taken from the reader, so a change of wording there
// shows up as a failure here.
const std::string kUnexpectedEof = "Unexpected EOF decoding stream.";
const std::string kCompressedFlag =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

std::string invalid_flag(int flag) {
  return "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
         " (valid flags are 0 and 1), while sending request";
}

TEST_F(MessageReaderTest, BodiesThatEndReadAsTheirFramesOrTheirFault) {
  // Frames of 10, 5 and 11 bytes. The empty one sits in the middle to show that a message of
  // length 0 is yielded and does not stop the reader.
  const std::string three = grpc_frame("hello") + grpc_frame("") + grpc_frame("world!");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t limit;
    std::vector<std::string> messages;
    std::optional<CallStatus> status;
  };
  // In "prefix split 2 and 3" the 26 bytes arrive as chunks of 2, 3, 4, 7, 1 and 9. The fourth is
  // the most telling: it holds the last byte of "hello", the whole empty frame and the first
  // prefix byte of "world!", so a single chunk ends a buffered frame, serves one directly and
  // starts another split one.
  const Case cases[] = {
      {"one frame", {grpc_frame("abc")}, kDefaultMaxDecodingSize, {"abc"}, std::nullopt},
      {"empty body", {}, kDefaultMaxDecodingSize, {}, std::nullopt},
      {"empty chunks only", {"", ""}, kDefaultMaxDecodingSize, {}, std::nullopt},
      {"empty message", {grpc_frame("")}, kDefaultMaxDecodingSize, {""}, std::nullopt},
      {"three frames in one chunk",
       {three},
       kDefaultMaxDecodingSize,
       {"hello", "", "world!"},
       std::nullopt},
      {"three frames byte by byte",
       bytewise(three),
       kDefaultMaxDecodingSize,
       {"hello", "", "world!"},
       std::nullopt},
      {"prefix split 2 and 3",
       split(three, {2, 3, 4, 7, 1}),
       kDefaultMaxDecodingSize,
       {"hello", "", "world!"},
       std::nullopt},
      {"3 bytes",
       {std::string("\0\0\0", 3)},
       kDefaultMaxDecodingSize,
       {},
       CallStatus(Code::internal, kUnexpectedEof)},
      {"prefix announcing 10 then 4",
       {grpc_prefix(10) + "abcd"},
       kDefaultMaxDecodingSize,
       {},
       CallStatus(Code::internal, kUnexpectedEof)},
      {"a frame then part of a prefix",
       {grpc_frame("abc") + std::string("\0\0", 2)},
       kDefaultMaxDecodingSize,
       {"abc"},
       CallStatus(Code::internal, kUnexpectedEof)},
      {"flag 1",
       {grpc_prefix(1, 1) + "x"},
       kDefaultMaxDecodingSize,
       {},
       CallStatus(Code::internal, kCompressedFlag)},
      {"flag 2",
       {grpc_prefix(1, 2) + "x"},
       kDefaultMaxDecodingSize,
       {},
       CallStatus(Code::internal, invalid_flag(2))},
      {"flag 255",
       {grpc_prefix(0, 255)},
       kDefaultMaxDecodingSize,
       {},
       CallStatus(Code::internal, invalid_flag(255))},
      {"flag judged before the length",
       {grpc_prefix(0xFFFFFFFF, 2)},
       kDefaultMaxDecodingSize,
       {},
       CallStatus(Code::internal, invalid_flag(2))},
      {"bad flag on the second frame",
       {grpc_frame("ok") + grpc_prefix(0, 1)},
       kDefaultMaxDecodingSize,
       {"ok"},
       CallStatus(Code::internal, kCompressedFlag)},
      {"length equal to the limit", {grpc_frame("0123456789")}, 10, {"0123456789"}, std::nullopt},
      {"length above the limit",
       {grpc_frame("0123456789A")},
       10,
       {},
       CallStatus(Code::out_of_range,
                  "Error, decoded message length too large: found 11 bytes, the limit is: 10 "
                  "bytes")},
  };
  for (const Case& c : cases) {
    // The steps next_at_hand can take give what next() gives.
    for (const bool at_hand : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (at_hand ? ", next_at_hand first" : ""));
      // A new call for each pass, as the one before has had its body read to the end.
      FakeServerCall call(grpc_request());
      for (const std::string& chunk : c.chunks) call.add_body(chunk);
      call.end_body();
      const Drained drained = read(call, c.limit, at_hand);
      EXPECT_EQ(drained.messages, c.messages);
      EXPECT_EQ(describe(drained.status), describe(c.status));
    }
  }
}

TEST_F(MessageReaderTest, FailedBodyEndsTheCallUnlessItWasCancelled) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    http::BodyError failure;
    std::vector<std::string> messages;
    std::optional<CallStatus> status;
  };
  // The text "reset" must not turn up in any status, since a reset counts as the body's end; "bad
  // chunk" below must come back as the status message.
  const http::BodyError reset(http::BodyError::Reason::reset, "reset");
  const http::BodyError malformed(http::BodyError::Reason::malformed, "bad chunk");
  // The whole frame comes out first in both "after" rows, because the reader meets the failure
  // only on a later read. "Cancelled inside a frame" leaves 7 of 9 bytes in the buffer, which
  // makes it an unexpected end.
  const Case cases[] = {
      {"cancelled after a whole frame", {grpc_frame("abc")}, reset, {"abc"}, std::nullopt},
      {"cancelled before any byte", {}, reset, {}, std::nullopt},
      {"cancelled inside a frame",
       {grpc_prefix(4) + "ab"},
       reset,
       {},
       CallStatus(Code::internal, kUnexpectedEof)},
      {"malformed after a frame",
       {grpc_frame("abc")},
       malformed,
       {"abc"},
       CallStatus(Code::internal, "bad chunk")},
      {"malformed before any byte", {}, malformed, {}, CallStatus(Code::internal, "bad chunk")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerCall call(grpc_request());
    for (const std::string& chunk : c.chunks) call.add_body(chunk);
    // Takes the place of end_body(): the queued chunks are followed by the error.
    call.fail_body(c.failure);
    const Drained drained = read(call);
    EXPECT_EQ(drained.messages, c.messages);
    EXPECT_EQ(describe(drained.status), describe(c.status));
  }
}

// A frame split across chunks is held by the reader until it is handed out and the reader
// moves on; what it holds counts against the connection's buffer bound all that time.
TEST_F(MessageReaderTest, HeldChunksCountAgainstTheConnectionsBufferBound) {
  // 1048576 bytes, far more than the 40 this test takes, so no try_take() should be refused.
  auto budget = std::make_shared<http::BufferBudget>(1 << 20);
  const auto lease = [&](const std::string& bytes) {
    // The bytes are taken from the budget first; the lease then stands for them and gives them
    // back when it is released.
    EXPECT_TRUE(budget->try_take(bytes.size()));
    return http::BodyLease(budget, bytes.size());
  };
  const std::string first = grpc_frame("split across three chunks");
  const std::string second = grpc_frame("whole");
  FakeServerCall call(grpc_request());
  // Parts of 3, 10 and 17 bytes. The first cut lies inside the prefix, so the reader must hold
  // bytes before it even knows the frame's size.
  const std::string parts[] = {first.substr(0, 3), first.substr(3, 10), first.substr(13)};
  for (const std::string& part : parts) call.add_body(part, lease(part));
  call.add_body(second, lease(second));
  call.end_body();
  ASSERT_EQ(budget->held(), first.size() + second.size());

  MessageReader reader(call, kDefaultMaxDecodingSize);
  const auto next = [&] { return testing::run_bounded(runtime_, reader.next()); };
  Result<std::optional<std::string_view>> message = next();
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message.value(), "split across three chunks");
  // All 40 bytes are still counted: 30 by the reader, whose message lies in its buffer, and 10 by
  // the queued chunk.
  EXPECT_EQ(budget->held(), first.size() + second.size());  // the fourth is still queued
  // This call empties the buffer, and the read that follows releases the three merged leases
  // before taking on the fourth, which leaves 10.
  message = next();
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message.value(), "whole");
  EXPECT_EQ(budget->held(), second.size());  // the split frame's chunks are given back
  message = next();
  ASSERT_TRUE(message.ok());
  EXPECT_FALSE(message.value().has_value());
  // Reaching the end releases the last lease even though the reader itself still exists.
  EXPECT_EQ(budget->held(), 0u);
}

// The fake's read() waits for ever once its chunks are used up, so a reader that awaited the
// message bytes would never come back.
TEST_F(MessageReaderTest, OversizedLengthIsRefusedBeforeItsBytesArrive) {
  // One byte above the default limit, the smallest length that must be refused.
  const CallStatus too_large(Code::out_of_range,
                             "Error, decoded message length too large: found 4194305 bytes, the "
                             "limit is: 4194304 bytes");
  {
    FakeServerCall call(grpc_request());
    call.add_body(grpc_prefix(4194305));
    const Drained drained = read(call);
    EXPECT_THAT(drained.messages, IsEmpty());
    EXPECT_EQ(describe(drained.status), describe(too_large));
    // A single read shows that the prefix alone was enough to refuse the message.
    EXPECT_EQ(call.reads(), 1);
  }
  {
    SCOPED_TRACE("prefix split across chunks");
    FakeServerCall call(grpc_request());
    for (const std::string& chunk : split(grpc_prefix(4194305), {2})) call.add_body(chunk);
    EXPECT_EQ(describe(read(call).status), describe(too_large));
    // Two reads, for chunks of 2 and 3 bytes: the length is judged as soon as the fifth byte is
    // in.
    EXPECT_EQ(call.reads(), 2);
  }
}

TEST_F(MessageReaderTest, FrameOfExactlyTheDefaultLimitIsRead) {
  const std::string message(4194304, 'x');
  FakeServerCall call(grpc_request());
  // The 4194309 bytes of the frame arrive as 1000, 3000000 and 1193309, so the largest accepted
  // message also goes through the assembly buffer.
  for (const std::string& chunk : split(grpc_frame(message), {1000, 3000000})) call.add_body(chunk);
  call.end_body();
  const Drained drained = read(call);
  EXPECT_EQ(describe(drained.status), "none");
  // ASSERT and not EXPECT, since the next line indexes the first element.
  ASSERT_EQ(drained.messages.size(), 1u);
  EXPECT_EQ(drained.messages[0], message);
}

TEST_F(MessageReaderTest, ReceiveBufferStartsSmallAndGrowsOnlyAsTheFrameNeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t capacity;
  };
  const std::string large(100000, 'y');
  // Parentheses matter: ten sizes of 10000, where braces would give the two sizes 10 and 10000.
  // They cover 100000 of the 100005 bytes, and split() adds the last five as an eleventh chunk.
  std::vector<std::size_t> tens(10, 10000);
  // The capacities follow from append_to_buffer(): no split means no buffer, small needs are
  // raised to 8192, and the last growth of the large frame is capped at its exact size. In the
  // last row only 8 bytes are held, so 8192 is enough in spite of the announced length.
  const Case cases[] = {
      {"whole frames need no buffer", {grpc_frame("abc") + grpc_frame("def")}, 0},
      {"a small split frame", split(grpc_frame(std::string(20, 'z')), {7}), 8192},
      {"a split frame of 100005 bytes", split(grpc_frame(large), tens), 100005},
      // The announced length is not allocated before its bytes are in.
      {"a frame announcing 1000000 bytes that never come", {grpc_prefix(1000000) + "abc"}, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerCall call(grpc_request());
    for (const std::string& chunk : c.chunks) call.add_body(chunk);
    call.end_body();
    // Built here and not through read(), because the reader is asked for its capacity after the
    // drain.
    MessageReader reader(call, kDefaultMaxDecodingSize);
    testing::run_bounded(runtime_, drain(reader), std::chrono::seconds(10));
    EXPECT_EQ(reader.receive_buffer_capacity(), c.capacity);
  }
}

TEST(EncodeFrameTest, WritesFlagZeroAndTheBigEndianLength) {
  kovra::gateway::DeleteSessionResponse acknowledgement;
  acknowledgement.set_success(true);
  Result<std::string> ack = encode_frame(acknowledgement, std::nullopt);
  ASSERT_TRUE(ack.ok());
  // The length 7 is given because the literal contains zero bytes, at which a plain C string would
  // end. After the prefix, 08 is the tag of field 1 as a varint and 01 is true.
  EXPECT_EQ(ack.value(), std::string("\x00\x00\x00\x00\x02\x08\x01", 7));

  // With no field set the encoding is empty, so the frame is its prefix alone: flag 0 and length
  // 0.
  Result<std::string> empty = encode_frame(kovra::gateway::NamespaceResponse(), std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), std::string(5, '\0'));

  kovra::gateway::NamespaceResponse named;
  // One tag byte, two bytes for the length 300 and 300 characters. Going past 255 makes the length
  // use a second byte, which shows the byte order.
  named.set_name(std::string(300, 'n'));  // 303 bytes: 0x012F
  Result<std::string> long_frame = encode_frame(named, std::nullopt);
  ASSERT_TRUE(long_frame.ok());
  EXPECT_EQ(long_frame.value().substr(0, 5), std::string("\x00\x00\x00\x01\x2F", 5));
  EXPECT_EQ(long_frame.value().size(), 308u);
}

TEST(EncodeFrameTest, ConfiguredLimitRefusesALargerMessage) {
  kovra::gateway::NamespaceResponse named;
  named.set_name("abcdefgh");  // 10 bytes
  // The limit applies to the encoding without its prefix: 10 bytes pass under a limit of 10
  // although the frame has 15.
  EXPECT_TRUE(encode_frame(named, 10).ok());
  Result<std::string> refused = encode_frame(named, 9);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(describe(refused.status()),
            "11 Error, encoded message length too large: found 10 bytes, the limit is: 9 bytes");
}

TEST(EncodeFrameTest, LengthsPastTheFourByteFieldAreRefused) {
  struct Case {
    std::uint64_t length;
    std::optional<std::size_t> limit;
    std::optional<CallStatus> status;
  };
  const CallStatus four_gb(
      Code::resource_exhausted,
      "Cannot return body with more than 4GB of data but got 4294967296 bytes");
  // Only numbers are judged, so no message of 4 GiB has to be built. In the fourth row the
  // configured limit equals the length and lets it through, and the four-byte field is what
  // refuses it.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt},
      {4294967295u, std::nullopt, std::nullopt},
      {4294967296u, std::nullopt, four_gb},
      {4294967296u, 4294967296u, four_gb},
      {100, 99,
       CallStatus(Code::out_of_range,
                  "Error, encoded message length too large: found 100 bytes, the limit is: 99 "
                  "bytes")},
      {99, 99, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(describe(check_encoded_length(c.length, c.limit)), describe(c.status));
  }
}

TEST(PercentEncodeTest, EscapesWhatGrpcMessageMayNotCarry) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // Bytes are escaped one by one, so the two UTF-8 bytes C3 AF become "%C3%AF". The row with
  // "\x00" gives its length, or the text would end at the zero byte. "%41" must become "%2541", as
  // a client would otherwise decode it to "A". The last row holds punctuation that stays as it is.
  const Case cases[] = {
      {"Session not found", "Session%20not%20found"},
      {"", ""},
      {"na\xC3\xAFve", "na%C3%AFve"},
      {"tab\there\nnul", "tab%09here%0Anul"},
      {std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
      {" \"#<>?`{}", "%20%22%23%3C%3E%3F%60%7B%7D"},
      // Sent as "%25": clients percent-decode grpc-message, so a bare '%' would garble the text.
      {"100% done", "100%25%20done"},
      {"%41", "%2541"},
      {"az-AZ_09.~!$&'()*+,/:;=@[]\\^|", "az-AZ_09.~!$&'()*+,/:;=@[]\\^|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode_grpc_message(c.text), c.encoded);
  }
}

}  // namespace
}  // namespace kovra::gateway::grpc
