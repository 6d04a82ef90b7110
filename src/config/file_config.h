#pragma once

// The file form of the configuration: records that hold what the file says, exactly as written,
// before relative directories are resolved (config/loader.h) and the result is converted into
// the model (config/model.h). It carries no defaults of the model. Nothing but the loader and
// the conversion uses it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/document.h"

namespace kovra::config {

struct FileSecretRef {
  std::string source;
  std::string key;

  friend bool operator==(const FileSecretRef&, const FileSecretRef&) = default;
};

// A secret as written: the text itself (a literal), or a reference.
using FileSecret = std::variant<std::string, FileSecretRef>;

struct ServerConfigWrapper {
  std::string host;
  std::uint32_t port = 0;
};

struct DatabaseConfigWrapper {
  std::optional<std::string> data_dir;
  std::optional<std::string> driver;
  std::optional<FileSecret> url;
};

struct MessageBrokerConfigWrapper {
  std::string driver;
  // Every other key of the section, with its value; the conversion drops them, and the node
  // reads none (read_file_config reports them with the unknown keys).
  std::map<std::string, NodePtr> others;
};

struct FileProviderConfig {
  struct Openai {
    std::string model;
    FileSecret api_key;
  };
  struct Anthropic {
    std::string model;
    FileSecret api_key;
  };
  struct Google {
    std::string model;
    FileSecret api_key;
  };
  struct OpenaiCompatible {
    std::string base_url;
    std::string model;
    FileSecret api_key;
  };
  std::variant<Openai, Anthropic, Google, OpenaiCompatible> value;
};

struct SchedulerCallbackAuthConfigWrapper {
  struct SharedSecret {
    FileSecret token;
  };
  struct GoogleOidc {
    std::string audience;
    std::optional<std::string> service_account_email;
  };
  std::variant<SharedSecret, GoogleOidc> value;
};

struct SchedulerConfigWrapper {
  struct CloudTasks {
    std::optional<std::string> project_id;
    std::optional<std::string> location;
    std::optional<std::string> queue;
    std::optional<std::string> target_url;
    std::optional<SchedulerCallbackAuthConfigWrapper> callback_auth;
  };
  std::variant<CloudTasks> value;
};

struct ControlPlaneConfigWrapper {
  DatabaseConfigWrapper database;
  MessageBrokerConfigWrapper message_broker;
  std::optional<SchedulerConfigWrapper> scheduler;
};

// The document root.
struct FileConfig {
  // In the file's order; a repeated name keeps its first place and its last value.
  std::vector<std::pair<std::string, FileProviderConfig>> providers;
  std::optional<DatabaseConfigWrapper> database;
  std::optional<ServerConfigWrapper> server;
  std::optional<std::string> default_provider;
  std::optional<std::string> workspace_dir;
  std::optional<ControlPlaneConfigWrapper> control_plane;
};

// Reads a whole configuration document in `format`. Throws kovra::Error with the parser's or
// the schema's message, the path of the field and the position; no message quotes a secret.
// The keys that name no field are skipped (those of message_broker kept in its `others`);
// given `unknown_keys`, their paths in the file ("providres", "providers.local.api_kye",
// "control_plane.message_broker.socket") are appended to it in document order.
FileConfig read_file_config(Format format, std::string_view text,
                            std::vector<std::string>* unknown_keys = nullptr);

// Reads the file form from a tree that `parse_yaml`, `parse_json` or `parse_toml` built.
FileConfig read_file_config(Format format, const Node& root,
                            std::vector<std::string>* unknown_keys = nullptr);

}  // namespace kovra::config
