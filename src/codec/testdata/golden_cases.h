/*
 * Two constexpr tables pair hand-written wire bytes with an expected outcome: a message in text
 * format for input that decodes, or an error string for input that does not. The bytes are kept as
 * spaced hex text, and a small helper turns that text into the raw input. The rows hold plain
 * pointers to string literals, so the tables own nothing and need no set-up before use. Each row
 * stands alone and no state is shared, so rows can be run in any order. The text-format constant
 * at the end has no bytes beside it, so it suits checks that begin from a message rather than from
 * input.
 */
#pragma once

// The codec's golden cases: inputs with the message they decode to, or the exact error they
// fail with. Shared by the codec's tests and the seed corpus of its fuzz target.

#include <cctype>
#include <string>
#include <string_view>

namespace kovra::codec::testdata {

// "0a 01 ff" -> the three bytes.
inline std::string hex(std::string_view text) {
  // The result can hold zero bytes, as in "c2 02 00", so its length must come from size() and not
  // from a search for a terminator.
  std::string bytes;
  // The high digit waiting for its partner, or -1 when none is waiting. Zero can't mark "none",
  // because 0 is a real high digit: the first digit of "0a" would be forgotten.
  int high = -1;
  // Digits pair up by order alone. A skipped space leaves the waiting digit in place, so "0a01"
  // and "0a 01" give the same two bytes. The text must hold only hex digits and spaces, with an
  // even number of digits, since a byte is appended only when its second digit arrives.
  for (const char c : text) {
    if (c == ' ') continue;
    // Setting bit 0x20 folds an upper-case letter to lower case, so 'F' (0x46) and 'f' (0x66) both
    // become 0x66, and 0x66 - 'a' + 10 is 15. The cast to unsigned char is needed because
    // std::isdigit is undefined for negative values other than EOF, and a plain char may be
    // negative.
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      // First digit of a pair: it is held back, and nothing is appended until the second one is
      // read.
      high = digit;
    } else {
      // The shift binds tighter than the OR, so for "c2" this is (12 << 4) | 2 = 194. The cast
      // then stores that bit pattern in a char, whether or not char is signed.
      bytes.push_back(static_cast<char>(high << 4 | digit));
      // Without this reset the next digit would be joined to the old high digit instead of
      // starting a new byte.
      high = -1;
    }
  }
  return bytes;
}

// Separates the inputs a reader has to accept from the one form the writer produces. Several
// different inputs may decode to the same message, but a message has a single expected encoding
// here.
enum class Way {
  // The stricter claim, checked byte for byte in the encoding direction, so the row's input must
  // already use the writer's own choices, such as shortest varints and the packed form for packed
  // fields.
  kBoth,    // the bytes decode to the message, and the message encodes to exactly the bytes
  // For example "68 02" decodes to true, which is written back as "68 01", and "72 01 61 72 01 62"
  // loses its first string, so the original bytes can't be rebuilt from the message.
  kDecode,  // the bytes decode to the message, which encodes differently (not canonical)
};

// Rows are filled by position, so the order of the members matters: a new one belongs at the end,
// with a default, or the existing rows change meaning. A row that sets the last member must also
// spell out the one before it.
struct ValidCase {
  const char* name;
  // Long inputs are split over adjacent literals, which the compiler joins before the text is
  // parsed.
  const char* bytes;    // hex
  // Escapes pass through two parsers, so backslashes are doubled: '\\303\\251' in the source
  // reaches the text-format parser as \303\251, octal for the bytes c3 a9.
  const char* message;  // AllKinds in text format
  // The stricter way is the default, so a row whose bytes are not what the writer would produce
  // has to say so.
  Way way = Way::kBoth;
  // Whether libprotobuf's parser agrees; it does not where our rules differ on purpose.
  bool oracle = true;
};

