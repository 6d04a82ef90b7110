/*
 * Checks read_file_config mostly by turning results into text: a document goes in, and either a
 * rendering of the whole FileConfig or `!` plus the error message comes out. The dump overloads
 * build that rendering from the inner sections outwards, read puts parsing and rendering in one
 * try, and run compares a table of cases through matches. The table tests leave the place of an
 * error open; the tests towards the end pin complete messages, positions and unknown keys, and
 * check that secrets stay out of error texts. The tests share helpers but no mutable state, so
 * their order does not matter.
 */
#include "config/file_config.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::config {
namespace {

// ---- a compact, complete rendering of the file form, for expected values -------------------

std::string q(const std::string& text) { return "\"" + text + "\""; }

// The two forms get different marks, so a literal cannot pass for a reference: `lit(12345)`
// against `ref(env,DB_URL)`. The texts are not quoted, but the brackets still show stray spaces,
// as in `ref( gcp, K )`.
std::string secret(const FileSecret& value) {
  if (const auto* literal = std::get_if<std::string>(&value)) return "lit(" + *literal + ")";
  const auto& reference = std::get<FileSecretRef>(value);
  return "ref(" + reference.source + "," + reference.key + ")";
}

// An unset field adds nothing, while an empty text adds `default_provider=""`. That is how the
// cases tell a null or missing key from a key that holds an empty string.
void field(std::vector<std::string>& out, const char* name, const std::optional<std::string>& v) {
  if (v) out.push_back(std::string(name) + "=" + q(*v));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // The separator depends on whether `out` is still empty, so the parts a and b give `a b` with no
  // space at either end. The callers pass no empty parts; an empty first one would lose the space
  // after it.
  for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

// Fields are printed in a fixed order, not in that of the file: `{driver: sqlite, data_dir: d}`
// renders with `data_dir` first, and expected texts must follow.
std::string dump(const DatabaseConfigWrapper& database) {
  std::vector<std::string> parts;
  field(parts, "data_dir", database.data_dir);
  field(parts, "driver", database.driver);
  if (database.url) parts.push_back("url=" + secret(*database.url));
  return "database{" + joined(parts) + "}";
}

std::string dump(const SchedulerCallbackAuthConfigWrapper& auth) {
  if (const auto* shared =
          std::get_if<SchedulerCallbackAuthConfigWrapper::SharedSecret>(&auth.value)) {
    return "shared_secret{token=" + secret(shared->token) + "}";
  }
  // Takes for granted that what is not the first alternative is this one. If the variant gained a
  // third, std::get would throw std::bad_variant_access, which read does not catch, so the test
  // would fail until a branch is added here.
  const auto& oidc = std::get<SchedulerCallbackAuthConfigWrapper::GoogleOidc>(auth.value);
  std::vector<std::string> parts{"audience=" + q(oidc.audience)};
  field(parts, "service_account_email", oidc.service_account_email);
  return "google_oidc{" + joined(parts) + "}";
}

std::string dump(const SchedulerConfigWrapper& scheduler) {
  const auto& cloud_tasks = std::get<SchedulerConfigWrapper::CloudTasks>(scheduler.value);
  std::vector<std::string> parts;
  field(parts, "project_id", cloud_tasks.project_id);
  field(parts, "location", cloud_tasks.location);
  field(parts, "queue", cloud_tasks.queue);
  field(parts, "target_url", cloud_tasks.target_url);
  if (cloud_tasks.callback_auth)
    parts.push_back("callback_auth=" + dump(*cloud_tasks.callback_auth));
  return "cloud_tasks{" + joined(parts) + "}";
}

// Prints the alternative's name along with each of its fields, so a provider word wired to the
// wrong struct, or a key to the wrong member, shows up even though three of the four structs have
// the same members.
std::string dump(const FileProviderConfig& provider) {
  using P = FileProviderConfig;
  if (const auto* p = std::get_if<P::Openai>(&provider.value)) {
    return "openai{model=" + q(p->model) + " api_key=" + secret(p->api_key) + "}";
  }
  if (const auto* p = std::get_if<P::Anthropic>(&provider.value)) {
    return "anthropic{model=" + q(p->model) + " api_key=" + secret(p->api_key) + "}";
  }
  if (const auto* p = std::get_if<P::Google>(&provider.value)) {
    return "google{model=" + q(p->model) + " api_key=" + secret(p->api_key) + "}";
  }
  const auto& p = std::get<P::OpenaiCompatible>(provider.value);
  return "openai_compatible{base_url=" + q(p.base_url) + " model=" + q(p.model) +
         " api_key=" + secret(p.api_key) + "}";
}

// Renders the fields that are set and nothing for the others, so an expected text of `""` states
// that the document set nothing at all, not merely that reading succeeded. An absent `providers`
// and an empty one look the same.
std::string dump(const FileConfig& config) {
  std::vector<std::string> parts;
  if (!config.providers.empty()) {
    std::vector<std::string> entries;
    for (const auto& [name, provider] : config.providers)
      entries.push_back(name + ":" + dump(provider));
    parts.push_back("providers{" + joined(entries) + "}");
  }
  if (config.database) parts.push_back(dump(*config.database));
  if (config.server) {
    parts.push_back("server{host=" + q(config.server->host) +
                    " port=" + std::to_string(config.server->port) + "}");
  }
  field(parts, "default_provider", config.default_provider);
  field(parts, "workspace_dir", config.workspace_dir);
  if (config.control_plane) {
    const auto& control_plane = *config.control_plane;
    std::vector<std::string> inner{dump(control_plane.database)};
    std::string broker = "message_broker{driver=" + q(control_plane.message_broker.driver);
    if (!control_plane.message_broker.others.empty()) {
      broker += " others=";
      // Names only, each followed by a comma: keys a to f give `others=a,b,c,d,e,f,`. The order is
      // that of the std::map, sorted by name, and the values are not compared.
      for (const auto& [name, value] : control_plane.message_broker.others) broker += name + ",";
    }
    inner.push_back(broker + "}");
    if (control_plane.scheduler) inner.push_back("scheduler=" + dump(*control_plane.scheduler));
    parts.push_back("control_plane{" + joined(inner) + "}");
  }
  return joined(parts);
}

// ---- the case table ------------------------------------------------------------------------

constexpr Format Y = Format::yaml;
constexpr Format J = Format::json;
constexpr Format T = Format::toml;

std::string_view name_of(Format format) {
  switch (format) {
    case Format::yaml:
      return "yaml";
    case Format::json:
      return "json";
    case Format::toml:
      return "toml";
  }
  return "?";
}

// The texts are views and own nothing. Literals are fine, and a string put together inside the
// `run({...})` call lives until that call returns; a case kept longer needs its strings in
// variables that outlive it, as in the Scheduler test.
struct Case {
  Format format;
  std::string_view document;
  // The rendered file form, or "!" followed by the schema message the reading fails with (the
  // error text is that message, then optionally the field path and the position).
  std::string_view expected;
};

// Brings both outcomes into one string. A rendering is empty or starts with a section or field
// name, so a leading `!` can only mean a failure. Only Error is caught: an exception of another
// type leaves the test body, and googletest reports it.
std::string read(Format format, std::string_view document) {
  try {
    return dump(read_file_config(format, document));
  } catch (const Error& error) {
    return std::string("!") + error.what();
  }
}

// Whether `actual` is `expected`, or for a failure `expected` followed by location details.
bool matches(std::string_view actual, std::string_view expected) {
  if (expected.empty() || expected.front() != '!') return actual == expected;
  if (actual.substr(0, expected.size()) != expected) return false;
  const std::string_view rest = actual.substr(expected.size());
  // What is left must be empty or begin the location, so a cut-off expectation does not pass:
  // `expected u3` against `expected u32 in ...` leaves `2 in ...` and fails, while `missing field`
  // with the right name passes whatever path and position follow.
  return rest.empty() || rest.substr(0, 4) == " in " || rest.substr(0, 4) == " at ";
}

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string actual = read(c.format, c.document);
    // EXPECT, not ASSERT, so one bad case does not hide those after it. The comparison is reduced
    // to a bool, so the document and both texts are streamed in by hand to make a failure
    // readable.
    EXPECT_TRUE(matches(actual, c.expected))
        << name_of(c.format) << " document:\n"
        << c.document << "\nexpected: " << c.expected << "\nactual:   " << actual;
  }
}

