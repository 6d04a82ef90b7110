/*
 * Tests the stdio side of the MCP client, first the line reader alone and then whole listings and
 * calls against real child processes. The children are script servers run by the program that
 * KOVRA_REQUIRE_MCP_PEERS names, or plain commands such as sh and sleep that misbehave in a chosen
 * way. A test builds a connection config, adjusts the fixture's settings_ where it needs other
 * bounds, and goes through list(), call() or call_error(), which run the client's coroutines on
 * runtime_ and give back plain values to compare.
 */
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "connectors/mcp/auth_broker.h"
#include "connectors/mcp/client.h"
#include "connectors/mcp/stdio_transport.h"
#include "connectors/mcp/test_peers.h"
#include "net/client.h"
#include "testing/async.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "util/runtime.h"

namespace kovra::connectors::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// What the reader gives for `text` fed in pieces of `piece` bytes: each message as compact JSON,
// or "refused: {error}" once it throws.
std::vector<std::string> read_messages(std::string_view text, std::size_t piece,
                                       std::size_t max_bytes = 64) {
  StdioMessageReader reader(max_bytes);
  std::vector<std::string> read;
  try {
    // The reader is drained after each piece, as the transport does after each read, so messages
    // completed before a refusal are already in the result. A piece size of 0 would never get to
    // the end of a non-empty text.
    for (std::size_t at = 0; at < text.size(); at += piece) {
      reader.append(text.substr(at, piece));
      while (std::optional<json> message = reader.next()) read.push_back(message->dump());
    }
  } catch (const Error& e) {
    read.push_back(fmt::format("refused: {}", e.message()));
  }
  return read;
}

TEST(StdioMessageReaderTest, ReadsMessagesWhereverTheBytesAreCut) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  } cases[] = {
      {"one per line, CRLF too", "{\"id\":1}\n{\"id\":2}\r\n", {R"({"id":1})", R"({"id":2})"}},
      {"a batch's objects, in order",
       "[{\"id\":1},3,{\"id\":2}]\n",
       {R"({"id":1})", R"({"id":2})"}},
      {"blank, log and scalar lines skipped",
       " \t\nstarting\n42\n[]\n{\"a\":true}\n",
       {R"({"a":true})"}},
      {"a line without its end waits", "{\"id\":1}\n{\"id\"", {R"({"id":1})"}},
      {"a line past the bound",
       std::string(65, 'x') + "\n",
       {"refused: MCP server sent a message over 64 bytes"}},
      {"an unended start past the bound",
       std::string(65, ' '),
       {"refused: MCP server sent a message over 64 bytes"}},
  };
  for (const auto& c : cases) {
    // The cut decides which size check refuses the 65 x's. In single bytes the 65th trips the
    // check on an unfinished line. In threes, 63 bytes are still within the bound and the last
    // piece brings two x's and the newline, so the check on the finished line trips. Both must
    // give the same message.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.text.size()}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      EXPECT_EQ(read_messages(c.text, piece), c.messages);
    }
  }
}

// GoogleTest builds a new fixture for each test, so a change to settings_ ends with its test, but
// it does carry over from row to row within one.
class StdioClientTest : public ::testing::Test {
 protected:
  // The target is the program to start here; an HTTP config keeps the server's URL in the same
  // field. The name "test" is the one the expected error messages quote.
  McpConnectionConfig stdio_config(std::string program, std::vector<std::string> args) {
    McpConnectionConfig config;
    config.name = "test";
    config.server_ref = "test";
    config.transport = "stdio";
    config.target = std::move(program);
    config.args = std::move(args);
    return config;
  }

  McpConnectionConfig test_server(const std::string& node) {
    return stdio_config(node, {testing::test_server_script(), "stdio"});
  }

  std::vector<McpTool> list(McpConnectionConfig config) {
    return kovra::testing::run_bounded(
        runtime_, list_tools_for_config(std::move(config), settings_, tokens_), 60s);
  }

  std::string call(McpConnectionConfig config, std::string tool, json arguments) {
    return kovra::testing::run_bounded(
        runtime_,
        call_tool_for_config(std::move(config), std::move(tool), std::move(arguments), settings_,
                             tokens_),
        60s);
  }

