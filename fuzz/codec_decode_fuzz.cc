// libFuzzer target for the codec's reader. The first byte picks the message type (AllKinds, with
// every field kind, or the recursive Node); the rest is the input. Whatever decodes must encode
// to bytes of `encoded_len`, decode again to an equal message, and encode again to the same
// bytes. Equal allows for one intended change: a float or double without presence that was read
// as -0.0 is the default, so it is not written and reads back as +0.0. Build and run with
// scripts/fuzz.sh.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "codec/codec.h"
#include "codec/testdata/test_messages.pb.h"

namespace {

namespace pb = google::protobuf;

// Ignores a float or double without presence whose two values compare equal: -0.0 on one side,
// left out (+0.0) on the other.
class SignedZero : public pb::util::MessageDifferencer::IgnoreCriteria {
 public:
  bool IsIgnored(const pb::Message& a, const pb::Message& b, const pb::FieldDescriptor* field,
                 const std::vector<pb::util::MessageDifferencer::SpecificField>&) override {
    if (field->is_repeated() || field->has_presence()) return false;
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
      return a.GetReflection()->GetDouble(a, field) == b.GetReflection()->GetDouble(b, field);
    }
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT) {
      return a.GetReflection()->GetFloat(a, field) == b.GetReflection()->GetFloat(b, field);
    }
    return false;
  }
};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "codec_decode_fuzz: %s\n", what);
  std::abort();
}

template <typename M>
void round_trip(std::string_view bytes) {
  M first;
  try {
    kovra::codec::decode(bytes, first);
  } catch (const kovra::codec::DecodeError& e) {
    check(std::string_view(e.what()).starts_with("failed to decode Protobuf message: "),
          "decode error text");
    return;
  }
  const std::string encoded = kovra::codec::encode_to_vec(first);
  check(encoded.size() == kovra::codec::encoded_len(first), "encoded_len");

  M second;
  try {
    kovra::codec::decode(encoded, second);
  } catch (const kovra::codec::DecodeError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    check(false, "own encoding does not decode");
  }
  pb::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  differencer.AddIgnoreCriteria(new SignedZero);  // takes ownership
  std::string report;
  differencer.ReportDifferencesToString(&report);
  if (!differencer.Compare(first, second)) {
    std::fprintf(stderr, "%s\n", report.c_str());
    check(false, "round trip changed the message");
  }
  check(kovra::codec::encode_to_vec(second) == encoded, "second encoding differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    round_trip<kovra::codec::testdata::Node>(bytes);
  } else {
    round_trip<kovra::codec::testdata::AllKinds>(bytes);
  }
  return 0;
}
