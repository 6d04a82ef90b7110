#include "worker/history_digests.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kovra::worker {
namespace {

// A digest ending at `name`, with `recent_bytes` of stored value kept beside it.
std::shared_ptr<const HistoryDigest> through(std::string name, std::size_t recent_bytes = 0) {
  auto digest = std::make_shared<HistoryDigest>();
  digest->through = std::move(name);
  digest->systems.push_back({.role = "system", .content = "s"});
  if (recent_bytes > 0) {
    auto converted = std::make_shared<ConvertedMessage>();
    converted->value = std::string(recent_bytes, 'v');
    digest->recent.push_back(std::move(converted));
  }
  return digest;
}

TEST(HistoryDigests, KeepsTheMostRecentlyUsedSessionsUpToItsCapacity) {
  HistoryDigests digests({.sessions = 2});
  digests.keep("a", through("a1"));
  digests.keep("b", through("b1"));
  ASSERT_NE(digests.find("a"), nullptr);  // a is now the most recently used
  digests.keep("c", through("c1"));
  EXPECT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests.find("b"), nullptr);
  EXPECT_EQ(digests.find("a")->through, "a1");
  EXPECT_EQ(digests.find("c")->through, "c1");

  // Keeping again replaces without taking more room; forgetting frees it.
  digests.keep("a", through("a2"));
  EXPECT_EQ(digests.find("a")->through, "a2");
  EXPECT_EQ(digests.size(), 2u);
  digests.forget("a");
  digests.forget("absent");
  EXPECT_EQ(digests.find("a"), nullptr);
  EXPECT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests.find("c")->through, "c1");
  EXPECT_EQ(digests.bytes(), through("c1")->bytes());

  HistoryDigests none({.sessions = 0});
  none.keep("a", through("a1"));
  EXPECT_EQ(none.find("a"), nullptr);
}

TEST(HistoryDigests, KeepsWithinItsBytesTheLeastRecentlyUsedGoingFirst) {
  const std::size_t small = through("a1")->bytes();
  HistoryDigests digests({.sessions = 16, .max_bytes = 3 * small + 1000});
  digests.keep("a", through("a1"));
  digests.keep("b", through("b1"));
  digests.keep("c", through("c1"));
  ASSERT_NE(digests.find("a"), nullptr);
  // d's converted messages take the room of b and c, the least recently used.
  digests.keep("d", through("d1", small / 2 + 1000));
  EXPECT_EQ(digests.find("b"), nullptr);
  EXPECT_EQ(digests.find("c"), nullptr);
  ASSERT_NE(digests.find("a"), nullptr);
  ASSERT_NE(digests.find("d"), nullptr);
  EXPECT_EQ(digests.find("d")->recent.size(), 1u);
  EXPECT_LE(digests.bytes(), 3 * small + 1000);

  // A digest over the bound alone keeps its older part only, and drops what was kept before.
  digests.keep("a", through("a2", 4 * small + 1000));
  ASSERT_NE(digests.find("a"), nullptr);
  EXPECT_EQ(digests.find("a")->through, "a2");
  EXPECT_TRUE(digests.find("a")->recent.empty());
  HistoryDigests tiny({.max_bytes = small - 1});
  tiny.keep("a", through("a1"));
  tiny.keep("a", through("a2"));
  EXPECT_EQ(tiny.find("a"), nullptr);
  EXPECT_EQ(tiny.bytes(), 0u);
}

}  // namespace
}  // namespace kovra::worker
