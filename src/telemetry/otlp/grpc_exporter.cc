/*
 * Sends batches of finished spans to an OTLP collector over gRPC. create() turns the endpoint into
 * a target, then builds one channel and stub that later exports share. export_batch() makes a
 * blocking call with a deadline and folds its outcome, errors included, into an ExportResult.
 * While that call runs, its context is published under a mutex so that cancel() can reach it from
 * another thread. Creating the channel does not connect, so a collector that is down shows up as
 * failed exports, not as an error from create().
 */
#include "telemetry/otlp/grpc_exporter.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/log.h"
#include "telemetry/otlp/request.h"
#include "util/error.h"

namespace kovra::telemetry::otlp {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;

// A target of its own, so a filter can set the level of gRPC's messages apart from the rest.
constinit LogTarget kGrpcLog{"grpc"};

// gRPC's own messages go to the node's log instead of standard error.
void forward_grpc_log(gpr_log_func_args* args) {
  // Starts at error, so a severity other than debug or info is logged as an error.
  Level level = Level::error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = Level::info;
  KOVRA_EVENT(kGrpcLog, level, args->message != nullptr ? args->message : "",
              field("file", args->file != nullptr ? args->file : ""), field("line", args->line));
}

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    // Reached for a number outside the known codes, which a server can send; the message after it
    // still tells something.
    default:
      return "status";
  }
}

// Folds only `text`, so the second argument must already be in lower case: "HTTPS" matches
// "https". The cast is needed because tolower is undefined for negative char values.
bool equals_lowercase(std::string_view text, std::string_view lowercase) {
  if (text.size() != lowercase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lowercase[i]) return false;
  }
  return true;
}

}  // namespace

GrpcTarget parse_endpoint(std::string_view endpoint) {
  const auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) {
    throw Error("invalid OTLP endpoint: not a valid URI ({})", parsed.error().message());
  }
  const boost::urls::url_view& url = *parsed;
  GrpcTarget target;
  std::uint32_t default_port = 80;
  if (equals_lowercase(url.scheme(), "https")) {
    target.tls = true;
    default_port = 443;
  } else if (!equals_lowercase(url.scheme(), "http")) {
    throw Error("invalid OTLP endpoint: the scheme must be http or https, not \"{}\"",
                std::string_view(url.scheme()));
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    throw Error("invalid OTLP endpoint: no host");
  }
  // After an authority the path is empty or begins with "/" (RFC 3986, path-abempty); the
  // parser lets "http://host:port" through with "port" as a path.
  if (const auto path = url.encoded_path(); !path.empty() && !path.starts_with('/')) {
    throw Error("invalid OTLP endpoint: not a valid URI (a path right after the authority)");
  }
  std::string host;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      host = url.host_address();
      break;
    case boost::urls::host_type::ipv6:
      // host_address() comes without the brackets; they are put back so that the port can be told
      // from the address, as in "[::1]:4317".
      host = "[" + std::string(url.host_address()) + "]";
      break;
    default:
      throw Error("invalid OTLP endpoint: unsupported host form");
  }
  std::uint32_t port = default_port;
  if (url.has_port() && !url.port().empty()) {
    // The parser keeps only the low 16 bits of a larger number.
    const std::string_view digits = url.port();
    // Parsed again from the text into 32 bits: 70000 fits and fails the range check, where its low
    // 16 bits would have passed as 4464. Numbers too large for 32 bits end in an error code.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      throw Error("invalid OTLP endpoint: port out of range");
    }
  }
  target.address = fmt::format("{}:{}", host, port);
  return target;
}

// Apart from `active`, the members are set in create() and not reassigned here, so the mutex
// guards just that pointer.
struct OtlpGrpcExporter::Impl {
  std::string service_name;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<collector::TraceService::Stub> stub;

  std::mutex mutex;
  grpc::ClientContext* active = nullptr;  // the call in progress; guarded by mutex
};

std::unique_ptr<OtlpGrpcExporter> OtlpGrpcExporter::create(std::string_view endpoint,
                                                           std::string service_name) {
  // Comes first, so a bad endpoint throws before any gRPC state is touched.
  const GrpcTarget target = parse_endpoint(endpoint);
  static std::once_flag log_installed;
  // The log function is global to the process, so it is set once however many exporters are
  // created.
  std::call_once(log_installed, [] { gpr_set_log_function(&forward_grpc_log); });

  auto impl = std::make_unique<Impl>();
  impl->service_name = std::move(service_name);
  const auto credentials = target.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                      : grpc::InsecureChannelCredentials();
  // Named explicitly: gRPC would read a bare "unix:4317" (a host called "unix") as a socket path.
  impl->channel = grpc::CreateChannel("dns:///" + target.address, credentials);
  if (!impl->channel) throw Error("cannot create the OTLP exporter's gRPC channel");
  impl->stub = collector::TraceService::NewStub(impl->channel);
  return std::unique_ptr<OtlpGrpcExporter>(new OtlpGrpcExporter(std::move(impl)));
}

OtlpGrpcExporter::OtlpGrpcExporter(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

// Defined here, where Impl is complete; unique_ptr needs that to delete it.
OtlpGrpcExporter::~OtlpGrpcExporter() = default;

ExportResult OtlpGrpcExporter::export_batch(std::span<const SpanRecord> batch,
                                            std::chrono::system_clock::time_point deadline) {
  try {
    const auto request = make_request(impl_->service_name, batch);
    collector::ExportTraceServiceResponse response;
    // A client context serves a single call, so each export makes a new one.
    grpc::ClientContext context;
    context.set_deadline(deadline);
    // cancel() reaches the call through `active` while it runs, and never after.
    struct Registration {
      Impl& impl;
      Registration(Impl& impl_in, grpc::ClientContext& context) : impl(impl_in) {
        std::lock_guard lock(impl.mutex);
        impl.active = &context;
      }
      ~Registration() {
        std::lock_guard lock(impl.mutex);
        impl.active = nullptr;
      }
    };
    grpc::Status status;
    {
      // The inner block ends the registration as soon as the call returns, while the context still
      // exists. A cancel() that comes before it finds no active call and leaves no trace, so the
      // next export runs normally.
      const Registration registration(*impl_, context);
      status = impl_->stub->Export(&context, request, &response);
    }
    if (!status.ok()) {
      return ExportResult::failure(
          fmt::format("{}: {}", code_name(status.error_code()), status.error_message()));
    }
    ExportResult result;
    if (response.has_partial_success()) {
      const auto& partial = response.partial_success();
      // A negative count becomes 0; cast directly it would turn into a huge unsigned number.
      result.rejected =
          partial.rejected_spans() > 0 ? static_cast<std::uint64_t>(partial.rejected_spans()) : 0;
      result.error = partial.error_message();
    }
    return result;
  } catch (const std::exception& error) {
    // Failures such as running out of memory while building the request also end as a lost batch,
    // which keeps the promise not to throw.
    return ExportResult::failure(error.what());
  }
}

void OtlpGrpcExporter::cancel() noexcept {
  // The lock is held across TryCancel: the registration needs the same mutex to clear the pointer,
  // so the context cannot be destroyed in the meantime.
  std::lock_guard lock(impl_->mutex);
  if (impl_->active != nullptr) impl_->active->TryCancel();
}

}  // namespace kovra::telemetry::otlp
