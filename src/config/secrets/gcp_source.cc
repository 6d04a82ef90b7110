// Google Cloud Secret Manager: AccessSecretVersion over REST,
// GET {base}/v1/{name}:access, with application default credentials.

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "cloud/google/credentials.h"
#include "config/secrets/path_encoding.h"
#include "config/secrets/sources.h"
#include "net/client.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/json.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace kovra::config::secrets::detail {

namespace google = cloud::google;
namespace http = net;

namespace {

// The secret text of an AccessSecretVersion answer.
std::string payload_text(const std::string& body) {
  // A body that does not parse yields a value that is no object, so it shares the error below with
  // valid JSON of another kind.
  const auto document = util::parse_json_or_discarded(body);
  if (!document.is_object()) {
    throw Error("Secret Manager AccessSecretVersion answered with no JSON object");
  }
  const auto payload = document.find("payload");
  // Tested before the object check, so that an explicit null counts as an empty payload and not as
  // a malformed one.
  if (payload == document.end() || payload->is_null()) throw Error("Empty GCP secret payload");
  if (!payload->is_object()) {
    throw Error("Secret Manager AccessSecretVersion answered with a malformed payload");
  }
  // Zero bytes of data are left out of the JSON form: an empty secret, not a missing one.
  std::string data;
  if (const auto encoded = payload->find("data");
      encoded != payload->end() && !encoded->is_null()) {
    std::optional<std::string> decoded;
    // Data of another type, such as a number, leaves `decoded` unset and ends in the same error as
    // bad base64.
    if (encoded->is_string()) {
      const auto& text = encoded->get_ref<const std::string&>();
      decoded = util::base64::decode(text);
      // Padding is optional: "YWI=" passes the first decoder, "YWI" needs this second one, and
      // both give "ab".
      if (!decoded) decoded = util::base64::decode_unpadded(text);
    }
    if (!decoded) {
      throw Error(
          "Secret Manager AccessSecretVersion answered with payload data that is not base64");
    }
    data = std::move(*decoded);
  }
  if (const auto bad = util::find_utf8_error(data)) throw Error(util::describe_utf8_error(*bad));
  return data;
}

}  // namespace

// Runs in a fixed order that decides which error a caller sees: client, credentials, key format,
// token, access request. `key` and `options` are references and must outlive the awaited call.
boost::asio::awaitable<std::string> resolve_gcp(const std::string& key,
                                                const ResolverOptions& options) {
  // The client first: its failure is reported before any test of the key.
  std::shared_ptr<http::Client> client = http_client(options);
  const google::CredentialsSettings settings =
      options.google ? *options.google : google::CredentialsSettings::from_environment();
  // Capturing locals by reference works because they live in the coroutine frame, which stays in
  // place while the load is awaited.
  auto load = [&settings, &client, &options] {
    return google::load_default_credentials(settings, client, options.clock);
  };
  const std::shared_ptr<google::Credentials> credentials =
      co_await util::run_blocking(blocking_pool(options), load);

  // Only the presence of a slash is tested; a key such as "a/b" is sent on and the server judges
  // it.
  if (key.find('/') == std::string::npos) {
    throw Error(
        "GCP secret key must be in 'projects/PROJECT/secrets/NAME/versions/VERSION' format for "
        "now");
  }

  // Kept outside the try block below, so a token failure reaches the caller under its own message.
  const google::AccessToken token = co_await credentials->fetch_token();
  http::Request request;
  // ":access" is appended after encoding to keep its colon literal; a colon inside the key becomes
  // "%3A".
  request.url = options.gcp_secret_manager_url + "/v1/" + encode_path(key) + ":access";
  request.headers = {{"Authorization", token.authorization()}, {"Accept", "application/json"}};
  http::Response response;
  try {
    response = co_await client->send(std::move(request));
  } catch (const Error& error) {
    throw Error("Secret Manager AccessSecretVersion failed: {}", error.chain_text());
  }
  if (response.status != 200) {
    // The "status" member is asked for because it holds the textual code; a numeric "code" would
    // be skipped.
    throw Error("Secret Manager AccessSecretVersion failed with {}",
                describe_error_response(response.status, response.body, "status"));
  }

  co_return payload_text(response.body);
}

}  // namespace kovra::config::secrets::detail
