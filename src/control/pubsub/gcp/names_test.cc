/*
 * Checks how names become resource IDs and paths, mostly with tables of inputs and expected
 * results. The ID tests look at the mapping from several sides: the shape of the result, fixed
 * hash values, distinct results for names that look alike once repaired, and the validity check on
 * its own. Shapes are given as regular expressions because the hash digits vary with the name,
 * while two names have their digits written out in full.
 */
#include "control/pubsub/gcp/names.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace kovra::control::pubsub::gcp {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(ProjectIdTest, ComesFromTheEnvironmentUnchanged) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "kovra-local"},
      {"", ""},
      {" my-project ", " my-project "},
      {"prod-1", "prod-1"},
      {std::string("\xff\xfe"), "kovra-local"},  // not UTF-8
  };
  for (const Case& c : cases) {
    kovra::testing::ScopedEnv env;
    env.set("GCP_PROJECT_ID", c.value);
    EXPECT_EQ(configured_project_id(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(QualifiedNameTest, PrefixesTheProjectUnlessTheNameIsFull) {
  EXPECT_EQ(fully_qualified_topic_name("kovra-local", "kovra.session.control"),
            "projects/kovra-local/topics/kovra.session.control");
  EXPECT_EQ(fully_qualified_subscription_name("p", "kovra.session.dispatch-sub-x"),
            "projects/p/subscriptions/kovra.session.dispatch-sub-x");
  // An empty project is kept as an empty path segment; the default project does not step in here.
  EXPECT_EQ(fully_qualified_topic_name("", "kovra.session.control"),
            "projects//topics/kovra.session.control");
  // The ":" would become "_" in a mapped ID, so getting it back unchanged shows that a full name
  // skips the mapping as well as the project.
  EXPECT_EQ(fully_qualified_topic_name("ignored", "projects/other/topics/t:x"),
            "projects/other/topics/t:x");
  EXPECT_EQ(fully_qualified_subscription_name("ignored", "projects/o/subscriptions/s"),
            "projects/o/subscriptions/s");
  // A "/" is not allowed in an ID: the name is mapped, not split into path segments.
  EXPECT_THAT(fully_qualified_topic_name("p", "a/b"),
              MatchesRegex("projects/p/topics/a_b-[0-9a-f]{16}"));
}

TEST(SubscriptionSegmentTest, IsTheTextAfterTheLastSlash) {
  EXPECT_EQ(subscription_segment("kovra.session.dispatch"), "kovra.session.dispatch");
  EXPECT_EQ(subscription_segment("a/b"), "b");
  EXPECT_EQ(subscription_segment("projects/p/topics/t"), "t");
  EXPECT_EQ(subscription_segment("a/"), "");
}

TEST(ResourceIdTest, MapsEveryNameOntoAValidId) {
  // The prefix has 21 characters, so the name has 321. Cutting to 238 leaves 238 - 21 = 217 of the
  // n's, the count in the expected pattern below.
  const std::string long_name = "kovra.channel.events." + std::string(300, 'n');
  struct Case {
    std::string name;
    std::string expected;  // a regular expression over the whole ID
  };
  const Case cases[] = {
      // Valid IDs stay as they are.
      {"kovra.session.dispatch", "kovra\\.session\\.dispatch"},
      {"kovra.session.parts.29", "kovra\\.session\\.parts\\.29"},
      {"abc", "abc"},
      {"A-b_c.d~e+f%g", "A-b_c\\.d~e\\+f%g"},
      {std::string(255, 'x'), std::string("x{255}")},
      // Characters the service refuses become "_" and the name gets its hash.
      {"kovra.channel.events.team:ops.alerts",
       "kovra\\.channel\\.events\\.team_ops\\.alerts-[0-9a-f]{16}"},
      {"a b/c", "a_b_c-[0-9a-f]{16}"},
      {"caf\xc3\xa9", "caf__-[0-9a-f]{16}"},
      // Must start with a letter and not with "goog".
      {"9lives", "k9lives-[0-9a-f]{16}"},
      {"-sub-x", "k-sub-x-[0-9a-f]{16}"},
      {"google.events", "kgoogle\\.events-[0-9a-f]{16}"},
      {"GOOG.events", "kGOOG\\.events-[0-9a-f]{16}"},
      // Too short.
      {"", "k-[0-9a-f]{16}"},
      {"ab", "ab-[0-9a-f]{16}"},
      // Too long: cut so that the hash still fits in 255.
      {std::string(256, 'x'), "x{238}-[0-9a-f]{16}"},
      {long_name, "kovra\\.channel\\.events\\.n{217}-[0-9a-f]{16}"},
  };
  for (const Case& c : cases) {
    const std::string id = pubsub_resource_id(c.name);
    EXPECT_THAT(id, MatchesRegex(c.expected)) << c.name;
    // The pattern gives only the shape; this ties the mapping to the check. The name of 256 x's,
    // for example, comes out at 238 + 17 = 255 characters, the longest length allowed.
    EXPECT_TRUE(is_valid_resource_id(id)) << id;
    EXPECT_LE(id.size(), 255u);
    EXPECT_EQ(pubsub_resource_id(c.name), id) << "not stable";
  }
}

TEST(ResourceIdTest, IsTheSameOnEveryNode) {
  // Fixed values: a change here strands every subscription created by an earlier build.
  EXPECT_EQ(pubsub_resource_id("team:ops"), "team_ops-b5710f6c4a945c2d");
  EXPECT_EQ(pubsub_resource_id(""), "k-e3b0c44298fc1c14");
}

TEST(ResourceIdTest, KeepsDistinctNamesDistinct) {
  // Longer than the 238 characters that survive the cut, so the three names built from it share
  // their whole readable part and differ only in the hash. The "team" names with ":", "/" and a
  // space likewise all repair to the text of the valid "team_ops" name, which gets no suffix.
  const std::string long_prefix(260, 'x');
  const std::string names[] = {
      "kovra.channel.events.team:ops.alerts",
      "kovra.channel.events.team/ops.alerts",
      "kovra.channel.events.team ops.alerts",
      "kovra.channel.events.team_ops.alerts",  // valid as it is
      "kovra.channel.events.team:ops:alerts",
      "ab",
      "ab:",
      long_prefix + "a",
      long_prefix + "b",
      long_prefix,
  };
  std::set<std::string> ids;
  for (const std::string& name : names) ids.insert(pubsub_resource_id(name));
  // A set drops duplicates, so a single collision would make it smaller than the list.
  EXPECT_EQ(ids.size(), std::size(names));
}

TEST(ResourceIdTest, ValidityFollowsTheServiceRules) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The near misses matter most: "gooX" passes because its fourth letter is not a g, while "Googx"
  // fails because case is folded before comparing. In "a%2Bb" the percent sign counts as an
  // ordinary character and nothing is decoded.
  const Case cases[] = {
      {"abc", true},   {"ab", false},     {std::string(256, 'a'), false},
      {"1abc", false}, {"_abc", false},   {"a:b", false},
      {"a/b", false},  {"goog-x", false}, {"Googx", false},
      {"gooX", true},  {"a%2Bb", true},   {"a\xc3\xa9z", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_resource_id(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace kovra::control::pubsub::gcp
