/*
 * Exercises the provider choice in three parts: the name alone, the provider made from a
 * configuration, and the settings read from the environment. The fixture runs the coroutine to its
 * end and passes it the current settings_, so a test changes settings_ first and resolves
 * afterwards. Failures are compared either as the whole chain of causes or as the outermost
 * message. A provider that was made is checked by casting it to its concrete class and reading
 * back its URL, model and time-outs.
 */
#include "llm/resolver/resolver.h"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/anthropic/provider.h"
#include "llm/openai/provider.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::llm {
namespace {

using config::Secret;
using config::SecretSource;
using config::proto::AnthropicConfig;
using config::proto::GenericConfig;
using config::proto::GoogleConfig;
using config::proto::KovraConfig;
using config::proto::LlmProviderConfig;
using config::proto::OpenaiConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Either string may be empty: the tests use an empty provider to reach the configured defaults,
// and an empty name to reach the model of the entry itself.
manifests::Model model(std::string provider, std::string name) {
  manifests::Model out;
  out.set_provider(std::move(provider));
  out.set_name(std::move(name));
  return out;
}

// Takes a vector so that provider_order follows the order in which a test writes the entries,
// whatever order the names sort in.
KovraConfig with_providers(std::vector<std::pair<std::string, LlmProviderConfig>> entries) {
  KovraConfig config;
  for (auto& [name, entry] : entries) {
    config.provider_order.push_back(name);
    config.providers.emplace(name, std::move(entry));
  }
  return config;
}

// The key is a literal, so resolving it depends on no environment variable.
LlmProviderConfig openai(std::string model_name) {
  return {OpenaiConfig{std::move(model_name), Secret::literal("sk-openai")}};
}
LlmProviderConfig generic(std::string base_url, std::string model_name) {
  return {GenericConfig{std::move(base_url), std::move(model_name), Secret::literal("sk-generic")}};
}

// Each row takes away one source of the name, so the next one must decide. "zeta" stands before
// "alpha" in the file order but sorts after it, which tells the first entry of the file from the
// first name.
TEST(ProviderName, FollowsTheModelTheDefaultThenTheFilesFirstEntry) {
  KovraConfig two = with_providers({{"zeta", openai("a")}, {"alpha", openai("b")}});
  // Copied before the default is set, so `two` keeps having none for the rows that must fall
  // through to the file order.
  KovraConfig with_default = two;
  with_default.default_provider = "alpha";
  const KovraConfig empty;
  KovraConfig unordered;  // built in code: no file order
  // provider_order stays empty here, so the name can come only from the providers themselves.
  unordered.providers.emplace("only", openai("x"));
  const manifests::Model named = model("alpha", "m");
  const manifests::Model unnamed = model("", "m");
  // The rows point at the configurations and models above, which must outlive the table; a null
  // model stands for a turn without one.
  struct Case {
    const char* name;
    const KovraConfig* config;
    const manifests::Model* model;
    const char* expected;
  };
  const Case cases[] = {
      {"the model's provider", &two, &named, "alpha"},
      {"an empty model provider falls to the default", &with_default, &unnamed, "alpha"},
      {"the file's first entry, not the first name in order", &two, &unnamed, "zeta"},
      {"no model", &two, nullptr, "zeta"},
      {"an entry without a file order", &unordered, nullptr, "only"},
      {"nothing configured", &empty, nullptr, "novita"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chosen_provider_name(*c.config, c.model), c.expected) << c.name;
  }
}

class ResolverTest : public ::testing::Test {
 protected:
  // Blocks the test until the coroutine ends, with 20 seconds as the bound. settings_ is passed by
  // value, so a later change to it affects only later calls.
  LlmProviderPtr resolve(KovraConfig config, std::optional<manifests::Model> chosen = {}) {
    return kovra::testing::run_bounded(
        runtime_,
        resolve_llm(std::make_shared<const KovraConfig>(std::move(config)), chosen, settings_),
        20s);
  }

  // The whole chain of the error that the choice fails with.
  std::string failure(KovraConfig config, std::optional<manifests::Model> chosen = {}) {
    return failure_of(std::move(config), chosen).chain_text();
  }

