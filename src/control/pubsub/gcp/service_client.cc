/*
 * Turns each topic or subscription operation into one HTTP request, and the answer into a plain
 * result or an exception. The public methods build an encoded path and, where needed, a JSON body;
 * call() adds the token and sends them. Operations that need a 2xx go through call_ok(), while
 * exists() and check_connection() use call() directly because a failing status can be an answer
 * there. Only the options and the HTTP client are kept between calls, and no method changes them
 * after construction.
 */
#include "control/pubsub/gcp/service_client.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/json.h"
#include "util/text.h"

namespace kovra::control::pubsub::gcp {
namespace {

namespace http = net;
using json = nlohmann::json;

// `name` with every byte outside the unreserved set percent-encoded, except the "/" between
// segments. ':' is encoded too, so that it cannot be read as the verb separator.
std::string encode_path(std::string_view name) { return util::percent_encode(name, "/"); }

// Gives an empty string for a missing key, a value of another type, or an `object` that is not a
// JSON object, so callers need only test empty(). The type is checked first because
// get<std::string>() throws on a number or null.
std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// {"error": {"code": 404, "message": "...", "status": "NOT_FOUND"}}, the service's error body.
ServiceError error_of(const http::Response& response) {
  std::string status;
  std::string message;
  // The body may be HTML or empty; it then leaves status and message empty, so the HTTP failure is
  // still reported instead of a parse error.
  const json body = util::parse_json_or_discarded(response.body, util::WhenTooDeep::discard);
  if (!body.is_discarded() && body.is_object()) {
    if (const auto it = body.find("error"); it != body.end()) {
      status = string_member(*it, "status");
      message = string_member(*it, "message");
    }
  }
  std::string text = "Pub/Sub error ";
  if (!status.empty()) {
    text += fmt::format("{} (HTTP {})", status, response.status);
  } else {
    // Status 502 with reason "Bad Gateway" and no JSON body becomes "Pub/Sub error HTTP 502 Bad
    // Gateway"; the reason is used only when the body gave neither status nor message.
    text += fmt::format("HTTP {}", response.status);
    if (message.empty() && !response.reason.empty()) text += " " + response.reason;
  }
  if (!message.empty()) text += ": " + message;
  return ServiceError(response.status, std::move(status), std::move(text));
}

// Returned rather than thrown, so that `throw` at the caller shows where control ends. It is a
// plain Error, which a handler for ServiceError does not catch.
Error malformed(std::string_view operation, std::string_view detail) {
  return Error("Malformed Pub/Sub response to {}: {}", operation, detail);
}

json parse_answer(const http::Response& response, std::string_view operation) {
  json body = util::parse_json_or_discarded(response.body);
  if (body.is_discarded() || !body.is_object()) throw malformed(operation, "not a JSON object");
  return body;
}

// The service writes bytes as padded standard base64; the unpadded and URL-safe forms are
// accepted too, as its own readers do.
std::optional<std::string> decode_data(std::string text) {
  // The two alphabets differ in two characters only, so mapping those and cutting the padding
  // leaves one form to decode: "-_8=" becomes "+/8", the bytes FB FF.
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return util::base64::decode_unpadded(text);
}

}  // namespace

ServiceError::ServiceError(int http_status, std::string status, std::string text)
    : Error(std::move(text)), http_status_(http_status), status_(std::move(status)) {}

// http_ is initialised from options_, not from the moved-from parameter; this relies on options_
// being declared before http_ in the class.
ServiceClient::ServiceClient(ServiceOptions options)
    : options_(std::move(options)), http_(options_.http ? options_.http : http::Client::create()) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/') {
    options_.base_url.pop_back();
  }
}

boost::asio::awaitable<http::Response> ServiceClient::call(std::string method, std::string path,
                                                           std::optional<std::string> body,
                                                           std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = std::move(method);
  request.url = options_.base_url + "/v1/" + path;
  if (options_.access_token) {
    // Asked for on every request, so a refreshed token is used from the next call on; if the
    // provider throws, nothing has been sent.
    const std::string token = co_await options_.access_token();
    request.headers.push_back(http::Header{"Authorization", "Bearer " + token});
  }
  if (body) {
    request.headers.push_back(http::Header{"Content-Type", "application/json"});
    request.body = std::move(*body);
  }
  request.request_timeout = timeout;
  co_return co_await http_->send(std::move(request));
}

boost::asio::awaitable<http::Response> ServiceClient::call_ok(std::string method, std::string path,
                                                              std::optional<std::string> body,
                                                              std::chrono::milliseconds timeout) {
  http::Response response =
      co_await call(std::move(method), std::move(path), std::move(body), timeout);
  // Redirect statuses count as failures too: a 302 that reaches this point throws.
  if (response.status < 200 || response.status > 299) throw error_of(response);
  co_return response;
}

boost::asio::awaitable<bool> ServiceClient::exists(std::string name) {
  const http::Response response =
      co_await call("GET", encode_path(name), std::nullopt, options_.request_timeout);
  // Must come before the range check, which would turn the 404 into an exception.
  if (response.status == 404) co_return false;
  if (response.status < 200 || response.status > 299) throw error_of(response);
  co_return true;
}

boost::asio::awaitable<void> ServiceClient::check_connection(std::string project) {
  // The query is added after encoding, which would otherwise escape its "?" and "=".
  const std::string path = encode_path("projects/" + project + "/topics") + "?pageSize=1";
  co_await call("GET", path, std::nullopt, options_.request_timeout);
}

