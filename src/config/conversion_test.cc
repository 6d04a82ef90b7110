/*
 * Checks that file configurations arrive in the model with the right values, order and defaults.
 * Most tests write a small document, run it through `read_file_config` and `to_model`, and compare
 * the result with values built by hand; a few call `to_model`, `to_secret` or `secret_source`
 * directly to leave the reader out. The tests share no state and can run in any order. Where a
 * pointer is about to be followed, an ASSERT often comes first, so that a wrong variant ends the
 * test with a message.
 */
#include "config/conversion.h"

#include <gtest/gtest.h>

namespace kovra::config {
namespace {

using namespace proto;

// Goes through `read_file_config`, so its callers cover the reader and the conversion together; a
// failure may come from either.
KovraConfig convert_yaml(std::string_view document) {
  return to_model(read_file_config(Format::yaml, document));
}

TEST(Conversion, EmptyFileGivesTheDefaults) {
  // A value-initialised FileConfig skips the reader, so this pins the conversion's own defaults:
  // sections stay unset and the two texts become "" and ".".
  const KovraConfig config = to_model(FileConfig{});
  EXPECT_TRUE(config.providers.empty());
  EXPECT_FALSE(config.database);
  EXPECT_FALSE(config.server);
  EXPECT_EQ(config.default_provider, "");
  EXPECT_EQ(config.workspace_dir, ".");
  EXPECT_FALSE(config.control_plane);
}

TEST(Conversion, ProvidersKeepTheFilesOrder) {
  struct Case {
    const char* name;
    Format format;
    const char* document;
  };
  // YAML and JSON repeat zeta with models a and d, which exercises the merge. TOML forbids
  // defining a table twice, so its document gives zeta once, already with d, and can share the
  // same expectations.
  const Case cases[] = {
      {"yaml", Format::yaml,
       "providers:\n  zeta: {type: openai, model: a, api_key: k}\n"
       "  alpha: {type: anthropic, model: b, api_key: k}\n"
       "  mid: {type: openai, model: c, api_key: k}\n"
       "  zeta: {type: openai, model: d, api_key: k}\n"},
      {"json", Format::json,
       R"({"providers": {"zeta": {"type": "openai", "model": "a", "api_key": "k"},
                         "alpha": {"type": "anthropic", "model": "b", "api_key": "k"},
                         "mid": {"type": "openai", "model": "c", "api_key": "k"},
                         "zeta": {"type": "openai", "model": "d", "api_key": "k"}}})"},
      {"toml", Format::toml,
       "[providers.zeta]\ntype = 'openai'\nmodel = 'd'\napi_key = 'k'\n"
       "[providers.alpha]\ntype = 'anthropic'\nmodel = 'b'\napi_key = 'k'\n"
       "[providers.mid]\ntype = 'openai'\nmodel = 'c'\napi_key = 'k'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KovraConfig config = to_model(read_file_config(c.format, c.document));
    // Sorted names, or names placed by their last appearance, would both give alpha, mid, zeta and
    // fail here.
    EXPECT_EQ(config.provider_order, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    ASSERT_EQ(config.providers.size(), 3u);
    // A repeated name keeps its first place and takes its last value.
    ASSERT_NE(config.providers.at("zeta").openai(), nullptr);
    EXPECT_EQ(config.providers.at("zeta").openai()->model, "d");
  }
}

TEST(Conversion, SourceWordsAreLowerCasedThenComparedExactly) {
  struct Case {
    std::string word;
    SecretSource source;
  };
  // Unknown words are no error and spaces are not trimmed, so " gcp", "vault" and "" expect env.
  const Case cases[] = {
      {"env", SecretSource::env},
      {"gcp", SecretSource::gcp},
      {"GCP", SecretSource::gcp},
      {"keychain", SecretSource::keychain},
      {"\u212Aeychain", SecretSource::keychain},  // KELVIN SIGN lower-cases to k
      {"aws", SecretSource::aws},
      {"azure", SecretSource::azure},
      {"AZURE", SecretSource::azure},
      {"Azure", SecretSource::azure},
      {" gcp", SecretSource::env},
      {"gcp ", SecretSource::env},
      {"vault", SecretSource::env},
      {"", SecretSource::env},
      {"ENV", SecretSource::env},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_source(c.word), c.source) << c.word;
    // The key is padded with spaces to show that it passes through untouched whatever the source
    // word is.
    const Secret secret = to_secret(FileSecretRef{c.word, " KEY "});
    ASSERT_NE(secret.reference_value(), nullptr);
    EXPECT_EQ(secret.reference_value()->key, " KEY ");
    // The model holds the source as a 32-bit integer, hence the cast.
    EXPECT_EQ(secret.reference_value()->source, static_cast<std::int32_t>(c.source));
  }
  EXPECT_EQ(to_secret(std::string(" literal ")), Secret::literal(" literal "));
}

TEST(Conversion, EveryFieldOfAFullFile) {
  // Secrets appear in three written forms: a plain text (an), a map of source and key (oa, go) and
  // a two-item sequence (ne). The broker carries keys that the expected model has no place for,
  // and the scheduler lacks location, target_url and service_account_email, which must come out
  // empty.
  const KovraConfig config = convert_yaml(R"(
providers:
  oa: {type: openai, model: gpt, api_key: {source: env, key: OPENAI_API_KEY}}
  an: {type: anthropic, model: claude, api_key: sk-literal}
  go: {type: google, model: gemini, api_key: {source: GCP, key: projects/p/secrets/g}}
  ne: {type: openai_compatible, base_url: 'https://novita', model: llama, api_key: [azure, v/s]}
database: {data_dir: /top, driver: postgres, url: {source: aws, key: db}}
server: {host: 0.0.0.0, port: 8080}
default_provider: oa
workspace_dir: /ws
control_plane:
  database: {driver: sqlite}
  message_broker: {driver: local_socket, socket: /tmp/x, retries: 3}
  scheduler:
    driver: cloud_tasks
    project_id: p
    queue: q
    callback_auth: {type: google_oidc, audience: aud}
)");
  // Built from default records, so whatever is not assigned below is expected to keep its default;
  // the single comparison at the end then also catches a field that was filled by mistake.
  KovraConfig expected;
  expected.providers["oa"].value =
      OpenaiConfig{"gpt", Secret::reference("OPENAI_API_KEY", SecretSource::env)};
  expected.providers["an"].value = AnthropicConfig{"claude", Secret::literal("sk-literal")};
  expected.providers["go"].value =
      GoogleConfig{"gemini", Secret::reference("projects/p/secrets/g", SecretSource::gcp)};
  expected.providers["ne"].value =
      GenericConfig{"https://novita", "llama", Secret::reference("v/s", SecretSource::azure)};
  expected.provider_order = {"oa", "an", "go", "ne"};
  expected.database =
      DatabaseConfig{"/top", "postgres", Secret::reference("db", SecretSource::aws)};
  expected.server = ServerConfig{"0.0.0.0", 8080};
  expected.default_provider = "oa";
  expected.workspace_dir = "/ws";
  // location and target_url are left alone because absent keys become empty texts, which equal the
  // defaults.
  CloudTasksSchedulerConfig cloud_tasks;
  cloud_tasks.project_id = "p";
  cloud_tasks.queue = "q";
  cloud_tasks.callback_auth = SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{"aud", ""}};
  expected.control_plane =
      ControlPlaneConfig{DatabaseConfig{"", "sqlite", std::nullopt},
                         MessageBrokerConfig{"local_socket"}, SchedulerConfig{cloud_tasks}};
  EXPECT_EQ(config, expected);

