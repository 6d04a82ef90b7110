// Sends one message with @grpc/grpc-js over HTTP/2 and watches the turn it starts, and prints
// the session and every part event up to the final one as one JSON line.
// Usage: node grpc_js_turn.mjs <host:port> <proto root> <ns> <agent> <message>
import { gatewayClient, grpc, unaryCaller } from './grpc_js_gateway.mjs';

const [, , address, protoRoot, ns, agent, message] = process.argv;
const client = gatewayClient(address, protoRoot);
const unary = unaryCaller(client);

const session = await unary('CreateSession', { ns, agent });
const target = { ns, agent, session_id: session.session_id };
const events = await new Promise((resolve, reject) => {
  const seen = [];
  const parts = client.StreamSessionParts(target, new grpc.Metadata(),
                                          { deadline: new Date(Date.now() + 60000) });
  let settled = false;
  const settle = (fn, value) => {
    if (settled) return;
    settled = true;
    parts.cancel();
    fn(value);
  };
  parts.on('metadata', () =>
    unary('SendMessage', { ...target, message }).catch((error) => settle(reject, error)));
  parts.on('data', (event) => {
    seen.push(event);
    if (event.kind === 2 || event.kind === 3) settle(resolve, seen);
  });
  parts.on('error', (error) => settle(reject, error));
  parts.on('end', () => settle(reject, new Error('the stream ended before the final part')));
});
client.close();
console.log(JSON.stringify({ session_id: session.session_id, events }));
