#pragma once

// The configuration model: the node's configuration as the running system reads it. Built once
// at start-up by `ConfigExt::load_default` (config/loader.h) and shared read-only afterwards.
//
// The records follow the value conventions of Protocol Buffers messages without ever being
// serialised: a text is never absent (unset is the empty text, and readers test for emptiness),
// a nested record is present or absent, and a choice holds one of its alternatives or none
// (`std::monostate`). Secrets stay references or literals until their user resolves them
// (config/secrets/).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/secret.h"

namespace kovra::config::proto {

using kovra::config::Secret;
using kovra::config::SecretReference;
using kovra::config::SecretSource;

struct DatabaseConfig {
  std::string data_dir;  // a directory; empty when not given
  std::string driver;    // empty when not given
  std::optional<Secret> url;

  // An independent copy, secret included.
  DatabaseConfig clone() const { return *this; }

  friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

// Read from the file but used by no listener: the listen addresses come from the environment.
struct ServerConfig {
  std::string host;
  std::uint32_t port = 0;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct MessageBrokerConfig {
  std::string driver;

  friend bool operator==(const MessageBrokerConfig&, const MessageBrokerConfig&) = default;
};

struct GoogleOidcAuthConfig {
  std::string audience;
  std::string service_account_email;  // empty when not given

  friend bool operator==(const GoogleOidcAuthConfig&, const GoogleOidcAuthConfig&) = default;
};

// How scheduler wake-up requests prove themselves: none, the shared secret token they carry, or
// Google OIDC.
struct SchedulerCallbackAuthConfig {
  std::variant<std::monostate, Secret, GoogleOidcAuthConfig> value;

  const Secret* shared_secret() const noexcept { return std::get_if<Secret>(&value); }
  const GoogleOidcAuthConfig* google_oidc() const noexcept {
    return std::get_if<GoogleOidcAuthConfig>(&value);
  }

  friend bool operator==(const SchedulerCallbackAuthConfig&,
                         const SchedulerCallbackAuthConfig&) = default;
};

struct CloudTasksSchedulerConfig {
  std::string project_id;  // each empty when not given
  std::string location;
  std::string queue;
  std::string target_url;
  std::optional<SchedulerCallbackAuthConfig> callback_auth;

  friend bool operator==(const CloudTasksSchedulerConfig&,
                         const CloudTasksSchedulerConfig&) = default;
};

struct SchedulerConfig {
  std::variant<std::monostate, CloudTasksSchedulerConfig> value;

  const CloudTasksSchedulerConfig* cloud_tasks() const noexcept {
    return std::get_if<CloudTasksSchedulerConfig>(&value);
  }

  friend bool operator==(const SchedulerConfig&, const SchedulerConfig&) = default;
};

struct ControlPlaneConfig {
  std::optional<DatabaseConfig> database;
  std::optional<MessageBrokerConfig> message_broker;
  std::optional<SchedulerConfig> scheduler;

  friend bool operator==(const ControlPlaneConfig&, const ControlPlaneConfig&) = default;
};

struct OpenaiConfig {
  std::string model;
  std::optional<Secret> api_key;

  friend bool operator==(const OpenaiConfig&, const OpenaiConfig&) = default;
};

struct AnthropicConfig {
  std::string model;
  std::optional<Secret> api_key;

  friend bool operator==(const AnthropicConfig&, const AnthropicConfig&) = default;
};

struct GoogleConfig {
  std::string model;
  std::optional<Secret> api_key;

  friend bool operator==(const GoogleConfig&, const GoogleConfig&) = default;
};

// An OpenAI-compatible service at `base_url`.
struct GenericConfig {
  std::string base_url;
  std::string model;
  std::optional<Secret> api_key;

  friend bool operator==(const GenericConfig&, const GenericConfig&) = default;
};

// One named model service.
struct LlmProviderConfig {
  std::variant<std::monostate, OpenaiConfig, AnthropicConfig, GoogleConfig, GenericConfig> value;

  const OpenaiConfig* openai() const noexcept { return std::get_if<OpenaiConfig>(&value); }
  const AnthropicConfig* anthropic() const noexcept { return std::get_if<AnthropicConfig>(&value); }
  const GoogleConfig* google() const noexcept { return std::get_if<GoogleConfig>(&value); }
  const GenericConfig* generic() const noexcept { return std::get_if<GenericConfig>(&value); }

  friend bool operator==(const LlmProviderConfig&, const LlmProviderConfig&) = default;
};

struct KovraConfig {
  // By provider name exactly as written in the file. The map iterates by name; the file's
  // order is `provider_order`.
  std::map<std::string, LlmProviderConfig> providers;
  // The names of `providers`, each once, in the order the file first gives them.
  std::vector<std::string> provider_order;
  std::optional<DatabaseConfig> database;  // the top-level section, independent of the control
                                           // plane's
  std::optional<ServerConfig> server;
  std::string default_provider;  // empty: no default provider
  std::string workspace_dir = ".";
  std::optional<ControlPlaneConfig> control_plane;

  friend bool operator==(const KovraConfig&, const KovraConfig&) = default;
};

}  // namespace kovra::config::proto
