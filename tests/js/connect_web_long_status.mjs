// Two calls whose status texts echo what they were given, with Connect's gRPC-web transport over
// the HTTP version given: GetAgent of the agent named in namespace "sales" (a trailers-only
// answer when it fails) and
// StreamSessionParts of the session named (its status comes in the body's trailer frame, after
// the items). Prints the outcome of each as one JSON line:
//   { "unary": { code, message }, "stream": { code, message, items } }   (code 0: succeeded)
// Usage: node connect_web_long_status.mjs <base url> <descriptor set> <1.1 or 2> <agent> <session>
import { readFileSync } from 'node:fs';
import { createRegistryFromDescriptors } from '@bufbuild/protobuf';
import { ConnectError, createPromiseClient } from '@connectrpc/connect';
import { createGrpcWebTransport } from '@connectrpc/connect-node';

const [, , baseUrl, descriptorSet, httpVersion, agent, sessionId] = process.argv;
const registry = createRegistryFromDescriptors(readFileSync(descriptorSet));
const service = registry.findService('kovra.gateway.GatewayService');
const transport = createGrpcWebTransport({ baseUrl, httpVersion });
const client = createPromiseClient(service, transport);
const options = { timeoutMs: 10000 };

const outcome = async (call) => {
  try {
    await call();
    return { code: 0 };
  } catch (error) {
    const e = ConnectError.from(error);
    return { code: e.code, message: e.rawMessage };
  }
};

const out = {};
out.unary = await outcome(() => client.getAgent({ ns: 'sales', name: agent }, options));
let items = 0;
out.stream = await outcome(async () => {
  for await (const _ of client.streamSessionParts({ sessionId }, options)) ++items;
});
out.stream.items = items;
// A deadline's timer or an open HTTP/2 session would keep the process alive: it exits once the
// line is written (an exit before that could cut a long line short).
process.stdout.write(`${JSON.stringify(out)}\n`, () => process.exit(0));
