#include "gateway/gateway.h"

#include <utility>

namespace kovra::gateway {

Gateway::Gateway(std::optional<filters::AuthConfig> auth, control::kv::KeyValueStorePtr kv,
                 control::pubsub::MessagePublisherPtr publisher,
                 std::shared_ptr<streaming::SessionStreamHub> session_streams,
                 control::scheduler::SchedulerBackendPtr scheduler, HandlerLimits limits)
    : auth(std::move(auth)),
      kv(std::move(kv)),
      publisher(std::move(publisher)),
      session_streams(std::move(session_streams)),
      scheduler(std::move(scheduler)),
      limits(limits) {}

Gateway Gateway::clone_internal() const {
  Gateway copy(auth, kv, publisher, session_streams, scheduler, limits);
  copy.stdio_server_refusal = stdio_server_refusal;
  copy.node_id = node_id;
  copy.cors_allowed_origins = cors_allowed_origins;
  copy.configured_providers = configured_providers;
  copy.work_pool = work_pool;
  return copy;
}

}  // namespace kovra::gateway
