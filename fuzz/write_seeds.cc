// Writes the fuzz target's seed corpus into the folder given as the only argument: every golden
// input of the codec's tests, the encoding of a message with every field set, and a deep Node
// chain, each behind the byte that picks its message type.

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include "codec/codec.h"
#include "codec/testdata/golden_cases.h"
#include "codec/testdata/test_messages.pb.h"

namespace {

int written = 0;

void write_seed(const std::string& folder, char type, const std::string& bytes) {
  std::ofstream(fmt::format("{}/seed-{:03}", folder, written++), std::ios::binary) << type << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: {} FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  namespace td = kovra::codec::testdata;
  for (const td::ValidCase& c : td::kValid) write_seed(folder, '\0', td::hex(c.bytes));
  for (const td::ErrorCase& c : td::kErrors) write_seed(folder, '\0', td::hex(c.bytes));

  td::AllKinds everything;
  if (!google::protobuf::TextFormat::ParseFromString(td::kEverything, &everything)) return 1;
  write_seed(folder, '\0', kovra::codec::encode_to_vec(everything));

  td::Node chain;
  td::Node* node = &chain;
  for (int i = 0; i < 99; ++i) node = node->mutable_child();
  node->set_value(1);
  (*node->mutable_labels())["k"] = "v";
  write_seed(folder, '\1', kovra::codec::encode_to_vec(chain));
  fmt::print("{} seeds in {}\n", written, folder);
  return 0;
}
