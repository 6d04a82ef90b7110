/*
 * Finds the region and static keys by asking the environment first and the profile's files second.
 * load_aws_config drives the search: it returns early when the variables give everything,
 * otherwise it picks a profile, turns each file into sections with parse_ini and fills the gaps
 * that are left. The helpers pass absence along as nullopt, a null pointer or an empty string, so
 * a missing file, section or key ends as an unset result and not as an error.
 */
#include "config/secrets/aws_config.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/env.h"
#include "util/error.h"
#include "util/file.h"

namespace kovra::config::secrets {
namespace {

// ASCII blanks only: these files are written by tools and by hand in ASCII.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A variable set to an empty string counts as unset, so the next source is tried instead of an
// empty key or region being taken.
std::optional<std::string> non_empty_env(const char* name) {
  auto value = util::env::var(name);
  if (value && value->empty()) value.reset();
  return value;
}

// The file's text, or nullopt when it does not exist.
std::optional<std::string> read_optional_file(const std::string& path) {
  util::FileContent content = util::read_whole_file(path);
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist there
  // either.
  if (content.error == ENOENT || content.error == ENOTDIR) return std::nullopt;
  if (content.error != 0) {
    throw Error("cannot read the AWS file {}: {} (os error {})", path, std::strerror(content.error),
                content.error);
  }
  return std::move(content.text);
}

// Empty when neither the variable nor HOME gives a path; the caller must then skip the file.
std::string file_path(const char* variable, const char* home_relative) {
  if (auto path = non_empty_env(variable)) return *path;
  if (auto home = non_empty_env("HOME")) return *home + home_relative;
  return {};
}

// The result points into `sections` and is valid only while that map lives. Null stands for a
// missing section, which value_of accepts.
const std::map<std::string, std::string>* section(const IniSections& sections,
                                                  const std::string& name) {
  const auto found = sections.find(name);
  return found == sections.end() ? nullptr : &found->second;
}

std::string value_of(const std::map<std::string, std::string>* entries, const char* key) {
  if (entries == nullptr) return {};
  const auto found = entries->find(key);
  return found == entries->end() ? std::string() : found->second;
}

std::optional<AwsCredentials> keys_of(const std::map<std::string, std::string>* entries) {
  AwsCredentials keys{value_of(entries, "aws_access_key_id"),
                      value_of(entries, "aws_secret_access_key"),
                      value_of(entries, "aws_session_token")};
  // Half a pair counts as no keys, so the caller moves on to the next source and never mixes
  // halves of two files. The session token may be empty.
  if (keys.access_key_id.empty() || keys.secret_access_key.empty()) return std::nullopt;
  return keys;
}

}  // namespace

IniSections parse_ini(std::string_view text) {
  IniSections sections;
  // Stays valid while sections are added, since std::map does not move its elements. It is null
  // before the first header, so keys found there are dropped.
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_blanks(text.substr(0, end));
    // Must advance before the first `continue`, or a skipped line would be read again forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // In "[profile dev]" the "]" is at index 12, so 11 characters from index 1 give "profile
      // dev". A header without "]" drops the keys below it instead of adding them to the previous
      // section; a repeated header continues its earlier section.
      current = close == std::string_view::npos
                    ? nullptr
                    : &sections[std::string(trim_blanks(line.substr(1, close - 1)))];
      continue;
    }
    // The first "=" splits the line, so a value may hold more of them: "k = ab=c" stores "ab=c".
    const auto equals = line.find('=');
    if (current == nullptr || equals == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, equals));
    if (key.empty()) continue;
    (*current)[std::string(key)] = std::string(trim_blanks(line.substr(equals + 1)));
  }
  return sections;
}

AwsConfig load_aws_config() {
  AwsConfig config;
  const auto id = non_empty_env(kAwsAccessKeyIdVariable);
  const auto secret = non_empty_env(kAwsSecretAccessKeyVariable);
  if (id && secret) {
    config.credentials =
        AwsCredentials{*id, *secret, non_empty_env(kAwsSessionTokenVariable).value_or("")};
  }
  if (auto region = non_empty_env("AWS_REGION")) {
    config.region = *region;
  } else if (auto fallback = non_empty_env("AWS_DEFAULT_REGION")) {
    config.region = *fallback;
  }
  // With keys but no region, or the reverse, the files are still read, and what the environment
  // gave is kept.
  if (config.credentials && !config.region.empty()) return config;

  const std::string profile = non_empty_env(kAwsProfileVariable).value_or("default");
  const std::string config_section = profile == "default" ? profile : "profile " + profile;
  IniSections credentials_file;
  IniSections config_file;
  if (const std::string path = file_path(kAwsSharedCredentialsFileVariable, "/.aws/credentials");
      !path.empty()) {
    if (const auto text = read_optional_file(path)) credentials_file = parse_ini(*text);
  }
  if (const std::string path = file_path(kAwsConfigFileVariable, "/.aws/config"); !path.empty()) {
    if (const auto text = read_optional_file(path)) config_file = parse_ini(*text);
  }
  if (!config.credentials) {
    config.credentials = keys_of(section(credentials_file, profile));
    if (!config.credentials) config.credentials = keys_of(section(config_file, config_section));
  }
  if (config.region.empty())
    config.region = value_of(section(config_file, config_section), "region");
  return config;
}

}  // namespace kovra::config::secrets