  // Returns a copy, since the caught reference ends with the handler. An unexpected success marks
  // the test as failed but still returns an error, because a function with a result cannot use the
  // fatal assertions.
  Error failure_of(KovraConfig config, std::optional<manifests::Model> chosen = {}) {
    try {
      resolve(std::move(config), chosen);
    } catch (const Error& error) {
      return error;
    }
    ADD_FAILURE() << "the choice succeeded";
    return Error("<none>");
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  kovra::testing::ScopedEnv env_;
  ProviderSettings settings_;
};

TEST_F(ResolverTest, FailuresNameTheProvider) {
  // Unset first, so that the last row fails even on a machine that happens to define the variable.
  env_.unset("KOVRA_TEST_MISSING_KEY");
  struct Case {
    const char* name;
    LlmProviderConfig entry;
    const char* expected;
  };
  const Case cases[] = {
      {"no kind", LlmProviderConfig{},
       "LLM provider 'p' has no config; refusing to fall back to a mock provider"},
      {"google", LlmProviderConfig{GoogleConfig{"g", Secret::literal("k")}},
       "LLM provider 'p' uses Google config, which is not supported by this runtime yet"},
      {"openai without key", LlmProviderConfig{OpenaiConfig{"m", std::nullopt}},
       "OpenAI provider config is missing api_key"},
      {"anthropic without key", LlmProviderConfig{AnthropicConfig{"m", std::nullopt}},
       "Anthropic provider config is missing api_key"},
      {"compatible without key", LlmProviderConfig{GenericConfig{"u", "m", std::nullopt}},
       "OpenAI-compatible provider config is missing api_key"},
      {"a key that cannot be read",
       LlmProviderConfig{
           OpenaiConfig{"m", Secret::reference("KOVRA_TEST_MISSING_KEY", SecretSource::env)}},
       "Failed to resolve API key for 'p' from the environment variable KOVRA_TEST_MISSING_KEY: "
       "Env var KOVRA_TEST_MISSING_KEY not set"},
  };
  // No model is passed, so the name falls to the first entry of the file, which is "p" in each
  // row. The last row shows the chain form: the outer message, a colon, then the cause.
  for (const Case& c : cases) {
    EXPECT_EQ(failure(with_providers({{"p", c.entry}})), c.expected) << c.name;
  }

  // Captured from debug level up and only from here on, so the lines of the table above cannot
  // satisfy the check.
  kovra::testing::CapturedLog log("kovra::llm=debug");
  EXPECT_EQ(failure(KovraConfig{}), "LLM provider 'novita' not found in config");
  // Expected although the choice failed: the name has to be logged before its entry is looked up.
  EXPECT_THAT(log.text(), HasSubstr("Resolved LLM provider provider=novita"));
  // A model that names an unknown provider is refused; the choice does not fall back to the
  // configured "p".
  EXPECT_EQ(failure(with_providers({{"p", openai("m")}}), model("other", "")),
            "LLM provider 'other' not found in config");
}

// A turn that cannot start shows only the outermost message: for a key from the environment it
// names the variable, for every kind of provider.
TEST_F(ResolverTest, AKeyThatCannotBeReadNamesTheVariableItWasReadFrom) {
  env_.unset("KOVRA_TEST_MISSING_KEY");
  const Secret from_env = Secret::reference("KOVRA_TEST_MISSING_KEY", SecretSource::env);
  const char* from_env_message =
      "Failed to resolve API key for 'p' from the environment variable KOVRA_TEST_MISSING_KEY";
  const struct {
    const char* name;
    LlmProviderConfig entry;
    const char* message;
  } cases[] = {
      {"openai", LlmProviderConfig{OpenaiConfig{"m", from_env}}, from_env_message},
      {"anthropic", LlmProviderConfig{AnthropicConfig{"m", from_env}}, from_env_message},
      {"compatible", LlmProviderConfig{GenericConfig{"u", "m", from_env}}, from_env_message},
      // Not read from anywhere: nothing to name.
      {"unknown source",
       LlmProviderConfig{OpenaiConfig{"m", Secret{config::SecretReference{"KEY", 9}}}},
       "Failed to resolve API key for 'p'"},
  };
  // what() holds the outermost message without its cause, unlike failure(), which gives the chain.
  // EXPECT_STREQ compares the characters; the temporary error lives until that comparison is done.
  for (const auto& c : cases) {
    EXPECT_STREQ(failure_of(with_providers({{"p", c.entry}})).what(), c.message) << c.name;
  }
}

TEST_F(ResolverTest, BaseUrlsComeFromTheSettingsPerKind) {
  // Differs from the 300 seconds that an unset environment gives, so finding 7 in a provider shows
  // that these settings reached it.
  settings_.calls.idle_timeout = std::chrono::seconds(7);
  const KovraConfig config = with_providers(
      {{"oa", openai("gpt-file")},
       {"nv", generic("https://api.novita.ai/v3/openai", "llama")},
       {"an", LlmProviderConfig{AnthropicConfig{"claude", Secret::literal("sk-ant")}}}});
  // Gives "<base URL> <model>" of a freshly resolved provider. It captures by reference, so each
  // call sees the settings_ of that moment. A provider of another class gives a marker text
  // instead of a null dereference.
  auto base_url_of = [&](const char* name, std::string model_name = "") {
    const LlmProviderPtr provider = resolve(config, model(name, model_name));
    const auto* compatible = dynamic_cast<const openai::OpenAiCompatibleProvider*>(provider.get());
    if (!compatible) return std::string("<not openai>");
    return compatible->base_url() + " " + compatible->model();
  };
  // An empty model name keeps the entry's "gpt-file"; a name in the model replaces it, as the next
  // line shows.
  EXPECT_EQ(base_url_of("oa"), "https://api.openai.com/v1 gpt-file");
  EXPECT_EQ(base_url_of("oa", "gpt-chosen"), "https://api.openai.com/v1 gpt-chosen");
  EXPECT_EQ(base_url_of("nv"), "https://api.novita.ai/v3/openai llama");

  // An empty string is a value, unlike nullopt, so the default URL is not used. The expected text
  // below then starts with the blank that separates URL and model.
  settings_.openai_base_url = "";
  settings_.novita_base_url = "http://127.0.0.1:9/nv";
  {
    // The order inside this block matters: the openai entry is resolved first and must leave no
    // mention of the variable, before the compatible entry writes its warning into the same log.
    kovra::testing::CapturedLog log("kovra::llm=info");
    EXPECT_EQ(base_url_of("oa"), " gpt-file");  // set but empty: used as it is
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("NOVITA_BASE_URL")));
    EXPECT_EQ(base_url_of("nv"), "http://127.0.0.1:9/nv llama");
    EXPECT_THAT(log.text(), HasSubstr("WARN"));
    EXPECT_THAT(log.text(), HasSubstr("Overriding LLM base URL with NOVITA_BASE_URL"));
  }
  settings_.openai_base_url = "http://127.0.0.1:9/oa";
  EXPECT_EQ(base_url_of("oa"), "http://127.0.0.1:9/oa gpt-file");
  // Both kinds give the same provider class, and both must carry the call settings along with
  // their own URL.
  for (const char* name : {"oa", "nv"}) {
    const LlmProviderPtr provider = resolve(config, model(name, ""));
    const auto* compatible = dynamic_cast<const openai::OpenAiCompatibleProvider*>(provider.get());
    ASSERT_NE(compatible, nullptr);
    EXPECT_EQ(compatible->settings().idle_timeout, std::chrono::seconds(7)) << name;
  }

