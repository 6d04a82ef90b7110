// Creates a session with an agent, sends it one message and prints the reply as it streams,
// with @grpc/grpc-js over HTTP/2. The service comes from the descriptor set that
// examples/generate-stubs.sh writes with protoc.
//
//   node examples/js/chat.mjs --desc stubs/gateway.desc --address 127.0.0.1:50051 \
//       --ns default --agent helper "Hello"
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const { values: args, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    desc: { type: 'string' },
    address: { type: 'string', default: '127.0.0.1:50051' },
    ns: { type: 'string', default: 'default' },
    agent: { type: 'string' },
    token: { type: 'string' },
    timeout: { type: 'string', default: '120' },
  },
});
if (!args.desc || !args.agent || positionals.length !== 1) {
  console.error('usage: chat.mjs --desc FILE [--address HOST:PORT] [--ns NS] --agent AGENT ' +
                '[--token TOKEN] [--timeout SECONDS] MESSAGE');
  process.exit(2);
}

const definition = protoLoader.loadFileDescriptorSetFromBuffer(readFileSync(args.desc), {
  keepCase: true,
  longs: String,
  defaults: true,
});
const { GatewayService } = grpc.loadPackageDefinition(definition).kovra.gateway;
const client = new GatewayService(args.address, grpc.credentials.createInsecure());
const metadata = new grpc.Metadata();
if (args.token) metadata.set('authorization', `Bearer ${args.token}`);

// SessionMessagePartEvent.kind
const KIND_PART = 1, KIND_DONE = 2, KIND_ERROR = 3;
// SessionMessagePart.part_type
const TOOL_CALL = 3, TOOL_RESULT = 4;
const PART_TYPES = { 1: 'text', 2: 'reasoning', 3: 'tool call', 4: 'tool result', 5: 'usage',
                     6: 'error' };

// A part as one line: its type, then a tool's name and arguments, or the part's text.
const describe = (part) => {
  const type = PART_TYPES[part.part_type] ?? part.part_type;
  if (part.part_type === TOOL_CALL) {
    const { input = {} } = JSON.parse(part.payload_json || '{}');
    return `${type}: ${part.name} ${JSON.stringify(input)}`;
  }
  if (part.part_type === TOOL_RESULT) return `${type}: ${part.name}: ${part.content.trimEnd()}`;
  return `${type}: ${part.content || part.payload_json}`;
};

const unary = (method, request) =>
  new Promise((resolve, reject) => {
    const deadline = new Date(Date.now() + 10000);
    client[method](request, metadata, { deadline }, (error, response) =>
      error ? reject(error) : resolve(response));
  });

// Resolves with the final answer text; the stream does not end with the turn, so it is
// cancelled at the final part.
const reply = (target, message) =>
  new Promise((resolve, reject) => {
    const deadline = new Date(Date.now() + Number(args.timeout) * 1000);
    const parts = client.StreamSessionParts(target, metadata, { deadline });
    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      parts.cancel();
      fn(value);
    };
    // Send once the response headers are in: from then on the stream sees every part.
    parts.on('metadata', () => {
      unary('SendMessage', { ...target, message }).catch((error) => settle(reject, error));
    });
    parts.on('data', ({ kind, part }) => {
      if (kind === KIND_PART) {
        console.log(`part ${describe(part)}`);
      } else if (kind === KIND_DONE) {
        settle(resolve, part.content);
      } else if (kind === KIND_ERROR) {
        settle(reject, new Error(`turn failed: ${part.content}`));
      }
    });
    parts.on('error', (error) => settle(reject, error));
    parts.on('end', () => settle(reject, new Error('the stream ended before the reply')));
  });

try {
  const session = await unary('CreateSession', { ns: args.ns, agent: args.agent });
  console.log(`session: ${session.session_id}`);
  const target = { ns: args.ns, agent: args.agent, session_id: session.session_id };
  console.log(`reply: ${await reply(target, positionals[0])}`);
} catch (error) {
  console.error(error.details ?? error.message);
  process.exitCode = 1;
} finally {
  client.close();
}
