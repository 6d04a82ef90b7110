/*
 * Checks the codec against golden bytes, against libprotobuf's parser and serializer, and against
 * itself by round trips. Tests typically build a message from text format or hex, run a codec
 * function and compare the result with `same`, or compare the full text of the error thrown.
 * Chains of Node messages probe the depth budget, small buffers probe the size ceiling, and
 * projections are held against a plain decode with the other fields cleared. The helpers keep no
 * state, so the tests can run in any order.
 */
#include "codec/codec.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "codec/testdata/golden_cases.h"
#include "codec/testdata/test_messages.pb.h"

namespace kovra::codec {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using testdata::AllKinds;
using testdata::ErrorCase;
using testdata::hex;
using testdata::Inner;
using testdata::kErrors;
using testdata::kValid;
using testdata::Node;
using testdata::ValidCase;
using testdata::Way;

// The cast matters where char is signed: byte 0xff would otherwise be formatted as a negative
// number instead of "ff".
std::string to_hex(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) text += fmt::format("{:02x} ", static_cast<unsigned char>(c));
  return text;
}

// An EXPECT rather than an ASSERT, because ASSERT macros return without a value and so work only
// in void functions. On a parse failure the test is marked failed and goes on with whatever was
// read.
AllKinds from_text(const char* text) {
  AllKinds message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Equal values; NaN equals NaN so that a NaN round trip compares.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b,
          std::string* report) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  // Has to be set before Compare, which fills `report` as it finds differences.
  differencer.ReportDifferencesToString(report);
  return differencer.Compare(a, b);
}

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

TEST(CodecGoldenTest, DecodesValidBytes) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.name);
    const AllKinds expected = from_text(c.message);
    AllKinds decoded;
    try {
      decode(hex(c.bytes), decoded);
    } catch (const DecodeError& e) {
      ADD_FAILURE() << e.what();
      // Goes on with the next case, so that one failure does not hide the others in the table.
      continue;
    }
    std::string report;
    EXPECT_TRUE(same(expected, decoded, &report)) << report;
  }
}

TEST(CodecGoldenTest, EncodesCanonicalBytes) {
  for (const ValidCase& c : kValid) {
    // Only cases marked kBoth have bytes that the writer must reproduce exactly; the others are
    // tested for reading alone.
    if (c.way != Way::kBoth) continue;
    SCOPED_TRACE(c.name);
    const AllKinds message = from_text(c.message);
    const std::string bytes = encode_to_vec(message);
    EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes)));
    EXPECT_EQ(encoded_len(message), bytes.size());
  }
}

// A non-canonical input still re-encodes to bytes that decode to the same message.
TEST(CodecGoldenTest, ReencodesWhatItDecodes) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.name);
    const AllKinds first = decode<AllKinds>(hex(c.bytes));
    const AllKinds second = decode<AllKinds>(encode_to_vec(first));
    std::string report;
    EXPECT_TRUE(same(first, second, &report)) << report;
  }
}

// libprotobuf's own parser is the oracle for every valid input where our rules do not differ
// on purpose; it keeps unknown fields, which ours drop.
TEST(CodecGoldenTest, AgreesWithLibprotobufOnValidBytes) {
  for (const ValidCase& c : kValid) {
    if (!c.oracle) continue;
    SCOPED_TRACE(c.name);
    AllKinds reference;
    ASSERT_TRUE(reference.ParseFromString(hex(c.bytes)));
    // MessageDifferencer compares unknown fields too, so they have to go before the comparison.
    reference.DiscardUnknownFields();
    std::string report;
    EXPECT_TRUE(same(reference, decode<AllKinds>(hex(c.bytes)), &report)) << report;
  }
}

TEST(CodecGoldenTest, RefusesInvalidBytesWithExactText) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.name);
    AllKinds message;
    // Set beforehand so that the comparison with a default message below proves that the failed
    // decode cleared it.
    message.set_f_string("left over");
    try {
      decode(hex(c.bytes), message);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.what(), std::string(kPrefix) + c.error);
      EXPECT_EQ(e.message(), e.what());
      // The description is the last part of the expected text, after any path pairs, so it is
      // checked as a suffix.
      EXPECT_TRUE(std::string_view(c.error).ends_with(e.description())) << e.description();
      // Nothing partly decoded is left behind.
      std::string report;
      EXPECT_TRUE(same(message, AllKinds(), &report)) << report;
    }
  }
}

TEST(CodecErrorTest, PathRunsInnermostFirst) {
  try {
    // f2 02 is the key of field 46, capabilities, with 10 bytes: the map key "k", then a 5-byte
    // ListValue. Its one element holds 1a 01 ff, a string_value of the single byte ff, which is
    // not UTF-8. The map entry adds no pair of its own to the path, and the string_value is named
    // by its oneof, "kind".
    decode<AllKinds>(hex("f2 02 0a 0a 01 6b 12 05 0a 03 1a 01 ff"));
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.description(), "invalid string value: data is not UTF-8 encoded");
    const std::vector<DecodeError::PathEntry> expected = {
        {"Value", "kind"}, {"ListValue", "values"}, {"AllKinds", "capabilities"}};
    EXPECT_EQ(e.path(), expected);
  }
}

