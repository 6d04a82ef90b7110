/*
 * Exercises the configuration loader against real files, then its path helpers through tables. The
 * fixture tests write files into a private temporary directory, may point KOVRA_CONFIG_PATH at one
 * of them, and call load_config_in on that directory, so the process's own working directory plays
 * no part. Failures are compared by their message text, including the Linux error wording and
 * numbers. The table tests at the end pass path texts straight to config_format, normalize_path
 * and resolve_config_relative_paths.
 */
#include "config/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "util/error.h"

namespace kovra::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigPath = "KOVRA_CONFIG_PATH";

// A fresh working directory per test; KOVRA_CONFIG_PATH unset unless the test sets it.
class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() {
    std::string pattern = (fs::temp_directory_path() / "kovra-config-XXXXXX").string();
    // mkdtemp replaces the X's in place and returns the same buffer, so the pattern has to be a
    // writable local string; assigning to the path copies the text before that string ends.
    dir_ = ::mkdtemp(pattern.data());
    // A value inherited from the shell that runs the tests would take precedence over the search.
    env_.unset(kConfigPath);
  }
  ~LoaderTest() override {
    std::error_code ignored;
    // Removal needs list and write access to the directory, so the owner's rights are put back
    // first. Both calls use the error_code overloads because a destructor must not throw.
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  void write(std::string_view name, std::string_view content) const {
    fs::create_directories((dir_ / name).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is complete
    // before a load follows. An existing file is replaced.
    std::ofstream(path(name), std::ios::binary) << content;
  }

  // The text of the error that loading from the test directory fails with.
  std::string load_error() const {
    try {
      load_config_in(dir_.string());
    } catch (const Error& error) {
      EXPECT_TRUE(error.causes().empty()) << "the loader adds no context";
      return error.what();
    }
    // Returned on success, so that a load that should have failed shows up as a text mismatch.
    return "<loaded>";
  }

  proto::KovraConfig load() const { return load_config_in(dir_.string()); }

  // The read error of the file `name` of the test directory: the path first, then the
  // operating system's text.
  std::string read_error(std::string_view name, std::string_view os_text) const {
    return "cannot read the configuration file " + path(name) + ": " + std::string(os_text);
  }

  fs::path dir_;
  testing::ScopedEnv env_;
};

// A file of the format that `name` implies, whose default_provider names the file.
std::string naming_itself(std::string_view name) {
  const std::string n(name);
  if (name.ends_with(".json")) return R"({"default_provider": ")" + n + "\"}";
  if (name.ends_with(".toml")) return "default_provider = '" + n + "'\n";
  return "default_provider: " + n + "\n";
}

TEST_F(LoaderTest, NothingToFind) { EXPECT_EQ(load_error(), "No configuration file found"); }

TEST_F(LoaderTest, TheSearchTakesTheFirstNameThatExists) {
  // With names i..7 present, name i is read.
  for (std::size_t first = kConfigFileNames.size(); first-- > 0;) {
    // Files from earlier rounds stay: the round for index 7 sees only `kovra.toml`, the round for
    // index 0 all eight names. Counting down makes each new file outrank those already there.
    write(kConfigFileNames[first], naming_itself(kConfigFileNames[first]));
    EXPECT_EQ(load().default_provider, kConfigFileNames[first]);
    EXPECT_EQ(find_config_path(dir_.string()), kConfigFileNames[first]);
  }
}

TEST_F(LoaderTest, ConfigYmlBeatsKovraYaml) {
  write("kovra.yaml", naming_itself("kovra.yaml"));
  write("config.yml", naming_itself("config.yml"));
  EXPECT_EQ(load().default_provider, "config.yml");
}

TEST_F(LoaderTest, ADirectoryStopsTheSearchAndFailsToRead) {
  fs::create_directory(dir_ / "config.yaml");
  write("config.yml", naming_itself("config.yml"));
  EXPECT_EQ(load_error(), read_error("config.yaml", "Is a directory (os error 21)"));
}

