#include "gateway/grpc/service.h"

#include <string_view>
#include <utility>

#include "util/error.h"

namespace kovra::gateway::grpc {

namespace asio = boost::asio;

namespace {

// One call of the service. The handler that runs it owns the table and the interceptor and
// outlives the call (see CallHandler), so references do: a copy of their shared pointers would
// count, on every call, on counters that every loop's calls share. No coroutine of its own: the
// call runs in the frame of the step it ends with (the dispatch, or the answer that refuses it).
asio::awaitable<void> serve_call(const MethodTable& table, const Interceptor& interceptor,
                                 DispatchSettings settings, http::ServerCall& call) {
  std::string_view path = call.request().path;
  if (const std::size_t query = path.find('?'); query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  if (!path.starts_with(kServicePrefix)) return send_unknown_method(call);

  Extensions extensions;
  if (interceptor) {
    if (std::optional<CallStatus> refusal = interceptor(call.request().headers, extensions)) {
      return send_status(call, *refusal, settings.max_status_message_size);
    }
    call.mark_authenticated();
  }

  const Method* method = table.find(path);
  if (method == nullptr) return send_unknown_method(call);
  return dispatch(*method, call, std::move(extensions), settings);
}

}  // namespace

http::CallHandler service_handler(std::shared_ptr<const MethodTable> table, Interceptor interceptor,
                                  DispatchSettings settings) {
  if (!table) throw Error("the gateway service needs a method table");
  return [table = std::move(table), interceptor = std::move(interceptor), settings](
             http::ServerCall& call) { return serve_call(*table, interceptor, settings, call); };
}

}  // namespace kovra::gateway::grpc