  // Gives the error's text, or a marker that matches no expected message, so a call that wrongly
  // succeeds shows up in the comparison. Exceptions that are not an Error pass through and fail
  // the test.
  std::string call_error(McpConnectionConfig config, std::string tool, json arguments) {
    try {
      call(std::move(config), std::move(tool), std::move(arguments));
    } catch (const Error& error) {
      return error.message();
    }
    return "(no error)";
  }

  // Two threads let the two calls of the concurrency test run at the same time.
  util::Runtime runtime_{{.threads = 2}};
  // The default call_timeout of 300 s is longer than the 60 s that call() passes to run_bounded,
  // so a hanging call meets the shorter bound first.
  McpClientSettings settings_;
  AuthBrokerTokens tokens_{net::Client::create(), util::now_micros};
};

TEST_F(StdioClientTest, ListsEveryPageOfTools) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  const std::vector<McpTool> tools = list(test_server(node));
  std::vector<std::string> names;
  for (const McpTool& tool : tools) names.push_back(tool.name);
  // The exact order matters: pages are joined in the order they arrive, and a lost or repeated
  // page would change the list.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "env", "pid", "fail", "structured", "sleep",
                                             "page_1"}));
  EXPECT_EQ(tools[0].description, "Echoes the message");
  // This is "pid", whose description is expected as an empty string.
  EXPECT_EQ(tools[2].description, "");
  EXPECT_EQ(tools[0].input_schema["properties"]["message"]["type"], "string");
}

// A listing past either bound fails as a whole; within both it is kept whole.
TEST_F(StdioClientTest, BoundsTheNumberOfPagesAndTheBytesOfTheTools) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  // Each failing row crosses one bound and leaves the other wide, so the error shows which one was
  // met.
  const struct {
    std::size_t max_pages;
    std::size_t max_bytes;
    const char* error;  // empty: the listing succeeds
  } cases[] = {
      {2, 64 * 1024, "MCP server 'test' listed more than 2 pages of tools"},
      {100, 200,
       "MCP server 'test' listed more than 200 bytes of tools (KOVRA_MCP_LIST_MAX_BYTES)"},
      {100, 64 * 1024, ""},
  };
  for (const auto& row : cases) {
    settings_.max_list_pages = row.max_pages;
    settings_.max_list_bytes = row.max_bytes;
    try {
      EXPECT_EQ(list(test_server(node)).size(), 7u);
      // Reached only when the listing succeeded, so a row that expects an error fails here. In the
      // other direction, an unexpected error is compared with the empty text below and fails
      // there.
      EXPECT_STREQ(row.error, "");
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), row.error);
    }
  }
}

TEST_F(StdioClientTest, CallsToolsAndRendersTheirResults) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  // Null arguments stand for a call without any, which the script's echo tool reports. Each text
  // result ends in a blank line, and structured content follows as a JSON block indented by two.
  const struct {
    const char* tool;
    json arguments;
    std::string expected;
  } cases[] = {
      {"echo", {{"message", "hi"}}, "echo: hi\n\n"},
      {"echo", nullptr, "echo: undefined (no arguments)\n\n"},
      {"fail", json::object(), "it broke\n\n"},  // the error flag is not consulted
      {"structured", json::object(), "see below\n\n```json\n{\n  \"answer\": 42\n}\n```\n\n"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(call(test_server(node), row.tool, row.arguments), row.expected) << row.tool;
  }
  // Arguments must be an object or null. An array is refused, and the error names it as
  // describe_json_value does: "sequence".
  EXPECT_EQ(call_error(test_server(node), "echo", json::array({1})),
            "invalid type: sequence, expected a map");
  // rfind with position 0 tests for a prefix; only the start of the message is fixed here.
  EXPECT_EQ(call_error(test_server(node), "nope", json::object()).rfind("MCP error", 0), 0u);
}

