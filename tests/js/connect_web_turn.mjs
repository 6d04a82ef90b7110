// Sends one message with Connect's gRPC-web transport over HTTP/1.1 and watches the turn it
// starts, and prints the session and every part event up to the final one as one JSON line.
// Usage: node connect_web_turn.mjs <base url> <descriptor set> <ns> <agent> <message>
import { readFileSync } from 'node:fs';
import { createRegistryFromDescriptors } from '@bufbuild/protobuf';
import { createPromiseClient } from '@connectrpc/connect';
import { createGrpcWebTransport } from '@connectrpc/connect-node';

const [, , baseUrl, descriptorSet, ns, agent, message] = process.argv;
const registry = createRegistryFromDescriptors(readFileSync(descriptorSet));
const service = registry.findService('kovra.gateway.GatewayService');
const transport = createGrpcWebTransport({ baseUrl, httpVersion: '1.1' });
const client = createPromiseClient(service, transport);

const session = await client.createSession({ ns, agent }, { timeoutMs: 10000 });
const target = { ns, agent, sessionId: session.sessionId };

// The stream stands once its response headers are in; only then is the message sent.
const abort = new AbortController();
let headersIn;
const standing = new Promise((resolve) => { headersIn = resolve; });
// A time-out of its own rather than timeoutMs, whose timer would outlive the aborted stream and
// hold the process for its whole length.
const parts = client.streamSessionParts(target, {
  signal: AbortSignal.any([abort.signal, AbortSignal.timeout(60000)]),
  onHeader: () => headersIn(),
});
const watched = (async () => {
  const seen = [];
  for await (const event of parts) {
    seen.push(event.toJson({ emitDefaultValues: true }));
    // The stream does not end with the turn: the client ends it at the final part.
    if (event.kind === 2 || event.kind === 3) {
      abort.abort();
      return seen;
    }
  }
  throw new Error('the stream ended before the final part');
})();
await Promise.race([standing, watched]);
await client.sendMessage({ ...target, message }, { timeoutMs: 10000 });
const events = await watched;
console.log(JSON.stringify({ session_id: session.sessionId, events }));