// Names the words in the order of the variants in provider_tagged; a provider added or moved there
// changes this text too.
constexpr std::string_view kProviderWords =
    "one of `openai`, `anthropic`, `google`, `openai_compatible`";

// Covers the ordinary sections and how keys are matched. Duplicates are found at different levels:
// YAML refuses a repeated `server` but lets a repeated unknown `foo` pass, while in TOML even a
// repeated unknown `a` fails, and the message says `duplicate key` in place of `duplicate field`.
TEST(FileConfigReader, Sections) {
  // When both `database` and `message_broker` are missing, `database` is the one reported. The
  // broker case with keys a to f shows that each kind of value is kept, null included. The list
  // `[a, 1]` for `server` is refused because the format is YAML; SequenceForms covers the formats
  // that accept it.
  run({
      {Y, "server:\n  host: 0.0.0.0\n  port: 8080\n", R"(server{host="0.0.0.0" port=8080})"},
      {J, R"({"server": {"host": "0.0.0.0", "port": 8080}})",
       R"(server{host="0.0.0.0" port=8080})"},
      {T, "[server]\nhost = \"0.0.0.0\"\nport = 8080\n", R"(server{host="0.0.0.0" port=8080})"},
      {Y, "server:\n  port: 8080\n", "!missing field `host`"},
      {J, R"({"server": {"port": 8080}})", "!missing field `host`"},
      {T, "[server]\nport = 8080\n", "!missing field `host`"},
      {Y, "server:\n  host: a\n", "!missing field `port`"},
      // Keys are compared exactly; unknown keys are skipped whatever they hold.
      {Y, "Server:\n  host: x\n", ""},
      {J, R"({"Server": 1, "server ": [1, {"a": null}]})", ""},
      {T, "Server = 5\n", ""},
      {Y, "0: x\n~: y\n", ""},
      {Y, "foo: 1\nfoo: 2\n", ""},
      {Y, "? [a]\n: 1\n", "!invalid type: sequence, expected field identifier"},
      // Repeated fields.
      {Y, "server: {host: a, port: 1}\nserver: {host: b, port: 2}\n", "!duplicate field `server`"},
      {J, R"({"server": {"host": "a", "port": 1}, "server": {"host": "b", "port": 2}})",
       "!duplicate field `server`"},
      {Y, "default_provider: ~\ndefault_provider: x\n", "!duplicate field `default_provider`"},
      {J, R"({"server": {"host": "a", "host": "b", "port": 1}})", "!duplicate field `host`"},
      {T, "a = 1\na = 2\n", "!duplicate key `a` in document root"},
      {T, "[server]\nhost = 'a'\nhost = 'b'\n", "!duplicate key `host` in table `server`"},
      {T, "[server]\nhost = 'a'\n[server]\n", "!duplicate key `server` in document root"},
      // control_plane and message_broker.
      {Y, "control_plane:\n  scheduler: {driver: cloud_tasks}\n", "!missing field `database`"},
      {Y, "control_plane:\n  database: {driver: sqlite}\n", "!missing field `message_broker`"},
      {Y,
       "control_plane:\n  database: {driver: sqlite}\n  message_broker:\n    driver: x\n"
       "    a: text\n    b: 5\n    c: true\n    d: ~\n    e: [1, 2]\n    f: {g: h}\n",
       R"(control_plane{database{driver="sqlite"} message_broker{driver="x" others=a,b,c,d,e,f,}})"},
      {J, R"({"control_plane": {"database": {}, "message_broker": {"x": 1}}})",
       "!missing field `driver`"},
      {J, R"({"control_plane": {"database": {}, "message_broker": ["x"]}})",
       "!invalid type: sequence, expected struct MessageBrokerConfigWrapper"},
      {Y, "control_plane:\n  database: {}\n  message_broker: {driver: a, driver: b}\n",
       "!duplicate field `driver`"},
      // Section values of the wrong kind.
      {Y, "server: 5\n", "!invalid type: integer `5`, expected struct ServerConfigWrapper"},
      {Y, "server: [a, 1]\n", "!invalid type: sequence, expected struct ServerConfigWrapper"},
      {J, R"({"control_plane": true})",
       "!invalid type: boolean `true`, expected struct ControlPlaneConfigWrapper"},
      {Y, "5\n", "!invalid type: integer `5`, expected struct FileConfig"},
      {Y, "[1]\n", "!invalid type: sequence, expected struct FileConfig"},
      {J, "null", "!invalid type: null, expected struct FileConfig"},
      {Y, "providers: [a]\n", "!invalid type: sequence, expected a map"},
      // Aliases read as their anchor.
      {Y, "base: &db {driver: sqlite, data_dir: d}\ndatabase: *db\n",
       R"(database{data_dir="d" driver="sqlite"})"},
  });
}

