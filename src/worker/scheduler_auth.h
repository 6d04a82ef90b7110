#pragma once

// How the node authenticates the wake-up requests that the scheduler sends it: one of a shared
// token, a Google OIDC identity token for an audience, or nothing. Start-up builds it once from
// the configuration and the environment; the worker holds it.

#include <optional>
#include <string>
#include <variant>

namespace kovra::worker {

namespace scheduler_auth {

// A shared token, sent back by the scheduler as a bearer token.
struct SharedSecret {
  std::string token;  // never logged
};

// A Google-signed OIDC token for `audience`, optionally issued to one service account.
struct GoogleOidc {
  std::string audience;
  std::optional<std::string> service_account_email;
};

// Wake-up requests are not authenticated.
struct None {};

// `text` trimmed of white space at both ends, or nullopt when nothing is left.
std::optional<std::string> non_empty(std::string text);

}  // namespace scheduler_auth

using SchedulerRequestAuthenticator =
    std::variant<scheduler_auth::None, scheduler_auth::SharedSecret, scheduler_auth::GoogleOidc>;

}  // namespace kovra::worker