TEST_F(LoaderTest, ADanglingLinkIsNotTaken) {
  // The target is never created. Metadata is looked up through the link, so the lookup fails and
  // the search moves on to the next name.
  fs::create_symlink(dir_ / "missing.yaml", dir_ / "config.yaml");
  write("config.yml", naming_itself("config.yml"));
  EXPECT_EQ(load().default_provider, "config.yml");
}

TEST_F(LoaderTest, ALinkToAFileIsFollowed) {
  write("real/settings.json", R"({"default_provider": "linked"})");
  fs::create_symlink(dir_ / "real/settings.json", dir_ / "config.json");
  // The link's own name decides the format.
  EXPECT_EQ(load().default_provider, "linked");
}

TEST_F(LoaderTest, TheEnvironmentWinsOverTheSearch) {
  write("config.yaml", naming_itself("config.yaml"));
  write("elsewhere/node.toml", "default_provider = 'from env'\n");
  env_.set(kConfigPath, path("elsewhere/node.toml"));
  EXPECT_EQ(load().default_provider, "from env");
}

TEST_F(LoaderTest, BlankOrInvalidEnvironmentValuesFallBackToTheSearch) {
  write("config.yaml", naming_itself("config.yaml"));
  // The first four values are blank, the fourth being a UTF-8 no-break space, which counts as
  // Unicode white space; the last is not valid UTF-8 at all.
  for (const std::string value : {"", "   ", " \t\n", "\xC2\xA0", "\xFF\xFE"}) {
    env_.set(kConfigPath, value);
    EXPECT_EQ(load().default_provider, "config.yaml") << value;
  }
}

TEST_F(LoaderTest, TheEnvironmentValueIsUsedUntrimmed) {
  write(" spaced.yaml", "default_provider: spaced\n");
  env_.set(kConfigPath, " spaced.yaml");
  EXPECT_EQ(load().default_provider, "spaced");

  // Without that file the read fails, even though the search would find one.
  fs::remove(path(" spaced.yaml"));
  // These two files would make the load succeed if the value were trimmed or the search were tried
  // as a fallback.
  write("config.yaml", naming_itself("config.yaml"));
  write("spaced.yaml", naming_itself("spaced.yaml"));
  EXPECT_EQ(load_error(), read_error(" spaced.yaml", "No such file or directory (os error 2)"));
}

// A configuration path from the environment that cannot be read is final.
TEST_F(LoaderTest, AnUnreadableEnvironmentPathIsFinal) {
  // This file would satisfy a fallback search, so an error proves that none took place. The third
  // case also uses it as if it were a directory.
  write("config.yaml", naming_itself("config.yaml"));
  fs::create_directory(dir_ / "folder.yaml");
  const std::pair<std::string, std::string> cases[] = {
      {"absent.yaml", "No such file or directory (os error 2)"},
      {"folder.yaml", "Is a directory (os error 21)"},
      {"config.yaml/inner.yaml", "Not a directory (os error 20)"},
  };
  for (const auto& [name, error] : cases) {
    env_.set(kConfigPath, path(name));
    EXPECT_EQ(load_error(), read_error(name, error)) << name;
  }
}

TEST_F(LoaderTest, NoExtensionMeansToml) {
  write("node", "");
  env_.set(kConfigPath, path("node"));
  const proto::KovraConfig config = load();
  EXPECT_TRUE(config.providers.empty());
  EXPECT_FALSE(config.database);
  EXPECT_FALSE(config.server);
  EXPECT_FALSE(config.control_plane);
  EXPECT_EQ(config.workspace_dir, ".");

  // This line sets a key in TOML only; YAML would read it as one plain text and JSON would reject
  // it.
  write("node", "default_provider = 'toml'\n");
  EXPECT_EQ(load().default_provider, "toml");
}

TEST_F(LoaderTest, TheExtensionIsComparedExactlyAfterReading) {
  write("node.YAML", "default_provider: x\n");
  env_.set(kConfigPath, path("node.YAML"));
  EXPECT_EQ(load_error(),
            "Unsupported config format: YAML (expected one of `yaml`, `yml`, `json`, `toml`)");
  // A file that cannot be read fails with the read error, whatever its extension.
  env_.set(kConfigPath, path("absent.YAML"));
  EXPECT_EQ(load_error(), read_error("absent.YAML", "No such file or directory (os error 2)"));
}