// A chain of `depth` Node messages below the top-level one, the innermost holding `innermost`.
std::string node_chain(int depth, const std::string& innermost = "") {
  // Built from the inside out: each pass puts the key 0x0a (field 1, length-delimited) and the
  // length in front of what is there so far.
  std::string bytes = innermost;
  for (int i = 0; i < depth; ++i) {
    std::string length;
    // Writes the length as a varint, low seven bits first, with the high bit set on each byte but
    // the last. A body of 300 bytes gives ac 02: 300 | 0x80 cut to one byte is 0xac, then 300 >> 7
    // is 2.
    for (std::size_t n = bytes.size();; n >>= 7) {
      if (n < 0x80) {
        length.push_back(static_cast<char>(n));
        break;
      }
      length.push_back(static_cast<char>(n | 0x80));
    }
    bytes = "\x0a" + length + bytes;
  }
  return bytes;
}

// Spells out the path part of an expected error text, one pair for each level of nesting.
std::string repeat(std::string_view pair, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += pair;
  return text;
}

// Success comes back as "decoded", so a missing error shows up as a plain text mismatch in the
// caller's comparison.
std::string decode_error_text(std::string_view bytes) {
  try {
    decode<Node>(bytes);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "decoded";
}

TEST(CodecDepthTest, NestedMessagesHundredDeepDecodeAndOneMoreFails) {
  // The bytes 10 07 set field 2, value, to 7 in the innermost Node, which marks the end of the
  // chain.
  const Node deepest = decode<Node>(node_chain(100, hex("10 07")));
  const Node* node = &deepest;
  // Reading a child that is not set gives the default Node with value 0, so a chain that lost a
  // level would fail the check for 7.
  for (int i = 0; i < 100; ++i) node = &node->child();
  EXPECT_EQ(node->value(), 7);
  EXPECT_EQ(encode_to_vec(deepest), node_chain(100, hex("10 07")));

  // The innermost message is empty here, so the failure comes from entering level 101 and not from
  // anything inside it.
  EXPECT_EQ(decode_error_text(node_chain(101)),
            std::string(kPrefix) + repeat("Node.child: ", 101) + "recursion limit reached");
}

TEST(CodecDepthTest, MapEntriesTakeALevel) {
  const std::string entry = hex("1a 00");  // labels {"": ""}
  // 99 children and the map entry make 100 levels, which just fits; with 100 children the entry
  // would be level 101.
  EXPECT_NO_THROW(decode<Node>(node_chain(99, entry)));
  EXPECT_EQ(decode_error_text(node_chain(100, entry)),
            std::string(kPrefix) + "Node.labels: " + repeat("Node.child: ", 100) +
                "recursion limit reached");
}

// At the deepest level (budget 0) declared scalars are still read, but no unknown field may be
// skipped.
TEST(CodecDepthTest, NoUnknownFieldIsSkippedAtTheDeepestLevel) {
  // 28 01 is field 5 as a varint, which Node does not declare. After 99 children one level of the
  // budget is left, which is enough to skip it; after 100 none is.
  EXPECT_NO_THROW(decode<Node>(node_chain(99, hex("28 01"))));
  EXPECT_EQ(decode_error_text(node_chain(100, hex("28 01"))),
            std::string(kPrefix) + repeat("Node.child: ", 100) + "recursion limit reached");
}

TEST(CodecDepthTest, GroupsHundredDeepUnderAnUnknownTagAreSkippedAndOneMoreFails) {
  // Tag 5 is not declared in Node: 0x2b starts a group, 0x2c ends it.
  const auto groups = [](int depth) {
    // All the start bytes come first and then all the end bytes, so the groups nest. The trailing
    // 10 03 sets value to 3 and shows that reading resumes at the right byte after the skip.
    return std::string(depth, '\x2b') + std::string(depth, '\x2c') + hex("10 03");
  };
  EXPECT_EQ(decode<Node>(groups(100)).value(), 3);
  // The path is empty because an unknown field of the top-level message has no name to report.
  EXPECT_EQ(decode_error_text(groups(101)), std::string(kPrefix) + "recursion limit reached");
}

TEST(CodecDecodeTest, StartsFromTheDefaultMessage) {
  // A scalar, a repeated field and a map are filled first; the input sets only f_string, so
  // anything of the three that survived would show up in the comparison.
  AllKinds message = from_text("f_int32: 5 r_string: 'x' labels { key: 'a' value: 'b' }");
  decode(hex("72 01 61"), message);
  std::string report;
  EXPECT_TRUE(same(message, from_text("f_string: 'a'"), &report)) << report;
}

TEST(CodecDecodeTest, DecodedStringsDoNotReferToTheInput) {
  std::string bytes = hex("72 03 61 62 63");
  const AllKinds message = decode<AllKinds>(bytes);
  // Overwrites the input in place, so a string that still pointed into it would now read as zero
  // bytes.
  bytes.assign(bytes.size(), '\0');
  EXPECT_EQ(message.f_string(), "abc");
}

TEST(CodecDecodeTest, MapsReadBackThroughTheGeneratedApi) {
  // Three entries of field 44, labels: a = 1, b = 3 and then a = 2. The later "a" replaces the
  // earlier one, so two keys remain.
  const AllKinds message = decode<AllKinds>(
      hex("e2 02 06 0a 01 61 12 01 31 e2 02 06 0a 01 62 12 01 33 e2 02 06 0a 01 61 12 01 32"));
  EXPECT_THAT(message.labels(), ::testing::UnorderedElementsAre(::testing::Pair("a", "2"),
                                                                ::testing::Pair("b", "3")));
  EXPECT_EQ(decode<AllKinds>(encode_to_vec(message)).labels().size(), 2);
}

// Two occurrences of a nested message that both hold the same map key: the later entry wins.
TEST(CodecDecodeTest, MapKeyRepeatedAcrossOccurrencesOfItsMessage) {
  // Two occurrences of field 40, inner, of 8 bytes each, setting labels a = 1 and then a = 2.
  // Occurrences of one nested message are merged, so both entries land in the same map.
  const AllKinds message =
      decode<AllKinds>(hex("c2 02 08 22 06 0a 01 61 12 01 31 c2 02 08 22 06 0a 01 61 12 01 32"));
  EXPECT_THAT(message.inner().labels(), ::testing::UnorderedElementsAre(::testing::Pair("a", "2")));
}

TEST(CodecDecodeTest, ManyMapKeysWithRepeats) {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string key = std::to_string(i);
      const std::string value = std::to_string(round);
      // Each entry is encoded in a message of its own, because a single message's map would fold
      // the repeats before they reached the bytes. Joined encodings read as one message, so the
      // input holds 900 entries for 300 keys.
      AllKinds one;
      (*one.mutable_labels())[key] = value;
      bytes += encode_to_vec(one);
    }
  }
  const AllKinds message = decode<AllKinds>(bytes);
  ASSERT_EQ(message.labels().size(), 300u);
  // The rounds write "0", "1" and "2" in turn, so each key must hold the value of the last round.
  for (const auto& [key, value] : message.labels()) EXPECT_EQ(value, "2") << key;
}

