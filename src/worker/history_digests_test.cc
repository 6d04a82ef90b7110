#include "worker/history_digests.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kovra::worker {
namespace {

std::shared_ptr<const HistoryDigest> through(std::string name, std::size_t system_bytes = 0) {
  auto digest = std::make_shared<HistoryDigest>();
  digest->through = std::move(name);
  if (system_bytes > 0) {
    digest->systems.push_back({.role = "system", .content = std::string(system_bytes, 's')});
  }
  return digest;
}

TEST(HistoryDigests, KeepsTheMostRecentlyUsedSessionsUpToItsCapacity) {
  HistoryDigests digests(2);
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

  HistoryDigests none(0);
  none.keep("a", through("a1"));
  EXPECT_EQ(none.find("a"), nullptr);
}

TEST(HistoryDigests, ADigestWithTooMuchSystemTextOnlyDropsWhatWasKept) {
  HistoryDigests digests;
  digests.keep("a", through("a1", kHistoryDigestSystemBytes));
  EXPECT_EQ(digests.find("a")->systems.size(), 1u);
  digests.keep("a", through("a2", kHistoryDigestSystemBytes + 1));
  EXPECT_EQ(digests.find("a"), nullptr);
  EXPECT_EQ(digests.size(), 0u);
}

}  // namespace
}  // namespace kovra::worker
