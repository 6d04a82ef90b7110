/*
 * Plays a Pub/Sub-like REST service in memory, so that a client can be tested over real HTTP
 * connections. A single thread runs the io_context: the accept loop starts one coroutine per
 * connection, which parses each request, records it, lets the hook answer it or passes it to the
 * emulation, and then writes the reply. The emulated topics, subscriptions and leases share one
 * mutex with the test threads that prepare and inspect them. Leases have no timer: those that ran
 * out go back to the queue when the next pull looks for messages.
 */
#include "control/pubsub/gcp/fake_pubsub_server.h"

#include <regex>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/text.h"

namespace kovra::control::pubsub::gcp::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using json = nlohmann::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Makes asynchronous operations return their error code as the first tuple element instead of
// throwing, so a closed connection simply ends its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The service's own rule for topic and subscription IDs, written independently of the code
// under test.
bool valid_id(const std::string& id) {
  // One letter and 2 to 254 further characters, so 3 to 255 in total: "ab" is refused and "abc"
  // accepted.
  static const std::regex kId("[A-Za-z][-A-Za-z0-9_.~+%]{2,254}");
  // rfind with position 0 can only match at the very start, so this tests for the prefix "goog"
  // without searching the rest.
  return std::regex_match(id, kId) && id.rfind("goog", 0) != 0;
}

// Keeps empty parts, so the size of the result is the number of separators plus one:
// "projects/p/topics/t" gives 4 parts, "a//b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    // For the last part `at` is npos; the count is then huge and substr cuts it off at the end of
    // the text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Builds the JSON error envelope, for example
// {"error":{"code":404,"message":"...","status":"NOT_FOUND"}}. The HTTP status is set separately
// in Reply, so callers pass the same number twice.
std::string error_body(int code, std::string_view status, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump();
}

}  // namespace

std::string RecordedRequest::line() const {
  return method + " " + resource + (verb.empty() ? "" : ":" + verb);
}

// Port 0 lets the system pick a free port, which is read back from the acceptor; this relies on
// context_, acceptor_ and port_ being declared in that order.
FakePubSubServer::FakePubSubServer(std::chrono::milliseconds deadline_unit)
    : deadline_unit_(deadline_unit),
      acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(context_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

FakePubSubServer::~FakePubSubServer() {
  // Makes run() return without waiting for open connections or pulls that are still polling. The
  // join must follow before any member is destroyed, since the coroutines use them on that thread.
  context_.stop();
  thread_.join();
}

std::string FakePubSubServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakePubSubServer::set_hook(Hook hook) {
  std::lock_guard lock(mutex_);
  // Takes effect from the next request recorded; one that has already copied the old hook in
  // serve() still uses that.
  hook_ = std::move(hook);
}

void FakePubSubServer::set_pull_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  pull_wait_ = wait;
}

std::vector<RecordedRequest> FakePubSubServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers look at a fixed state while the server goes on recording.
  return requests_;
}

std::vector<std::string> FakePubSubServer::lines(bool with_polling) const {
  std::vector<std::string> out;
  for (const RecordedRequest& request : requests()) {
    // The number of these two calls varies with timing, so leaving them out gives a list that a
    // test can compare exactly.
    if (!with_polling && (request.verb == "pull" || request.verb == "modifyAckDeadline")) continue;
    out.push_back(request.line());
  }
  return out;
}