  ASSERT_NE(config.providers.at("ne").generic(), nullptr);
  EXPECT_TRUE(config.providers.at("ne").generic()->api_key.has_value());
  const auto* auth = config.control_plane->scheduler->cloud_tasks()->callback_auth->google_oidc();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->service_account_email, "");
}

TEST(Conversion, SchedulerAndItsCallbackAuth) {
  // The shared beginning is a complete document by itself. It ends with a newline so that a
  // scheduler, indented by two spaces, can be appended inside the same control_plane map.
  const std::string head = "control_plane:\n  database: {}\n  message_broker: {driver: x}\n";
  const KovraConfig without = convert_yaml(head);
  ASSERT_TRUE(without.control_plane);
  EXPECT_FALSE(without.control_plane->scheduler);
  // An empty database map gives a present record with default values, not an absent one.
  EXPECT_EQ(without.control_plane->database, DatabaseConfig{});

  const KovraConfig shared = convert_yaml(
      head +
      "  scheduler: {driver: cloud_tasks, callback_auth: {type: shared_secret, token: t}}\n");
  const auto* cloud_tasks = shared.control_plane->scheduler->cloud_tasks();
  ASSERT_NE(cloud_tasks, nullptr);
  EXPECT_EQ(cloud_tasks->project_id, "");
  ASSERT_TRUE(cloud_tasks->callback_auth);
  ASSERT_NE(cloud_tasks->callback_auth->shared_secret(), nullptr);
  // A token written as plain text must come out as a literal secret, not as a reference.
  EXPECT_EQ(*cloud_tasks->callback_auth->shared_secret(), Secret::literal("t"));

  // The audience is quoted because YAML would otherwise strip its outer spaces, and those must
  // reach the model untrimmed.
  const KovraConfig oidc = convert_yaml(
      head +
      "  scheduler:\n    driver: cloud_tasks\n    callback_auth:\n      type: google_oidc\n"
      "      audience: ' a '\n      service_account_email: e@x\n");
  const auto* google = oidc.control_plane->scheduler->cloud_tasks()->callback_auth->google_oidc();
  ASSERT_NE(google, nullptr);
  EXPECT_EQ(google->audience, " a ");
  EXPECT_EQ(google->service_account_email, "e@x");
}

// The top-level database section and the control plane's are two separate records.
TEST(Conversion, TheTwoDatabaseSectionsStayApart) {
  const KovraConfig only_top = convert_yaml("database: {driver: sqlite, data_dir: /d}\n");
  ASSERT_TRUE(only_top.database);
  EXPECT_FALSE(only_top.control_plane);

  const KovraConfig only_control_plane = convert_yaml(
      "control_plane:\n  database: {driver: postgres}\n  message_broker: {driver: x}\n");
  // The driver given under control_plane must not show up in the top-level section, which stays
  // unset.
  EXPECT_FALSE(only_control_plane.database);
  EXPECT_EQ(only_control_plane.control_plane->database->driver, "postgres");
}

TEST(Conversion, DatabaseCloneIsIndependent) {
  const DatabaseConfig original{"/d", "postgres", Secret::reference("DB", SecretSource::env)};
  DatabaseConfig copy = original.clone();
  EXPECT_EQ(copy, original);
  // Overwriting the copy and then reading the original again would reveal storage shared between
  // the two.
  copy.url = Secret::literal("other");
  copy.data_dir = "/e";
  EXPECT_EQ(original.url, Secret::reference("DB", SecretSource::env));
  EXPECT_EQ(original.data_dir, "/d");
}

}  // namespace
}  // namespace kovra::config
