// Azure Key Vault: GetSecret of the latest version over REST,
// GET https://{vault}.vault.azure.net/secrets/{name}?api-version=7.4, with the access token of
// the Azure CLI's signed-in account.

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "config/secrets/path_encoding.h"
#include "config/secrets/program.h"
#include "config/secrets/sources.h"
#include "net/client.h"
#include "net/url.h"
#include "util/error.h"
#include "util/json.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::config::secrets::detail {
namespace {

namespace http = net;
using nlohmann::json;

constexpr std::string_view kKeyVaultResource = "https://vault.azure.net";
constexpr std::string_view kApiVersion = "7.4";

// The vault's endpoint. A vault name is a DNS label of letters, digits and hyphens; anything
// else would change the endpoint's host, so it is refused.
std::string vault_endpoint(const std::string& template_url, const std::string& vault) {
  bool valid = !vault.empty() && vault.size() <= 63;
  for (const char c : vault) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      valid = false;
    }
  }
  if (!valid) {
    throw Error("invalid Key Vault name {:?}: a vault name holds only letters, digits and hyphens",
                vault);
  }
  std::string endpoint = template_url;
  const auto at = endpoint.find("{vault}");
  if (at != std::string::npos) endpoint.replace(at, 7, vault);
  http::Url::parse(endpoint);  // refuses a malformed endpoint before anything is sent
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

// The Azure CLI credential: an access token for Key Vault from the signed-in account, asked for
// anew on every call.
std::string azure_cli_token() {
  const std::vector<std::string> argv = {
      "az",       "account", "get-access-token", "--resource", std::string(kKeyVaultResource),
      "--output", "json"};
  ProgramResult result;
  try {
    result = run_program(argv);
  } catch (const Error& error) {
    throw Error("cannot run the Azure CLI (az): {}", error.message());
  }
  if (!result.success()) {
    // Its standard output may hold a token; only standard error is shown.
    throw Error("the Azure CLI could not get an access token: {}",
                util::trim(util::lossy_utf8(result.stderr_text)));
  }
  const json output = util::parse_json_or_discarded(result.stdout_text);
  if (output.is_object()) {
    if (const auto token = output.find("accessToken");
        token != output.end() && token->is_string() &&
        !token->get_ref<const std::string&>().empty()) {
      return token->get<std::string>();
    }
  }
  throw Error("the Azure CLI printed no access token");
}

}  // namespace

boost::asio::awaitable<std::string> resolve_azure(const std::string& key,
                                                  const ResolverOptions& options) {
  const auto slash = key.find('/');
  if (slash == std::string::npos || key.find('/', slash + 1) != std::string::npos) {
    throw Error("Azure secret key must be in 'vault-name/secret-name' format");
  }
  const std::string vault = key.substr(0, slash);
  const std::string name = key.substr(slash + 1);

  const std::string endpoint = vault_endpoint(options.azure_vault_url, vault);
  if (name.empty()) throw Error("the Key Vault secret name must not be empty");

  auto fetch_token = [] { return azure_cli_token(); };
  const std::string token = co_await util::run_blocking(blocking_pool(options), fetch_token);

  http::Request request;
  request.url = endpoint + "/secrets/" + encode_path_segment(name) +
                "?api-version=" + std::string(kApiVersion);
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  const std::shared_ptr<http::Client> client = http_client(options);
  http::Response response;
  try {
    response = co_await client->send(std::move(request));
  } catch (const Error& error) {
    throw Error("Key Vault GetSecret failed: {}", error.chain_text());
  }
  if (response.status != 200) {
    throw Error("Key Vault GetSecret failed with {}",
                describe_error_response(response.status, response.body, "code"));
  }
  const json secret = util::parse_json_or_discarded(response.body);
  if (!secret.is_object()) throw Error("Key Vault GetSecret answered with no JSON object");
  const auto value = secret.find("value");
  if (value == secret.end() || !value->is_string()) {
    throw Error("Azure secret {} value is missing", key);
  }
  co_return value->get<std::string>();
}

}  // namespace kovra::config::secrets::detail
