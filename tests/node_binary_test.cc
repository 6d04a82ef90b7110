// The real kovra_node binary, started as a user would start it: configuration, control plane,
// the worker's subscriptions and the gateway, then the orderly stop on SIGINT or SIGTERM; and the
// ways start-up ends early. The broker is the node's own, or a stand-in on a unix socket when a
// test needs the broker to misbehave.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/pubsub/local_socket/frames.h"
#include "support/node_process.h"
#include "testing/child_process.h"
#include "testing/h2_client.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
namespace ls = control::pubsub::local_socket;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::H2Client;
using Env = testing::NodeEnv;
using testing::connects_within;
using testing::free_port;
using testing::TcpListener;

constexpr auto kStartLimit = 30s;  // generous: the node starts in well under a second

const std::string kDispatch = "kovra.session.dispatch";
const std::string kLifecycle = "kovra.resource.lifecycle";
const std::string kControl = "kovra.session.control";
const std::vector<std::string> kWorkerTopics = {kDispatch, kLifecycle, kControl};

// ---------------------------------------------------------------------------------------------
// Starting the node

ChildProcess start_node(const Env& env, const fs::path& working_directory) {
  return testing::start_node_binary(KOVRA_NODE_BINARY, env, working_directory);
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The log lines of `level` (padded to five characters) whose text contains `message`.
std::vector<std::string> log_lines(const std::string& out, std::string_view level,
                                   std::string_view message) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(out)) {
    if (line.find(" " + std::string(level) + " ") == 27 &&
        line.find(message) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Loopback TCP

bool can_connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// ---------------------------------------------------------------------------------------------
// A stand-in broker

// A stand-in for the node's broker on a unix socket, served by its own thread. It acknowledges
// every publish, answers each subscribe with what `answer` gives for its topic, and closes the
// connection of a subscription when the test drops its topic. It serves until it is destroyed,
// and never longer than a minute.
class FakeBroker {
 public:
  using Answer = std::function<ls::ServerFrame(const std::string& topic)>;

  FakeBroker(fs::path path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error(std::string("fake broker: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBroker() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // The topics of the subscribes received so far, in the order they came.
  std::vector<std::string> subscribed_topics() const {
    std::lock_guard lock(mutex_);
    return subscribed_;
  }

  // Closes the connections that subscribed to `topic`, as a broker that goes away would.
  void drop(const std::string& topic) {
    std::lock_guard lock(mutex_);
    dropped_.push_back(topic);
  }

 private:
  struct Connection {
    int fd = -1;
    std::string received;
    std::string topic;  // the topic it subscribed to, if any
  };

  void serve() {
    std::vector<Connection> connections;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> polled = {{listener_, POLLIN, 0}};
      for (const Connection& c : connections) polled.push_back({c.fd, POLLIN, 0});
      ::poll(polled.data(), polled.size(), 20);
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if ((polled[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !receive(connections[i])) {
          close(connections[i]);
        }
      }
      {
        std::lock_guard lock(mutex_);
        for (Connection& c : connections) {
          if (!c.topic.empty() && std::ranges::find(dropped_, c.topic) != dropped_.end()) close(c);
        }
      }
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
      if ((polled[0].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.emplace_back().fd = fd;
      }
    }
    for (Connection& c : connections) close(c);
  }

  static void close(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  // Reads what arrived and answers every whole frame; false when the connection is to close.
  bool receive(Connection& c) {
    char buffer[4096];
    const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    c.received.append(buffer, static_cast<std::size_t>(n));
    while (c.received.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(c.received.data());
      const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                 (std::size_t{p[2]} << 8) | std::size_t{p[3]};
      if (c.received.size() < 4 + length) break;
      const std::string body = c.received.substr(4, length);
      c.received.erase(0, 4 + length);
      std::optional<ls::ClientFrame> frame;
      try {
        frame = ls::decode_client_frame(body);
      } catch (const std::exception&) {
        return false;
      }
      std::string reply;
      if (const auto* publish = std::get_if<ls::ClientFrame::Publish>(&frame->kind)) {
        ls::append_frame(reply, ls::ServerFrame{ls::ServerFrame::Ack{publish->request_id}});
      } else {
        const auto& subscribe = std::get<ls::ClientFrame::Subscribe>(frame->kind);
        c.topic = subscribe.topic;
        {
          std::lock_guard lock(mutex_);
          subscribed_.push_back(subscribe.topic);
        }
        ls::append_frame(reply, answer_(subscribe.topic));
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t written =
            ::send(c.fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (written <= 0) return false;
        sent += static_cast<std::size_t>(written);
      }
    }
    return true;
  }

  fs::path path_;
  Answer answer_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> subscribed_;  // guarded by mutex_
  std::vector<std::string> dropped_;     // guarded by mutex_
  std::thread thread_;
};

ls::ServerFrame ack() { return {ls::ServerFrame::Ack{1}}; }

// ---------------------------------------------------------------------------------------------
// Fixture

// An embedded node: SQLite store and the node's own broker, both under "data" beside the file.
constexpr const char* kEmbeddedConfig = R"(control_plane:
  database:
    driver: sqlite
    data_dir: data
  message_broker:
    driver: local_socket
)";

// The worker subscriptions' start events, by topic: their event type and concurrency fields.
struct Subscription {
  std::string event_type;
  std::string concurrency;
};

std::map<std::string, Subscription> subscriptions_in(const std::string& out) {
  static const std::regex event(
      R"re(: Starting node worker subscription topic="?([^" ]*)"? event_type="?([^" ]*)"? )re"
      R"re(concurrency=(\S+)$)re");
  std::map<std::string, Subscription> found;
  for (const std::string& line : log_lines(out, " INFO", "Starting node worker subscription")) {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(line, match, event)) << line;
    if (match.empty()) continue;
    EXPECT_TRUE(found.emplace(match[1], Subscription{match[2], match[3]}).second) << out;
  }
  return found;
}

std::string grpc_frame(std::string_view message) {
  std::string out(5, '\0');
  const auto size = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(size >> (24 - 8 * i));
  out.append(message);
  return out;
}

// One length-delimited field of a protobuf message: `number`'s tag, the length, the bytes (at
// most 127 of them).
std::string text_field(int number, std::string_view text) {
  return std::string{static_cast<char>(number << 3 | 2), static_cast<char>(text.size())} +
         std::string(text);
}

// A unary call of `method` of the gateway service with the encoded `request`, on the node's gRPC
// port; the call's grpc-status and response data.
std::pair<std::string, std::string> unary_call(std::uint16_t port, const std::string& method,
                                               const std::string& request,
                                               H2Client::Fields credentials = {}) {
  H2Client client(port);
  H2Client::Fields fields = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  fields.insert(fields.end(), credentials.begin(), credentials.end());
  const std::int32_t id = client.start_request(
      H2Client::post("/kovra.gateway.GatewayService/" + method, fields), false);
  client.send_data(id, grpc_frame(request), true);
  if (!client.wait_closed(id)) return {"<no answer>", ""};
  const H2Client::Stream& stream = client.stream(id);
  const std::string status =
      stream.headers_ended_stream ? stream.header("grpc-status") : stream.trailer("grpc-status");
  return {status, stream.data};
}

// GetNamespace for `name` (GetNamespaceRequest: field 1, the name).
std::pair<std::string, std::string> get_namespace(std::uint16_t port, const std::string& name,
                                                  H2Client::Fields credentials) {
  return unary_call(port, "GetNamespace", text_field(1, name), std::move(credentials));
}

class NodeBinary : public ::testing::Test {
 protected:
  NodeBinary() { write_file(config_path_, kEmbeddedConfig); }

  // A node on the test's configuration, listening on fresh loopback ports; `env` adds to or
  // overrides that environment. The gRPC port is on port 0, which the node names as it listens
  // (expect_serving reads it); the node does not name the chat port it listens on, so that one
  // is picked ahead.
  ChildProcess start(const Env& env = {}, const fs::path& working_directory = {}) {
    chat_port_ = free_port();
    Env full = {{"KOVRA_CONFIG_PATH", config_path_.string()},
                {"GRPC_ADDR", "127.0.0.1:0"},
                {"GATEWAY_UI_ADDR", "127.0.0.1:" + std::to_string(chat_port_)}};
    for (const auto& [name, value] : env) full[name] = value;
    return start_node(full, working_directory.empty() ? dir_.path() : working_directory);
  }

  // Waits until the node serves on its gRPC port, which is then grpc_port_, and its three
  // subscriptions have started.
  void expect_serving(ChildProcess& node) {
    const std::optional<std::uint16_t> port = testing::listening_grpc_port(node, kStartLimit);
    ASSERT_TRUE(port) << node.stdout_text() << node.stderr_text();
    grpc_port_ = *port;
    // The address is announced once the port is bound.
    ASSERT_TRUE(connects_within(grpc_port_, kStartLimit)) << node.stdout_text();
    // The consumers log as they start, which may be after the listening line.
    for (const char* event_type : {"session_dispatch", "resource_lifecycle", "session_control"}) {
      EXPECT_TRUE(node.wait_for_stdout(event_type, kStartLimit)) << node.stdout_text();
    }
  }

  static void expect_clean_stop(ChildProcess& node, int stop_signal = SIGINT) {
    node.send_signal(stop_signal);
    EXPECT_EQ(node.wait(kStartLimit), 0) << node.stdout_text() << node.stderr_text();
    EXPECT_EQ(node.stderr_text(), "");
  }

  std::string data_dir() const { return (dir_ / "data").string(); }

  testing::TempDir dir_;
  fs::path config_path_ = dir_ / "node.yaml";
  std::uint16_t grpc_port_ = 0;
  std::uint16_t chat_port_ = 0;
};

// One HTTP/1.1 request to 127.0.0.1:`port` that closes the connection; the whole answer as sent,
// or "" when none came within the start limit.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Serving and the orderly stop

TEST_F(NodeBinary, StartsInOrderServesAndStopsCleanlyOnInterrupt) {
  struct Case {
    const char* what;
    Env env;
    bool warns_unauthenticated;
    H2Client::Fields credentials;
    std::string get_default_status;
  };
  // The second run starts on the store and the socket file the first one left behind.
  const Case cases[] = {
      {"no gateway credential", {}, true, {}, "0"},
      // The token is the value as set: "secret" alone is not it.
      {"token with blanks around it",
       {{"GATEWAY_TOKEN", "  secret "}},
       false,
       {{"authorization", "Bearer secret"}},
       "16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess node = start(c.env);
    expect_serving(node);
    if (HasFatalFailure()) return;

    const std::string out = node.stdout_text();
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kovra_node: )"
                        R"(Starting Kovra node runtime\.\.\.\n)")))
        << out;
    const std::size_t store = out.find("\nConnecting to SqliteKvStore at sqlite://" + data_dir() +
                                       "/kovra-control-plane.db...\n");
    const std::size_t broker = out.find("\nInitializing LocalSocketMessagePublisher at " +
                                        data_dir() + "/kovra-broker.sock...\n");
    const std::size_t listening =
        out.find("\ngRPC Gateway listening on: 127.0.0.1:" + std::to_string(grpc_port_) + "\n");
    ASSERT_NE(store, std::string::npos) << out;
    ASSERT_NE(broker, std::string::npos) << out;
    ASSERT_NE(listening, std::string::npos) << out;
    EXPECT_LT(store, broker);
    EXPECT_LT(broker, listening);
    EXPECT_TRUE(fs::exists(data_dir() + "/kovra-control-plane.db"));
    EXPECT_EQ(log_lines(out, " WARN", "gRPC calls are not authenticated").size(),
              c.warns_unauthenticated ? 1u : 0u)
        << out;

    // The chat server runs beside the gRPC port, on the same store.
    ASSERT_TRUE(node.wait_for_stdout("Gateway UI HTTP listening on", kStartLimit));
    EXPECT_EQ(log_lines(node.stdout_text(), " INFO",
                        "Gateway UI HTTP listening on 127.0.0.1:" + std::to_string(chat_port_))
                  .size(),
              1u)
        << out;
    ASSERT_TRUE(connects_within(chat_port_, kStartLimit));
    const std::string chat_answer = http_exchange(
        chat_port_,
        "DELETE /v1/ui/ns/default/agents/nobody/sessions/none HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_TRUE(chat_answer.starts_with(c.warns_unauthenticated ? "HTTP/1.1 404" : "HTTP/1.1 401"))
        << chat_answer;

    // The built-in namespace that start-up writes is served from the configured store.
    const auto [status, data] = get_namespace(grpc_port_, "default", c.credentials);
    EXPECT_EQ(status, c.get_default_status);
    if (status == "0") {
      EXPECT_NE(data.find("default"), std::string::npos);
    }

    expect_clean_stop(node);
  }
}

// Supervisors stop a process with SIGTERM: it takes the same orderly way out as Ctrl-C, down to
// the store closing its last connection, which removes SQLite's WAL files (a node killed at once
// leaves them behind).
TEST_F(NodeBinary, StopsInOrderOnEitherStopSignal) {
  for (const int stop_signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(stop_signal));
    ChildProcess node = start();
    expect_serving(node);
    if (HasFatalFailure()) return;
    const std::string database = data_dir() + "/kovra-control-plane.db";
    ASSERT_TRUE(fs::exists(database + "-wal")) << "the store is not in WAL mode";
    expect_clean_stop(node, stop_signal);
    for (const char* suffix : {"-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(database + suffix)) << suffix;
    }
  }
}

TEST_F(NodeBinary, SubscribesToTheWorkerTopicsWithTheSessionConcurrency) {
  struct Case {
    std::optional<std::string> value;  // of KOVRA_WORKER_SESSION_CONCURRENCY; nullopt: unset
    std::string dispatch_concurrency;
  };
  // On three event loops the default is 64 for each.
  const Case cases[] = {
      {std::nullopt, "192"}, {"", "192"}, {"0", "192"}, {"-3", "192"}, {" 4", "192"},
      {"4 ", "192"},         {"1", "1"},  {"4", "4"},   {"+4", "4"},   {"004", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ChildProcess node =
        start({{"KOVRA_WORKER_SESSION_CONCURRENCY", c.value}, {"KOVRA_RUNTIME_THREADS", "3"}});
    expect_serving(node);
    if (HasFatalFailure()) return;
    const auto subscriptions = subscriptions_in(node.stdout_text());
    ASSERT_EQ(subscriptions.size(), 3u) << node.stdout_text();
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {kDispatch, {"session_dispatch", c.dispatch_concurrency}},
        {kLifecycle, {"resource_lifecycle", "1"}},
        {kControl, {"session_control", "1"}},
    };
    for (const auto& [topic, fields] : expected) {
      ASSERT_TRUE(subscriptions.contains(topic)) << topic;
      EXPECT_EQ(subscriptions.at(topic).event_type, fields.first) << topic;
      EXPECT_EQ(subscriptions.at(topic).concurrency, fields.second) << topic;
    }
    expect_clean_stop(node);
  }
}

// The permission bits of `path`, or nullopt when nothing is there.
std::optional<mode_t> mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_mode & 07777;
}

// Under the usual umask, the store's folder that the node makes and the store's files are its
// user's alone: other users of the machine read no tenant's conversations and no MCP server's
// credentials in them.
TEST_F(NodeBinary, TheStoreIsItsUsersAlone) {
  const mode_t previous = ::umask(022);
  ChildProcess node = start();
  ::umask(previous);
  expect_serving(node);
  if (HasFatalFailure()) return;
  const std::string database = data_dir() + "/kovra-control-plane.db";
  EXPECT_EQ(mode_of(data_dir()), 0700);
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(mode_of(database + suffix), 0600) << suffix;
  expect_clean_stop(node);

  // A store left readable by an earlier node is closed to others at the next start; the folder
  // that is there already keeps its mode.
  ::chmod(data_dir().c_str(), 0755);
  ::chmod(database.c_str(), 0644);
  ChildProcess again = start();
  expect_serving(again);
  if (HasFatalFailure()) return;
  EXPECT_EQ(mode_of(data_dir()), 0755);
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(mode_of(database + suffix), 0600) << suffix;
  expect_clean_stop(again);
}

// Another process of the node's user (a stdio MCP server, say) can neither read the node's
// memory and environment nor attach to it: the node is not dumpable, which the kernel shows by
// giving the node's /proc entries to root. As root the test runs the node as another user, for
// root owns those entries anyway.
TEST_F(NodeBinary, IsNotDumpable) {
  constexpr uid_t kNobody = 65534;
  const bool as_root = ::geteuid() == 0;
  const std::optional<std::string> setpriv = testing::find_program("setpriv");
  if (as_root && !setpriv) GTEST_SKIP() << "running the node as another user takes setpriv";
  const auto as_nobody = [&](std::vector<std::string> argv) {
    if (as_root) {
      argv.insert(argv.begin(), {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return argv;
  };
  if (as_root) {
    for (const fs::path& path : {dir_.path(), config_path_}) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
  }
  ChildProcess::Options options =
      testing::node_binary_options(KOVRA_NODE_BINARY,
                                   {{"KOVRA_CONFIG_PATH", config_path_.string()},
                                    {"GRPC_ADDR", "127.0.0.1:0"},
                                    {"GATEWAY_UI_ADDR", "127.0.0.1:0"},
                                    {"GATEWAY_TOKEN", "node-secret"}},
                                   dir_.path());
  options.argv = as_nobody(options.argv);
  ChildProcess node(std::move(options));
  expect_serving(node);
  if (HasFatalFailure()) return;

  const fs::path status = "/proc/" + std::to_string(node.pid()) + "/status";
  struct stat entry {};
  ASSERT_EQ(::stat(status.c_str(), &entry), 0);
  EXPECT_EQ(entry.st_uid, 0u);
  std::ifstream status_text(status);
  const std::string text{std::istreambuf_iterator<char>(status_text), {}};
  const uid_t node_uid = as_root ? kNobody : ::geteuid();
  EXPECT_TRUE(std::regex_search(text, std::regex("\nUid:\t" + std::to_string(node_uid) + "\t")))
      << text;

  // What a child of the node, or any other process of its user, would try.
  const std::string environ_path = "/proc/" + std::to_string(node.pid()) + "/environ";
  ChildProcess reader({.argv = as_nobody({"/bin/cat", environ_path})});
  EXPECT_NE(reader.wait(kStartLimit), 0);
  EXPECT_EQ(reader.stdout_text().find("node-secret"), std::string::npos);
  expect_clean_stop(node);
}

// A caller's text in a log line stays inside that line: it can neither end it and add a line
// that reads like the node's own, nor send escapes to the terminal that shows the log.
TEST_F(NodeBinary, ACallersTextCannotForgeLogLines) {
  ChildProcess node = start();
  expect_serving(node);
  if (HasFatalFailure()) return;
  const std::string forged =
      "2026-01-05T09:30:00.000000Z ERROR kovra_node: Stopping the node reason=\"stop signal\"";
  // Valid UTF-8, as a string field must be.
  const std::string hostile = "s-1\n" + forged +
                              "\r\x1b[2J\xc2\x9b"
                              "31m";

  // GetSessionRequest: session_id 1, agent 2, ns 3.
  const auto [status, data] =
      unary_call(grpc_port_, "GetSession",
                 text_field(1, hostile) + text_field(2, "bot") + text_field(3, "default"));
  EXPECT_EQ(status, "5");
  // SendMessageRequest: session_id 1, agent 2, ns 3, message 4.
  unary_call(grpc_port_, "SendMessage",
             text_field(1, "s-2") + text_field(2, "bot") + text_field(3, "default") +
                 text_field(4, hostile));
  ASSERT_TRUE(node.wait_for_stdout("session not found", kStartLimit)) << node.stdout_text();
  ASSERT_TRUE(node.wait_for_stdout("Gateway received SendMessage", kStartLimit));
  expect_clean_stop(node);

  const std::string out = node.stdout_text();
  const std::string shown = R"(s-1\n)" + forged + R"(\r\u{1b}[2J\u{9b}31m)";
  const std::vector<std::string> not_found = log_lines(out, " WARN", "session not found");
  ASSERT_EQ(not_found.size(), 1u) << out;
  EXPECT_NE(not_found[0].find("session_id=" + shown), std::string::npos) << not_found[0];
  const std::string notice =
      "!! Gateway received SendMessage request: session_id=s-2, message=" + shown;
  EXPECT_EQ(std::ranges::count(lines_of(out), notice), 1) << out;
  for (const std::string& line : lines_of(out)) {
    EXPECT_FALSE(line.starts_with("2026-01-05T09:30:00.000000Z")) << line;
  }
  EXPECT_EQ(log_lines(out, "ERROR", "Stopping the node").size(), 0u) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
}

TEST_F(NodeBinary, FindsItsConfigurationInTheWorkingDirectory) {
  // A blank KOVRA_CONFIG_PATH names nothing; the search finds kovra.toml, and its relative
  // data directory stays relative to the working directory it was found in.
  const fs::path work = dir_ / "work";
  write_file(work / "kovra.toml",
             "[control_plane.database]\ndriver = 'sqlite'\ndata_dir = 'state'\n"
             "[control_plane.message_broker]\ndriver = 'local_socket'\n");
  ChildProcess node = start({{"KOVRA_CONFIG_PATH", "  "}}, work);
  expect_serving(node);
  if (HasFatalFailure()) return;
  const std::string out = node.stdout_text();
  EXPECT_NE(out.find("\nConnecting to SqliteKvStore at sqlite://state/kovra-control-plane.db...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nInitializing LocalSocketMessagePublisher at state/kovra-broker.sock...\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(work / "state/kovra-control-plane.db"));
  expect_clean_stop(node);
}

TEST_F(NodeBinary, ASecondNodeOnTheSameDataJoinsTheRunningBroker) {
  ChildProcess first = start();
  expect_serving(first);
  if (HasFatalFailure()) return;
  {
    ChildProcess second = start();
    expect_serving(second);
    if (HasFatalFailure()) return;
    EXPECT_NE(second.stdout_text().find("Initializing LocalSocketMessagePublisher at " +
                                        data_dir() + "/kovra-broker.sock..."),
              std::string::npos);
    expect_clean_stop(second);
  }
  // Had the second node replaced the socket with a broker of its own, nothing would answer now.
  EXPECT_TRUE(can_connect_unix(data_dir() + "/kovra-broker.sock"));
  expect_clean_stop(first);
}

// ---------------------------------------------------------------------------------------------
// Start-up that ends early

TEST_F(NodeBinary, StartUpFailuresExitWithTheErrorReport) {
  const TcpListener occupied;
  // The step that fails: what the node did before it tells how far it got.
  enum class Step { loading, building, binding };
  // Whether the expected text is the whole of standard error or its start.
  enum class Match { whole, start };
  struct Case {
    const char* what;
    std::string file_name;  // written into the case's own directory, with `content`; "": none
    std::string content;
    Env env;
    Step step;
    std::string error;
    Match match = Match::whole;
  };
  const std::string valid = kEmbeddedConfig;
  const Case cases[] = {
      {"no configuration anywhere",
       "",
       "",
       {{"KOVRA_CONFIG_PATH", std::nullopt}},
       Step::loading,
       "Error: No configuration file found\n"},
      {"the named file is missing, whatever the search would find",
       "config.yaml",
       valid,
       {{"KOVRA_CONFIG_PATH", "absent.yaml"}},
       Step::loading,
       "Error: cannot read the configuration file absent.yaml: No such file or directory (os "
       "error 2)\n"},
      {"extension in capitals",
       "node.YAML",
       valid,
       {},
       Step::loading,
       "Error: Unsupported config format: YAML (expected one of `yaml`, `yml`, `json`, `toml`)\n"},
      {"YAML that does not parse",
       "node.yaml",
       "control_plane: [1\n",
       {},
       Step::loading,
       "Error: ",
       Match::start},
      {"control_plane without database",
       "node.yaml",
       "control_plane:\n  message_broker:\n    driver: local_socket\n",
       {},
       Step::loading,
       "Error: missing field `database`",
       Match::start},
      {"no control_plane",
       "node.yaml",
       "default_provider: openai\n",
       {},
       Step::building,
       "Error: control_plane configuration is missing\n"},
      {"database driver in capitals",
       "node.yaml",
       "control_plane:\n  database: {driver: SQLite, data_dir: data}\n"
       "  message_broker: {driver: local_socket}\n",
       {},
       Step::building,
       "Error: Unsupported database driver: SQLite (expected `sqlite` or `postgres`)\n"},
      {"unknown broker driver",
       "node.yaml",
       "control_plane:\n  database: {driver: sqlite, data_dir: data}\n"
       "  message_broker: {driver: nats}\n",
       {},
       Step::building,
       "Error: Unsupported message broker driver: nats (expected `local_socket` or "
       "`gcp_pubsub`)\n"},
      {"empty JWT secret",
       "node.yaml",
       valid,
       {{"GATEWAY_JWT_SECRET", ""}},
       Step::building,
       "Error: GATEWAY_JWT_SECRET is set but empty or blank\n"},
      {"blank token",
       "node.yaml",
       valid,
       {{"GATEWAY_TOKEN", " \t "}},
       Step::building,
       "Error: GATEWAY_TOKEN is set but empty or blank\n"},
      {"empty password",
       "node.yaml",
       valid,
       {{"GATEWAY_PASSWORD", ""}},
       Step::building,
       "Error: GATEWAY_PASSWORD is set but empty or blank\n"},
      {"mistyped database driver",
       "node.yaml",
       "control_plane:\n  database: {driver: sqlit, data_dir: data}\n"
       "  message_broker: {driver: local_socket}\n",
       {},
       Step::building,
       "Error: Unsupported database driver: sqlit (expected `sqlite` or `postgres`)\n"},
      {"mistyped key of an api_key reference",
       "node.yaml",
       "providers:\n  local:\n    type: openai\n    model: m\n"
       "    api_key: {source: env, kye: MODEL_API_KEY}\n",
       {},
       Step::loading,
       "Error: data did not match any variant of untagged enum FileSecret in "
       "`providers.local.api_key` at line 5 column 14 (a secret is a text, or a reference with "
       "the keys `source` (`env`, `gcp`, `keychain`, `aws` or `azure`) and `key`)\n"},
      {"gRPC address with a host name",
       "node.yaml",
       valid,
       {{"GRPC_ADDR", "localhost:50051"}},
       Step::binding,
       "Error: gRPC port localhost:50051 (GRPC_ADDR) cannot be bound: invalid socket address "
       "syntax: \"localhost:50051\"\n"},
      {"gRPC port in use",
       "node.yaml",
       valid,
       {{"GRPC_ADDR", occupied.address()}},
       Step::binding,
       "Error: gRPC port " + occupied.address() +
           " (GRPC_ADDR) cannot be bound: Address already in use\n"},
      {"chat port in use",
       "node.yaml",
       valid,
       {{"GATEWAY_UI_ADDR", occupied.address()}},
       Step::binding,
       "Error: chat port " + occupied.address() +
           " (GATEWAY_UI_ADDR) cannot be bound: Address already in use\n"},
      {"chat address that does not resolve",
       "node.yaml",
       valid,
       {{"GATEWAY_UI_ADDR", "no-such-host.invalid:50052"}},
       Step::binding,
       "Error: chat port no-such-host.invalid:50052 (GATEWAY_UI_ADDR) cannot be bound: ",
       Match::start},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = dir_ / ("case-" + std::to_string(index++));
    fs::create_directories(dir);
    if (!c.file_name.empty()) write_file(dir / c.file_name, c.content);
    Env env = {{"KOVRA_CONFIG_PATH", (dir / c.file_name).string()}};
    for (const auto& [name, value] : c.env) env[name] = value;
    ChildProcess node = start(env, dir);

    EXPECT_EQ(node.wait(kStartLimit), 1) << node.stdout_text() << node.stderr_text();
    const std::string err = node.stderr_text();
    if (c.match == Match::whole) {
      EXPECT_EQ(err, c.error);
    } else {
      EXPECT_TRUE(err.starts_with(c.error)) << err;
    }
    const std::string out = node.stdout_text();
    EXPECT_NE(out.find("Starting Kovra node runtime..."), std::string::npos) << out;
    if (c.step == Step::loading) {
      EXPECT_EQ(out.find("Connecting to"), std::string::npos) << out;
    }
    // No port is said to listen before both are bound.
    EXPECT_EQ(out.find("gRPC Gateway listening"), std::string::npos) << out;
    EXPECT_EQ(out.find("Gateway UI HTTP listening"), std::string::npos) << out;
    // Whatever start-up had opened it closed again: the store's WAL files go with its last
    // connection.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm")) << entry.path();
    }
  }
}

// What the configuration says that the node accepts though it is most likely a mistake is
// warned about at start: keys that name no field, with their path in the file (a socket path
// under message_broker with where the socket is set), and a default_provider that names no
// provider. The scheduler backend in use is named.
TEST_F(NodeBinary, WarnsAboutConfigurationMistakesAtStart) {
  write_file(config_path_, std::string(kEmbeddedConfig) +
                               "    socket: /run/kovra/group.sock\n"
                               "default_provider: locl\n"
                               "providres:\n  other: {}\n"
                               "providers:\n  local:\n    type: openai_compatible\n"
                               "    base_url: http://127.0.0.1:1/v1\n    model: m\n"
                               "    api_key: k\n    api_kye: k\n");
  ChildProcess node = start();
  expect_serving(node);
  if (HasFatalFailure()) return;
  const std::string out = node.stdout_text();
  EXPECT_EQ(
      log_lines(out, " WARN", "kovra_node: Unknown configuration key ignored key=\"providres\"")
          .size(),
      1u)
      << out;
  EXPECT_EQ(log_lines(out, " WARN",
                      "kovra_node: Unknown configuration key ignored "
                      "key=\"providers.local.api_kye\"")
                .size(),
            1u)
      << out;
  EXPECT_EQ(log_lines(out, " WARN",
                      "kovra_node: Unknown configuration key ignored "
                      "key=\"control_plane.message_broker.socket\" hint=\"message_broker takes "
                      "only driver; the local broker's socket is set by KOVRA_LOCAL_SOCKET_PATH\"")
                .size(),
            1u)
      << out;
  EXPECT_EQ(log_lines(out, " WARN",
                      "kovra_node: default_provider names no provider of the configuration; "
                      "turns of agents without a provider of their own fail "
                      "default_provider=\"locl\" providers=[local]")
                .size(),
            1u)
      << out;
  EXPECT_EQ(log_lines(out, " INFO", "kovra_node: Scheduler backend in use backend=noop").size(), 1u)
      << out;
  expect_clean_stop(node);

  // A configuration without such mistakes starts without a warning about it.
  write_file(config_path_, kEmbeddedConfig);
  ChildProcess clean = start();
  expect_serving(clean);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(log_lines(clean.stdout_text(), " WARN", "configuration").empty())
      << clean.stdout_text();
  EXPECT_TRUE(log_lines(clean.stdout_text(), " WARN", "default_provider").empty());
  expect_clean_stop(clean);
}

// The scheduler backend the node runs with is named at start, whichever chose it: a driver of
// KOVRA_SCHEDULER_DRIVER, or the configuration's cloud_tasks section. A driver word that names
// no backend, or a backend that cannot be built, is warned about, and the node runs with noop.
TEST_F(NodeBinary, NamesTheSchedulerBackendInUse) {
  std::string postgres_server;
  const testing::PostgresLookup postgres = testing::look_up_postgres_url(postgres_server);
  if (postgres == testing::PostgresLookup::kMissingRequired) {
    ADD_FAILURE() << testing::postgres_missing_message(postgres);
  }
  std::optional<testing::TestDatabase> database;
  if (postgres == testing::PostgresLookup::kFound) database.emplace(postgres_server);

  // Google credentials that need no network until a token is asked for, which no row does.
  const fs::path credentials = dir_ / "google-credentials.json";
  write_file(credentials, R"({"type": "authorized_user", "client_id": "c", "client_secret": "s", )"
                          R"("refresh_token": "r"})");
  const std::string cloud_tasks = std::string(kEmbeddedConfig) +
                                  "  scheduler:\n    driver: cloud_tasks\n    project_id: p\n"
                                  "    location: l\n    queue: q\n"
                                  "    target_url: http://127.0.0.1:1/wake\n";
  struct Case {
    const char* what;
    std::string config;
    Env env;
    std::string warning;  // the whole WARN line after the level, or none
    const char* backend;
  };
  std::vector<Case> cases = {
      {"nothing chosen", kEmbeddedConfig, {}, "", "noop"},
      {"local_sqlite",
       kEmbeddedConfig,
       {{"KOVRA_SCHEDULER_DRIVER", "local_sqlite"}},
       "",
       "local_sqlite"},
      {"cloud_tasks from the configuration",
       cloud_tasks,
       {{"GOOGLE_APPLICATION_CREDENTIALS", credentials.string()}},
       "",
       "cloud_tasks"},
      {"a driver word that names no backend",
       kEmbeddedConfig,
       {{"KOVRA_SCHEDULER_DRIVER", "Local_SQLite"}},
       "kovra::control: Unsupported scheduler backend configured; using noop "
       "driver=Local_SQLite expected=one of `local_sqlite`, `local_postgres`, `cloud_tasks`",
       "noop"},
      {"local_postgres on a SQLite store",
       kEmbeddedConfig,
       {{"KOVRA_SCHEDULER_DRIVER", "local_postgres"}},
       // libpq's own words for the store's SQLite address
       "kovra::control: Failed to initialize local_postgres scheduler; using noop error=missing "
       "\"=\" after \"sqlite://" +
           data_dir() + "/kovra-control-plane.db\" in connection info string",
       "noop"},
  };
  if (database) {
    cases.push_back({"local_postgres on a PostgreSQL store",
                     "control_plane:\n  database:\n    driver: postgres\n    url: '" +
                         database->url() + "'\n  message_broker:\n    driver: local_socket\n",
                     {{"KOVRA_SCHEDULER_DRIVER", "local_postgres"},
                      {"KOVRA_LOCAL_SOCKET_PATH", (dir_ / "broker.sock").string()}},
                     "",
                     "local_postgres"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(config_path_, c.config);
    ChildProcess node = start(c.env);
    expect_serving(node);
    if (HasFatalFailure()) return;
    const std::string out = node.stdout_text();
    EXPECT_EQ(log_lines(out, " INFO",
                        std::string("kovra_node: Scheduler backend in use backend=") + c.backend)
                  .size(),
              1u)
        << out;
    std::vector<std::string> warnings;
    for (const std::string& line : log_lines(out, " WARN", "scheduler")) {
      warnings.push_back(line.substr(line.find(" WARN ") + 6));
    }
    EXPECT_EQ(warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << out;
    expect_clean_stop(node);
  }
}

// A node that names no broker socket (no SQLite data directory, no KOVRA_LOCAL_SOCKET_PATH)
// says which one it uses, and that other such nodes share it.
TEST_F(NodeBinary, NamesTheDefaultBrokerSocketItFallsBackTo) {
  const fs::path runtime_dir = dir_ / "run";
  fs::create_directories(runtime_dir);
  write_file(config_path_, "control_plane:\n  database:\n    driver: sqlite\n    url: sqlite://" +
                               (dir_ / "store.db").string() +
                               "\n  message_broker:\n    driver: local_socket\n");
  ChildProcess node = start({{"XDG_RUNTIME_DIR", runtime_dir.string()}});
  expect_serving(node);
  if (HasFatalFailure()) return;
  const std::string socket = (runtime_dir / "kovra/kovra-broker.sock").string();
  EXPECT_NE(node.stdout_text().find(
                "\nNo broker socket is configured (KOVRA_LOCAL_SOCKET_PATH unset, no SQLite "
                "data_dir): using the default " +
                socket +
                ", shared by every node of this user that names none\n"
                "Initializing LocalSocketMessagePublisher at " +
                socket + "...\n"),
            std::string::npos)
      << node.stdout_text();
  expect_clean_stop(node);

  // One that names its socket is not told so.
  ChildProcess named = start({{"XDG_RUNTIME_DIR", runtime_dir.string()},
                              {"KOVRA_LOCAL_SOCKET_PATH", (dir_ / "named.sock").string()}});
  expect_serving(named);
  if (HasFatalFailure()) return;
  EXPECT_EQ(named.stdout_text().find("No broker socket is configured"), std::string::npos)
      << named.stdout_text();
  expect_clean_stop(named);
}

// Into a pipe the log has no colours, whether or not NO_COLOR is set.
TEST_F(NodeBinary, LogsWithoutColoursIntoAPipe) {
  ChildProcess node = start({{"NO_COLOR", std::nullopt}});
  expect_serving(node);
  if (HasFatalFailure()) return;
  EXPECT_EQ(node.stdout_text().find('\x1b'), std::string::npos) << node.stdout_text();
  expect_clean_stop(node);
}

TEST_F(NodeBinary, ProfilerSwitchesWarnBeforeTheStart) {
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  ChildProcess node = start_node(
      {{"KOVRA_CPU_PROFILE_ENABLED", " Yes "}, {"KOVRA_HEAP_PROFILE_ENABLED", "y"}}, empty);
  ASSERT_EQ(node.wait(kStartLimit), 1) << node.stderr_text();
  const std::string out = node.stdout_text();
  const auto warning = out.find(
      "  WARN kovra::profiling: KOVRA_CPU_PROFILE_ENABLED is set, but Kovra was built without "
      "cpu-profile\n");
  ASSERT_NE(warning, std::string::npos) << out;
  EXPECT_LT(warning, out.find("Starting Kovra node runtime..."));
  EXPECT_EQ(out.find("heap-profile"), std::string::npos) << out;
}

TEST_F(NodeBinary, ARefusedSubscribeEndsStartUpBeforeTheGateway) {
  struct Case {
    const char* what;
    std::string refused_topic;
    ls::ServerFrame answer;
    std::string error;
  };
  const Case cases[] = {
      {"error frame",
       kDispatch,
       {ls::ServerFrame::Error{1, "no subscriptions today"}},
       "Error: local socket subscribe failed: no subscriptions today\n"},
      {"ack of another request",
       kLifecycle,
       {ls::ServerFrame::Ack{7}},
       "Error: unexpected local socket subscribe response: Ack { request_id: 7 }\n"},
      {"delivery",
       kControl,
       {ls::ServerFrame::Delivery{kControl, "AA=="}},
       "Error: unexpected local socket subscribe response: Delivery { topic: "
       "\"kovra.session.control\", payload_b64: \"AA==\" }\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path socket = dir_ / ("broker-" + std::to_string(index++) + ".sock");
    FakeBroker broker(socket, [&](const std::string& topic) {
      return topic == c.refused_topic ? c.answer : ack();
    });
    ChildProcess node = start({{"KOVRA_LOCAL_SOCKET_PATH", socket.string()}});

    EXPECT_EQ(node.wait(kStartLimit), 1) << node.stdout_text() << node.stderr_text();
    EXPECT_EQ(node.stderr_text(), c.error);
    EXPECT_EQ(node.stdout_text().find("gRPC Gateway listening"), std::string::npos);
    // Subscriptions open one after the other, and none after the refused one.
    const auto refused = std::ranges::find(kWorkerTopics, c.refused_topic);
    EXPECT_EQ(broker.subscribed_topics(),
              std::vector<std::string>(kWorkerTopics.begin(), refused + 1));
  }
}

TEST_F(NodeBinary, ALostSubscriptionStopsTheNode) {
  int index = 0;
  for (const std::string& topic : kWorkerTopics) {
    SCOPED_TRACE(topic);
    const fs::path socket = dir_ / ("broker-" + std::to_string(index++) + ".sock");
    FakeBroker broker(socket, [](const std::string&) { return ack(); });
    ChildProcess node = start({{"KOVRA_LOCAL_SOCKET_PATH", socket.string()}});
    expect_serving(node);
    if (HasFatalFailure()) return;
    const auto subscribed = broker.subscribed_topics();
    ASSERT_GE(subscribed.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(subscribed.begin(), subscribed.begin() + 3), kWorkerTopics);

    broker.drop(topic);
    EXPECT_EQ(node.wait(kStartLimit), 1) << node.stdout_text() << node.stderr_text();
    EXPECT_EQ(
        log_lines(node.stdout_text(), "ERROR", "Worker subscription ended unexpectedly").size(), 1u)
        << node.stdout_text();
    EXPECT_TRUE(node.stderr_text().starts_with("Error: Worker subscription to " + topic +
                                               " ended unexpectedly"))
        << node.stderr_text();
  }
}

}  // namespace
}  // namespace kovra
