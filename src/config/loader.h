#pragma once

// Finding, reading and loading the node's one configuration file.
//
// The file is `KOVRA_CONFIG_PATH` when that is set and not blank (used as set, untrimmed; a
// failure to read it is final), else the first existing of `kConfigFileNames` in the working
// directory. The extension chooses the reader. Relative directory settings are resolved
// against the file's own directory before the file form is converted into the model.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/document.h"
#include "config/file_config.h"
#include "config/model.h"

namespace kovra::config {

inline constexpr std::array<std::string_view, 8> kConfigFileNames = {
    "config.yaml", "config.yml", "config.json", "config.toml",
    "kovra.yaml",  "kovra.yml",  "kovra.json",  "kovra.toml",
};

struct ConfigExt {
  // Loads the configuration from the file found from the process's environment and working
  // directory. Keeps no state; blocks on file I/O, so call it from start-up or the blocking
  // pool. Throws kovra::Error with one message and no context: "No configuration file found",
  // the operating system's error text after the file's path ("cannot read the configuration file
  // {path}: {text}"), "stream did not contain valid UTF-8", "Unsupported config format: {}
  // (expected ...)", or the reader's message.
  static proto::KovraConfig load_default();
};

// `ConfigExt::load_default` with `working_dir` in place of the process's working directory:
// the search looks there, and a relative configuration path is opened relative to it ("" is
// the process's working directory). The configuration path as written, not joined with
// `working_dir`, is the base of relative directory settings.
proto::KovraConfig load_config_in(std::string_view working_dir);

// Reads, parses and converts the configuration at `path` (as find_config_path gives it; opened
// relative to `working_dir` when relative, "" being the process's working directory). What
// load_config_in does once it has found the file. Given `unknown_keys`, the paths of the keys
// that name no field are appended to it (see read_file_config).
proto::KovraConfig load_config_file(std::string_view working_dir, const std::string& path,
                                    std::vector<std::string>* unknown_keys = nullptr);

// The configuration path: `KOVRA_CONFIG_PATH` when set, valid UTF-8 and not blank (returned
// untrimmed), else the first name of `kConfigFileNames` for which the file system has metadata
// in `working_dir` (symbolic links followed; a directory counts, a dangling link does not).
// Throws "No configuration file found".
std::string find_config_path(std::string_view working_dir);

// The whole file as text. Throws the operating system's error text after `path` ("cannot read
// the configuration file /etc/kovra.yaml: Is a directory (os error 21)") or "stream did not
// contain valid UTF-8".
std::string read_config_text(const std::string& path);

// The reader that `path`'s extension selects: none (or not UTF-8) TOML, "yaml" and "yml" YAML,
// "json" JSON, "toml" TOML, compared exactly. Throws "Unsupported config format: {} (expected
// one of `yaml`, `yml`, `json`, `toml`)".
Format config_format(std::string_view path);

// Resolves, in order, `database.data_dir`, `control_plane.database.data_dir` and
// `workspace_dir` against the directory of `config_path`.
void resolve_config_relative_paths(std::string_view config_path, FileConfig& config);

// A relative `data_dir` (after trimming Unicode white space) becomes the normalised join of the
// configuration file's directory and the trimmed value. A blank or absolute one stays exactly
// as written. One that normalises to nothing is "." (the directory itself), never empty.
void resolve_config_relative_data_dir(std::string_view config_path,
                                      std::optional<std::string>& data_dir);

// Lexical normalisation: "." components and repeated or trailing separators go, ".." removes
// the name before it (kept at the start of a relative path, dropped after the root). A path
// that reduces to nothing gives the empty text.
std::string normalize_path(std::string_view path);

}  // namespace kovra::config
