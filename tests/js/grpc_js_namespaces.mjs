// Drives the four namespace methods with @grpc/grpc-js over HTTP/2 and prints what came back
// as one JSON line. Usage: node grpc_js_namespaces.mjs <host:port> <proto root> [bearer token]
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const [, , address, protoRoot, token] = process.argv;
const definition = protoLoader.loadSync('kovra/gateway/gateway_service.proto', {
  includeDirs: [protoRoot],
  keepCase: true,
  longs: String,
  defaults: true,
});
const { GatewayService } = grpc.loadPackageDefinition(definition).kovra.gateway;
const client = new GatewayService(address, grpc.credentials.createInsecure());
const metadata = new grpc.Metadata();
if (token) metadata.set('authorization', `Bearer ${token}`);

const call = (method, request) =>
  new Promise((resolve, reject) => {
    const deadline = new Date(Date.now() + 10000);
    client[method](request, metadata, { deadline }, (error, response) =>
      error ? reject(error) : resolve(response));
  });
const failure = async (method, request) => {
  try {
    await call(method, request);
    return { code: 0 };
  } catch (error) {
    return { code: error.code, details: error.details };
  }
};

const out = {};
out.create = await call('CreateNamespace', { name: 'team-js', labels: { owner: 'js' } });
out.get = await call('GetNamespace', { name: 'team-js' });
out.list = await call('ListNamespaces', {});
out.delete = await call('DeleteNamespace', { name: 'team-js' });
out.missing = await failure('GetNamespace', { name: 'nobody-js' });
client.close();
console.log(JSON.stringify(out));
