// Posts a transcript to the chat API as an AI SDK app's useChat does (callChatApi, the request
// and reply handling that useChat runs) and reads the streamed reply with the SDK's own parsers:
// its data-stream parser for each part, and the chat reply handling for what onFinish reports.
// Prints what it read as one JSON line; an error line fails the call (useChat's onError), whose
// message is "failure". Usage: node chat_data_stream.mjs <chat url> <message>
// [bearer token]
import { callChatApi, processDataStream } from '@ai-sdk/ui-utils';

const [, , url, message, token] = process.argv;
// callChatApi sets the JSON content type itself.
const headers = {};
if (token) headers.authorization = `Bearer ${token}`;

const out = {
  status: null,
  protocol: null,
  parts: [],
  text: '',
  toolCalls: [],
  toolResults: [],
  usage: [],
  errors: [],
  finish: null,
  failure: null,
};

// The reply's body goes to both readers: the part parser on one branch, useChat's handling on
// the other.
let partsRead = Promise.resolve();
const fetchBoth = async (input, init) => {
  const response = await fetch(input, { ...init, signal: AbortSignal.timeout(60_000) });
  out.status = response.status;
  out.protocol = response.headers.get('x-vercel-ai-data-stream');
  if (!response.ok || !response.body) return response;
  const [forParts, forChat] = response.body.tee();
  partsRead = processDataStream({
    stream: forParts,
    onStartStepPart: (value) => out.parts.push(['start_step', value.messageId]),
    onTextPart: (value) => {
      out.parts.push(['text']);
      out.text += value;
    },
    onReasoningPart: () => out.parts.push(['reasoning']),
    onToolCallPart: (value) => {
      out.parts.push(['tool_call']);
      out.toolCalls.push(value);
    },
    onToolResultPart: (value) => {
      out.parts.push(['tool_result']);
      out.toolResults.push(value);
    },
    // This stream's usage line shares its code with the SDK's source parts.
    onSourcePart: (value) => {
      out.parts.push(['usage']);
      out.usage.push(value);
    },
    onErrorPart: (value) => {
      out.parts.push(['error']);
      out.errors.push(value);
    },
    onFinishStepPart: (value) =>
      out.parts.push(['finish_step', value.finishReason, value.isContinued]),
    onFinishMessagePart: (value) => out.parts.push(['finish_message', value.finishReason]),
  });
  return new Response(forChat, { status: response.status, headers: response.headers });
};

try {
  await callChatApi({
    api: url,
    body: {
      id: 'chat-1',
      messages: [{ id: 'm1', role: 'user', content: message, parts: [{ type: 'text', text: message }] }],
    },
    streamProtocol: 'data',
    headers,
    restoreMessagesOnFailure: () => {},
    onUpdate: () => {},
    onFinish: (reply, { usage, finishReason }) => {
      out.finish = { finishReason, usage, text: reply.content };
    },
    generateId: () => 'generated-id',
    fetch: fetchBoth,
  });
} catch (error) {
  out.failure = error.message;
}
await partsRead;
console.log(JSON.stringify(out));
