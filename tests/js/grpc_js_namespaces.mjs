// Drives the four namespace methods with @grpc/grpc-js over HTTP/2 and prints what came back
// as one JSON line. Usage: node grpc_js_namespaces.mjs <host:port> <proto root> [bearer token]
import { gatewayClient, grpc, unaryCaller } from './grpc_js_gateway.mjs';

const [, , address, protoRoot, token] = process.argv;
const client = gatewayClient(address, protoRoot);
const metadata = new grpc.Metadata();
if (token) metadata.set('authorization', `Bearer ${token}`);
const call = unaryCaller(client, metadata);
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
