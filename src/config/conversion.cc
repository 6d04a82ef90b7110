/*
 * Turns the configuration read from a file into the proto model. `to_model(FileConfig)` drives the
 * work and hands nested sections to the overload for their type; secrets met on the way go through
 * `to_secret`, which maps a reference's source word with `secret_source`. Arguments are taken by
 * value and emptied with moves, so a caller that still needs its input has to pass a copy. No
 * state is kept between calls.
 */
#include "config/conversion.h"

#include <utility>

#include "util/text.h"

namespace kovra::config {
namespace {

std::string text_or_empty(std::optional<std::string> text) {
  return text ? std::move(*text) : std::string();
}

proto::DatabaseConfig to_model(DatabaseConfigWrapper database) {
  proto::DatabaseConfig out;
  out.data_dir = text_or_empty(std::move(database.data_dir));
  out.driver = text_or_empty(std::move(database.driver));
  // An absent url stays unset instead of becoming an empty text, so it can be told from a literal
  // empty secret.
  if (database.url) out.url = to_secret(std::move(*database.url));
  return out;
}

proto::SchedulerCallbackAuthConfig to_model(SchedulerCallbackAuthConfigWrapper auth) {
  proto::SchedulerCallbackAuthConfig out;
  if (auto* shared = std::get_if<SchedulerCallbackAuthConfigWrapper::SharedSecret>(&auth.value)) {
    out.value = to_secret(std::move(shared->token));
  } else {
    // `std::get` throws std::bad_variant_access for any other alternative, so a new kind of auth
    // needs its own branch above.
    auto& oidc = std::get<SchedulerCallbackAuthConfigWrapper::GoogleOidc>(auth.value);
    out.value = proto::GoogleOidcAuthConfig{std::move(oidc.audience),
                                            text_or_empty(std::move(oidc.service_account_email))};
  }
  return out;
}

proto::LlmProviderConfig to_model(FileProviderConfig provider) {
  using File = FileProviderConfig;
  proto::LlmProviderConfig out;
  std::visit(
      [&out](auto&& entry) {
        using Entry = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<Entry, File::Openai>) {
          out.value =
              proto::OpenaiConfig{std::move(entry.model), to_secret(std::move(entry.api_key))};
        } else if constexpr (std::is_same_v<Entry, File::Anthropic>) {
          out.value =
              proto::AnthropicConfig{std::move(entry.model), to_secret(std::move(entry.api_key))};
        } else if constexpr (std::is_same_v<Entry, File::Google>) {
          out.value =
              proto::GoogleConfig{std::move(entry.model), to_secret(std::move(entry.api_key))};
        } else {
          // Whatever is not named above lands here. A new provider kind with these same three
          // fields would compile and become a GenericConfig, so it needs its own branch before
          // this one.
          out.value = proto::GenericConfig{std::move(entry.base_url), std::move(entry.model),
                                           to_secret(std::move(entry.api_key))};
        }
      },
      std::move(provider.value));
  return out;
}

}  // namespace

SecretSource secret_source(std::string_view word) {
  // "GCP" becomes "gcp" and matches, while " gcp" keeps its space and falls through to env.
  const std::string lower = util::unicode_lower(word);
  if (lower == "gcp") return SecretSource::gcp;
  if (lower == "keychain") return SecretSource::keychain;
  if (lower == "aws") return SecretSource::aws;
  if (lower == "azure") return SecretSource::azure;
  return SecretSource::env;  // "env" and every other word
}

Secret to_secret(FileSecret secret) {
  if (auto* literal = std::get_if<std::string>(&secret))
    return Secret::literal(std::move(*literal));
  auto& reference = std::get<FileSecretRef>(secret);
  const SecretSource source = secret_source(reference.source);
  return Secret::reference(std::move(reference.key), source);
}

proto::SchedulerConfig to_model(SchedulerConfigWrapper scheduler) {
  // Throws std::bad_variant_access if the variant holds another scheduler, so a second kind needs
  // a dispatch here.
  auto& file = std::get<SchedulerConfigWrapper::CloudTasks>(scheduler.value);
  proto::CloudTasksSchedulerConfig cloud_tasks;
  cloud_tasks.project_id = text_or_empty(std::move(file.project_id));
  cloud_tasks.location = text_or_empty(std::move(file.location));
  cloud_tasks.queue = text_or_empty(std::move(file.queue));
  cloud_tasks.target_url = text_or_empty(std::move(file.target_url));
  if (file.callback_auth) cloud_tasks.callback_auth = to_model(std::move(*file.callback_auth));
  return proto::SchedulerConfig{std::move(cloud_tasks)};
}

proto::KovraConfig to_model(FileConfig file) {
  proto::KovraConfig out;
  for (auto& [name, provider] : file.providers) {
    // `provider_order` records the sequence beside the keyed `providers`. Names must be unique by
    // now: on a repeat, `emplace` would leave the first provider in place and the name would be
    // listed twice.
    out.provider_order.push_back(name);
    out.providers.emplace(name, to_model(std::move(provider)));
  }
  if (file.database) out.database = to_model(std::move(*file.database));
  if (file.server)
    out.server = proto::ServerConfig{std::move(file.server->host), file.server->port};
  out.default_provider = text_or_empty(std::move(file.default_provider));
  // The default names the process's working directory, not the file's.
  out.workspace_dir = file.workspace_dir ? std::move(*file.workspace_dir) : std::string(".");
  if (file.control_plane) {
    ControlPlaneConfigWrapper& control_plane = *file.control_plane;
    proto::ControlPlaneConfig converted;
    // Converted even when the section is empty, so `database: {}` gives a present record with
    // empty texts and no url.
    converted.database = to_model(std::move(control_plane.database));
    // Of the broker section, the driver alone is passed on to the model.
    converted.message_broker =
        proto::MessageBrokerConfig{std::move(control_plane.message_broker.driver)};
    if (control_plane.scheduler)
      converted.scheduler = to_model(std::move(*control_plane.scheduler));
    out.control_plane = std::move(converted);
  }
  return out;
}

}  // namespace kovra::config
