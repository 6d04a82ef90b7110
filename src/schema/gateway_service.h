#pragma once

namespace google::protobuf {
class ServiceDescriptor;
}  // namespace google::protobuf

namespace kovra::schema {

// The descriptor of the gRPC service "kovra.gateway.GatewayService": its 54 methods in
// declaration order, with their request and response types and streaming flags. Never fails.
//
// Use this instead of looking the service up in the generated pool by name: the service's
// generated file declares no message, so nothing else makes the linker keep it.
const google::protobuf::ServiceDescriptor& gateway_service();

}  // namespace kovra::schema