// A key is the field number times 8 plus the wire type: 0x18 is field 3 as a varint. In "85 80 80
// 80 10" the groups give 5 + (16 << 28), which is 2^32 + 5, and a 32-bit field keeps 5. The packed
// length 0d is 13: one byte for 1, ten for the sign-extended -1 and two for 300. The row that sets
// oracle to false has key e0 02, field 44 as a varint, yet its 03 is taken as a length covering
// "0a 01 61". In the unknown-field row, the trailing "18 01" shows that reading resumes correctly
// after the skipped groups.
inline constexpr ValidCase kValid[] = {
    {"empty input, default message", "", ""},
    {"double", "09 00 00 00 00 00 00 f8 3f", "f_double: 1.5"},
    {"float", "15 00 00 c0 3f", "f_float: 1.5"},
    {"float NaN is written", "15 00 00 c0 7f", "f_float: nan"},
    {"int32 -1 takes ten bytes", "18 ff ff ff ff ff ff ff ff ff 01", "f_int32: -1"},
    {"int32 keeps the low 32 bits of 2^32+5", "18 85 80 80 80 10", "f_int32: 5", Way::kDecode},
    {"uint32 keeps the low 32 bits of 2^32+5", "28 85 80 80 80 10", "f_uint32: 5", Way::kDecode},
    {"int32 from a padded ten-byte varint", "18 81 80 80 80 80 80 80 80 80 00", "f_int32: 1",
     Way::kDecode},
    {"int64 minimum", "20 80 80 80 80 80 80 80 80 80 01", "f_int64: -9223372036854775808"},
    {"uint64 maximum", "30 ff ff ff ff ff ff ff ff ff 01", "f_uint64: 18446744073709551615"},
    {"sint32 zigzag", "38 01 40 05", "f_sint32: -1 f_sint64: -3"},
    {"sint32 minimum", "38 ff ff ff ff 0f", "f_sint32: -2147483648"},
    {"fixed and sfixed",
     "4d ef be ad de 51 01 00 00 00 00 00 00 80 5d fe ff ff ff 61 fe ff ff ff ff ff ff ff",
     "f_fixed32: 0xdeadbeef f_fixed64: 0x8000000000000001 f_sfixed32: -2 f_sfixed64: -2"},
    {"bool true", "68 01", "f_bool: true"},
    {"bool from varint 2", "68 02", "f_bool: true", Way::kDecode},
    {"string", "72 03 61 62 63", "f_string: 'abc'"},
    {"string in two bytes of UTF-8", "72 02 c3 a9", "f_string: '\\303\\251'"},
    {"string twice keeps the second", "72 01 61 72 01 62", "f_string: 'b'", Way::kDecode},
    {"bytes need not be UTF-8", "7a 01 ff", "f_bytes: '\\377'"},
    {"enum -1", "80 01 ff ff ff ff ff ff ff ff ff 01", "f_enum: -1"},
    {"enum number no one lists", "80 01 07", "f_enum: 7"},
    {"largest field number", "f8 ff ff ff 0f 01", "f_last: 1"},
    {"optional scalars at their defaults are written",
     "a9 01 00 00 00 00 00 00 00 00 b5 01 00 00 00 00 b8 01 00 c0 01 00 c8 01 00 d0 01 00 d8 01 00 "
     "e0 01 00 ed 01 00 00 00 00 f1 01 00 00 00 00 00 00 00 00 fd 01 00 00 00 00 "
     "81 02 00 00 00 00 00 00 00 00 88 02 00 92 02 00 9a 02 00 a0 02 00",
     "o_double: 0 o_float: 0 o_int32: 0 o_int64: 0 o_uint32: 0 o_uint64: 0 o_sint32: 0 "
     "o_sint64: 0 o_fixed32: 0 o_fixed64: 0 o_sfixed32: 0 o_sfixed64: 0 o_bool: false "
     "o_string: '' o_bytes: '' o_enum: COLOR_UNSPECIFIED"},
    {"optional float -0.0 keeps its sign", "b5 01 00 00 00 80", "o_float: -0"},
    {"empty nested message is written", "c2 02 00", "inner {}"},
    {"nested message twice merges", "c2 02 05 0a 01 61 1a 00 c2 02 05 10 07 1a 01 62",
     "inner { text: 'a' number: 7 tags: '' tags: 'b' }", Way::kDecode},
    {"repeated string, empty elements included", "ca 02 01 61 ca 02 00 ca 02 01 62",
     "r_string: 'a' r_string: '' r_string: 'b'"},
    {"repeated message", "d2 02 00 d2 02 02 10 01", "r_inner {} r_inner { number: 1 }"},
    {"repeated bytes", "da 02 00 da 02 01 00", "r_bytes: '' r_bytes: '\\000'"},
    {"map entry", "e2 02 08 0a 01 61 12 03 62 63 64", "labels { key: 'a' value: 'bcd' }"},
    {"map entry leaves out an empty key and value", "e2 02 00 e2 02 03 0a 01 6b",
     "labels { key: '' value: '' } labels { key: 'k' value: '' }", Way::kDecode},
    {"map entry with a value only", "e2 02 03 12 01 76", "labels { key: '' value: 'v' }"},
    {"map key repeated keeps the last value",
     "e2 02 06 0a 01 61 12 01 31 e2 02 06 0a 01 62 12 01 33 e2 02 06 0a 01 61 12 01 32 "
     "e2 02 06 0a 01 61 12 01 34",
     "labels { key: 'a' value: '4' } labels { key: 'b' value: '3' }", Way::kDecode},
    {"map entry skips unknown fields and keeps the last key", "e2 02 08 0a 01 78 18 01 0a 01 61",
     "labels { key: 'a' value: '' }", Way::kDecode},
    {"map field read as length-delimited whatever its wire type", "e0 02 03 0a 01 61",
     "labels { key: 'a' value: '' }", Way::kDecode, /*oracle=*/false},
    {"map of messages leaves out an empty value", "ea 02 03 0a 01 78",
     "inner_by_name { key: 'x' value {} }"},
    {"map of messages", "ea 02 07 0a 01 78 12 02 10 01",
     "inner_by_name { key: 'x' value { number: 1 } }"},
    {"map of messages merges the value within one entry",
     "ea 02 0b 12 03 0a 01 61 12 02 10 02 0a 00",
     "inner_by_name { key: '' value { text: 'a' number: 2 } }", Way::kDecode},
    {"map of list values with an empty list", "f2 02 06 0a 04 72 65 61 64",
     "capabilities { key: 'read' value {} }"},
    {"map of list values", "f2 02 0d 0a 04 72 65 61 64 12 05 0a 03 1a 01 61",
     "capabilities { key: 'read' value { values { string_value: 'a' } } }"},
    {"map with an integer key leaves out key 0", "fa 02 03 12 01 7a fa 02 05 08 05 12 01 61",
     "names_by_id { key: 0 value: 'z' } names_by_id { key: 5 value: 'a' }"},
    {"oneof string member written when empty", "9a 03 00", "choice_text: ''"},
    {"oneof message member written when empty", "92 03 00", "choice_inner {}"},
    {"oneof: the last member wins", "9a 03 01 61 92 03 02 10 01", "choice_inner { number: 1 }",
     Way::kDecode},
    {"oneof: a string member replaces a message member", "92 03 02 10 01 9a 03 01 61",
     "choice_text: 'a'", Way::kDecode},
    {"oneof: the same message member merges", "92 03 03 0a 01 61 92 03 02 10 02",
     "choice_inner { text: 'a' number: 2 }", Way::kDecode},
    {"list value of every value kind",
     "a2 03 20 0a 02 08 00 0a 09 11 00 00 00 00 00 00 f8 3f 0a 03 1a 01 61 0a 02 20 01 "
     "0a 02 2a 00 0a 02 32 00",
     "list { values { null_value: NULL_VALUE } values { number_value: 1.5 } "
     "values { string_value: 'a' } values { bool_value: true } values { struct_value {} } "
     "values { list_value {} } }"},
    {"struct", "aa 03 0a 0a 08 0a 01 6b 12 03 1a 01 76",
     "doc { fields { key: 'k' value { string_value: 'v' } } }"},
    {"value holding an empty string", "b2 03 02 1a 00", "value { string_value: '' }"},
    {"packed varints", "e2 03 0d 01 ff ff ff ff ff ff ff ff ff 01 ac 02",
     "p_int32: 1 p_int32: -1 p_int32: 300"},
    {"unpacked varints of a packed field",
     "e0 03 01 e0 03 ff ff ff ff ff ff ff ff ff 01 e0 03 ac 02",
     "p_int32: 1 p_int32: -1 p_int32: 300", Way::kDecode},
    {"packed and unpacked occurrences append", "e2 03 01 01 e0 03 02 e2 03 02 03 04",
     "p_int32: 1 p_int32: 2 p_int32: 3 p_int32: 4", Way::kDecode},
    {"packed zigzag, fixed, double, bool and enum",
     "ea 03 02 01 02 f2 03 08 01 00 00 00 02 00 00 00 fa 03 08 00 00 00 00 00 00 f8 3f "
     "82 04 02 01 00 8a 04 0b 02 ff ff ff ff ff ff ff ff ff 01",
     "p_sint64: -1 p_sint64: 1 p_fixed32: 1 p_fixed32: 2 p_double: 1.5 p_bool: true "
     "p_bool: false p_enum: COLOR_BLUE p_enum: -1"},
    {"unpacked fixed32 elements", "f5 03 01 00 00 00", "p_fixed32: 1", Way::kDecode},
    {"field declared unpacked", "90 04 01 90 04 02", "u_int64: 1 u_int64: 2"},
    {"field declared unpacked read packed", "92 04 02 01 02", "u_int64: 1 u_int64: 2",
     Way::kDecode},
    {"unknown fields of every wire type are skipped",
     "a0 06 96 01 a1 06 01 02 03 04 05 06 07 08 a2 06 02 ff ff a5 06 01 02 03 04 "
     "a3 06 08 01 ab 06 ac 06 a4 06 18 01",
     "f_int32: 1", Way::kDecode},
    {"unknown field inside a nested message is skipped", "c2 02 04 48 01 10 02",
     "inner { number: 2 }", Way::kDecode},
};