  // Both overrides are set by now, yet the Anthropic URL stays its constant: neither applies to
  // this kind.
  const LlmProviderPtr anthropic = resolve(config, model("an", ""));
  const auto* messages = dynamic_cast<const anthropic::AnthropicProvider*>(anthropic.get());
  ASSERT_NE(messages, nullptr);
  EXPECT_EQ(messages->messages_url(), anthropic::kMessagesUrl);
  EXPECT_EQ(messages->settings().idle_timeout, std::chrono::seconds(7));
}

// What the node's start-up reads: the call settings, and each base URL as read (set but empty
// counts as set).
TEST_F(ResolverTest, TheSettingsComeFromTheEnvironment) {
  // Clears all six variables, so the defaults below do not depend on the machine that runs the
  // test.
  env_.unset(kOpenAiBaseUrlVariable)
      .unset(kNovitaBaseUrlVariable)
      .unset("KOVRA_LLM_CONNECT_TIMEOUT_SECONDS")
      .unset("KOVRA_LLM_IDLE_TIMEOUT_SECONDS")
      .unset(kReplyMaxBytesVariable)
      .unset(kDebugRequestsVariable);
  ProviderSettings read = ProviderSettings::from_environment();
  EXPECT_FALSE(read.openai_base_url.has_value());
  EXPECT_FALSE(read.novita_base_url.has_value());
  EXPECT_EQ(read.calls.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(read.calls.idle_timeout, std::chrono::seconds(300));
  EXPECT_EQ(read.calls.max_reply_bytes, kDefaultReplyMaxBytes);
  EXPECT_FALSE(read.calls.debug_requests);

  // Each value probes an edge of the reading: an empty URL, a zero time-out, a number with a plus
  // sign, and a switch with blanks and a capital letter.
  env_.set(kOpenAiBaseUrlVariable, "")
      .set(kNovitaBaseUrlVariable, "http://127.0.0.1:9/nv")
      .set("KOVRA_LLM_CONNECT_TIMEOUT_SECONDS", "3")
      .set("KOVRA_LLM_IDLE_TIMEOUT_SECONDS", "0")
      .set(kReplyMaxBytesVariable, "+64")
      .set(kDebugRequestsVariable, " On ");
  read = ProviderSettings::from_environment();
  // Holds only for a set but empty value; nullopt would not compare equal to "".
  EXPECT_EQ(read.openai_base_url, "");
  EXPECT_EQ(read.novita_base_url, "http://127.0.0.1:9/nv");
  EXPECT_EQ(read.calls.connect_timeout, std::chrono::seconds(3));
  // Zero is not taken as a time-out: the default of 300 seconds stays.
  EXPECT_EQ(read.calls.idle_timeout, std::chrono::seconds(300));
  EXPECT_EQ(read.calls.max_reply_bytes, 64u);
  EXPECT_TRUE(read.calls.debug_requests);
  env_.set(kDebugRequestsVariable, "off");
  EXPECT_FALSE(ProviderSettings::from_environment().calls.debug_requests);
}

}  // namespace
}  // namespace kovra::llm
