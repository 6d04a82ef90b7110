// Drives the four namespace methods with Connect's gRPC-web transport over HTTP/1.1 and prints
// what came back as one JSON line. The service comes from a descriptor set, so no generated
// code is needed. Usage: node connect_web_namespaces.mjs <base url> <descriptor set> [token]
import { readFileSync } from 'node:fs';
import { createRegistryFromDescriptors } from '@bufbuild/protobuf';
import { ConnectError, createPromiseClient } from '@connectrpc/connect';
import { createGrpcWebTransport } from '@connectrpc/connect-node';

const [, , baseUrl, descriptorSet, token] = process.argv;
const registry = createRegistryFromDescriptors(readFileSync(descriptorSet));
const service = registry.findService('kovra.gateway.GatewayService');
const transport = createGrpcWebTransport({ baseUrl, httpVersion: '1.1' });
const client = createPromiseClient(service, transport);
const headers = token ? { authorization: `Bearer ${token}` } : {};
const options = { headers, timeoutMs: 10000 };

const json = (message) => message.toJson({ emitDefaultValues: true });
const failure = async (method, request) => {
  try {
    await client[method](request, options);
    return { code: 0 };
  } catch (error) {
    const e = ConnectError.from(error);
    return { code: e.code, message: e.rawMessage };
  }
};

const out = {};
out.create = json(await client.createNamespace({ name: 'team-web', labels: { owner: 'web' } }, options));
out.get = json(await client.getNamespace({ name: 'team-web' }, options));
out.list = json(await client.listNamespaces({}, options));
out.delete = json(await client.deleteNamespace({ name: 'team-web' }, options));
out.missing = await failure('getNamespace', { name: 'nobody-web' });
console.log(JSON.stringify(out));
