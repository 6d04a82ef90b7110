#pragma once

// The gateway state: what every gateway operation works on. Built once at start-up; the gRPC
// handler and the chat router each hold a copy of their own (`clone_internal`), and the copies
// share the store and the other handles. Nothing in it changes after it is built, so any
// number of calls may read it at once without a lock.

#include <optional>

#include "control/kv/store.h"
#include "gateway/filters/auth.h"

namespace kovra::gateway {

struct Gateway {
  // `auth` absent means no authentication at all: every operation skips its check. (Node
  // start-up always passes one, of mode 0 when no credential is configured.) Never fails.
  Gateway(std::optional<filters::AuthConfig> auth, control::kv::KeyValueStorePtr kv);

  // A field-by-field copy: the AuthConfig is copied, the handles are shared.
  Gateway clone_internal() const;

  // The authentication settings, copied by value.
  std::optional<filters::AuthConfig> auth;
  // The control-plane store, shared with the rest of the node.
  control::kv::KeyValueStorePtr kv;
  // The broker's publisher, the scheduler backend and the session stream hub join these
  // handles when the operations that use them arrive.
};

}  // namespace kovra::gateway