// A repeated key takes the place of its first entry, whatever the map's length: short maps are
// searched entry by entry, longer ones through an index built once they grow past a few.
TEST(CodecDecodeTest, ARepeatedMapKeyKeepsTheFirstPlaceAtEveryLength) {
  namespace pb = google::protobuf;
  // With lengths 1 and 2 some of the repeated writes below fall on the same key, which the order
  // of the expected values has to allow for.
  for (const int distinct : {1, 2, 7, 8, 9, 10, 17, 40}) {
    SCOPED_TRACE(distinct);
    std::string bytes;
    // Each call appends one entry to a map with string keys and one to a map with int32 keys, so
    // both kinds of key get the same sequence of repeats.
    const auto add = [&](int key, const std::string& value) {
      AllKinds one;
      (*one.mutable_labels())["k" + std::to_string(key)] = value;
      (*one.mutable_names_by_id())[key] = value;
      bytes += encode_to_vec(one);
    };
    for (int i = 0; i < distinct; ++i) add(i, "first");
    add(0, "again");
    add(distinct - 1, "last");
    add(distinct / 2, "middle");
    const AllKinds message = decode<AllKinds>(bytes);

    for (const char* name : {"labels", "names_by_id"}) {
      SCOPED_TRACE(name);
      const pb::FieldDescriptor* field = AllKinds::descriptor()->FindFieldByName(name);
      const pb::Reflection* r = message.GetReflection();
      // Read through reflection as a list, because the generated map accessors promise no order.
      // The size also shows that no repeated key was left in as a second entry.
      ASSERT_EQ(r->FieldSize(message, field), distinct);
      for (int i = 0; i < distinct; ++i) {
        const pb::Message& entry = r->GetRepeatedMessage(message, field, i);
        const pb::FieldDescriptor* key = field->message_type()->map_key();
        const pb::FieldDescriptor* value = field->message_type()->map_value();
        const std::string expected_key = key->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING
                                             ? "k" + std::to_string(i)
                                             : std::to_string(i);
        const std::string read_key =
            key->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING
                ? entry.GetReflection()->GetString(entry, key)
                : std::to_string(entry.GetReflection()->GetInt32(entry, key));
        EXPECT_EQ(read_key, expected_key);
        // Tested in reverse order of writing, so the latest write decides. With one key, all three
        // repeats hit key 0 and "middle" is left; with two, key 0 ends as "again" and key 1 gets
        // "last" and then "middle".
        const std::string expected_value = i == distinct / 2   ? "middle"
                                           : i == distinct - 1 ? "last"
                                           : i == 0            ? "again"
                                                               : "first";
        EXPECT_EQ(entry.GetReflection()->GetString(entry, value), expected_value) << i;
      }
    }
  }
}