// A YAML key with nothing after it is not the same as an explicit null. For the required
// `control_plane.database`, `database:` reads as an empty section and `database: ~` fails. This
// does not help `message_broker:`, whose empty section lacks `driver`, nor a provider `a:`, which
// fails as a null does.
TEST(FileConfigReader, AbsentAndNull) {
  // Optional fields take the spellings of null as unset, but a quoted `'null'` is text.
  // `providers` has a default instead of being optional, so `providers:` passes and `providers: ~`
  // does not. A tag wins over the look of a scalar: `!!str 5` is the text 5, and `!!null x` is an
  // error.
  run({
      {Y, "control_plane:\n  database:\n  message_broker: {driver: x}\n",
       R"(control_plane{database{} message_broker{driver="x"}})"},
      {Y, "control_plane:\n  database: ~\n  message_broker: {driver: x}\n",
       "!invalid type: unit value, expected struct DatabaseConfigWrapper"},
      {Y, "control_plane:\n  database: null\n  message_broker: {driver: x}\n",
       "!invalid type: unit value, expected struct DatabaseConfigWrapper"},
      {J, R"({"control_plane": {"database": null, "message_broker": {"driver": "x"}}})",
       "!invalid type: null, expected struct DatabaseConfigWrapper"},
      {Y, "control_plane:\n  database: {}\n  message_broker:\n", "!missing field `driver`"},
      {Y, "providers:\n", ""},
      {Y, "providers: ~\n", "!invalid type: unit value, expected a map"},
      {J, R"({"providers": null})", "!invalid type: null, expected a map"},
      {Y, "server:\ndatabase: ~\ndefault_provider: Null\nworkspace_dir: NULL\ncontrol_plane:\n",
       ""},
      {J, R"({"server": null, "database": null, "workspace_dir": null, "control_plane": null})",
       ""},
      {Y, "default_provider: 'null'\n", R"(default_provider="null")"},
      {Y, "default_provider: \"\"\n", R"(default_provider="")"},
      {T, "default_provider = \"\"\n", R"(default_provider="")"},
      {Y, "default_provider: !!null\n", ""},
      {Y, "default_provider: !!null ~\n", ""},
      {Y, "default_provider: !!null x\n", "!invalid value: string, expected null"},
      {Y, "default_provider: !!str 5\n", R"(default_provider="5")"},
      {Y, "database:\n  url: ~\n", "database{}"},
      {J, R"({"database": {"url": null}})", "database{}"},
      {Y, "providers:\n  a: {type: openai, model: m, api_key: ~}\n",
       "!data did not match any variant of untagged enum FileSecret"},
      {J, R"({"providers": {"a": {"type": "openai", "model": "m", "api_key": null}}})",
       "!data did not match any variant of untagged enum FileSecret"},
      {Y, "providers:\n  a: ~\n",
       "!invalid type: unit value, expected internally tagged enum FileProviderConfig"},
      {Y, "providers:\n  a:\n",
       "!invalid type: unit value, expected internally tagged enum FileProviderConfig"},
      {J, R"({"providers": {"a": null}})",
       "!invalid type: null, expected internally tagged enum FileProviderConfig"},
      {J,
       R"({"control_plane": {"database": {}, "message_broker": {"driver": "x"}, "scheduler": null}})",
       R"(control_plane{database{} message_broker{driver="x"}})"},
  });
}

// The same value reads differently by place. At the root, YAML `default_provider: 5` gives the
// text `5`, and `1.50` keeps its last zero because the text is taken as written, but `model: 4`
// inside a provider fails. `host: ~` gives the text `~`, since a required text has no unset state.
TEST(FileConfigReader, TextAndNumbers) {
  // The port is read as a plain 32-bit number: 4294967295, which is 2^32 - 1, passes and
  // 4294967296 does not. YAML hexadecimal works, `0x1F` being 31. For -1 the wording depends on
  // the format: `invalid type` in YAML, `invalid value` in JSON and TOML. The last case pins how a
  // quoted string is escaped in a message.
  run({
      // Text fields read directly take the text of any YAML scalar; elsewhere only strings.
      {Y, "default_provider: 5\n", R"(default_provider="5")"},
      {Y, "default_provider: true\nworkspace_dir: 1.50\n",
       R"(default_provider="true" workspace_dir="1.50")"},
      {T, "default_provider = 5\n", "!invalid type: integer `5`, expected a string"},
      {J, R"({"default_provider": 5})", "!invalid type: integer `5`, expected a string"},
      {J, R"({"default_provider": 1.5})", "!invalid type: floating point `1.5`, expected a string"},
      {J, R"({"default_provider": {"a": 1}})", "!invalid type: map, expected a string"},
      {Y, "server: {host: 8080, port: 1}\n", R"(server{host="8080" port=1})"},
      {Y, "server: {host: ~, port: 1}\n", R"(server{host="~" port=1})"},
      {Y, "server: {host: [a], port: 1}\n", "!invalid type: sequence, expected a string"},
      {J, R"({"server": {"host": null, "port": 1}})", "!invalid type: null, expected a string"},
      // The port.
      {T, "[server]\nhost = 'h'\nport = 4294967295\n", R"(server{host="h" port=4294967295})"},
      {T, "[server]\nhost = 'h'\nport = 4294967296\n",
       "!invalid value: integer `4294967296`, expected u32"},
      {J, R"({"server": {"host": "h", "port": 4294967296}})",
       "!invalid value: integer `4294967296`, expected u32"},
      {Y, "server: {host: h, port: 4294967296}\n",
       "!invalid value: integer `4294967296`, expected u32"},
      {Y, "server: {host: h, port: 99999999999999999999}\n",
       "!invalid value: integer `99999999999999999999`, expected u32"},
      {Y, "server: {host: h, port: 0x1F}\n", R"(server{host="h" port=31})"},
      {Y, "server: {host: h, port: -1}\n", "!invalid type: integer `-1`, expected u32"},
      {J, R"({"server": {"host": "h", "port": -1}})", "!invalid value: integer `-1`, expected u32"},
      {T, "server = { host = 'h', port = -1 }\n", "!invalid value: integer `-1`, expected u32"},
      {Y, "server: {host: h, port: '8080'}\n", "!invalid type: string \"8080\", expected u32"},
      {Y, "server: {host: h, port: 8080.0}\n",
       "!invalid type: floating point `8080.0`, expected u32"},
      {Y, "server: {host: h, port: ~}\n", "!invalid type: unit value, expected u32"},
      {J, R"({"server": {"host": "h", "port": null}})", "!invalid type: null, expected u32"},
      {J, R"({"server": {"host": "h", "port": 1e30}})",
       "!invalid type: floating point `1000000000000000000000000000000.0`, expected u32"},
      {J, R"({"server": {"host": "h", "port": true}})",
       "!invalid type: boolean `true`, expected u32"},
      // Text inside the tagged sections must be a string in every format.
      {Y, "providers:\n  a: {type: openai, model: 4, api_key: k}\n",
       "!invalid type: integer `4`, expected a string"},
      {Y, "providers:\n  a: {type: openai, model: '4', api_key: k}\n",
       R"(providers{a:openai{model="4" api_key=lit(k)}})"},
      {Y, "providers:\n  a: {type: openai, model: true, api_key: k}\n",
       "!invalid type: boolean `true`, expected a string"},
      // A string met is written in double quotes with escapes.
      {J, R"({"server": {"host": "h", "port": "a\"b\\\n\u0001"}})",
       R"(!invalid type: string "a\"b\\\n\u{1}", expected u32)"},
  });
}

