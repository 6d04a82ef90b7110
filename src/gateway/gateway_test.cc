/*
 * Checks that a cloned gateway carries equal settings, points at the very same handles, and keeps
 * its own token list when the original's changes afterwards.
 */
#include "gateway/gateway.h"

#include <memory>

#include <gtest/gtest.h>

#include "testing/fake_publisher.h"
#include "testing/fake_scheduler.h"
#include "testing/fake_store.h"

namespace kovra::gateway {
namespace {

TEST(GatewayState, CloneCopiesTheSettingsAndSharesTheStore) {
  filters::AuthConfig config;
  config.mode = filters::AuthMode::kJwt;
  config.tokens = {"t"};
  config.password = "p";
  config.jwt_secret = "s";
  auto store = std::make_shared<testing::FakeStore>();
  auto publisher = std::make_shared<testing::FakePublisher>();
  auto scheduler = std::make_shared<testing::FakeScheduler>();
  // The limits 4 and 64 differ from the defaults 32 and 1024, so a clone that fell back to default
  // limits would fail below.
  Gateway original(config, store, publisher, nullptr, scheduler,
                   HandlerLimits{.max_namespace_segments = 4, .max_namespace_bytes = 64});
  // The constructor takes none of these three fields, so a clone that only passed its arguments on
  // again would lose them.
  original.stdio_server_refusal = "refused here";
  original.cors_allowed_origins = {"https://app.example"};
  original.configured_providers = std::vector<std::string>{"local"};

  const Gateway copy = original.clone_internal();
  // Stops the test when absent, since the next lines dereference it.
  ASSERT_TRUE(copy.auth);
  EXPECT_EQ(copy.auth->mode, filters::AuthMode::kJwt);
  EXPECT_EQ(copy.auth->tokens, std::vector<std::string>{"t"});
  EXPECT_EQ(copy.auth->password, "p");
  EXPECT_EQ(copy.auth->jwt_secret, "s");
  // Compares pointers: an equal but separate store would fail.
  EXPECT_EQ(copy.kv, store);
  EXPECT_EQ(copy.publisher, publisher);
  EXPECT_EQ(copy.scheduler, scheduler);
  EXPECT_EQ(copy.limits.max_namespace_segments, 4u);
  EXPECT_EQ(copy.limits.max_namespace_bytes, 64u);
  EXPECT_EQ(copy.stdio_server_refusal, "refused here");
  EXPECT_EQ(copy.cors_allowed_origins, std::vector<std::string>{"https://app.example"});
  EXPECT_EQ(copy.configured_providers, std::vector<std::string>{"local"});

  // The settings are the copy's own.
  original.auth->tokens.push_back("other");
  // The original now holds two tokens, the copy still one.
  EXPECT_EQ(copy.auth->tokens.size(), 1u);

  // Absent authentication must stay absent in a clone, not become an empty config.
  const Gateway plain(std::nullopt, store);
  EXPECT_FALSE(plain.clone_internal().auth);
  EXPECT_EQ(plain.limits.max_namespace_segments, 32u);
  EXPECT_EQ(plain.limits.max_namespace_bytes, 1024u);
}

}  // namespace
}  // namespace kovra::gateway
