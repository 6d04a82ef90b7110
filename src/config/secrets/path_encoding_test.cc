/*
 * Checks whole paths through a table of inputs and expected encodings, then single segments, where
 * a slash is treated differently.
 */
#include "config/secrets/path_encoding.h"

#include <gtest/gtest.h>

namespace kovra::config::secrets {
namespace {

TEST(PathEncodingTest, KeepsNamesAndEncodesWhatCouldChangeTheUrl) {
  struct Case {
    std::string path;
    std::string encoded;
  };
  // "..." is an ordinary name and stays, unlike "." and ".."; empty segments survive, so "/"
  // remains "/".
  const Case cases[] = {
      {"projects/p-1/secrets/db_url/versions/latest",
       "projects/p-1/secrets/db_url/versions/latest"},
      {"a.b~c", "a.b~c"},
      {"we?ird#name", "we%3Fird%23name"},
      {"100%/x y", "100%25/x%20y"},
      {"projects/../../admin", "projects/%2E%2E/%2E%2E/admin"},
      {"./x/...", "%2E/x/..."},
      {"", ""},
      {"/", "/"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_path(c.path), c.encoded) << c.path;
  // Within one segment a slash is data, so it is encoded.
  EXPECT_EQ(encode_path_segment("a/b"), "a%2Fb");
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
}

}  // namespace
}  // namespace kovra::config::secrets
