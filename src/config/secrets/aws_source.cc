// AWS Secrets Manager: GetSecretValue over its JSON protocol (POST, X-Amz-Target
// secretsmanager.GetSecretValue, application/x-amz-json-1.1), signed with SigV4.

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "config/secrets/aws_sigv4.h"
#include "config/secrets/sources.h"
#include "net/client.h"
#include "net/url.h"
#include "util/error.h"
#include "util/json.h"
#include "util/runtime.h"
#include "util/text.h"

namespace kovra::config::secrets::detail {
namespace {

namespace http = net;
using nlohmann::json;

// Fetches one secret string from AWS Secrets Manager. resolve_aws hands the key to
// get_secret_value, which settles credentials and region, checks them, then builds, signs and
// sends one POST and returns the JSON answer. resolve_aws takes SecretString from that answer and
// puts the key into the text of errors. Signing must come after the headers and body are final,
// because the signature covers them.
constexpr std::string_view kService = "secretsmanager";

// A region is a DNS label ("us-east-1"); anything else could change the endpoint's host.
bool is_region(std::string_view region) {
  if (region.empty() || region.size() > 63) return false;
  for (const char c : region) {
    // Dots, slashes and capitals are refused: "us-east-1" passes, while "evil.example.com/x" stops
    // at its first dot.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string regional_endpoint(const std::string& region) {
  const std::string_view suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://{}.{}.{}", kService, region, suffix);
}

// "Type (status N): message" of an AWS JSON-protocol error answer.
std::string describe_aws_error(const http::Response& response) {
  std::string type;
  std::string message;
  // A body that is not usable JSON leaves type and message empty, so the caller still gets an
  // error with the status.
  const json body = util::parse_json_or_discarded(response.body, util::WhenTooDeep::discard);
  if (body.is_object()) {
    if (const auto found = body.find("__type"); found != body.end() && found->is_string()) {
      type = found->get<std::string>();
    }
    // Both spellings occur in error answers; the first one that holds a string wins.
    for (const char* name : {"message", "Message"}) {
      if (const auto found = body.find(name); found != body.end() && found->is_string()) {
        message = found->get<std::string>();
        break;
      }
    }
  }
  if (type.empty()) {
    if (const auto header = response.header("x-amzn-ErrorType")) type = std::string(*header);
  }
  // "com.amazonaws.secretsmanager#ResourceNotFoundException" or "Type:http://..." -> "Type"
  if (const auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  // Runs after the '#' prefix is cut, so only the bare type name is left.
  if (const auto colon = type.find(':'); colon != std::string::npos) type.erase(colon);
  std::string text = type.empty() ? std::string("service error") : type;
  text += fmt::format(" (status {})", response.status);
  if (!message.empty()) text += ": " + message;
  return text;
}

// The answer's body of a successful GetSecretValue call for `key`; throws kovra::Error for
// every failure of the call.
boost::asio::awaitable<json> get_secret_value(const std::string& key,
                                              const ResolverOptions& options) {
  AwsConfig config;
  if (options.aws) {
    config = *options.aws;
  } else {
    auto load = [] { return load_aws_config(); };
    // Loading may read the shared files, so it runs on the blocking pool and not on the
    // coroutine's own thread.
    config = co_await util::run_blocking(blocking_pool(options), load);
  }
  if (!config.credentials) {
    throw Error(
        "no AWS credentials found (set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give the "
        "profile's keys in the shared credentials file)");
  }
  if (config.region.empty()) {
    throw Error("no AWS region found (set AWS_REGION or AWS_DEFAULT_REGION)");
  }
  if (!is_region(config.region)) throw Error("invalid AWS region {:?}", config.region);
  // dump() below throws nlohmann's own exception on invalid UTF-8, which the catch for Error in
  // resolve_aws would not wrap.
  if (!util::is_valid_utf8(key)) throw Error("the secret id is not valid UTF-8");

  const http::Url url = http::Url::parse(
      options.aws_endpoint.empty() ? regional_endpoint(config.region) : options.aws_endpoint);
  // The same string goes into the X-Amz-Date header and the signature; a second clock reading
  // could make them differ.
  const std::string date = amz_date(options.clock());
  SigV4Request signing;
  signing.method = "POST";
  // Any query of the endpoint is dropped here, and the URL below reuses this path, so the signed
  // path is the one sent.
  signing.path = url.target.substr(0, url.target.find('?'));
  signing.headers = {{"Host", url.authority()},
                     {"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Date", date},
                     {"X-Amz-Target", "secretsmanager.GetSecretValue"}};
  // Added before signing so that the token is among the signed headers.
  if (!config.credentials->session_token.empty()) {
    signing.headers.push_back({"X-Amz-Security-Token", config.credentials->session_token});
  }
  signing.payload = json{{"SecretId", key}}.dump();

  http::Request request;
  request.method = "POST";
  request.url = url.scheme + "://" + url.authority() + signing.path;
  request.headers = signing.headers;
  // Authorization joins only the request's copy of the headers, since the signature cannot cover
  // itself.
  request.headers.push_back({"Authorization", sigv4_authorization(signing, *config.credentials,
                                                                  config.region, kService, date)});
  request.body = signing.payload;

  const std::shared_ptr<http::Client> client = http_client(options);
  const http::Response response = co_await client->send(std::move(request));
  if (response.status != 200) throw Error(describe_aws_error(response));
  json body = util::parse_json_or_discarded(response.body);
  if (!body.is_object()) throw Error("GetSecretValue answered with no JSON object");
  co_return body;
}

}  // namespace

boost::asio::awaitable<std::string> resolve_aws(const std::string& key,
                                                const ResolverOptions& options) {
  json output;
  try {
    output = co_await get_secret_value(key, options);
  } catch (const Error& error) {
    throw Error("AWS Secrets Manager error for {}: {}", key, error.chain_text());
  }
  // A secret stored as binary has SecretBinary instead, and ends in the error below. That error is
  // thrown outside the try block, so it lacks the service prefix.
  const auto secret = output.find("SecretString");
  if (secret == output.end() || !secret->is_string()) {
    throw Error("AWS secret {} is not a string", key);
  }
  co_return secret->get<std::string>();
}

}  // namespace kovra::config::secrets::detail