TEST(CodecNestedTest, MergeNestedReadsOneOccurrenceIntoAnExistingMessage) {
  Inner inner;
  inner.set_text("a");
  inner.add_tags("x");
  // The length 4 covers 10 07 (number = 7) and 1a 00 (an empty tag); "rest" lies beyond it. The sv
  // suffix keeps the zero byte, at which a plain C string would end.
  std::string_view input = "\x04\x10\x07\x1a\x00rest"sv;
  merge_nested(inner, input, kRecursionLimit);
  // The occurrence does not mention text, so the old value stays, while the repeated tags are
  // appended to the existing one.
  EXPECT_EQ(inner.text(), "a");
  EXPECT_EQ(inner.number(), 7);
  EXPECT_THAT(inner.tags(), ::testing::ElementsAre("x", ""));
  EXPECT_EQ(input, "rest");
}

TEST(CodecNestedTest, MergeNestedSpendsOneLevel) {
  // An occurrence of length 0: even an empty message needs a level, so budget 0 refuses it and the
  // one byte stays unread.
  std::string_view input = "\x00"sv;
  Node node;
  EXPECT_THROW(merge_nested(node, input, 0), DecodeError);
  EXPECT_EQ(input.size(), 1u);

  std::string bytes = node_chain(1);                            // a child under key 0x0a
  std::string_view nested = std::string_view(bytes).substr(1);  // its length and body
  EXPECT_NO_THROW(merge_nested(node, nested, 1));
  // The budget of 1 is spent on the occurrence itself, so the child inside it finds none left. The
  // path names only that child, because merge_nested does not know which field the outer message
  // came from.
  std::string two_levels = node_chain(2);
  nested = std::string_view(two_levels).substr(1);
  try {
    merge_nested(node, nested, 1);
    FAIL() << "merged";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.what(), std::string(kPrefix) + "Node.child: recursion limit reached");
  }
}

TEST(CodecNestedTest, EncodeNestedWritesKeyLengthAndBody) {
  Inner inner;
  inner.set_number(1);
  Buffer buffer;
  buffer.bytes() = "x";
  encode_nested(40, inner, buffer);
  // The key is 40 * 8 + 2 = 322, which as a varint is c2 02. The length 2 and the body 10 01
  // follow, and the "x" already in the buffer stays in front.
  EXPECT_EQ(to_hex(buffer.bytes()), to_hex("x" + hex("c2 02 02 10 01")));

  // The same bytes as the field inside its message.
  AllKinds outer;
  *outer.mutable_inner() = inner;
  EXPECT_EQ(buffer.bytes().substr(1), encode_to_vec(outer));
}

TEST(CodecEncodeTest, DefaultsEncodeToNothing) {
  AllKinds message;
  // These fields track no presence, so setting them to their default is the same as not setting
  // them. Negative zero compares equal to 0.0 and is left out as well.
  message.set_f_float(-0.0f);
  message.set_f_double(-0.0);
  message.set_f_string("");
  message.set_f_int64(0);
  message.set_f_bool(false);
  EXPECT_EQ(encoded_len(message), 0u);
  EXPECT_EQ(encode_to_vec(message), "");
}

TEST(CodecEncodeTest, NegativeZeroOnTheWireDecodesWithItsSign) {
  // 15 is field 2 as a fixed 32-bit value, and the bytes are little-endian, so they read
  // 0x80000000: only the sign bit is set. Encoding then drops the field, so this value does not
  // survive a round trip.
  const AllKinds message = decode<AllKinds>(hex("15 00 00 00 80"));
  EXPECT_TRUE(std::signbit(message.f_float()));
  EXPECT_EQ(encode_to_vec(message), "");
}

TEST(CodecEncodeTest, AppendsToTheBuffer) {
  const AllKinds message = from_text("f_int32: 1");
  Buffer buffer;
  buffer.bytes() = "ab";
  encode(message, buffer);
  EXPECT_EQ(buffer.bytes(), "ab" + hex("18 01"));
}

TEST(CodecEncodeTest, RefusesWhatDoesNotFitAndWritesNothing) {
  const AllKinds message = from_text("f_string: 'abcdef'");  // 8 bytes
  // The ceiling counts the bytes already there: 10 less the 3 of "abc" leaves 7, one short of the
  // 8 needed.
  Buffer buffer(10);
  buffer.bytes() = "abc";
  try {
    encode(message, buffer);
    FAIL() << "encoded";
  } catch (const EncodeError& e) {
    EXPECT_EQ(e.required(), 8u);
    EXPECT_EQ(e.remaining(), 7u);
  }
  // The nested form adds a key and a length to the same 8 bytes, so it cannot fit either, and
  // neither attempt may leave a partial write.
  EXPECT_THROW(encode_nested(1, message, buffer), EncodeError);
  EXPECT_EQ(buffer.bytes(), "abc");

  // The boundary case: 3 bytes present and 8 added make exactly 11, which is still allowed.
  Buffer exact(11);
  exact.bytes() = "abc";
  encode(message, exact);
  EXPECT_EQ(exact.remaining(), 0u);
}