// The tag may come anywhere in its section: with `model` before `type` the provider still reads.
// Entries met before the tag wait until the variant is known, while a bad tag word is reported at
// once, so `{model: 4, type: OpenAI}` complains about the word and not about the 4.
TEST(FileConfigReader, TaggedSections) {
  const std::string unknown_provider =
      "!unknown variant `OpenAI`, expected " + std::string(kProviderWords);
  // Integer keys in YAML count as field positions: `{type: openai, 0: m, 1: k}` fills `model` and
  // `api_key`, and `0` next to `model` is a duplicate. The 7, past the last field, and the quoted
  // `'0'` are skipped as unknown. JSON keys are text, so `"0"` there leaves `model` missing. An
  // enum tag such as `!x` is refused even under the unknown key `unused`.
  run({
      {Y, "providers:\n  a: {model: m, type: openai, api_key: k}\n",
       R"(providers{a:openai{model="m" api_key=lit(k)}})"},
      {J, R"({"providers": {"g": {"type": "google", "model": "m", "api_key": "k"}}})",
       R"(providers{g:google{model="m" api_key=lit(k)}})"},
      {T, "[providers.c]\ntype = 'anthropic'\nmodel = 'm'\napi_key = 'k'\n",
       R"(providers{c:anthropic{model="m" api_key=lit(k)}})"},
      // A repeated provider name keeps the later entry.
      {Y,
       "providers:\n  a: {type: openai, model: m1, api_key: k1}\n"
       "  a: {type: anthropic, model: m2, api_key: k2}\n",
       R"(providers{a:anthropic{model="m2" api_key=lit(k2)}})"},
      {J,
       R"({"providers": {"a": {"type": "openai", "model": "1", "api_key": "k"}, "a": {"type": "google", "model": "2", "api_key": "k"}}})",
       R"(providers{a:google{model="2" api_key=lit(k)}})"},
      {Y, "providers:\n  5: {type: openai, model: m, api_key: k}\n",
       R"(providers{5:openai{model="m" api_key=lit(k)}})"},
      // Variant words.
      {Y, "providers:\n  a: {type: OpenAI, model: m, api_key: k}\n", unknown_provider},
      {T, "[providers.a]\ntype = 'OpenAI'\n", unknown_provider},
      {Y, "providers:\n  a: {type: 0, model: m, api_key: k}\n",
       "!unknown variant `0`, expected " + std::string(kProviderWords)},
      {J, R"({"providers": {"a": {"type": 1}}})",
       "!invalid type: integer `1`, expected variant identifier"},
      {T, "[providers.a]\ntype = 1\n", "!invalid type: integer `1`, expected variant identifier"},
      {Y, "providers:\n  a: {type: [openai]}\n",
       "!invalid type: sequence, expected variant identifier"},
      {Y,
       "control_plane:\n  database: {}\n  message_broker: {driver: x}\n  scheduler: {driver: "
       "local_sqlite}\n",
       "!unknown variant `local_sqlite`, expected `cloud_tasks`"},
      {Y,
       "control_plane:\n  database: {}\n  message_broker: {driver: x}\n  scheduler:\n    driver: "
       "cloud_tasks\n    callback_auth: {type: bogus}\n",
       "!unknown variant `bogus`, expected `shared_secret` or `google_oidc`"},
      // The word is read when met: a bad word is reported before bad entries.
      {Y, "providers:\n  a: {model: 4, type: OpenAI}\n", unknown_provider},
      {Y, "providers:\n  a: {type: openai, model: m, type: openai, api_key: k}\n",
       "!duplicate field `type`"},
      {Y, "providers:\n  a: {Type: openai, model: m, api_key: k}\n", "!missing field `type`"},
      {J, R"({"providers": {"a": {"model": "m", "api_key": "k"}}})", "!missing field `type`"},
      {Y, "providers:\n  a: {type: openai, api_key: k}\n", "!missing field `model`"},
      {Y, "providers:\n  a: {type: openai, model: m}\n", "!missing field `api_key`"},
      {Y, "providers:\n  a: {type: openai_compatible, api_key: k}\n", "!missing field `base_url`"},
      {Y, "providers:\n  a: {type: openai, model: m, model: n, api_key: k}\n",
       "!duplicate field `model`"},
      // Inside tagged sections YAML keys keep their type: an integer is a field position.
      {Y, "providers:\n  a: {type: openai, 0: m, 1: k}\n",
       R"(providers{a:openai{model="m" api_key=lit(k)}})"},
      {Y, "providers:\n  a: {type: openai, model: m, 0: n, api_key: k}\n",
       "!duplicate field `model`"},
      {Y, "providers:\n  a: {type: openai, model: m, api_key: k, 7: z, '0': y}\n",
       R"(providers{a:openai{model="m" api_key=lit(k)}})"},
      {Y, "providers:\n  a: {type: openai, true: 1, model: m, api_key: k}\n",
       "!invalid type: boolean `true`, expected field identifier"},
      {Y, "providers:\n  a: {type: openai, -1: 1, model: m, api_key: k}\n",
       "!invalid type: integer `-1`, expected field identifier"},
      {Y, "providers:\n  a: {type: openai, 1.5: 1, model: m, api_key: k}\n",
       "!invalid type: floating point `1.5`, expected field identifier"},
      {Y, "providers:\n  a: {type: openai, ~: 1, model: m, api_key: k}\n",
       "!invalid type: unit value, expected field identifier"},
      {Y, "providers:\n  a: {type: openai, [x]: 1, model: m, api_key: k}\n",
       "!invalid type: sequence, expected field identifier"},
      {J, R"({"providers": {"a": {"type": "openai", "0": "m", "api_key": "k"}}})",
       "!missing field `model`"},
      // Other kinds of value.
      {Y, "providers:\n  a: []\n", "!missing field `type`"},
      {Y, "providers:\n  a: 5\n",
       "!invalid type: integer `5`, expected internally tagged enum FileProviderConfig"},
      // YAML enum tags inside a tagged section.
      {Y, "providers:\n  a: {type: openai, model: !x m, api_key: k}\n",
       "!untagged and internally tagged enums do not support enum input"},
      {Y, "providers:\n  a: {type: openai, model: m, api_key: k, unused: [!x 1]}\n",
       "!untagged and internally tagged enums do not support enum input"},
      {Y,
       "control_plane:\n  database: {}\n  message_broker: {driver: x}\n  scheduler:\n    driver: "
       "cloud_tasks\n    callback_auth: {type: shared_secret, token: !env T}\n",
       "!untagged and internally tagged enums do not support enum input"},
  });
}

