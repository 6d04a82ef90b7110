// A @grpc/grpc-js client of the gateway service over plaintext HTTP/2, with the service loaded
// from the .proto files at run time, and its unary calls as promises with a 10 s deadline.
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

export { grpc };

export function gatewayClient(address, protoRoot) {
  const definition = protoLoader.loadSync('kovra/gateway/gateway_service.proto', {
    includeDirs: [protoRoot],
    keepCase: true,
    longs: String,
    defaults: true,
  });
  const { GatewayService } = grpc.loadPackageDefinition(definition).kovra.gateway;
  return new GatewayService(address, grpc.credentials.createInsecure());
}

export function unaryCaller(client, metadata = new grpc.Metadata()) {
  return (method, request) =>
    new Promise((resolve, reject) => {
      const deadline = new Date(Date.now() + 10000);
      client[method](request, metadata, { deadline }, (error, response) =>
        error ? reject(error) : resolve(response));
    });
}
