// A page in headless Chromium, served from an origin of its own (a loopback port of this
// script), streams a chat reply with fetch and calls one gRPC-web method on the gRPC port, whose
// CORS layer answers the browser's preflight. The chat server sends no CORS headers, so the
// page reaches it as a web app is deployed: through its own origin, which forwards /v1/ui/ to
// the chat port and streams the answer through unchanged. Prints what the page saw as one JSON
// line.
// Usage: node chat_browser.mjs <chromium> <chat host:port> <grpc host:port> <chat path> <token>
import http from 'node:http';
import puppeteer from 'puppeteer-core';

const [, , chromium, chatAddress, grpcAddress, chatPath, token] = process.argv;
const [chatHost, chatPort] = chatAddress.split(':');

const page = `<!doctype html><html><body><script>
async function chat(path, token, message) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
    body: JSON.stringify({ messages: [{ role: 'user', content: message }] }),
  });
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const chunks = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    chunks.push(decoder.decode(value, { stream: true }));
  }
  return { status: response.status, protocol: response.headers.get('x-vercel-ai-data-stream'),
           body: chunks.join(''), reads: chunks.length };
}
async function getNamespace(origin, token, name) {
  const bytes = new TextEncoder().encode(name);
  const message = new Uint8Array([0x0a, bytes.length, ...bytes]);
  const frame = new Uint8Array(5 + message.length);
  new DataView(frame.buffer).setUint32(1, message.length);
  frame.set(message, 5);
  const response = await fetch(origin + '/kovra.gateway.GatewayService/GetNamespace', {
    method: 'POST',
    headers: { 'content-type': 'application/grpc-web+proto', 'x-grpc-web': '1',
               authorization: 'Bearer ' + token },
    body: frame,
  });
  const body = new Uint8Array(await response.arrayBuffer());
  const frames = [];
  for (let at = 0; at + 5 <= body.length;) {
    const length = new DataView(body.buffer, body.byteOffset + at + 1, 4).getUint32(0);
    frames.push({ flag: body[at], data: body.slice(at + 5, at + 5 + length) });
    at += 5 + length;
  }
  const trailer = frames.find((f) => f.flag & 0x80);
  const data = frames.find((f) => !(f.flag & 0x80));
  return { status: response.status,
           trailer: trailer ? new TextDecoder().decode(trailer.data) : null,
           message: data ? new TextDecoder().decode(data.data) : null };
}
</script></body></html>`;

// The page's own origin: the page, and the chat API forwarded to the chat port as it streams.
const origin = http.createServer((request, response) => {
  if (!request.url.startsWith('/v1/ui/')) {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(page);
    return;
  }
  const forwarded = http.request(
    { host: chatHost, port: Number(chatPort), path: request.url, method: request.method,
      headers: request.headers },
    (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
  forwarded.on('error', (error) => {
    response.writeHead(502);
    response.end(String(error));
  });
  request.pipe(forwarded);
});
await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));
const pageUrl = `http://127.0.0.1:${origin.address().port}/`;

// Chromium's sandbox cannot start as root; elsewhere it stays on.
const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args,
                                         timeout: 60_000 });
const out = {};
try {
  const tab = await browser.newPage();
  await tab.goto(pageUrl, { timeout: 30_000 });
  out.chat = await tab.evaluate((path, token) => chat(path, token, 'Hello from the browser'),
    chatPath, token);
  out.grpcWeb = await tab.evaluate((grpc, token) => getNamespace(grpc, token, 'default'),
    `http://${grpcAddress}`, token);
  out.pageOrigin = new URL(pageUrl).origin;
} finally {
  await browser.close();
  origin.close();
}
console.log(JSON.stringify(out));
