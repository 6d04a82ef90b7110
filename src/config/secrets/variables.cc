/*
 * Works out which environment variables the secrets of a configuration depend on, without reading
 * any of them. variables_read maps one secret to names by the source of its reference;
 * secret_variables walks the places in the configuration that hold secrets and merges those names
 * into one list. Nothing is shared between calls.
 */
#include "config/secrets/variables.h"

#include <algorithm>
#include <optional>

#include "cloud/google/credentials.h"
#include "config/secrets/aws_config.h"

namespace kovra::config::secrets {
namespace {

// Read by the Azure CLI, which the Azure source runs with the node's environment.
constexpr const char* kAzureConfigDirVariable = "AZURE_CONFIG_DIR";

}  // namespace

std::vector<std::string> variables_read(const Secret& secret) {
  const SecretReference* reference = secret.reference_value();
  if (reference == nullptr) return {};
  // The stored source is a plain number. One that matches no enumerator, such as 9, falls out of
  // the switch and gives an empty list instead of an error.
  switch (static_cast<SecretSource>(reference->source)) {
    case SecretSource::env:
      return {reference->key};
    case SecretSource::gcp:
      return {cloud::google::kCredentialsFileVariable, cloud::google::kCloudSdkConfigVariable};
    case SecretSource::aws:
      return {kAwsAccessKeyIdVariable, kAwsSecretAccessKeyVariable,       kAwsSessionTokenVariable,
              kAwsProfileVariable,     kAwsSharedCredentialsFileVariable, kAwsConfigFileVariable};
    case SecretSource::azure:
      return {kAzureConfigDirVariable};
    case SecretSource::keychain:
      break;
  }
  return {};
}

std::vector<std::string> secret_variables(const proto::KovraConfig& config) {
  std::vector<std::string> names;
  // Takes a pointer so that a place without a secret can be passed as null. The search through the
  // list is linear and keeps the first position of a name: two providers that share one variable
  // add it once.
  const auto add = [&](const Secret* secret) {
    if (secret == nullptr) return;
    for (std::string& name : variables_read(*secret)) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
  };
  const auto add_optional = [&](const std::optional<Secret>& secret) {
    if (secret) add(&*secret);
  };
  // Each accessor is tested for null, so a provider adds the key of the kind it holds. A new kind
  // of provider with a key needs its own line here, or its variable is missing from the list.
  for (const auto& [name, provider] : config.providers) {
    if (const auto* openai = provider.openai()) add_optional(openai->api_key);
    if (const auto* anthropic = provider.anthropic()) add_optional(anthropic->api_key);
    if (const auto* google = provider.google()) add_optional(google->api_key);
    if (const auto* generic = provider.generic()) add_optional(generic->api_key);
  }
  if (config.database) add_optional(config.database->url);
  if (const auto& control_plane = config.control_plane) {
    if (control_plane->database) add_optional(control_plane->database->url);
    if (control_plane->scheduler) {
      if (const auto* cloud_tasks = control_plane->scheduler->cloud_tasks();
          cloud_tasks && cloud_tasks->callback_auth) {
        add(cloud_tasks->callback_auth->shared_secret());
      }
    }
  }
  return names;
}

}  // namespace kovra::config::secrets