// A message past the size the encoder's scratch buffer keeps (a megabyte) is written another
// way: counted, then straight into its output. Both ways give the same bytes and the same
// refusals.
TEST(CodecEncodeTest, AMessageLargerThanTheScratchBufferEncodesTheSameWays) {
  AllKinds large;
  // 6000 values of 400 characters come to at least 2.4 million bytes, above the 2,097,152 asserted
  // below. The letter and the number vary with i, so an entry written in the wrong place would be
  // noticed.
  for (int i = 0; i < 6000; ++i) {
    Inner& inner = (*large.mutable_inner_by_name())[fmt::format("key-{}", i)];
    inner.set_text(std::string(400, static_cast<char>('a' + i % 26)));
    inner.set_number(i);
  }
  large.set_f_string("after the map");
  const std::size_t length = encoded_len(large);
  ASSERT_GT(length, std::size_t{1} << 21);

  const std::string whole = encode_to_vec(large);
  EXPECT_EQ(whole.size(), length);
  AllKinds reference;
  ASSERT_TRUE(reference.ParseFromString(whole));
  EXPECT_EQ(reference.inner_by_name_size(), 6000);
  EXPECT_EQ(reference.inner_by_name().at("key-5999").number(), 5999);
  // 27 % 26 is 1, so entry 27 is made of the letter "b".
  EXPECT_EQ(reference.inner_by_name().at("key-27").text(), std::string(400, 'b'));
  EXPECT_EQ(reference.f_string(), "after the map");

  Buffer buffer;
  buffer.bytes() = "ab";
  encode(large, buffer);
  EXPECT_EQ(buffer.bytes(), "ab" + whole);
  encode_nested(2, large, buffer);
  // The key of field 2, the length, then the message's own bytes.
  const std::string_view tail = std::string_view(buffer.bytes()).substr(2 + whole.size());
  // Guards the subtraction below, which would wrap around if the tail were shorter than the
  // message.
  ASSERT_GT(tail.size(), whole.size());
  // 0x12 is 2 * 8 + 2, field 2 as length-delimited. The length varint comes next, so the message
  // is compared from the end of the tail.
  EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0x12u);
  EXPECT_EQ(tail.substr(tail.size() - whole.size()), whole);

  // One byte too small: the ceiling is length + 1 and "ab" takes 2, which leaves length - 1.
  Buffer small(length + 1);
  small.bytes() = "ab";
  try {
    encode(large, small);
    FAIL() << "encoded";
  } catch (const EncodeError& e) {
    EXPECT_EQ(e.required(), length);
    EXPECT_EQ(e.remaining(), length - 1);
  }
  EXPECT_EQ(small.bytes(), "ab");
}

// A value written as a field of its own is the bytes that field has in its message.
TEST(CodecEncodeTest, DelimitedBytesAreWhatTheFieldWrites) {
  // A repeated field writes even an empty element, which a singular string would leave out. The
  // 300 characters need a length varint of two bytes.
  for (const std::string& text : {std::string(), std::string("abc"), std::string(300, 'x')}) {
    AllKinds message;
    message.add_r_string(text);
    Buffer buffer;
    buffer.bytes() = "ab";
    encode_delimited(AllKinds::kRStringFieldNumber, text, buffer);
    EXPECT_EQ(buffer.bytes(), "ab" + encode_to_vec(message));
  }
  // Three bytes of text, a length and a key need at least 5 bytes, so a ceiling of 4 refuses them.
  Buffer tight(4);
  EXPECT_THROW(encode_delimited(AllKinds::kRStringFieldNumber, "abc", tight), EncodeError);
  EXPECT_EQ(tight.bytes(), "");
  // Field numbers start at 1, so tag 0 is refused; the buffer's ceiling plays no part in it.
  EXPECT_THROW(encode_delimited(0, "abc", tight), Error);
}

AllKinds everything() { return from_text(testdata::kEverything); }

TEST(CodecRoundTripTest, EverythingRoundTrips) {
  const AllKinds message = everything();
  const std::string bytes = encode_to_vec(message);
  EXPECT_EQ(bytes.size(), encoded_len(message));
  std::string report;
  EXPECT_TRUE(same(message, decode<AllKinds>(bytes), &report)) << report;
}

TEST(CodecRoundTripTest, LibprotobufReadsWhatWeWrite) {
  const AllKinds message = everything();
  AllKinds reference;
  ASSERT_TRUE(reference.ParseFromString(encode_to_vec(message)));
  std::string report;
  EXPECT_TRUE(same(message, reference, &report)) << report;
}