// Polls every 5 ms with a fresh copy of the requests. The predicate runs without the lock, so it
// may itself call members that take it, such as outstanding().
bool FakePubSubServer::wait_until(
    const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
    std::chrono::milliseconds limit) const {
  const auto until = Clock::now() + limit;
  while (!predicate(requests())) {
    // Checked only after the predicate has failed, so even a limit of zero evaluates it once.
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakePubSubServer::add_topic(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Changes the state directly: no request is recorded, and a name that is already there stays as
  // it is.
  topics_.insert(name);
}

void FakePubSubServer::add_subscription(const std::string& name, const std::string& topic) {
  std::lock_guard lock(mutex_);
  // Creates the subscription with the default deadline, or gives an existing one a new topic while
  // keeping its messages. Unlike a PUT, this does not require the topic to exist.
  subscriptions_[name].topic = topic;
}

bool FakePubSubServer::has_topic(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return topics_.contains(name);
}

bool FakePubSubServer::has_subscription(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return subscriptions_.contains(name);
}

std::vector<std::string> FakePubSubServer::subscriptions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted, not in order of creation.
  for (const auto& [name, subscription] : subscriptions_) names.push_back(name);
  return names;
}

std::optional<std::string> FakePubSubServer::subscription_topic(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = subscriptions_.find(name);
  if (it == subscriptions_.end()) return std::nullopt;
  return it->second.topic;
}

std::size_t FakePubSubServer::outstanding(const std::string& subscription) const {
  std::lock_guard lock(mutex_);
  const auto it = subscriptions_.find(subscription);
  if (it == subscriptions_.end()) return 0;
  std::size_t count = 0;
  // Leases that ran out stay in the map until the next pull, so the map's size would count too
  // many; the deadline has to be compared here.
  for (const auto& [ack_id, lease] : it->second.leased) count += lease.deadline > Clock::now();
  return count;
}

bool FakePubSubServer::has_expired_lease(const std::string& subscription) const {
  std::lock_guard lock(mutex_);
  const auto it = subscriptions_.find(subscription);
  if (it == subscriptions_.end()) return false;
  for (const auto& [ack_id, lease] : it->second.leased) {
    // Seen only until the next pull on this subscription, which moves such messages back to the
    // queue, or until the lease is acknowledged late.
    if (lease.deadline <= Clock::now()) return true;
  }
  return false;
}

asio::awaitable<void> FakePubSubServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(kTuple);
    if (error) co_return;
    // Each connection gets its own coroutine, so a pull that waits on one does not hold up
    // requests on the others.
    asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakePubSubServer::serve(tcp::socket socket) {
  // Lives outside the loop because a read may already have taken in bytes of the next request on
  // the same connection.
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [read_error, read] = co_await bhttp::async_read(socket, buffer, request, kTuple);
    if (read_error) co_return;

    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    recorded.body = request.body();
    if (const auto it = request.find(bhttp::field::authorization); it != request.end()) {
      recorded.authorization = std::string(it->value());
    }
    // Splits the target into resource and verb: "/v1/projects/p/topics/t:publish?x=1" loses its
    // query, then the "/v1/" prefix, and ends as "projects/p/topics/t" with the verb "publish".
    std::string path = recorded.target;
    if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);
    if (path.rfind("/v1/", 0) == 0) path.erase(0, 4);
    const auto colon = path.rfind(':');
    // Only a colon after the last slash starts a verb; one in an earlier segment belongs to the
    // resource.
    if (colon != std::string::npos && colon > path.rfind('/')) {
      recorded.verb = path.substr(colon + 1);
      path.resize(colon);
    }
    // Decoded after the verb is cut off, so an encoded colon (%3A) in an ID stays part of the
    // name.
    recorded.resource = util::percent_decode(path);
    Hook hook;
    std::size_t index = 0;
    {
      // Recording the request and copying the hook share one lock. The hook is called after its
      // release, as it may call members that lock the same mutex, which is not recursive.
      std::lock_guard lock(mutex_);
      // Kept as an index, not a reference: other connections may append while this request is
      // handled, and that can move the elements. Nothing is ever removed, so the index stays
      // valid.
      index = requests_.size();
      requests_.push_back(recorded);
      hook = hook_;
    }

    Reply reply;
    // A scripted answer skips handle() altogether, so the emulated state does not change, whatever
    // status it reports.
    std::optional<FakeReply> scripted = hook ? hook(recorded) : std::nullopt;
    if (scripted) {
      reply = Reply{scripted->status, scripted->body, scripted->drop_connection};
    } else {
      reply = co_await handle(recorded);
    }
    {
      std::lock_guard lock(mutex_);
      // Set after the state has changed but before the reply is sent, and for dropped replies too.
      // A test that waits for this flag can then check the state without racing the server.
      requests_[index].answered = true;
    }
    // Leaving the coroutine destroys the socket, so the client sees the connection close without a
    // response.
    if (reply.drop) co_return;

    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status),
                                                 request.version()};
    response.set(bhttp::field::content_type, "application/json; charset=UTF-8");
    response.body() = std::move(reply.body);
    response.keep_alive(request.keep_alive());
    // Derives Content-Length from the body, so it must come after the body has been set.
    response.prepare_payload();
    auto [write_error, written] = co_await bhttp::async_write(socket, response, kTuple);
    if (write_error || !request.keep_alive()) co_return;
  }
}