// Carries no message, because the input is expected to fail and the text of the failure is the
// whole outcome.
struct ErrorCase {
  const char* name;
  // The input ends where the last hex pair does, so a row cuts a value short by leaving pairs out:
  // "4d 01 02" gives a fixed32 two of its four bytes.
  const char* bytes;  // hex
  // Compared as exact text, so rewording an error in the codec means changing the rows that hold
  // it. The "Message.field: " pairs come before the cause, the innermost first. An error in a
  // top-level key has no pair, as no field is known yet.
  const char* error;  // without the "failed to decode Protobuf message: " prefix
};

// Many rows fix which check speaks first. "07" has both wire type 7 and tag 0, and the wire type
// is reported. In "c2 02 02 0a 03 61 62 63" the string's three bytes exist in the input, so it is
// read, and only then is the nested length of 2 found to be exceeded, an error of the outer field.
// In "c2 02 02 0a 05 61" the input itself runs out, so Inner.text fails first. A varint's tenth
// byte supplies only bit 63, as nine bytes carry 63 bits, so a tenth byte of 02 is rejected.
inline constexpr ErrorCase kErrors[] = {
    {"key 0", "00", "invalid tag value: 0"},
    {"tag 0 after a valid field", "18 01 00", "invalid tag value: 0"},
    {"wire type 6", "0e", "invalid wire type value: 6"},
    {"wire type 7 before tag 0", "07", "invalid wire type value: 7"},
    {"key above 2^32-1", "80 80 80 80 10", "invalid key value: 4294967296"},
    {"key cut short", "80", "invalid varint"},
    {"string sent as a varint", "70 01",
     "AllKinds.f_string: invalid wire type: Varint (expected LengthDelimited)"},
    {"int32 sent length-delimited", "1a 00",
     "AllKinds.f_int32: invalid wire type: LengthDelimited (expected Varint)"},
    {"message sent as a varint", "c0 02 00",
     "AllKinds.inner: invalid wire type: Varint (expected LengthDelimited)"},
    {"float sent as 64 bits", "11 00 00 00 00 00 00 00 00",
     "AllKinds.f_float: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
    {"double sent as a start group", "0b 0c",
     "AllKinds.f_double: invalid wire type: StartGroup (expected SixtyFourBit)"},
    {"int32 sent as an end group", "1c",
     "AllKinds.f_int32: invalid wire type: EndGroup (expected Varint)"},
    {"fixed32 sent as a varint", "48 01",
     "AllKinds.f_fixed32: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"oneof member names the oneof", "98 03 01",
     "AllKinds.choice: invalid wire type: Varint (expected LengthDelimited)"},
    {"optional member names the field", "ba 01 00",
     "AllKinds.o_int32: invalid wire type: LengthDelimited (expected Varint)"},
    {"packed field sent as 32 bits", "e5 03 01 00 00 00",
     "AllKinds.p_int32: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
    {"string not UTF-8", "72 01 ff",
     "AllKinds.f_string: invalid string value: data is not UTF-8 encoded"},
    {"string with a surrogate", "72 03 ed a0 80",
     "AllKinds.f_string: invalid string value: data is not UTF-8 encoded"},
    {"optional string not UTF-8", "92 02 01 c3",
     "AllKinds.o_string: invalid string value: data is not UTF-8 encoded"},
    {"nested string not UTF-8, innermost first", "c2 02 03 0a 01 ff",
     "Inner.text: AllKinds.inner: invalid string value: data is not UTF-8 encoded"},
    {"map key not UTF-8 names the map alone", "e2 02 03 0a 01 ff",
     "AllKinds.labels: invalid string value: data is not UTF-8 encoded"},
    {"map value not UTF-8", "e2 02 03 12 01 ff",
     "AllKinds.labels: invalid string value: data is not UTF-8 encoded"},
    {"repeated string element not UTF-8", "ca 02 01 61 ca 02 01 ff",
     "AllKinds.r_string: invalid string value: data is not UTF-8 encoded"},
    {"list value string deep in a map", "f2 02 0a 0a 01 6b 12 05 0a 03 1a 01 ff",
     "Value.kind: ListValue.values: AllKinds.capabilities: invalid string value: data is not "
     "UTF-8 encoded"},
    {"string inside a oneof message member", "92 03 03 0a 01 ff",
     "Inner.text: AllKinds.choice: invalid string value: data is not UTF-8 encoded"},
    {"eleven varint bytes", "18 80 80 80 80 80 80 80 80 80 80 01",
     "AllKinds.f_int32: invalid varint"},
    {"tenth varint byte above 1", "18 80 80 80 80 80 80 80 80 80 02",
     "AllKinds.f_int32: invalid varint"},
    {"varint cut short", "18 80", "AllKinds.f_int32: invalid varint"},
    {"varint missing", "18", "AllKinds.f_int32: invalid varint"},
    {"string longer than the input", "72 05 61", "AllKinds.f_string: buffer underflow"},
    {"string length varint missing", "72", "AllKinds.f_string: invalid varint"},
    {"fixed32 cut short", "4d 01 02", "AllKinds.f_fixed32: buffer underflow"},
    {"double cut short", "09 00 00 00", "AllKinds.f_double: buffer underflow"},
    {"nested length past the end", "c2 02 05 0a", "AllKinds.inner: buffer underflow"},
    {"nested field runs past the nested length", "c2 02 02 0a 03 61 62 63",
     "AllKinds.inner: delimited length exceeded"},
    {"nested field runs past the input", "c2 02 02 0a 05 61",
     "Inner.text: AllKinds.inner: buffer underflow"},
    {"key error inside a nested message adds only the outer pair", "c2 02 01 00",
     "AllKinds.inner: invalid tag value: 0"},
    {"key error inside a map entry", "e2 02 01 00", "AllKinds.labels: invalid tag value: 0"},
    {"map entry length past the end", "e2 02 09 0a 01 61", "AllKinds.labels: buffer underflow"},
    {"map entry content past its length", "e2 02 02 0a 02 61 62",
     "AllKinds.labels: delimited length exceeded"},
    {"repeated element that fails", "d2 02 02 0a 05",
     "Inner.text: AllKinds.r_inner: buffer underflow"},
    {"packed elements past the packed length", "f2 03 03 01 00 00 00",
     "AllKinds.p_fixed32: delimited length exceeded"},
    {"packed elements past the input", "f2 03 03 01 00 00", "AllKinds.p_fixed32: buffer underflow"},
    {"packed length past the input", "e2 03 05 01", "AllKinds.p_int32: buffer underflow"},
    {"unknown 64-bit field cut short", "a1 06 00 00", "buffer underflow"},
    {"unknown 32-bit field cut short", "a5 06 00", "buffer underflow"},
    {"unknown length past the input", "a2 06 05 00", "buffer underflow"},
    {"unknown varint cut short", "a0 06 ff", "invalid varint"},
    {"end group with no group open", "a4 06", "unexpected end group tag"},
    {"group closed by another tag", "a3 06 ac 06", "unexpected end group tag"},
    {"group never closed", "a3 06 08 01", "invalid varint"},
    {"end group inside a nested message", "c2 02 02 a4 06",
     "AllKinds.inner: unexpected end group tag"},
    {"group running past the nested message", "c2 02 02 a3 06 a4 06",
     "AllKinds.inner: delimited length exceeded"},
    {"bad key inside a skipped group", "a3 06 00", "invalid tag value: 0"},
};

// An AllKinds message in text format with every field set, maps with several entries included.
inline constexpr const char* kEverything = R"(
    f_double: -2.5 f_float: 3.25 f_int32: -7 f_int64: -8 f_uint32: 9 f_uint64: 10
    f_sint32: -11 f_sint64: -12 f_fixed32: 13 f_fixed64: 14 f_sfixed32: -15 f_sfixed64: -16
    f_bool: true f_string: 'text \303\251' f_bytes: '\000\377' f_enum: COLOR_RED
    o_double: 0 o_float: 0 o_int32: 0 o_int64: 1 o_uint32: 0 o_uint64: 0 o_sint32: 0
    o_sint64: 0 o_fixed32: 0 o_fixed64: 0 o_sfixed32: 0 o_sfixed64: 0 o_bool: false
    o_string: '' o_bytes: '' o_enum: COLOR_BLUE
    inner { text: 'in' number: 1 tags: 'a' tags: '' labels { key: 'x' value: 'y' } }
    r_string: 'one' r_string: '' r_inner {} r_inner { number: 2 } r_bytes: ''
    labels { key: 'a' value: '1' } labels { key: 'b' value: '' } labels { key: '' value: 'c' }
    inner_by_name { key: 'p' value { text: 'q' } } inner_by_name { key: 'r' value {} }
    capabilities { key: 'read' value { values { string_value: 'files' } } }
    capabilities { key: 'write' value {} }
    names_by_id { key: -1 value: 'minus' } names_by_id { key: 0 value: 'zero' }
    choice_inner { tags: 't' }
    list { values { number_value: -0.5 } values { null_value: NULL_VALUE } }
    doc { fields { key: 'k' value { struct_value { fields { key: 'n' value { bool_value: false } } } } } }
    value { list_value { values { string_value: '' } } }
    p_int32: -1 p_int32: 0 p_sint64: -5 p_fixed32: 7 p_double: 0.5 p_bool: false
    p_enum: COLOR_RED u_int64: 3 u_int64: 0 f_last: -1
  )";

}  // namespace kovra::codec::testdata
