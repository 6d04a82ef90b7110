#include "control/kv/sqlite/write_log.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kovra::control::kv::sqlite {
namespace {

using keys::ResourceKey;
using keys::ResourceList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

ResourceKey message(const std::string& session, const std::string& name) {
  return ResourceKey("default", "agents/a/sessions/" + session, "messages", name);
}

ResourceList messages(const std::string& session) {
  return ResourceList("default", "agents/a/sessions/" + session, "messages");
}

TEST(WriteLogTest, NamesEachNameOfAListWrittenSinceACountOnce) {
  WriteLog log;
  log.wrote(message("s1", "b"));
  const std::uint64_t mark = log.writes();
  log.wrote(message("s1", "c"));
  log.wrote(message("s2", "x"));
  log.wrote(message("s1", "a"));
  log.wrote(message("s1", "c"));
  log.wrote(ResourceKey("default", "agents/a/sessions/s1", "parts", "p"));

  EXPECT_EQ(log.writes(), 6u);
  EXPECT_THAT(log.names_since(messages("s1"), 0), Optional(ElementsAre("a", "b", "c")));
  EXPECT_THAT(log.names_since(messages("s1"), mark), Optional(ElementsAre("a", "c")));
  EXPECT_THAT(log.names_since(messages("s2"), mark), Optional(ElementsAre("x")));
  EXPECT_THAT(log.names_since(messages("s1"), log.writes()), Optional(IsEmpty()));
  // A list never written, and one whose kind differs only in its fields' split.
  EXPECT_THAT(log.names_since(messages("s3"), 0), Optional(IsEmpty()));
  EXPECT_THAT(log.names_since(ResourceList("default", "agents/a/sessions/s1m", "essages"), 0),
              Optional(IsEmpty()));
}

TEST(WriteLogTest, AnswersForNothingItNoLongerHolds) {
  // Of one list, only the names written most lately are kept; a name written again counts as
  // written last.
  WriteLog per_list(WriteLogLimits{.lists = 8, .names_per_list = 2});
  per_list.wrote(message("s1", "a"));  // 1
  per_list.wrote(message("s1", "b"));  // 2
  per_list.wrote(message("s1", "a"));  // 3
  per_list.wrote(message("s1", "a"));  // 4
  EXPECT_THAT(per_list.names_since(messages("s1"), 0), Optional(ElementsAre("a", "b")));
  EXPECT_THAT(per_list.names_since(messages("s1"), 2), Optional(ElementsAre("a")));
  per_list.wrote(message("s1", "c"));  // 5: b goes
  EXPECT_EQ(per_list.names_since(messages("s1"), 1), std::nullopt);
  EXPECT_THAT(per_list.names_since(messages("s1"), 2), Optional(ElementsAre("a", "c")));
  EXPECT_THAT(per_list.names_since(messages("s1"), 4), Optional(ElementsAre("c")));

  // Of the lists, the one written least lately goes first; a list let go of, or never kept, is
  // answered for only from the last write forgotten on.
  WriteLog lists(WriteLogLimits{.lists = 2, .names_per_list = 8});
  lists.wrote(message("s1", "a"));  // 1
  lists.wrote(message("s2", "b"));  // 2
  lists.wrote(message("s1", "c"));  // 3: s1 is now the latest
  lists.wrote(message("s3", "d"));  // 4: s2 goes
  EXPECT_EQ(lists.names_since(messages("s2"), 1), std::nullopt);
  EXPECT_THAT(lists.names_since(messages("s2"), 2), Optional(IsEmpty()));
  EXPECT_EQ(lists.names_since(messages("s4"), 1), std::nullopt);
  EXPECT_THAT(lists.names_since(messages("s1"), 0), Optional(ElementsAre("a", "c")));
  // s2 comes back: its writes before its return stay unknown.
  lists.wrote(message("s2", "e"));  // 5: s1 goes
  EXPECT_EQ(lists.names_since(messages("s2"), 1), std::nullopt);
  EXPECT_THAT(lists.names_since(messages("s2"), 3), Optional(ElementsAre("e")));

  // A log that keeps nothing answers only for what comes after its count.
  WriteLog none(WriteLogLimits{.lists = 0, .names_per_list = 8});
  none.wrote(message("s1", "a"));
  EXPECT_EQ(none.names_since(messages("s1"), 0), std::nullopt);
  EXPECT_THAT(none.names_since(messages("s1"), 1), Optional(IsEmpty()));
}

TEST(WriteLogTest, RefusesAListWithoutAKindAndACountAheadOfIt) {
  WriteLog log;
  log.wrote(message("s1", "a"));
  EXPECT_EQ(log.names_since(ResourceList("default", "agents/a/sessions/s1", std::nullopt), 0),
            std::nullopt);
  EXPECT_EQ(log.names_since(messages("s1"), 2), std::nullopt);
}

}  // namespace
}  // namespace kovra::control::kv::sqlite