// Routes by the number of path parts: three for the topic list, four for a single topic or
// subscription. Pulls are taken out first because they may have to wait; everything else is
// answered in one step under the lock.
asio::awaitable<FakePubSubServer::Reply> FakePubSubServer::handle(const RecordedRequest& request) {
  const std::vector<std::string> parts = split(request.resource, '/');
  if (parts.size() < 3 || parts[0] != "projects") {
    co_return Reply{404, error_body(404, "NOT_FOUND", "Unknown path")};
  }
  if (parts.size() == 3 && parts[2] == "topics" && request.method == "GET") {
    std::lock_guard lock(mutex_);
    json topics = json::array();
    for (const std::string& topic : topics_) topics.push_back(json{{"name", topic}});
    co_return Reply{200, json{{"topics", topics}}.dump()};
  }
  if (parts.size() != 4) co_return Reply{404, error_body(404, "NOT_FOUND", "Unknown path")};

  if (parts[2] == "subscriptions" && request.verb == "pull") {
    if (!valid_id(parts[3])) {
      co_return Reply{400, error_body(400, "INVALID_ARGUMENT", "Invalid resource name")};
    }
    // With exceptions turned off, malformed JSON yields a discarded value; is_object() is then
    // false and the pull falls back to one message.
    const json body = json::parse(request.body, nullptr, false);
    const std::size_t max_messages = body.is_object() && body.contains("maxMessages")
                                         ? body["maxMessages"].get<std::size_t>()
                                         : 1;
    const auto start = Clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Tries again every 5 ms until there is an answer or the wait is over. The lock is held only
    // for each attempt: keeping it during co_await would block the test threads and the other
    // connections, which run on this same thread.
    for (;;) {
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(mutex_);
        // Also ends the wait with a 404 when the subscription is deleted while the pull is
        // pending.
        if (auto reply = try_pull(request.resource, max_messages)) co_return *reply;
        // Read anew in each round, so set_pull_wait() also affects pulls that are already waiting.
        wait = pull_wait_;
      }
      // Comes after the attempt, so a wait of zero still delivers what is queued. An empty object
      // with status 200 means no messages.
      if (Clock::now() - start >= wait) co_return Reply{200, "{}"};
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(kTuple);
    }
  }

  // Held until the reply is built; there is no co_await from here on, and both handlers rely on
  // the caller holding it.
  std::lock_guard lock(mutex_);
  if (parts[2] == "topics") co_return handle_topic(request, parts[3]);
  if (parts[2] == "subscriptions") co_return handle_subscription(request, parts[3]);
  co_return Reply{404, error_body(404, "NOT_FOUND", "Unknown path")};
}