TEST_F(LoaderTest, ContentThatIsNotUtf8) {
  // The byte 0xFF occurs nowhere in valid UTF-8. The rest of the line is well-formed TOML, so the
  // error comes from reading the text, not from parsing it.
  write("config.toml", "default_provider = '\xFF'\n");
  EXPECT_EQ(load_error(), "stream did not contain valid UTF-8");
}

TEST_F(LoaderTest, AFileThatCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write("config.yaml", "default_provider: x\n");
  // Looking up a file's metadata needs access to its directory, not to the file, so the search
  // still picks this one and the failure comes at opening.
  fs::permissions(path("config.yaml"), fs::perms::none);
  EXPECT_EQ(load_error(), read_error("config.yaml", "Permission denied (os error 13)"));
}

TEST_F(LoaderTest, SchemaErrorsComeBackUnchanged) {
  write("config.yaml", "server:\n  port: 8080\n");
  EXPECT_EQ(load_error(), "missing field `host` in `server` at line 2 column 3");
}

TEST_F(LoaderTest, RelativeDirectoriesFollowTheFile) {
  write("config.yaml",
        "control_plane:\n  database: {driver: sqlite, data_dir: ./data/./db/}\n"
        "  message_broker: {driver: local_socket}\n");
  // The search gives `config.yaml` with no directory part, so the setting is only normalised and
  // stays relative.
  const proto::KovraConfig found = load();
  EXPECT_EQ(found.control_plane->database->data_dir, "data/db");
  EXPECT_EQ(found.workspace_dir, ".");

  // Here the configuration path is absolute, so the results are too: `conf` followed by `../var`
  // leaves `var` directly under the test directory. The earlier `config.yaml` still exists, but
  // the environment wins.
  write("conf/node.yaml", "database: {data_dir: ../var}\nworkspace_dir: ws\n");
  env_.set(kConfigPath, path("conf/node.yaml"));
  const proto::KovraConfig named = load();
  EXPECT_EQ(named.database->data_dir, (dir_ / "var").string());
  EXPECT_EQ(named.workspace_dir, (dir_ / "conf/ws").string());
}

// The example configuration that scripts/run-node.sh starts the node with.
TEST_F(LoaderTest, TheRepositoryExampleLoads) {
  const fs::path example = fs::path(KOVRA_SOURCE_DIR) / "config/kovra.example.yaml";
  env_.set(kConfigPath, example.string());
  const proto::KovraConfig config = load();
  ASSERT_TRUE(config.control_plane);
  ASSERT_TRUE(config.control_plane->database);
  EXPECT_EQ(config.control_plane->database->driver, "sqlite");
  EXPECT_EQ(config.control_plane->database->data_dir,
            normalize_path((fs::path(KOVRA_SOURCE_DIR) / "data").string()));
  ASSERT_TRUE(config.control_plane->message_broker);
  EXPECT_EQ(config.control_plane->message_broker->driver, "local_socket");
  EXPECT_FALSE(config.control_plane->scheduler);
  EXPECT_TRUE(config.providers.empty());
}

TEST(ConfigFormat, ByExtension) {
  struct Case {
    std::string path;
    std::string expected;  // the format, or the error
  };
  // `node` has no extension and is TOML, while `node.` has an empty one and is refused, which
  // leaves two spaces in the message. In `dir.d/node` the dot belongs to the directory.
  const Case cases[] = {
      {"config.yaml", "yaml"},
      {"config.yml", "yaml"},
      {"/etc/kovra/node.json", "json"},
      {"node.toml", "toml"},
      {"node", "toml"},
      {".yaml", "toml"},  // a name that starts with its only dot has no extension
      {"dir.d/node", "toml"},
      {"a.b.yaml", "yaml"},
      {".hidden.json", "json"},
      {"node.", "Unsupported config format:  (expected one of `yaml`, `yml`, `json`, `toml`)"},
      {"node.Yaml",
       "Unsupported config format: Yaml (expected one of `yaml`, `yml`, `json`, `toml`)"},
      {"node.ini",
       "Unsupported config format: ini (expected one of `yaml`, `yml`, `json`, `toml`)"},
  };
  for (const auto& c : cases) {
    std::string actual;
    try {
      const Format format = config_format(c.path);
      actual = format == Format::yaml ? "yaml" : format == Format::json ? "json" : "toml";
    } catch (const Error& error) {
      actual = error.what();
    }
    EXPECT_EQ(actual, c.expected) << c.path;
  }
}

