#pragma once

// The AWS region and credentials that a request to an AWS service is signed with, found the
// way AWS's own tools find them, restricted to static keys:
//   credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN), else the
//     profile's aws_access_key_id / aws_secret_access_key / aws_session_token in the shared
//     credentials file, else in the shared config file;
//   region: AWS_REGION, else AWS_DEFAULT_REGION, else the profile's region in the config file.
// The profile is AWS_PROFILE, else "default" (in the config file "[default]" or
// "[profile NAME]", in the credentials file "[NAME]"). The files are
// AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE, else ~/.aws/credentials and ~/.aws/config.
// Not supported: SSO, assumed roles, credential_process, web identity and the container and
// instance metadata endpoints.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::config::secrets {

// The variables that hold static AWS keys.
inline constexpr const char* kAwsAccessKeyIdVariable = "AWS_ACCESS_KEY_ID";
inline constexpr const char* kAwsSecretAccessKeyVariable = "AWS_SECRET_ACCESS_KEY";
inline constexpr const char* kAwsSessionTokenVariable = "AWS_SESSION_TOKEN";
// The variables that lead to keys kept in files.
inline constexpr const char* kAwsProfileVariable = "AWS_PROFILE";
inline constexpr const char* kAwsSharedCredentialsFileVariable = "AWS_SHARED_CREDENTIALS_FILE";
inline constexpr const char* kAwsConfigFileVariable = "AWS_CONFIG_FILE";

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;  // never log it
  std::string session_token;      // empty when the keys are long-term
};

struct AwsConfig {
  std::optional<AwsCredentials> credentials;  // nullopt: none found
  std::string region;                         // empty: none found
};

// The configuration of this process by the rules above. Reads the environment and files, so
// call it off the runtime's threads. A missing file is skipped; throws kovra::Error when a file
// exists but cannot be read.
AwsConfig load_aws_config();

// The sections of an INI file as AWS's shared files write them: "[name]" headers and
// "key = value" lines (names and values trimmed; lines starting with "#" or ";" and lines
// that fit neither form are skipped). A later duplicate key wins.
using IniSections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;
IniSections parse_ini(std::string_view text);

}  // namespace kovra::config::secrets