TEST_F(StdioClientTest, TheChildSeesTheEnvironmentWithoutTheNodesSecrets) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  kovra::testing::ScopedEnv env;
  // Setting these after settings_ was built is fine: it holds only the names to withhold, and the
  // environment is read when a child starts.
  env.set("GATEWAY_JWT_SECRET", "gateway-secret")
      .set("KOVRA_JWT_SECRET", "jwt-secret")
      .set("KOVRA_SCHEDULER_AUTH_TOKEN", "scheduler-token")
      .set("KOVRA_CONFIG_PATH", "/etc/kovra/node.yaml")
      .set("KOVRA_TEST_PROVIDER_KEY", "provider-key")
      .set("KOVRA_TEST_VISIBLE", "visible");
  // Stands for a variable that the node adds to the built-in list because its configuration reads
  // a secret from it.
  settings_.withheld_environment.push_back("KOVRA_TEST_PROVIDER_KEY");
  const struct {
    const char* name;
    const char* seen;
  } cases[] = {
      {"GATEWAY_JWT_SECRET", "(unset)"},
      {"KOVRA_JWT_SECRET", "(unset)"},
      {"KOVRA_SCHEDULER_AUTH_TOKEN", "(unset)"},
      {"KOVRA_TEST_PROVIDER_KEY", "(unset)"},
      // It names the file that may hold the configuration's inline keys.
      {"KOVRA_CONFIG_PATH", "(unset)"},
      {"KOVRA_TEST_VISIBLE", "visible"},
  };
  // The last row keeps the others honest: a child given an empty environment would also report
  // each secret as unset.
  for (const auto& row : cases) {
    EXPECT_EQ(call(test_server(node), "env", {{"name", row.name}}), std::string(row.seen) + "\n\n")
        << row.name;
  }
}

TEST_F(StdioClientTest, ConcurrentCallsEachStartAndReapTheirOwnChild) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  const McpConnectionConfig config = test_server(node);
  // The coroutine takes its inputs as parameters, which are kept in its frame; captures would live
  // in the lambda object and could be gone when it resumes. The tokens go by pointer because both
  // calls share the fixture's one object.
  auto both = [](McpConnectionConfig config, McpClientSettings settings,
                 AuthBrokerTokens* tokens) -> asio::awaitable<std::vector<std::string>> {
    const auto executor = co_await asio::this_coro::executor;
    auto one = [](McpConnectionConfig config, McpClientSettings settings, AuthBrokerTokens* tokens,
                  std::shared_ptr<std::string> out) -> asio::awaitable<void> {
      *out = co_await call_tool_for_config(config, "pid", json::object(), settings, *tokens);
    };
    // Shared ownership keeps each result string alive for its task: if joining the first one
    // rethrows, this coroutine ends while the second may still have to write.
    auto first = std::make_shared<std::string>();
    auto second = std::make_shared<std::string>();
    // Both tasks are spawned before either is joined; joining the first right away would run the
    // calls one after the other.
    util::Task a = util::spawn(executor, one(config, settings, tokens, first), "a");
    util::Task b = util::spawn(executor, one(config, settings, tokens, second), "b");
    // join() hands back the task's exception instead of throwing it, so it is rethrown here to
    // fail the test with its own message.
    if (auto error = co_await a.join()) std::rethrow_exception(error);
    if (auto error = co_await b.join()) std::rethrow_exception(error);
    co_return std::vector<std::string>{*first, *second};
  };
  const std::vector<std::string> pids =
      kovra::testing::run_bounded(runtime_, both(config, settings_, &tokens_), 60s);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  for (const std::string& text : pids) {
    // stoi stops at the first character that is not a digit, so the blank line after the number
    // does no harm: "4711\n\n" gives 4711.
    const pid_t pid = std::stoi(text);
    // Reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
}

TEST_F(StdioClientTest, AServerThatNeverAnswersInitializeFailsInTime) {
  // Far below the default of 30 s, to keep the test short. The child, sleep, neither reads its
  // input nor writes anything, so the handshake can only run out of time.
  settings_.connect_timeout = 300ms;
  try {
    list(stdio_config("sleep", {"600"}));
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& error) {
    EXPECT_EQ(error.message(), "MCP server 'test' did not answer initialize in time");
  }
}