FakePubSubServer::Reply FakePubSubServer::handle_topic(const RecordedRequest& request,
                                                       const std::string& id) {
  if (!valid_id(id)) {
    return {400, error_body(400, "INVALID_ARGUMENT",
                            "Invalid [topics] name: (name=" + request.resource + ")")};
  }
  const std::string& name = request.resource;
  const bool exists = topics_.contains(name);
  const std::string not_found =
      error_body(404, "NOT_FOUND", "Resource not found (resource=" + id + ").");
  if (request.verb.empty() && request.method == "GET") {
    return exists ? Reply{200, json{{"name", name}}.dump()} : Reply{404, not_found};
  }
  if (request.verb.empty() && request.method == "PUT") {
    // A create never succeeds twice, so a client that loses a race to create the topic sees this
    // 409.
    if (exists)
      return {409, error_body(409, "ALREADY_EXISTS",
                              "Resource already exists in the project (resource=" + id + ").")};
    topics_.insert(name);
    return {200, json{{"name", name}}.dump()};
  }
  if (request.verb == "publish" && request.method == "POST") {
    if (!exists) return {404, not_found};
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
      return {400, error_body(400, "INVALID_ARGUMENT", "No messages")};
    }
    json ids = json::array();
    for (const json& message : body["messages"]) {
      const auto data = util::base64::decode(message.value("data", std::string()));
      if (!data) return {400, error_body(400, "INVALID_ARGUMENT", "Invalid data")};
      // Message IDs and ack IDs draw on the same counter, so no number is used twice: after
      // message "1" the first ack ID may be "ack-2".
      const Message stored{std::to_string(next_id_++), *data};
      // Every subscription bound to the topic gets its own copy, to be leased and acknowledged
      // independently. One created later does not receive the message.
      for (auto& [sub_name, subscription] : subscriptions_) {
        if (subscription.topic == name) subscription.available.push_back(stored);
      }
      ids.push_back(stored.id);
    }
    return {200, json{{"messageIds", ids}}.dump()};
  }
  return {404, error_body(404, "NOT_FOUND", "Unknown method")};
}

FakePubSubServer::Reply FakePubSubServer::handle_subscription(const RecordedRequest& request,
                                                              const std::string& id) {
  if (!valid_id(id)) {
    return {400, error_body(400, "INVALID_ARGUMENT",
                            "Invalid [subscriptions] name: (name=" + request.resource + ")")};
  }
  const std::string& name = request.resource;
  const auto it = subscriptions_.find(name);
  const std::string not_found =
      error_body(404, "NOT_FOUND", "Resource not found (resource=" + id + ").");
  // Parsed without exceptions for every method; GET and DELETE ignore the result, and the others
  // check is_object() first.
  const json body = json::parse(request.body, nullptr, false);
  if (request.verb.empty() && request.method == "GET") {
    if (it == subscriptions_.end()) return {404, not_found};
    return {200, json{{"name", name},
                      {"topic", it->second.topic},
                      {"ackDeadlineSeconds", it->second.ack_deadline_seconds}}
                     .dump()};
  }
  if (request.verb.empty() && request.method == "PUT") {
    if (it != subscriptions_.end()) {
      return {409, error_body(409, "ALREADY_EXISTS",
                              "Resource already exists in the project (resource=" + id + ").")};
    }
    if (!body.is_object() || !body.contains("topic") || !body["topic"].is_string()) {
      return {400, error_body(400, "INVALID_ARGUMENT", "No topic")};
    }
    const std::string topic = body["topic"].get<std::string>();
    if (!topics_.contains(topic)) {
      return {404, error_body(404, "NOT_FOUND", "Resource not found (resource=" + topic + ").")};
    }
    // Inserted only after all checks have passed, so a refused create leaves no entry behind.
    Subscription& created = subscriptions_[name];
    created.topic = topic;
    created.ack_deadline_seconds = body.value("ackDeadlineSeconds", 10);
    return {200, json{{"name", name}, {"topic", topic}}.dump()};
  }
  if (request.verb.empty() && request.method == "DELETE") {
    if (it == subscriptions_.end()) return {404, not_found};
    // Queued messages and open leases go with the entry; a later subscription of the same name
    // starts empty.
    subscriptions_.erase(it);
    return {200, "{}"};
  }
  // Only calls with a verb that act on leases are served below, and they need both an existing
  // subscription and a list of ack IDs.
  if (it == subscriptions_.end()) return {404, not_found};
  if (!body.is_object() || !body.contains("ackIds") || !body["ackIds"].is_array()) {
    return {400, error_body(400, "INVALID_ARGUMENT", "No ackIds")};
  }
  Subscription& subscription = it->second;
  if (request.verb == "acknowledge" && request.method == "POST") {
    // Unknown IDs are ignored and the call still succeeds, so acknowledging twice does no harm.
    for (const json& ack_id : body["ackIds"]) subscription.leased.erase(ack_id.get<std::string>());
    return {200, "{}"};
  }
  if (request.verb == "modifyAckDeadline" && request.method == "POST") {
    const int seconds = body.value("ackDeadlineSeconds", 0);
    for (const json& ack_id : body["ackIds"]) {
      const auto lease = subscription.leased.find(ack_id.get<std::string>());
      // A lease that has run out cannot be revived, even if no pull has collected it yet.
      if (lease != subscription.leased.end() && lease->second.deadline > Clock::now()) {
        // Counts from now, not from the old deadline. With a unit of 10 ms, 60 seconds become 600
        // ms; 0 makes the message available to the next pull.
        lease->second.deadline = Clock::now() + seconds * deadline_unit_;
      }
    }
    return {200, "{}"};
  }
  return {404, error_body(404, "NOT_FOUND", "Unknown method")};
}