// Looks at a tagged section nested in another, where the rules for the tag differ from the outer
// level: `callback_auth: {type: 1}` picks a variant by number in YAML and JSON, whereas a provider
// with `type: 0` in YAML is told that the word `0` is unknown. TOML refuses the number at both
// levels.
TEST(FileConfigReader, Scheduler) {
  const std::string cp = "control_plane:\n  database: {}\n  message_broker: {driver: x}\n";
  // Left open after `scheduler`: each JSON case supplies the value and then two more braces, for
  // `control_plane` and the root.
  const std::string cp_json =
      R"({"control_plane": {"database": {}, "message_broker": {"driver": "x"}, "scheduler": )";
  const std::string cp_toml =
      "[control_plane.database]\n[control_plane.message_broker]\ndriver = 'x'\n";
  // The brace of `control_plane` is still open here, which is why the expected texts end in one
  // more, as in prefix plus `cloud_tasks{}}`.
  const std::string prefix = R"(control_plane{database{} message_broker{driver="x"} scheduler=)";
  // In the list form the word comes first and the fields follow by position. `[cloud_tasks]` alone
  // has 0 of 5 fields and fails, though `{driver: cloud_tasks}` is complete: a map may omit
  // optional fields, a list may not. Likewise `[1, a]` fails and `[1, a, ~]` reads, the null
  // standing for the optional email.
  const std::vector<std::string> docs = {
      cp + "  scheduler: {driver: cloud_tasks}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: ~}\n",
      cp + "  scheduler: {driver: cloud_tasks, project_id: p, location: l, queue: q, target_url: "
           "t}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: 5}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: {type: 1, audience: a}}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: {type: 0, token: t}}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: {type: 2}}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: {type: -1}}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: {type: shared_secret}}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: {type: google_oidc}}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: {type: google_oidc, audience: a, "
           "service_account_email: e}}\n",
      cp + "  scheduler: {driver: cloud_tasks, project_id: 5}\n",
      cp + "  scheduler: [cloud_tasks]\n",
      cp + "  scheduler: [cloud_tasks, p, ~, q, ~, [shared_secret, tok]]\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: [shared_secret]}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: [shared_secret, a, b]}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: [1, a, ~]}\n",
      cp + "  scheduler: {driver: cloud_tasks, callback_auth: [1, a]}\n",
      cp + "  scheduler: {}\n",
      cp_json + R"({"driver": "cloud_tasks", "callback_auth": {"type": 1, "audience": "a"}}}})",
      cp_json + R"({"driver": "cloud_tasks", "callback_auth": {"type": true}}}})",
      cp_json + R"({"driver": "cloud_tasks", "callback_auth": null}}})",
      cp_toml +
          "[control_plane.scheduler]\ndriver = 'cloud_tasks'\ncallback_auth = { type = 1, audience "
          "= 'a' }\n",
      cp_toml +
          "[control_plane.scheduler]\ndriver = 'cloud_tasks'\ncallback_auth = { type = "
          "'shared_secret', token = { source = 'env', key = 'T' } }\n",
  };
  // Entry i is the result of `docs[i]`, so a case added, removed or moved in one list needs the
  // same change in the other. Of the number tags, 0 and 1 are positions in callback_auth_tagged, 2
  // is past the end and gives `0 <= i < 2`, and -1 is not taken as an index at all.
  const std::vector<std::string> expected = {
      prefix + "cloud_tasks{}}",
      prefix + "cloud_tasks{}}",
      prefix + R"(cloud_tasks{project_id="p" location="l" queue="q" target_url="t"}})",
      "!invalid type: integer `5`, expected internally tagged enum "
      "SchedulerCallbackAuthConfigWrapper",
      prefix + R"(cloud_tasks{callback_auth=google_oidc{audience="a"}}})",
      prefix + "cloud_tasks{callback_auth=shared_secret{token=lit(t)}}}",
      "!invalid value: integer `2`, expected variant index 0 <= i < 2",
      "!invalid type: integer `-1`, expected variant identifier",
      "!missing field `token`",
      "!missing field `audience`",
      prefix + R"(cloud_tasks{callback_auth=google_oidc{audience="a" service_account_email="e"}}})",
      "!invalid type: integer `5`, expected a string",
      "!invalid length 0, expected struct variant SchedulerConfigWrapper::CloudTasks with 5 "
      "elements",
      prefix +
          R"(cloud_tasks{project_id="p" queue="q" callback_auth=shared_secret{token=lit(tok)}}})",
      "!invalid length 0, expected struct variant SchedulerCallbackAuthConfigWrapper::SharedSecret "
      "with 1 element",
      "!invalid length 2, expected 1 element in sequence",
      prefix + R"(cloud_tasks{callback_auth=google_oidc{audience="a"}}})",
      "!invalid length 1, expected struct variant SchedulerCallbackAuthConfigWrapper::GoogleOidc "
      "with 2 elements",
      "!missing field `driver`",
      prefix + R"(cloud_tasks{callback_auth=google_oidc{audience="a"}}})",
      "!invalid type: boolean `true`, expected variant identifier",
      prefix + "cloud_tasks{}}",
      "!invalid type: integer `1`, expected variant identifier",
      prefix + "cloud_tasks{callback_auth=shared_secret{token=ref(env,T)}}}",
  };
  // ASSERT stops the test here: the loop indexes `expected` by the size of `docs` and would read
  // past the end of a shorter list.
  ASSERT_EQ(docs.size(), expected.size());
  std::vector<Case> cases;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // The first character decides: `{` is JSON, `[` is TOML and the rest YAML. This holds because
    // cp_json starts with a brace, cp_toml with a table header and cp with a key, so a new case
    // must start in one of these ways.
    const Format format = docs[i].front() == '{' ? J : docs[i].front() == '[' ? T : Y;
    cases.push_back({format, docs[i], expected[i]});
  }
  run(cases);
}

