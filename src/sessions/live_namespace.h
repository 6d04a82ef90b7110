#pragma once

// Whether a namespace takes new work. DeleteNamespace only marks the namespace's record deleted
// and leaves what is stored in it; from then on nothing new may start there: no session, no
// message, no turn, no channel, no schedule. Every path that starts such work asks this one
// check first.
//
// A namespace without a record takes work as before: resources may live in a namespace that was
// never created (bindings, channels and children of an absent parent are allowed), and only a
// record marked deleted stops it. A deleted namespace created anew is live again.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"
#include "util/error.h"

namespace kovra::sessions {

// The namespace is deleted; the gateway answers it as a missing namespace.
class NamespaceNotFoundError : public Error {
 public:
  explicit NamespaceNotFoundError(std::string_view ns) : Error("namespace '{}' not found", ns) {}
};

// Throws NamespaceNotFoundError when the record of `ns` is marked deleted; the store's or
// decoder's error when it cannot be read.
boost::asio::awaitable<void> require_live_namespace(control::kv::KeyValueStore& store,
                                                    std::string ns);

}  // namespace kovra::sessions
