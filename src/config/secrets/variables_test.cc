/*
 * Checks the list of variable names at two levels: what a single secret yields for each source,
 * and what a whole configuration yields. The second level puts one secret at a time into each
 * place, then fills several places together to fix order and duplicates. Comparisons are on whole
 * vectors, so an extra name or a changed order fails as well as a missing one.
 */
#include "config/secrets/variables.h"

#include <functional>

#include <gtest/gtest.h>

namespace kovra::config::secrets {
namespace {

using proto::KovraConfig;
using Names = std::vector<std::string>;

// Written out as text instead of taken from the constants in the code under test, so a misspelt
// constant there makes the test fail. The order matters, as the vectors are compared element by
// element.
const Names kAwsVariables = {"AWS_ACCESS_KEY_ID",           "AWS_SECRET_ACCESS_KEY",
                             "AWS_SESSION_TOKEN",           "AWS_PROFILE",
                             "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"};

// The row with source 9 has a key that looks like a variable name, which shows that the key is
// reported for the environment source and not for an unknown one.
TEST(SecretVariables, NameWhatEachSourceOfReferenceReads) {
  const struct {
    const char* source;
    Secret secret;
    Names variables;
  } cases[] = {
      {"env", Secret::reference("KOVRA_TEST_KEY", SecretSource::env), {"KOVRA_TEST_KEY"}},
      {"gcp",
       Secret::reference("projects/p/secrets/s/versions/1", SecretSource::gcp),
       {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG"}},
      {"aws", Secret::reference("db-url", SecretSource::aws), kAwsVariables},
      {"keychain", Secret::reference("service", SecretSource::keychain), {}},
      {"azure", Secret::reference("vault/name", SecretSource::azure), {"AZURE_CONFIG_DIR"}},
      {"unknown source", Secret{SecretReference{"KOVRA_TEST_KEY", 9}}, {}},
      {"literal", Secret::literal("sk-literal"), {}},
      {"empty", Secret{}, {}},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(variables_read(row.secret), row.variables) << row.source;
  }
}

// Every place of the configuration that holds a secret is searched.
TEST(SecretVariables, CoverEverySecretOfTheConfiguration) {
  using Place = std::function<void(KovraConfig&, Secret)>;
  // Each row's function stores the given secret in one place. A new place for secrets in the
  // configuration needs a row here along with its lookup in secret_variables.
  const struct {
    const char* place;
    Place put;
  } cases[] = {
      {"openai key",
       [](KovraConfig& c, Secret s) {
         c.providers["p"].value = proto::OpenaiConfig{"", s};
       }},
      {"anthropic key",
       [](KovraConfig& c, Secret s) {
         c.providers["p"].value = proto::AnthropicConfig{"", s};
       }},
      {"google key",
       [](KovraConfig& c, Secret s) {
         c.providers["p"].value = proto::GoogleConfig{"", s};
       }},
      {"generic key",
       [](KovraConfig& c, Secret s) {
         c.providers["p"].value = proto::GenericConfig{"http://127.0.0.1:1", "", s};
       }},
      {"database url",
       [](KovraConfig& c, Secret s) { c.database = proto::DatabaseConfig{.url = s}; }},
      {"control-plane database url",
       [](KovraConfig& c, Secret s) {
         c.control_plane = proto::ControlPlaneConfig{.database = proto::DatabaseConfig{.url = s}};
       }},
      {"scheduler callback secret",
       [](KovraConfig& c, Secret s) {
         // The deepest place: the secret sits in the callback settings of the Cloud Tasks
         // scheduler, inside the control plane, and each level must be present for the search to
         // reach it.
         proto::CloudTasksSchedulerConfig tasks;
         tasks.callback_auth = proto::SchedulerCallbackAuthConfig{s};
         c.control_plane = proto::ControlPlaneConfig{.scheduler = proto::SchedulerConfig{tasks}};
       }},
  };
  for (const auto& row : cases) {
    // A fresh configuration for each row keeps a secret left by an earlier row from hiding a place
    // that is not searched.
    KovraConfig config;
    row.put(config, Secret::reference("KOVRA_TEST_SECRET", SecretSource::env));
    EXPECT_EQ(secret_variables(config), Names{"KOVRA_TEST_SECRET"}) << row.place;
  }
}

// Provider "a" adds SHARED_KEY, "b" repeats it and adds nothing, and the literal of "c" reads no
// variable. The database then adds the six AWS names and the control plane DB_URL, which makes
// eight names in all.
TEST(SecretVariables, NameEachVariableOnceInTheOrderOfTheConfiguration) {
  KovraConfig config;
  config.providers["a"].value =
      proto::OpenaiConfig{"", Secret::reference("SHARED_KEY", SecretSource::env)};
  config.providers["b"].value =
      proto::AnthropicConfig{"", Secret::reference("SHARED_KEY", SecretSource::env)};
  config.providers["c"].value = proto::GenericConfig{"", "", Secret::literal("sk-literal")};
  config.database = proto::DatabaseConfig{.url = Secret::reference("db", SecretSource::aws)};
  config.control_plane = proto::ControlPlaneConfig{
      .database = proto::DatabaseConfig{.url = Secret::reference("DB_URL", SecretSource::env)}};
  Names expected = {"SHARED_KEY"};
  expected.insert(expected.end(), kAwsVariables.begin(), kAwsVariables.end());
  expected.push_back("DB_URL");
  EXPECT_EQ(secret_variables(config), expected);
}

}  // namespace
}  // namespace kovra::config::secrets