TEST(CodecRoundTripTest, WeReadWhatLibprotobufWrites) {
  const AllKinds message = everything();
  std::string report;
  // Compared by value and not by bytes, since the two writers need not put map entries in the same
  // order.
  EXPECT_TRUE(same(message, decode<AllKinds>(message.SerializeAsString()), &report)) << report;
}

// Messages of a descriptor pool the codec has not seen, used from several threads at once: the
// tables are built under contention, and the codec serves dynamic messages as it serves
// generated ones.
TEST(CodecConcurrencyTest, FreshTypesFromManyThreads) {
  // The same files again in a pool of their own: same names, new descriptors.
  google::protobuf::DescriptorPool pool;
  // The file of ListValue goes first, because BuildFile needs the files that another one imports
  // to be in the pool already.
  for (const google::protobuf::FileDescriptor* source :
       {google::protobuf::ListValue::descriptor()->file(), AllKinds::descriptor()->file()}) {
    google::protobuf::FileDescriptorProto file;
    source->CopyTo(&file);
    ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
  }
  // Declared after the pool and outside the threads: the factory owns the prototype, and both have
  // to outlive the messages made from it.
  google::protobuf::DynamicMessageFactory factory(&pool);
  const google::protobuf::Message* prototype =
      factory.GetPrototype(pool.FindMessageTypeByName("kovra.codec.testdata.AllKinds"));
  ASSERT_NE(prototype, nullptr);

  const AllKinds expected = everything();
  const std::string bytes = encode_to_vec(expected);
  // Sized before the threads start, so each thread writes to an element of its own that never
  // moves, and no lock is needed.
  std::vector<std::string> reencoded(8);
  std::vector<std::thread> threads;
  for (std::string& out : reencoded) {
    threads.emplace_back([&] {
      std::unique_ptr<google::protobuf::Message> message(prototype->New());
      // The first decode for these descriptors, which the threads may reach at the same moment.
      decode(bytes, *message);
      out = encode_to_vec(*message);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& out : reencoded) {
    std::string report;
    // Messages of the pool's types have other descriptors than AllKinds and cannot be compared
    // with it directly, so their bytes are read back as AllKinds first.
    EXPECT_TRUE(same(expected, decode<AllKinds>(out), &report)) << report;
  }
}

// A message of a generated type that a dynamic factory made: its map entries are the factory's
// too, never the generated entry type.
TEST(CodecDecodeTest, MapsOfADynamicMessageOfAGeneratedType) {
  // Declared before the message so that it is destroyed after it; a dynamic message must not
  // outlive its factory.
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> message(
      factory.GetPrototype(AllKinds::descriptor())->New());
  const AllKinds expected = everything();
  decode(encode_to_vec(expected), *message);
  std::string report;
  EXPECT_TRUE(same(expected, decode<AllKinds>(encode_to_vec(*message)), &report)) << report;
}

// `message` with only the fields named in `kept` left.
AllKinds only(AllKinds message, const std::vector<int>& kept) {
  // Works on its own copy of the message. Clearing a oneof member that is not the one set leaves
  // the other member alone, so a kept choice survives.
  const google::protobuf::Descriptor* descriptor = AllKinds::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    if (std::find(kept.begin(), kept.end(), field->number()) == kept.end()) {
      message.GetReflection()->ClearField(&message, field);
    }
  }
  return message;
}

// Projections of AllKinds onto itself: none of its fields, some of each kind, all of them.
std::vector<std::vector<int>> projections() {
  std::vector<int> all;
  for (int i = 0; i < AllKinds::descriptor()->field_count(); ++i) {
    all.push_back(AllKinds::descriptor()->field(i)->number());
  }
  // The two members of the choice oneof appear together, because Projection refuses one without
  // the other.
  return {
      {},
      {AllKinds::kFInt64FieldNumber, AllKinds::kLabelsFieldNumber},
      {AllKinds::kFStringFieldNumber, AllKinds::kInnerFieldNumber, AllKinds::kNamesByIdFieldNumber,
       AllKinds::kChoiceTextFieldNumber, AllKinds::kChoiceInnerFieldNumber,
       AllKinds::kPInt32FieldNumber, AllKinds::kOBytesFieldNumber},
      {AllKinds::kRInnerFieldNumber, AllKinds::kInnerByNameFieldNumber, AllKinds::kDocFieldNumber,
       AllKinds::kFLastFieldNumber},
      all};
}

// Each field goes into the field of the same number, so the result can be compared directly with a
// plain decode of the same type.
Projection projection_of(const std::vector<int>& kept) {
  std::vector<std::pair<int, int>> pairs;
  for (const int number : kept) pairs.emplace_back(number, number);
  return Projection(AllKinds::descriptor(), AllKinds::descriptor(), pairs);
}

TEST(CodecProjectionTest, KeepsWhatDecodeWouldHaveSetOfTheNamedFields) {
  for (const std::vector<int>& kept : projections()) {
    const Projection projection = projection_of(kept);
    for (const ValidCase& c : kValid) {
      SCOPED_TRACE(fmt::format("{} keeping {} fields", c.name, kept.size()));
      AllKinds projected;
      try {
        decode_projected(hex(c.bytes), projection, projected);
      } catch (const DecodeError& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      std::string report;
      // The reference is a full decode with the other fields cleared afterwards, so both sides
      // start from the same bytes.
      EXPECT_TRUE(same(only(decode<AllKinds>(hex(c.bytes)), kept), projected, &report)) << report;
    }
  }
}

TEST(CodecProjectionTest, RefusesWhatDecodeRefusesWithTheSameText) {
  // Includes the projection that keeps nothing, so errors must be found with the same text even in
  // fields that are dropped.
  for (const std::vector<int>& kept : projections()) {
    const Projection projection = projection_of(kept);
    for (const ErrorCase& c : kErrors) {
      SCOPED_TRACE(fmt::format("{} keeping {} fields", c.name, kept.size()));
      AllKinds projected;
      projected.set_f_string("left over");
      try {
        decode_projected(hex(c.bytes), projection, projected);
        ADD_FAILURE() << "decoded";
      } catch (const DecodeError& e) {
        EXPECT_EQ(e.what(), std::string(kPrefix) + c.error);
        std::string report;
        EXPECT_TRUE(same(projected, AllKinds(), &report)) << report;
      }
    }
  }
}

TEST(CodecProjectionTest, IntoAnotherTypeTheMapGoesOverAndErrorsNameTheSource) {
  // The source and target numbers differ here: labels is field 44 of AllKinds and goes into field
  // 1 of LabelMap.
  const Projection labels_only(AllKinds::descriptor(), testdata::LabelMap::descriptor(),
                               {{AllKinds::kLabelsFieldNumber, 1}});
  AllKinds record = everything();
  // A key repeated on the wire: the later entry takes the earlier one's place, as in decode.
  const std::string bytes = encode_to_vec(record) + "\xe2\x02\x06\x0a\x01\x61\x12\x01\x39"s;
  testdata::LabelMap projected;
  decode_projected(bytes, labels_only, projected);
  const AllKinds decoded = decode<AllKinds>(bytes);
  // Makes sure that the appended entry a = 9 took effect in the plain decode, so that the
  // comparison below really covers a repeated key.
  EXPECT_EQ(decoded.labels().at("a"), "9");
  using Labels = std::map<std::string, std::string>;
  // Both maps are copied into sorted ones, so the order in which either holds its entries does not
  // matter.
  EXPECT_EQ(Labels(projected.labels().begin(), projected.labels().end()),
            Labels(decoded.labels().begin(), decoded.labels().end()));
  EXPECT_EQ(to_hex(encode_to_vec(projected)),
            to_hex(encode_to_vec(decode<testdata::LabelMap>(encode_to_vec(projected)))));

  struct Refused {
    const char* name;
    const char* bytes;
    const char* error;
  };
  // Only the first error lies in the projected field; the other three are in fields left out. The
  // paths name AllKinds and Inner, never LabelMap.
  const Refused refused[] = {
      {"a label key that is not UTF-8", "e2 02 03 0a 01 ff",
       "AllKinds.labels: invalid string value: data is not UTF-8 encoded"},
      {"a field left out that is not UTF-8", "72 01 ff",
       "AllKinds.f_string: invalid string value: data is not UTF-8 encoded"},
      {"a message left out that does not decode", "c2 02 02 10 ff",
       "Inner.number: AllKinds.inner: invalid varint"},
      {"an entry of a map left out that does not decode", "ea 02 02 0a ff",
       "AllKinds.inner_by_name: invalid varint"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      // On the first pass `projected` still holds the labels read above, so the check that it is
      // empty shows that a failure clears it.
      decode_projected(hex(c.bytes), labels_only, projected);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.what(), std::string(kPrefix) + c.error);
      EXPECT_TRUE(projected.labels().empty());
    }
    EXPECT_THROW(decode<AllKinds>(hex(c.bytes)), DecodeError);
  }
}

TEST(CodecProjectionTest, RefusesFieldsThatDoNotMatchAndTargetsOfAnotherType) {
  const google::protobuf::Descriptor* all = AllKinds::descriptor();
  const google::protobuf::Descriptor* labels = testdata::LabelMap::descriptor();
  struct Case {
    const char* name;
    const google::protobuf::Descriptor* target;
    std::vector<std::pair<int, int>> fields;
  };
  // Where a case needs two pairs, the rest of it is well formed, so the intended rule is the one
  // broken: the oneof members that go into plain fields are both listed, for example, so neither
  // is refused for lacking its partner.
  const Case refused[] = {
      {"no such source field", labels, {{99, 1}}},
      {"no such target field", labels, {{AllKinds::kLabelsFieldNumber, 2}}},
      {"a scalar into a map", labels, {{AllKinds::kFStringFieldNumber, 1}}},
      {"a map of other key and value types", labels, {{AllKinds::kNamesByIdFieldNumber, 1}}},
      {"a map of message values into one of strings",
       labels,
       {{AllKinds::kInnerByNameFieldNumber, 1}}},
      {"a string into bytes", all, {{AllKinds::kFStringFieldNumber, AllKinds::kFBytesFieldNumber}}},
      {"a singular string into a repeated one",
       all,
       {{AllKinds::kFStringFieldNumber, AllKinds::kRStringFieldNumber}}},
      {"a message of another type",
       all,
       {{AllKinds::kInnerFieldNumber, AllKinds::kListFieldNumber}}},
      {"one source field twice",
       all,
       {{AllKinds::kFInt32FieldNumber, AllKinds::kFInt32FieldNumber},
        {AllKinds::kFInt32FieldNumber, AllKinds::kOInt32FieldNumber}}},
      {"one member of a oneof without the other",
       all,
       {{AllKinds::kChoiceTextFieldNumber, AllKinds::kChoiceTextFieldNumber}}},
      {"a oneof member into a plain field",
       all,
       {{AllKinds::kChoiceTextFieldNumber, AllKinds::kFStringFieldNumber},
        {AllKinds::kChoiceInnerFieldNumber, AllKinds::kInnerFieldNumber}}},
      {"a plain field into a oneof member",
       all,
       {{AllKinds::kFStringFieldNumber, AllKinds::kChoiceTextFieldNumber}}},
      {"one target field twice",
       all,
       {{AllKinds::kFInt32FieldNumber, AllKinds::kFInt32FieldNumber},
        {AllKinds::kOInt32FieldNumber, AllKinds::kFInt32FieldNumber}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Projection(all, c.target, c.fields), Error);
  }

  const Projection labels_only(all, labels, {{AllKinds::kLabelsFieldNumber, 1}});
  AllKinds wrong;
  // Empty input is valid for any message, so the error can come only from the type of the target.
  EXPECT_THROW(decode_projected("", labels_only, wrong), Error);
}

// The map fields of the test messages, by message and name.
const google::protobuf::FieldDescriptor* map_field(const google::protobuf::Message& message,
                                                   const std::string& name) {
  // An unknown name gives null, so the names passed in must match fields of that message.
  return message.GetDescriptor()->FindFieldByName(name);
}

TEST(CodecCopyMapEntriesTest, CopiesEveryEntryOfADecodedOrABuiltMap) {
  Inner built;
  (*built.mutable_labels())["a"] = "1";
  (*built.mutable_labels())["b"] = "";
  (*built.mutable_labels())["é"] = "two words";
  // The same map read back, with a key repeated on the wire that the later entry wins.
  Inner decoded = decode<Inner>(encode_to_vec(built) + "\x22\x06\x0a\x01\x61\x12\x01\x39"s);

  // One source was filled through the generated map accessors and the other by decode, so the copy
  // is tested from both ways of holding a map. The entry appended to the second is a = 9.
  for (const Inner* source : {&built, &decoded}) {
    testdata::LabelMap copy;
    copy_map_entries(*source, map_field(*source, "labels"), copy, map_field(copy, "labels"));
    // Encoded and read back, so the check covers what the copied list puts on the wire and not
    // only what the accessors show.
    const testdata::LabelMap read = decode<testdata::LabelMap>(encode_to_vec(copy));
    EXPECT_THAT(read.labels(), ::testing::UnorderedElementsAre(
                                   ::testing::Pair("a", source == &built ? "1" : "9"),
                                   ::testing::Pair("b", ""), ::testing::Pair("é", "two words")));
  }

  testdata::LabelMap empty;
  // The descriptor belongs to the type and not to the temporary Inner, so using one from a second
  // temporary is fine. An empty source must not leave a blank entry behind.
  copy_map_entries(Inner(), map_field(Inner(), "labels"), empty, map_field(empty, "labels"));
  EXPECT_TRUE(encode_to_vec(empty).empty());
}

TEST(CodecCopyMapEntriesTest, CopiesMessageValuesAndRefusesFieldsOfOtherTypes) {
  AllKinds from;
  (*from.mutable_inner_by_name())["x"].set_text("inner");
  AllKinds to;
  // Here the map's value is itself a message, so it is copied as a whole into the new entry.
  copy_map_entries(from, map_field(from, "inner_by_name"), to, map_field(to, "inner_by_name"));
  EXPECT_EQ(decode<AllKinds>(encode_to_vec(to)).inner_by_name().at("x").text(), "inner");

  testdata::LabelMap labels;
  // The key types differ: names_by_id has int32 keys and labels has string keys.
  EXPECT_THROW(
      copy_map_entries(from, map_field(from, "names_by_id"), labels, map_field(labels, "labels")),
      Error);
  // The target is a proper map field, so the refusal comes from the source field, which is a plain
  // int32.
  EXPECT_THROW(copy_map_entries(from, map_field(from, "f_int32"), to, map_field(to, "labels")),
               Error);
}

}  // namespace
}  // namespace kovra::codec
