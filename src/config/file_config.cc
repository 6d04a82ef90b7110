/*
 * Turns a YAML, JSON or TOML document into a FileConfig through tables rather than hand-written
 * parsing. Each section has a Record or Tagged that ties a key to a member and to the reader for
 * its value, and the tables nest through `reader()`, so reading the root record walks down the
 * whole tree. The text overload only parses and then calls the Node overload, whose Reader carries
 * the format and gathers the unknown keys of that one call. The tables are function-local statics,
 * built on first use and shared by later calls.
 */
#include "config/file_config.h"

#include "config/schema_reader.h"

namespace kovra::config {
namespace {

using schema::defaulted;
using schema::Mode;
using schema::optional;
using schema::Reader;
using schema::Record;
using schema::required;
using schema::Sequences;
using schema::Tagged;
using schema::ValueReader;
using schema::variant;

const ValueReader<std::string> kText = schema::read_text;
const ValueReader<std::uint32_t> kU32 = schema::read_u32;

// The order of the fields is part of the file format: in the list form `[env, K]`, allowed in YAML
// as well, position 0 is `source` and position 1 is `key`, so swapping the lines here would swap
// the two values.
const Record<FileSecretRef>& secret_ref_record() {
  static const Record<FileSecretRef> record(
      "struct FileSecretRef", "struct FileSecretRef with 2 elements", Sequences::always,
      {
          required("source", &FileSecretRef::source, kText),
          required("key", &FileSecretRef::key, kText),
      });
  return record;
}

// A secret: a string is the literal secret; else a reference in the map or the sequence form.
// When neither fits, why is not said: the attempts' messages could quote the value.
FileSecret read_secret(Reader& reader, const Node& node, Mode) {
  // Stands outside the try so that its own message gets out: `url: !env DB_URL` is reported as
  // enum input, not as a secret that fits no variant.
  schema::check_no_enum_tags(reader, node);
  if (node.kind == Node::Kind::string) return node.text;
  try {
    // Mode::content is strict about text even in YAML: `{source: 5, key: K}` fails, while in
    // Mode::direct the scalar 5 would be taken as text.
    return secret_ref_record().read(reader, node, Mode::content);
  } catch (const schema::SchemaError&) {
  }
  // A caught error ends up here, and the new message takes nothing from the node but its position.
  // The source words are only a hint: the value is not checked against them, and `Env` is kept as
  // written.
  reader.fail(node.mark, "data did not match any variant of untagged enum FileSecret",
              "a secret is a text, or a reference with the keys `source` (`env`, `gcp`, "
              "`keychain`, `aws` or `azure`) and `key`");
}

const ValueReader<FileSecret> kSecret = read_secret;

// `outside_yaml` lets JSON and TOML write `["h", 80]`, read in the order of these fields, and
// makes YAML refuse the list.
const Record<ServerConfigWrapper>& server_record() {
  static const Record<ServerConfigWrapper> record(
      "struct ServerConfigWrapper", "struct ServerConfigWrapper with 2 elements",
      Sequences::outside_yaml,
      {
          required("host", &ServerConfigWrapper::host, kText),
          required("port", &ServerConfigWrapper::port, kU32),
      });
  return record;
}

// With all three fields optional, `{}` is a valid section. The list form still needs a value in
// each place: JSON `["d", "sqlite", null]` reads, but `["d", "sqlite"]` fails with length 2.
const Record<DatabaseConfigWrapper>& database_record() {
  static const Record<DatabaseConfigWrapper> record(
      "struct DatabaseConfigWrapper", "struct DatabaseConfigWrapper with 3 elements",
      Sequences::outside_yaml,
      {
          optional("data_dir", &DatabaseConfigWrapper::data_dir, kText),
          optional("driver", &DatabaseConfigWrapper::driver, kText),
          optional("url", &DatabaseConfigWrapper::url, kSecret),
      });
  return record;
}

const Record<MessageBrokerConfigWrapper>& message_broker_record() {
  static const Record<MessageBrokerConfigWrapper> record(
      "struct MessageBrokerConfigWrapper", "struct MessageBrokerConfigWrapper with 1 element",
      Sequences::never,
      {
          required("driver", &MessageBrokerConfigWrapper::driver, kText),
      },
      [](MessageBrokerConfigWrapper& out, std::string name, const NodePtr& value) {
        // If a key comes twice, the later value wins here, whereas a second `driver` is a
        // duplicate field error.
        out.others.insert_or_assign(std::move(name), value);
      });
  return record;
}

const Tagged<SchedulerCallbackAuthConfigWrapper>& callback_auth_tagged() {
  using Auth = SchedulerCallbackAuthConfigWrapper;
  static const Record<Auth::SharedSecret> shared_secret(
      "struct variant SchedulerCallbackAuthConfigWrapper::SharedSecret",
      "struct variant SchedulerCallbackAuthConfigWrapper::SharedSecret with 1 element",
      Sequences::always,
      {
          required("token", &Auth::SharedSecret::token, kSecret),
      });
  static const Record<Auth::GoogleOidc> google_oidc(
      "struct variant SchedulerCallbackAuthConfigWrapper::GoogleOidc",
      "struct variant SchedulerCallbackAuthConfigWrapper::GoogleOidc with 2 elements",
      Sequences::always,
      {
          required("audience", &Auth::GoogleOidc::audience, kText),
          optional("service_account_email", &Auth::GoogleOidc::service_account_email, kText),
      });
  // Order counts: in YAML and JSON this nested tag may be a number, the index in this list, so
  // `type: 1` means `google_oidc`. A new variant goes at the end, or existing files change their
  // meaning.
  static const Tagged<Auth> tagged("type",
                                   "internally tagged enum SchedulerCallbackAuthConfigWrapper",
                                   {
                                       variant<Auth>("shared_secret", shared_secret),
                                       variant<Auth>("google_oidc", google_oidc),
                                   });
  return tagged;
}

const Tagged<SchedulerConfigWrapper>& scheduler_tagged() {
  using Scheduler = SchedulerConfigWrapper;
  // When the section is written as a list, positions follow these fields: `[cloud_tasks, p, ~, q,
  // ~, [shared_secret, tok]]` sets project_id, queue and callback_auth and leaves the other two
  // unset.
  static const Record<Scheduler::CloudTasks> cloud_tasks(
      "struct variant SchedulerConfigWrapper::CloudTasks",
      "struct variant SchedulerConfigWrapper::CloudTasks with 5 elements", Sequences::always,
      {
          optional("project_id", &Scheduler::CloudTasks::project_id, kText),
          optional("location", &Scheduler::CloudTasks::location, kText),
          optional("queue", &Scheduler::CloudTasks::queue, kText),
          optional("target_url", &Scheduler::CloudTasks::target_url, kText),
          optional("callback_auth", &Scheduler::CloudTasks::callback_auth,
                   callback_auth_tagged().reader()),
      });
  static const Tagged<Scheduler> tagged("driver", "internally tagged enum SchedulerConfigWrapper",
                                        {
                                            variant<Scheduler>("cloud_tasks", cloud_tasks),
                                        });
  return tagged;
}

const Tagged<FileProviderConfig>& provider_tagged() {
  using Provider = FileProviderConfig;
  static const Record<Provider::Openai> openai(
      "struct variant FileProviderConfig::Openai",
      "struct variant FileProviderConfig::Openai with 2 elements", Sequences::always,
      {
          required("model", &Provider::Openai::model, kText),
          required("api_key", &Provider::Openai::api_key, kSecret),
      });
  static const Record<Provider::Anthropic> anthropic(
      "struct variant FileProviderConfig::Anthropic",
      "struct variant FileProviderConfig::Anthropic with 2 elements", Sequences::always,
      {
          required("model", &Provider::Anthropic::model, kText),
          required("api_key", &Provider::Anthropic::api_key, kSecret),
      });
  static const Record<Provider::Google> google(
      "struct variant FileProviderConfig::Google",
      "struct variant FileProviderConfig::Google with 2 elements", Sequences::always,
      {
          required("model", &Provider::Google::model, kText),
          required("api_key", &Provider::Google::api_key, kSecret),
      });
  // `base_url` comes first, so in the list form and with YAML integer keys position 0 is the URL
  // here, while for the other three providers it is the model.
  static const Record<Provider::OpenaiCompatible> openai_compatible(
      "struct variant FileProviderConfig::OpenaiCompatible",
      "struct variant FileProviderConfig::OpenaiCompatible with 3 elements", Sequences::always,
      {
          required("base_url", &Provider::OpenaiCompatible::base_url, kText),
          required("model", &Provider::OpenaiCompatible::model, kText),
          required("api_key", &Provider::OpenaiCompatible::api_key, kSecret),
      });
  static const Tagged<Provider> tagged(
      "type", "internally tagged enum FileProviderConfig",
      {
          variant<Provider>("openai", openai),
          variant<Provider>("anthropic", anthropic),
          variant<Provider>("google", google),
          variant<Provider>("openai_compatible", openai_compatible),
      });
  return tagged;
}

const Record<ControlPlaneConfigWrapper>& control_plane_record() {
  static const Record<ControlPlaneConfigWrapper> record(
      "struct ControlPlaneConfigWrapper", "struct ControlPlaneConfigWrapper with 3 elements",
      Sequences::outside_yaml,
      {
          required("database", &ControlPlaneConfigWrapper::database, database_record().reader()),
          required("message_broker", &ControlPlaneConfigWrapper::message_broker,
                   message_broker_record().reader()),
          optional("scheduler", &ControlPlaneConfigWrapper::scheduler, scheduler_tagged().reader()),
      });
  return record;
}

const Record<FileConfig>& file_config_record() {
  // `defaulted` differs from `optional` on null: a missing `providers` gives an empty list, but
  // `providers: ~` fails, where `database: ~` counts as absent. The `reader()` calls build the
  // inner tables first; a table that led back to itself would re-enter its own static
  // initialization, which is undefined behavior.
  static const Record<FileConfig> record(
      "struct FileConfig", "struct FileConfig with 6 elements", Sequences::outside_yaml,
      {
          defaulted("providers", &FileConfig::providers,
                    schema::ordered_map_of<FileProviderConfig>(provider_tagged().reader())),
          optional("database", &FileConfig::database, database_record().reader()),
          optional("server", &FileConfig::server, server_record().reader()),
          optional("default_provider", &FileConfig::default_provider, kText),
          optional("workspace_dir", &FileConfig::workspace_dir, kText),
          optional("control_plane", &FileConfig::control_plane, control_plane_record().reader()),
      });
  return record;
}

}  // namespace

FileConfig read_file_config(Format format, const Node& root,
                            std::vector<std::string>* unknown_keys) {
  Reader reader(format);
  FileConfig config = file_config_record().read(reader, root, Mode::direct);
  // Reached only when the read did not throw, so a failed read leaves the caller's list as it was,
  // and a good one adds to what the list already holds.
  if (unknown_keys != nullptr) {
    unknown_keys->insert(unknown_keys->end(), reader.unknown_keys().begin(),
                         reader.unknown_keys().end());
  }
  return config;
}

FileConfig read_file_config(Format format, std::string_view text,
                            std::vector<std::string>* unknown_keys) {
  NodePtr root;
  switch (format) {
    case Format::yaml:
      root = parse_yaml(text);
      break;
    case Format::json:
      root = parse_json(text);
      break;
    case Format::toml:
      root = parse_toml(text);
      break;
  }
  return read_file_config(format, *root, unknown_keys);
}

}  // namespace kovra::config