// Only a string counts as a literal secret, so YAML `12345` and `true` fail while `'12345'` in
// quotes passes. `default_provider` is laxer and takes the text of such a scalar.
TEST(FileConfigReader, Secrets) {
  constexpr std::string_view kUntagged =
      "!data did not match any variant of untagged enum FileSecret";
  // A missing or repeated key, a number for a text, and one list element too few or too many give
  // the same message. Only an enum tag has its own, because it is checked before the attempts. An
  // unknown key such as `other` does no harm to a reference.
  run({
      {Y, "database:\n  url: 12345\n", kUntagged},
      {Y, "database:\n  url: '12345'\n", "database{url=lit(12345)}"},
      {Y, "database:\n  url: \"null\"\n", "database{url=lit(null)}"},
      {Y, "database:\n  url: true\n", kUntagged},
      {Y, "database:\n  url: {source: env, key: DB_URL}\n", "database{url=ref(env,DB_URL)}"},
      {Y, "database:\n  url: [gcp, projects/p/secrets/s/versions/1]\n",
       "database{url=ref(gcp,projects/p/secrets/s/versions/1)}"},
      {Y, "database:\n  url: {key: K, other: [1], source: Env}\n", "database{url=ref(Env,K)}"},
      {Y, "database:\n  url: {0: env, 1: K}\n", "database{url=ref(env,K)}"},
      {Y, "database:\n  url: {source: env, key: K, key: L}\n", kUntagged},
      {Y, "database:\n  url: {source: env}\n", kUntagged},
      {Y, "database:\n  url: {source: 5, key: K}\n", kUntagged},
      {Y, "database:\n  url: [env]\n", kUntagged},
      {Y, "database:\n  url: [env, K, extra]\n", kUntagged},
      {Y, "database:\n  url: !env DB_URL\n",
       "!untagged and internally tagged enums do not support enum input"},
      {T, "[database]\nurl = { source = 'env', key = 'DB_URL' }\n",
       "database{url=ref(env,DB_URL)}"},
      {T, "[database]\nurl = ['env', 'DB_URL']\n", "database{url=ref(env,DB_URL)}"},
      {T, "[database]\nurl = { source = 'env' }\n", kUntagged},
      {T, "[database]\nurl = 5\n", kUntagged},
      {J, R"({"database": {"url": "postgres://u@h/db"}})", "database{url=lit(postgres://u@h/db)}"},
      {J, R"({"database": {"url": ["env", "K"]}})", "database{url=ref(env,K)}"},
      {J, R"({"database": {"url": {"source": "env", "key": 5}}})", kUntagged},
      // The key and source words are kept exactly.
      {Y, "providers:\n  a: {type: openai, model: m, api_key: {source: ' gcp', key: ' K '}}\n",
       R"(providers{a:openai{model="m" api_key=ref( gcp, K )}})"},
  });
}

// Surplus elements are treated in three ways. A JSON record fails with `trailing characters`; a
// TOML record ignores them, so `['h', 8080, 'ignored']` reads; a tagged section counts them and
// fails. With too few, the message gives the number found: `["d", "sqlite"]` is length 2 where 3
// are expected.
TEST(FileConfigReader, SequenceForms) {
  run({
      {J, R"({"database": ["d", "sqlite", null]})", R"(database{data_dir="d" driver="sqlite"})"},
      {J, R"({"database": ["d", "sqlite"]})",
       "!invalid length 2, expected struct DatabaseConfigWrapper with 3 elements"},
      {J, R"({"database": ["d", "sqlite", null, 4]})", "!trailing characters"},
      {J, R"({"server": ["h", 1, 2]})", "!trailing characters"},
      {J, R"({"server": ["h", 80]})", R"(server{host="h" port=80})"},
      {T, "server = ['h', 8080]\n", R"(server{host="h" port=8080})"},
      {T, "server = ['h', 8080, 'ignored']\n", R"(server{host="h" port=8080})"},
      {T, "database = ['d', 'sqlite', 'u']\n",
       R"(database{data_dir="d" driver="sqlite" url=lit(u)})"},
      {T, "database = ['d', 'sqlite']\n",
       "!invalid length 2, expected struct DatabaseConfigWrapper with 3 elements"},
      {Y, "database: [d, sqlite, ~]\n",
       "!invalid type: sequence, expected struct DatabaseConfigWrapper"},
      {J, R"({"control_plane": [{}, {"driver": "x"}]})",
       "!invalid length 2, expected struct ControlPlaneConfigWrapper with 3 elements"},
      {J, R"({"control_plane": [{}, {"driver": "x"}, null]})",
       R"(control_plane{database{} message_broker{driver="x"}})"},
      // The root in JSON; `providers` has a default there.
      {J, "[]", "!invalid length 1, expected struct FileConfig with 6 elements"},
      {J, "[{}]", "!invalid length 1, expected struct FileConfig with 6 elements"},
      {J, R"([{}, null, null, "p", null, null])", R"(default_provider="p")"},
      {J, R"([{}, null, null, "p", null, null, 7])", "!trailing characters"},
      // Tagged sections in all three formats.
      {Y, "providers:\n  c: [openai_compatible, 'http://x', m, k]\n",
       R"(providers{c:openai_compatible{base_url="http://x" model="m" api_key=lit(k)}})"},
      {Y, "providers:\n  c: [openai_compatible, 'http://x', m]\n",
       "!invalid length 2, expected struct variant FileProviderConfig::OpenaiCompatible with 3 "
       "elements"},
      {Y, "providers:\n  c: [openai_compatible, 'http://x', m, k, extra]\n",
       "!invalid length 4, expected 3 elements in sequence"},
      {J, R"({"providers": {"c": ["openai_compatible", "u", "m", "k"]}})",
       R"(providers{c:openai_compatible{base_url="u" model="m" api_key=lit(k)}})"},
      {J, R"({"providers": {"c": ["openai", "m"]}})",
       "!invalid length 1, expected struct variant FileProviderConfig::Openai with 2 elements"},
      {T, "providers.c = ['openai_compatible', 'u', 'm', 'k', 'x']\n",
       "!invalid length 4, expected 3 elements in sequence"},
      {T, "providers.c = ['anthropic', 'm', ['env', 'KEY']]\n",
       R"(providers{c:anthropic{model="m" api_key=ref(env,KEY)}})"},
  });
}

// The reader sees a TOML date or time as a map, which explains these results: a text field reports
// `map`, `server` misses `host`, and `database`, having no required field, accepts it as an empty
// section. Under `providers` the entry of that map is taken for a provider, and its value is a
// string, so the message names a string.
TEST(FileConfigReader, TomlDateTimes) {
  run({
      {T, "default_provider = 1979-05-27\n", "!invalid type: map, expected a string"},
      {T, "server = { host = 'h', port = 07:32:00 }\n", "!invalid type: map, expected u32"},
      {T, "server = 1979-05-27T07:32:00Z\n", "!missing field `host`"},
      {T, "control_plane = 1979-05-27T07:32:00Z\n", "!missing field `database`"},
      {T, "database = 1979-05-27\n", "database{}"},
      {T,
       "[control_plane.database]\n[control_plane.message_broker]\ndriver = 'x'\n"
       "[control_plane]\nscheduler = 1979-05-27\n",
       "!missing field `driver`"},
      {T, "providers.a = 1979-05-27\n", "!missing field `type`"},
      {T, "providers = 1979-05-27\n",
       "!invalid type: string, expected internally tagged enum FileProviderConfig"},
      {T, "database = { url = 1979-05-27 }\n",
       "!data did not match any variant of untagged enum FileSecret"},
  });
}

TEST(FileConfigReader, Documents) {
  // No document and an empty document differ in YAML: an empty text or a lone comment fails with
  // EOF, `---` reads as an empty configuration, and an explicit `--- ~` is a null where a struct
  // is expected. In TOML an empty text is a valid document.
  run({
      {Y, "a: 1\n---\nb: 2\n",
       "!deserializing from YAML containing more than one document is not supported"},
      {Y, "", "!EOF while parsing a value"},
      {Y, "# only a comment\n", "!EOF while parsing a value"},
      {Y, "---\n", ""},
      {Y, "--- ~\n", "!invalid type: unit value, expected struct FileConfig"},
      {T, "", ""},
      {T, "# comment\n", ""},
      {J, "{}", ""},
      {J, " {}\n\t ", ""},
  });
  // JSON allows nothing but white space after the value; malformed text fails in every format.
  for (const auto& [format, document] :
       std::vector<std::pair<Format, std::string>>{{J, "{} x"},
                                                   {J, "{}{}"},
                                                   {J, ""},
                                                   {J, "{\"a\": }"},
                                                   {Y, "a: [1\n"},
                                                   {Y, "a: b: c\n"},
                                                   {T, "a = \n"},
                                                   {T, "[a\n"}}) {
    // Only the leading `!` is compared, so these cases state that reading fails and leave the
    // wording of the parsers open.
    EXPECT_EQ(read(format, document).front(), '!') << document;
  }
}

// Reading stops at the first bad value in document order, before any missing field.
TEST(FileConfigReader, FirstProblemInDocumentOrderWins) {
  // A missing field is noticed when its section ends. In `server: {port: x}` the bad port comes
  // first, although `host` is missing as well; in the last case `[server]` ends before the bad
  // `driver` is met, so the missing `host` wins. The field order in file_config_record plays no
  // part: `database` stands before `server` there, yet the first case reports the port.
  run({
      {Y, "server: {port: x}\ndatabase: 5\n", "!invalid type: string \"x\", expected u32"},
      {Y, "database: 5\nserver: {port: x}\n",
       "!invalid type: integer `5`, expected struct DatabaseConfigWrapper"},
      {J, R"({"workspace_dir": 1, "server": {}})", "!invalid type: integer `1`, expected a string"},
      {T, "workspace_dir = 1\n[server]\n", "!invalid type: integer `1`, expected a string"},
      {T, "[database]\ndriver = 5\n[server]\nport = 1\n",
       "!invalid type: integer `5`, expected a string"},
      {T, "[server]\nport = 1\n[database]\ndriver = 5\n", "!missing field `host`"},
  });
}

// These compare whole messages, so both path and position are pinned. Lines and columns count from
// 1: in the YAML case two spaces, `port:` and a space take columns 1 to 8, and the value starts at
// 9.
TEST(FileConfigReader, ErrorTextsNameTheFieldAndThePlace) {
  EXPECT_EQ(read(Y, "server:\n  host: h\n  port: -1\n"),
            "!invalid type: integer `-1`, expected u32 in `server.port` at line 3 column 9");
  // In JSON the position is where the number ends, not where it starts: the eleven digits take
  // columns 10 to 20 of the second line.
  EXPECT_EQ(read(J, "{\"server\": {\"host\": \"h\",\n \"port\": 99999999999}}"),
            "!invalid value: integer `99999999999`, expected u32 in `server.port` at line 2 "
            "column 20");
  EXPECT_EQ(
      read(T, "[server]\nhost = 'h'\nport = 4294967296\n"),
      "!invalid value: integer `4294967296`, expected u32 in `server.port` at line 3 column 8");
  // A missing field has no place of its own, so the path stops at `server`, and column 24 is the
  // brace that closes it.
  EXPECT_EQ(read(J, "{\"server\": {\"host\": \"h\"}}"),
            "!missing field `port` in `server` at line 1 column 24");
  EXPECT_EQ(read(Y, "providers:\n  main:\n    type: openai\n    model: [x]\n"),
            "!invalid type: sequence, expected a string in `providers.main.model` at line 4 "
            "column 12");
}

// A key that names no field is skipped, and its path in the file is reported, in document
// order; so are the other keys of message_broker, which the section keeps but the node never
// reads (a socket path written there is not the broker's socket).
TEST(FileConfigReader, UnknownKeysAreReportedWithTheirPath) {
  struct KeysCase {
    Format format;
    std::string_view document;
    std::vector<std::string> keys;
  };
  // An unknown section is reported once, by its own name: `Server` is listed, but not the `host`
  // and `port` inside it. Document order also runs through nesting, so `api_key.kye` comes before
  // the later sibling `api_kye`. A null value does not hide a key, as `extra` shows, and the last
  // case makes sure that known keys are not reported.
  const KeysCase cases[] = {
      {Y, "providres:\n  local: {}\n", {"providres"}},
      {Y, "Server: {host: h, port: 1}\ndefault_provider: a\n", {"Server"}},
      {Y,
       "providers:\n  local:\n    type: openai_compatible\n    base_url: u\n    model: m\n"
       "    api_key: {source: env, key: K, kye: L}\n    api_kye: x\n",
       {"providers.local.api_key.kye", "providers.local.api_kye"}},
      {Y,
       "control_plane:\n  database: {driver: sqlite, data_dir: d, pool: 3}\n"
       "  message_broker: {driver: local_socket, socket: /run/x.sock}\n"
       "  scheduler: {driver: cloud_tasks, queue: q, region: r}\n",
       {"control_plane.database.pool", "control_plane.message_broker.socket",
        "control_plane.scheduler.region"}},
      {J,
       R"({"server": {"host": "h", "port": 1, "tls": true}, "extra": null})",
       {"server.tls", "extra"}},
      {T,
       "workspace = 'w'\n[database]\ndriver = 'sqlite'\ndatadir = 'd'\n",
       {"workspace", "database.datadir"}},
      {Y, "default_provider: a\nworkspace_dir: w\n", {}},
  };
  for (const KeysCase& c : cases) {
    // A new list for each case, because read_file_config appends and would otherwise carry over
    // the keys of the case before.
    std::vector<std::string> keys;
    EXPECT_NO_THROW(read_file_config(c.format, c.document, &keys)) << c.document;
    EXPECT_EQ(keys, c.keys) << c.document;
  }
}

// Where a secret is not of one of its forms, the error says what the forms are, after the
// template's message, the path and the position.
TEST(FileConfigReader, ABrokenSecretSaysWhatASecretIs) {
  // The misspelt `kye` leaves `key` missing, but the message names neither and gives the accepted
  // forms instead. Column 40 is the opening brace of the reference, so the position is that of the
  // whole secret.
  EXPECT_EQ(read(Y, "providers:\n  a: {type: openai, model: m, api_key: {source: env, kye: K}}\n"),
            "!data did not match any variant of untagged enum FileSecret in "
            "`providers.a.api_key` at line 2 column 40 (a secret is a text, or a reference with "
            "the keys `source` (`env`, `gcp`, `keychain`, `aws` or `azure`) and `key`)");
}

// No error text quotes a secret, whatever path the failure takes.
TEST(FileConfigReader, ErrorsNeverQuoteSecrets) {
  // Each document of the first list contains this marker letter for letter. If it changes here it
  // must change there too, or the search below would find nothing whatever the messages say.
  constexpr std::string_view kSecret = "SECRET-7f3a";
  // Some type errors do quote the string they met, as `string "8080", expected u32` does for the
  // port. So the marker is put where a section or a map is expected, then into broken secrets, and
  // last into malformed text, where a parser could show an excerpt of the line.
  const std::vector<std::pair<Format, std::string>> documents = {
      // A secret written bare where a section was expected.
      {J, R"("SECRET-7f3a")"},
      {Y, "SECRET-7f3a\n"},
      {J, R"({"database": "SECRET-7f3a"})"},
      {Y, "database: SECRET-7f3a\n"},
      {T, "database = 'SECRET-7f3a'\n"},
      {J, R"({"control_plane": "SECRET-7f3a"})"},
      {Y, "control_plane:\n  database: SECRET-7f3a\n  message_broker: {driver: x}\n"},
      {Y, "control_plane:\n  database: {}\n  message_broker: SECRET-7f3a\n"},
      {Y, "providers: SECRET-7f3a\n"},
      {J, R"({"providers": {"openai": "SECRET-7f3a"}})"},
      {T, "providers.openai = 'SECRET-7f3a'\n"},
      {Y,
       "control_plane:\n  database: {}\n  message_broker: {driver: x}\n  scheduler: "
       "{driver: cloud_tasks, callback_auth: SECRET-7f3a}\n"},
      {Y,
       "control_plane:\n  database: {}\n  message_broker: {driver: x}\n  scheduler: "
       "SECRET-7f3a\n"},
      // Broken secret values.
      {Y, "database:\n  url: !!null SECRET-7f3a\n"},
      {Y, "database:\n  url: {source: env, key: [SECRET-7f3a]}\n"},
      {Y, "database:\n  url: {source: SECRET-7f3a}\n"},
      {Y, "database:\n  url: [SECRET-7f3a, K, x]\n"},
      {Y, "database:\n  url: !env SECRET-7f3a\n"},
      {J, R"({"providers": {"a": {"type": "openai", "model": "m", "api_key": ["SECRET-7f3a"]}}})"},
      {Y, "providers:\n  a: {type: openai, model: m, api_key: {key: SECRET-7f3a, key: x}}\n"},
      {Y, "providers:\n  a: {type: openai, model: m, api_key: SECRET-7f3a, extra: !x 1}\n"},
      {Y,
       "control_plane:\n  database: {}\n  message_broker: {driver: x}\n  scheduler: "
       "{driver: cloud_tasks, callback_auth: {type: shared_secret, token: [SECRET-7f3a, 1]}}\n"},
      // Secrets in text that is not well-formed.
      {J, R"({"database": {"url": "SECRET-7f3a)"},
      {J, R"({"database": {"url": SECRET-7f3a}})"},
      {J, "{\"database\": {\"url\": \"SECRET-7f3a\u0001\"}}"},
      {J, R"({"database": {"url": "SECRET-7f3a"} "x": 1})"},
      {T, "[database]\nurl = SECRET-7f3a\n"},
      {T, "[database]\nurl = \"SECRET-7f3a\n"},
      {T, "[database]\nurl = \"SECRET-7f3a\\q\"\n"},
      {Y, "database:\n  url: \"SECRET-7f3a\" x\n"},
      {Y, "database:\n  url: \"SECRET-7f3a\\q\"\n"},
      {Y, "database:\n  url: [SECRET-7f3a\n"},
      {Y, "database: {url: SECRET-7f3a\n"},
  };
  for (const auto& [format, document] : documents) {
    const std::string text = read(format, document);
    EXPECT_EQ(text.front(), '!') << document;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  // Numbers that only a parser's excerpt would show.
  for (const auto& [format, document] : std::vector<std::pair<Format, std::string>>{
           {T, "[database]\nurl = 918273645546372819\n"},
           {T, "[database]\nurl = 9182736455463728190001\n"},
           {J, R"({"database": {"url": 9182736455463728190001e999999}})"}}) {
    // The first number fits in 64 bits and is refused because a secret must be text. The second
    // has 22 digits, too many for a 64-bit integer, and the third has an exponent far beyond the
    // range of a double.
    const std::string text = read(format, document);
    EXPECT_EQ(text.front(), '!') << document;
    // Looks for the first twelve digits, which the three numbers share, so a message that quotes
    // only the start of one is caught too.
    EXPECT_EQ(text.find("918273645546"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kovra::config