// Moves messages with expired leases to the front of the queue, ahead of those not yet delivered.
// Among themselves they follow the text order of their ack IDs, so "ack-10" comes before "ack-9".
void FakePubSubServer::release_expired(Subscription& subscription) {
  const auto now = Clock::now();
  std::vector<Message> again;
  for (auto lease = subscription.leased.begin(); lease != subscription.leased.end();) {
    if (lease->second.deadline <= now) {
      again.push_back(std::move(lease->second.message));
      // erase() returns the next entry, which is why the loop header does not advance the
      // iterator.
      lease = subscription.leased.erase(lease);
    } else {
      ++lease;
    }
  }
  subscription.available.insert(subscription.available.begin(), again.begin(), again.end());
}

std::optional<FakePubSubServer::Reply> FakePubSubServer::try_pull(const std::string& name,
                                                                  std::size_t max_messages) {
  const auto it = subscriptions_.find(name);
  if (it == subscriptions_.end()) {
    return Reply{404, error_body(404, "NOT_FOUND", "Resource not found (resource=" + name + ").")};
  }
  Subscription& subscription = it->second;
  // Must run before the check for an empty queue, or expired messages would never be delivered
  // again.
  release_expired(subscription);
  if (subscription.available.empty()) return std::nullopt;
  json received = json::array();
  std::size_t taken = 0;
  while (taken < max_messages && taken < subscription.available.size()) {
    // Refers into the queue, so the queue must not change until the loop is done; the messages
    // taken are erased together afterwards.
    const Message& message = subscription.available[taken++];
    // Each delivery gets a new ack ID while the message ID stays the same, so an old ack ID has no
    // effect on a redelivered message.
    const std::string ack_id = "ack-" + std::to_string(next_id_++);
    received.push_back(json{{"ackId", ack_id},
                            {"message",
                             {{"data", util::base64::encode(message.data)},
                              {"messageId", message.id},
                              {"publishTime", "2024-01-01T00:00:00Z"}}}});
    // The lease keeps a copy of the message for redelivery. With a deadline of 10 and a unit of 20
    // ms it runs out after 200 ms.
    subscription.leased[ack_id] =
        Lease{message, Clock::now() + subscription.ack_deadline_seconds * deadline_unit_};
  }
  subscription.available.erase(subscription.available.begin(),
                               subscription.available.begin() + static_cast<long>(taken));
  return Reply{200, json{{"receivedMessages", received}}.dump()};
}

}  // namespace kovra::control::pubsub::gcp::testing
