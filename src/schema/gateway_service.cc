#include "schema/gateway_service.h"

#include <google/protobuf/descriptor.h>

#include "kovra/gateway/gateway_service.pb.h"

namespace kovra::schema {

const google::protobuf::ServiceDescriptor& gateway_service() {
  // Reading the file's descriptor table is what keeps its object file, and so its
  // registration in the generated pool, in every binary that calls this.
  static const google::protobuf::ServiceDescriptor* const service =
      google::protobuf::DescriptorPool::generated_pool()
          ->FindFileByName(descriptor_table_kovra_2fgateway_2fgateway_5fservice_2eproto.filename)
          ->FindServiceByName("GatewayService");
  return *service;
}

}  // namespace kovra::schema