TEST_F(StdioClientTest, ChildrenThatCannotStartOrMisbehaveFailTheCall) {
  // Low enough for the 5000 zero bytes below to pass it. They hold no newline, so it is the check
  // on an unfinished line that refuses them.
  settings_.max_message_bytes = 1000;
  const struct {
    McpConnectionConfig config;
    std::string message;
  } cases[] = {
      {stdio_config("kovra-no-such-program", {}), "No such file or directory (os error 2)"},
      // Each child reads the first request before it misbehaves, so that writing the request
      // cannot fail first with a broken pipe, however late the call gets to write.
      {stdio_config("sh", {"-c", "read request"}), "MCP server closed its standard output"},
      {stdio_config("sh", {"-c", "read request; head -c 5000 /dev/zero"}),
       "MCP server sent a message over 1000 bytes"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(call_error(row.config, "x", nullptr), row.message) << row.config.target;
  }
}

TEST_F(StdioClientTest, RefusesDisabledServersAndUnknownTransportsBeforeStarting) {
  // The program does not exist, so an attempt to start it would show as "No such file or
  // directory" instead of the expected message. The unknown transport proves that the disabled
  // flag is looked at first.
  McpConnectionConfig disabled = stdio_config("kovra-no-such-program", {});
  disabled.disabled = true;
  disabled.transport = "carrier-pigeon";
  EXPECT_EQ(call_error(disabled, "x", nullptr), "MCP server 'test' is disabled");
  // Transport names are matched exactly: neither another case nor a leading space is forgiven.
  for (const char* transport : {"STDIO", " stdio", "Http", "sse"}) {
    McpConnectionConfig config = stdio_config("kovra-no-such-program", {});
    config.transport = transport;
    EXPECT_EQ(
        call_error(config, "x", nullptr),
        fmt::format("Unsupported MCP transport '{}' for server 'test' (expected `http` or `stdio`)",
                    transport));
  }
}

// A refused node starts no child, whatever the record says, and HTTP servers stay reachable.
TEST_F(StdioClientTest, RefusedStdioServersStartNoChild) {
  const kovra::testing::TempDir dir;
  // The command would create this file, so its absence shows that the shell never ran, which the
  // error text alone could not prove.
  const std::string marker = (dir.path() / "started").string();
  settings_.stdio_refusal = "stdio servers are refused here";
  EXPECT_EQ(call_error(stdio_config("sh", {"-c", "touch " + marker}), "x", nullptr),
            "stdio servers are refused here");
  EXPECT_FALSE(std::filesystem::exists(marker));

  McpConnectionConfig http = stdio_config("http://127.0.0.1:1/mcp", {});
  http.transport = "http";
  // Which error the HTTP attempt ends with does not matter, only that it is not the refusal meant
  // for stdio.
  EXPECT_NE(call_error(http, "x", nullptr), "stdio servers are refused here");
}

TEST_F(StdioClientTest, AStdioServerIgnoresHeadersAndTheAuthBroker) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  McpConnectionConfig config = test_server(node);
  config.headers = {{"X-Not-Checked", "v"}};
  // settings_ holds no broker signing secret, and a connection through a broker fails without one,
  // so the call can succeed only if the broker is left alone.
  config.auth_broker = McpAuthBrokerConfig{.url = "http://127.0.0.1:1/never"};
  config.config_namespace = "ns";
  config.binding_name = "b";
  EXPECT_EQ(call(config, "echo", {{"message", "x"}}), "echo: x\n\n");
}

TEST_F(StdioClientTest, ListsAndCallsTheEverythingServer) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  const McpConnectionConfig config =
      stdio_config(node, {testing::everything_server_script(), "stdio"});
  const std::vector<McpTool> tools = list(config);
  // Only the tool used below is looked for, so the server's other tools may change without
  // breaking the test.
  ASSERT_TRUE(std::any_of(tools.begin(), tools.end(),
                          [](const McpTool& tool) { return tool.name == "echo"; }));
  EXPECT_EQ(call(config, "echo", {{"message", "hello"}}), "Echo: hello\n\n");
}

}  // namespace
}  // namespace kovra::connectors::mcp
