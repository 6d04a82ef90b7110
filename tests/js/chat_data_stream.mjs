// Posts a transcript to the chat API and reads the streamed reply with the AI SDK's own
// data-stream parser, as a browser app built on the AI SDK does; prints what it read as one JSON
// line. Usage: node chat_data_stream.mjs <chat url> <message> [bearer token]
import { processDataStream } from '@ai-sdk/ui-utils';

const [, , url, message, token] = process.argv;
const headers = { 'content-type': 'application/json' };
if (token) headers.authorization = `Bearer ${token}`;
const response = await fetch(url, {
  method: 'POST',
  headers,
  body: JSON.stringify({
    id: 'chat-1',
    messages: [{ id: 'm1', role: 'user', content: message, parts: [{ type: 'text', text: message }] }],
  }),
  signal: AbortSignal.timeout(60_000),
});

const out = {
  status: response.status,
  protocol: response.headers.get('x-vercel-ai-data-stream'),
  parts: [],
  text: '',
  toolCalls: [],
  toolResults: [],
  usage: [],
  errors: [],
};
await processDataStream({
  stream: response.body,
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
  onFinishStepPart: (value) => out.parts.push(['finish_step', value.finishReason, value.isContinued]),
  onFinishMessagePart: (value) => out.parts.push(['finish_message', value.finishReason]),
});
console.log(JSON.stringify(out));
