/*
 * Reads the namespace's metadata record afresh on each call and turns a deletion mark into an
 * exception, keeping no state between calls.
 */
#include "sessions/live_namespace.h"

#include <optional>
#include <utility>

#include "control/keys/resource_key.h"
#include "kovra/records/records.pb.h"

namespace kovra::sessions {

boost::asio::awaitable<void> require_live_namespace(control::kv::KeyValueStore& store,
                                                    std::string ns) {
  const std::optional<records::Namespace> record =
      co_await control::kv::get_msg<records::Namespace>(store,
                                                        control::keys::namespace_metadata(ns));
  // The record is tested first because an absent one leaves the optional empty.
  if (record && record->is_deleted()) throw NamespaceNotFoundError(ns);
}

}  // namespace kovra::sessions
