/*
 * Checks how Fields looks up, replaces, removes and merges values when names differ in letter
 * case. Each test builds its own copy of one four-entry list, so the expected counts and positions
 * follow from that list.
 */
#include "gateway/http/fields.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::gateway::http {
namespace {

// Four entries under three names: both spellings of x-trace are stored alike and keep their order,
// a before b.
Fields sample() {
  Fields fields;
  fields.add("Content-Type", "application/grpc");
  fields.add("grpc-accept-encoding", "identity");
  fields.add("X-Trace", "a");
  fields.add("x-trace", "b");
  return fields;
}

TEST(FieldsTest, NamesAreStoredLowerCaseAndFoundInAnyCase) {
  const Fields fields = sample();
  EXPECT_EQ(fields.entries().front().first, "content-type");
  for (const std::string_view name : {"content-type", "CONTENT-TYPE", "Content-Type"}) {
    EXPECT_EQ(fields.first(name), "application/grpc") << name;
  }
  EXPECT_EQ(fields.first("GRPC-Accept-Encoding"), "identity");
  EXPECT_EQ(fields.all("X-TRACE"), (std::vector<std::string_view>{"a", "b"}));
  // Only ASCII letters fold: a name that differs in any other byte is another name.
  EXPECT_FALSE(fields.contains("content_type"));
  EXPECT_FALSE(fields.contains("content-typ"));
}

TEST(FieldsTest, SetAndRemoveMatchEveryCase) {
  Fields fields = sample();
  fields.set("X-Trace", "c");
  EXPECT_EQ(fields.all("x-trace"), (std::vector<std::string_view>{"c"}));
  fields.set("New-Name", "v");
  // An absent name goes through add(), so it lands last and lower-cased.
  EXPECT_EQ(fields.entries().back(), (Fields::Entry{"new-name", "v"}));
  fields.remove("CONTENT-type");
  EXPECT_FALSE(fields.contains("content-type"));
  // set() erased the second x-trace, new-name came in and content-type went: 4 - 1 + 1 - 1 = 3.
  EXPECT_EQ(fields.size(), 3u);
}

TEST(FieldsTest, MergeReplacesEveryValueOfTheOtherNames) {
  Fields fields = sample();
  Fields other;
  other.add("X-TRACE", "z");
  fields.merge(other);
  // merge() drops both a and b before it appends z.
  EXPECT_EQ(fields.all("x-trace"), (std::vector<std::string_view>{"z"}));
  EXPECT_EQ(fields.first("content-type"), "application/grpc");
}

}  // namespace
}  // namespace kovra::gateway::http