boost::asio::awaitable<bool> ServiceClient::topic_exists(std::string topic) {
  co_return co_await exists(std::move(topic));
}

boost::asio::awaitable<void> ServiceClient::create_topic(std::string topic) {
  // A topic that already exists is not treated as success: a 409 throws ServiceError like any
  // other failure.
  co_await call_ok("PUT", encode_path(topic), std::string("{}"), options_.request_timeout);
}

boost::asio::awaitable<std::string> ServiceClient::publish(std::string topic, std::string data) {
  json message = json::object();
  // dump() throws on strings that are not valid UTF-8, so arbitrary bytes must be base64 before
  // they enter the JSON. Data "abc" is sent as {"messages":[{"data":"YWJj"}]}.
  message["data"] = util::base64::encode(data);
  json request = json::object();
  request["messages"] = json::array({std::move(message)});
  // The verb is appended after encoding so that its ":" stays literal.
  const http::Response response = co_await call_ok("POST", encode_path(topic) + ":publish",
                                                   request.dump(), options_.request_timeout);
  const json answer = parse_answer(response, "publish");
  const auto ids = answer.find("messageIds");
  // The order matters: front() is undefined on an empty array, so the type and emptiness tests
  // come first. One message was sent, so only the first id is read.
  if (ids == answer.end() || !ids->is_array() || ids->empty() || !ids->front().is_string()) {
    throw malformed("publish", "no message id");
  }
  co_return ids->front().get<std::string>();
}

boost::asio::awaitable<bool> ServiceClient::subscription_exists(std::string subscription) {
  co_return co_await exists(std::move(subscription));
}

boost::asio::awaitable<void> ServiceClient::get_subscription(std::string subscription) {
  co_await call_ok("GET", encode_path(subscription), std::nullopt, options_.request_timeout);
}

boost::asio::awaitable<void> ServiceClient::create_subscription(std::string subscription,
                                                                std::string topic) {
  json settings = json::object();
  settings["topic"] = std::move(topic);
  settings["ackDeadlineSeconds"] = kSubscriptionAckDeadlineSeconds;
  // The nested braces form a key and value pair, giving the object {"ttl": "86400s"} and not a
  // list.
  settings["expirationPolicy"] = json{{"ttl", kSubscriptionTtl}};
  settings["retainAckedMessages"] = false;
  settings["enableMessageOrdering"] = false;
  settings["enableExactlyOnceDelivery"] = false;
  settings["detached"] = false;
  co_await call_ok("PUT", encode_path(subscription), settings.dump(), options_.request_timeout);
}

boost::asio::awaitable<void> ServiceClient::delete_subscription(std::string subscription) {
  co_await call_ok("DELETE", encode_path(subscription), std::nullopt, options_.request_timeout);
}

boost::asio::awaitable<std::vector<PulledMessage>> ServiceClient::pull(std::string subscription,
                                                                       std::size_t max_messages) {
  json request = json::object();
  request["maxMessages"] = max_messages;
  const http::Response response = co_await call_ok("POST", encode_path(subscription) + ":pull",
                                                   request.dump(), options_.pull_timeout);
  const json answer = parse_answer(response, "pull");
  std::vector<PulledMessage> messages;
  const auto received = answer.find("receivedMessages");
  if (received == answer.end()) co_return messages;  // the poll ran out without messages
  if (!received->is_array()) throw malformed("pull", "receivedMessages is not a list");
  for (const json& entry : *received) {
    std::string ack_id = string_member(entry, "ackId");
    // Without an id the message could never be acknowledged; the throw discards the whole batch,
    // including entries already read.
    if (ack_id.empty()) throw malformed("pull", "a received message has no ackId");
    // Three outcomes: no "data" field leaves an empty string, a readable one gives its bytes, and
    // one that is not a string or does not decode gives nullopt. The entry is kept even then, so
    // the caller still has its ack id.
    std::optional<std::string> data = std::string();
    if (const auto message = entry.find("message");
        message != entry.end() && message->is_object()) {
      if (const auto field = message->find("data"); field != message->end()) {
        data = field->is_string() ? decode_data(field->get<std::string>()) : std::nullopt;
      }
    }
    messages.push_back(PulledMessage{std::move(ack_id), std::move(data)});
  }
  co_return messages;
}

boost::asio::awaitable<void> ServiceClient::acknowledge(std::string subscription,
                                                        std::vector<std::string> ack_ids) {
  json request = json::object();
  request["ackIds"] = std::move(ack_ids);
  co_await call_ok("POST", encode_path(subscription) + ":acknowledge", request.dump(),
                   options_.request_timeout);
}

boost::asio::awaitable<void> ServiceClient::modify_ack_deadline(std::string subscription,
                                                                std::vector<std::string> ack_ids,
                                                                int ack_deadline_seconds) {
  json request = json::object();
  request["ackIds"] = std::move(ack_ids);
  // One deadline applies to every id in the list and is sent as given, without a range check here.
  request["ackDeadlineSeconds"] = ack_deadline_seconds;
  co_await call_ok("POST", encode_path(subscription) + ":modifyAckDeadline", request.dump(),
                   options_.request_timeout);
}

}  // namespace kovra::control::pubsub::gcp
