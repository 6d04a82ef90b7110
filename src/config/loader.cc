/*
 * Loads a YAML, JSON or TOML configuration file and converts it to the model. The path comes from
 * an environment variable or from the first candidate name that exists. The text is then read,
 * checked as UTF-8 and parsed, and its relative directories are rewritten before conversion. Two
 * forms of the path run side by side: the one as written picks the format and anchors relative
 * settings, while the one joined to the working directory is used for disk access.
 */
#include "config/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/conversion.h"
#include "util/env.h"
#include "util/error.h"
#include "util/file.h"
#include "util/text.h"

namespace kovra::config {
namespace {

constexpr const char* kConfigPathVariable = "KOVRA_CONFIG_PATH";

// The operating system's error text, after the file it concerns.
Error read_error(const std::string& path, int code) {
  return Error("cannot read the configuration file {}: {} (os error {})", path,
               std::system_category().message(code), code);
}

// Where to open `path` when relative paths are taken from `working_dir`.
std::string access_path(std::string_view working_dir, std::string_view path) {
  // With an empty working_dir the path stays relative to the process's own current directory.
  if (working_dir.empty() || (!path.empty() && path.front() == '/')) return std::string(path);
  std::string joined(working_dir);
  if (joined.back() != '/') joined.push_back('/');
  joined += path;
  return joined;
}

// Stopping at one character keeps the root "/" from becoming an empty path.
std::string_view strip_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The directory of the configuration path as written: "" for a bare file name (the working
// directory), "." for a path without a parent.
std::string parent_directory(std::string_view path) {
  path = strip_trailing_separators(path);
  if (path.empty() || path == "/") return ".";
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // Without this case "/app.toml" would give an empty parent, which means the working directory
  // instead of the root.
  if (slash == 0) return "/";
  return std::string(strip_trailing_separators(path.substr(0, slash)));
}

// An empty base adds no separator, so "" and "data" give "data", not the absolute "/data".
std::string join(std::string_view base, std::string_view value) {
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined += value;
  return joined;
}

// The resolved form of a relative `value`; "." when normalising leaves nothing, because an
// empty directory setting would read as "not configured".
std::string resolve_relative(std::string_view config_path, std::string_view value) {
  // For "conf/app.toml", the value "../data" is joined as "conf/../data" and becomes "data"; the
  // value ".." leaves nothing and becomes ".".
  std::string normalized = normalize_path(join(parent_directory(config_path), value));
  if (normalized.empty()) return ".";
  return normalized;
}

// Differs from the data directory rule in that an absolute value is stored trimmed. Unset and
// blank values are left as they are.
void resolve_config_relative_workspace_dir(std::string_view config_path,
                                           std::optional<std::string>& workspace_dir) {
  if (!workspace_dir) return;
  const std::string_view trimmed = util::trim(*workspace_dir);
  if (trimmed.empty()) return;
  if (trimmed.front() == '/') {
    *workspace_dir = std::string(trimmed);
    return;
  }
  *workspace_dir = resolve_relative(config_path, trimmed);
}

// The part of the last component after its last "."; a name that starts with its only "." has
// none.
std::optional<std::string_view> extension(std::string_view path) {
  path = strip_trailing_separators(path);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of ".." is at index 1, so the check below would accept it and return an empty
  // extension.
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

proto::KovraConfig ConfigExt::load_default() { return load_config_in(""); }

proto::KovraConfig load_config_in(std::string_view working_dir) {
  return load_config_file(working_dir, find_config_path(working_dir));
}

proto::KovraConfig load_config_file(std::string_view working_dir, const std::string& path,
                                    std::vector<std::string>* unknown_keys) {
  // Reading comes before the format check, so an unreadable file with an unsupported extension
  // reports the read error.
  const std::string text = read_config_text(access_path(working_dir, path));
  const Format format = config_format(path);
  FileConfig file = read_file_config(format, text, unknown_keys);
  resolve_config_relative_paths(path, file);
  return to_model(std::move(file));
}

std::string find_config_path(std::string_view working_dir) {
  // The variable's value is returned without checking that the file exists, so a wrong path fails
  // on reading and never falls back to the candidate names.
  if (auto path = util::env::non_blank(kConfigPathVariable)) return std::move(*path);
  for (const std::string_view name : kConfigFileNames) {
    struct stat metadata;
    // The order of kConfigFileNames sets the priority. The bare name is returned, so the caller
    // must join it to working_dir again to open it.
    if (::stat(access_path(working_dir, name).c_str(), &metadata) == 0) return std::string(name);
  }
  throw Error("No configuration file found");
}

std::string read_config_text(const std::string& path) {
  util::FileContent content = util::read_whole_file(path);
  if (content.error != 0) throw read_error(path, content.error);
  if (!util::is_valid_utf8(content.text)) throw Error("stream did not contain valid UTF-8");
  return std::move(content.text);
}

Format config_format(std::string_view path) {
  const auto ext = extension(path);
  // Comparison is case-sensitive: "app.YAML" is rejected, while "app" and ".yaml" have no
  // extension and are taken as TOML.
  if (!ext || !util::is_valid_utf8(*ext)) return Format::toml;
  if (*ext == "yaml" || *ext == "yml") return Format::yaml;
  if (*ext == "json") return Format::json;
  if (*ext == "toml") return Format::toml;
  throw Error("Unsupported config format: {} (expected {})", *ext,
              util::expected_words({"yaml", "yml", "json", "toml"}));
}

void resolve_config_relative_paths(std::string_view config_path, FileConfig& config) {
  if (config.database) resolve_config_relative_data_dir(config_path, config.database->data_dir);
  if (config.control_plane) {
    resolve_config_relative_data_dir(config_path, config.control_plane->database.data_dir);
  }
  resolve_config_relative_workspace_dir(config_path, config.workspace_dir);
}

void resolve_config_relative_data_dir(std::string_view config_path,
                                      std::optional<std::string>& data_dir) {
  if (!data_dir) return;
  const std::string_view trimmed = util::trim(*data_dir);
  if (trimmed.empty() || trimmed.front() == '/') return;  // kept exactly as written
  *data_dir = resolve_relative(config_path, trimmed);
}

// Works on the text alone, so ".." after a symbolic link removes the link's name instead of
// following it. The result has no trailing slash except for the root, and can be empty.
std::string normalize_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A leading ".." must survive in a relative path: "a/../../b" drops "a", keeps the second
      // ".." and gives "../b". At the root it is dropped, so "/../a" gives "/a".
      if (!names.empty() && names.back() != "..") {
        names.pop_back();
      } else if (!absolute) {
        names.push_back(piece);
      }
      continue;
    }
    names.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += names[i];
  }
  return out;
}

}  // namespace kovra::config