TEST(NormalizePath, Components) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // For `a/../../b` the first `..` removes `a`, the second finds nothing to remove and is kept,
  // giving `../b`. In `/etc/node/../../../../x` two of them remove the names and the other two are
  // dropped at the root. `...` and `..b` are ordinary names.
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"./", ""},
      {"a", "a"},
      {"a/", "a"},
      {"a//b///", "a/b"},
      {"./data/./db/", "data/db"},
      {"a/b/..", "a"},
      {"a/..", ""},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../../b", "../b"},
      {"conf/../../data", "../data"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/etc/node/../../../../x", "/x"},
      {"/etc/node/./data", "/etc/node/data"},
      {"a/.../b", "a/.../b"},
      {"a/..b/c", "a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.input), c.expected) << c.input;
}

// The directory settings, resolved against the configuration path as written.
TEST(ResolveConfigRelativePaths, Table) {
  struct Case {
    std::string config_path;
    bool workspace;  // the setting: workspace_dir, else data_dir
    std::string value;
    std::string expected;
  };
  // `conf/node.toml` with `../../data` is joined as `conf/../../data`, which normalises to
  // `../data`. The two settings differ for an absolute value: data_dir keeps its surrounding
  // spaces, workspace_dir loses them.
  const Case cases[] = {
      {"/etc/node/node.yaml", false, "data", "/etc/node/data"},
      {"/etc/node/node.yaml", false, "../var", "/etc/var"},
      {"/etc/node/node.yaml", false, "../../../../x", "/x"},
      {"/etc/node/node.yaml", false, " /srv/db ", " /srv/db "},
      {"/etc/node/node.yaml", true, " /srv/ws ", "/srv/ws"},
      {"/etc/node/node.yaml", false, " data ", "/etc/node/data"},
      {"/etc/node/node.yaml", true, "ws", "/etc/node/ws"},
      {"config.yaml", false, "./data/./db/", "data/db"},
      // Normalising "." leaves nothing; the setting stays "." rather than turning empty.
      {"config.yaml", false, ".", "."},
      {"config.yaml", true, ".", "."},
      {"conf/node.toml", false, "..", "."},
      {"config.yaml", false, "../shared", "../shared"},
      {"conf/node.toml", false, "../../data", "../data"},
      {"./config.yaml", false, "data", "data"},
      {"/node.yaml", false, "data", "/data"},
      {"conf//node.toml", false, "x", "conf/x"},
      {"/etc/node/node.yaml", false, "  ", "  "},
      {"config.yaml", true, "  ", "  "},
      {"/etc/node/node.yaml", false, "", ""},
  };
  for (const auto& c : cases) {
    FileConfig config;
    if (c.workspace) {
      config.workspace_dir = c.value;
    } else {
      // One row checks both database sections. The control plane's `database` is a plain member,
      // so only the outer records need creating.
      config.database.emplace().data_dir = c.value;
      config.control_plane.emplace().database.data_dir = c.value;
    }
    resolve_config_relative_paths(c.config_path, config);
    const std::string where = c.config_path + " | " + c.value;
    if (c.workspace) {
      EXPECT_EQ(config.workspace_dir, c.expected) << where;
    } else {
      EXPECT_EQ(config.database->data_dir, c.expected) << where;
      EXPECT_EQ(config.control_plane->database.data_dir, c.expected) << where;
    }
  }

  // Absent settings stay absent; the conversion gives workspace_dir its default.
  FileConfig empty;
  // The section is present but its setting is not, and there is no control plane at all; resolving
  // has to accept both.
  empty.database.emplace();
  resolve_config_relative_paths("/etc/node/node.yaml", empty);
  EXPECT_FALSE(empty.database->data_dir);
  EXPECT_FALSE(empty.workspace_dir);
}

}  // namespace
}  // namespace kovra::config
