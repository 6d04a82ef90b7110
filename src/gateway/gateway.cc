#include "gateway/gateway.h"

#include <utility>

namespace kovra::gateway {

Gateway::Gateway(std::optional<filters::AuthConfig> auth, control::kv::KeyValueStorePtr kv)
    : auth(std::move(auth)), kv(std::move(kv)) {}

Gateway Gateway::clone_internal() const { return Gateway(auth, kv); }

}  // namespace kovra::gateway
