// Pages in headless Chromium that try to drive a node whose calls are not authenticated: one
// served from another origin (http://127.0.0.2:<page port>/, a server of this script) calls
// the gRPC port over gRPC-web and posts to the chat port across origins; two more stand for DNS
// rebinding, served under the name rebind.test at the port they then call, which the browser
// resolves to 127.0.0.1, so that their calls are same-origin to the browser. Prints what each
// page saw as one JSON line: for each attempt whether fetch() failed, or the status, the
// gRPC-web trailer and the body that came back.
// Usage: node cross_origin_browser.mjs <chromium> <grpc host:port> <chat host:port> <chat path>
//        <page port> <namespace to create>
import http from 'node:http';
import puppeteer from 'puppeteer-core';

const [, , chromium, grpcAddress, chatAddress, chatPath, pagePort, namespace] = process.argv;
const grpcPort = grpcAddress.split(':').pop();
const chatPort = chatAddress.split(':').pop();

const page = `<!doctype html><html><body><script>
async function attempt(run) {
  try {
    return await run();
  } catch (error) {
    return { failed: String(error) };
  }
}
// CreateNamespace over gRPC-web, no credential; an empty origin calls the page's own.
function createNamespace(origin, name) {
  return attempt(async () => {
    const bytes = new TextEncoder().encode(name);
    const message = new Uint8Array([0x0a, bytes.length, ...bytes]);
    const frame = new Uint8Array(5 + message.length);
    new DataView(frame.buffer).setUint32(1, message.length);
    frame.set(message, 5);
    const response = await fetch(origin + '/kovra.gateway.GatewayService/CreateNamespace', {
      method: 'POST',
      headers: { 'content-type': 'application/grpc-web+proto', 'x-grpc-web': '1' },
      body: frame,
    });
    const body = new Uint8Array(await response.arrayBuffer());
    let trailer = response.headers.get('grpc-status') === null ? null
        : 'grpc-status:' + response.headers.get('grpc-status');
    for (let at = 0; at + 5 <= body.length;) {
      const length = new DataView(body.buffer, body.byteOffset + at + 1, 4).getUint32(0);
      if (body[at] & 0x80) trailer = new TextDecoder().decode(body.slice(at + 5, at + 5 + length));
      at += 5 + length;
    }
    return { status: response.status, trailer };
  });
}
// A chat message, no credential.
function chat(url, message) {
  return attempt(async () => {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ messages: [{ role: 'user', content: message }] }),
    });
    return { status: response.status, body: await response.text() };
  });
}
</script></body></html>`;

const origin = http.createServer((request, response) => {
  response.writeHead(200, { 'content-type': 'text/html' });
  response.end(page);
});
await new Promise((resolve) => origin.listen(Number(pagePort), '127.0.0.2', resolve));

// Chromium's own guard against pages that call local addresses (a permission prompt) is off:
// the node must hold without it, as in browsers that lack it or for a user who grants it.
// Chromium's sandbox cannot start as root; elsewhere it stays on.
const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
              '--host-resolver-rules=MAP rebind.test 127.0.0.1',
              '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args,
                                         timeout: 60_000 });

// A tab showing the page under http://rebind.test:<port>/ as the attacker's server would serve
// it there before its name resolves to loopback; every other request goes out as it is.
async function reboundTab(port) {
  const tab = await browser.newPage();
  const pageUrl = `http://rebind.test:${port}/`;
  await tab.setRequestInterception(true);
  tab.on('request', (request) => {
    if (request.url() === pageUrl) {
      request.respond({ status: 200, contentType: 'text/html', body: page });
    } else {
      request.continue();
    }
  });
  await tab.goto(pageUrl, { timeout: 30_000 });
  return tab;
}

const out = {};
try {
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.2:${pagePort}/`, { timeout: 30_000 });
  out.pageOrigin = await other.evaluate(() => location.origin);
  out.crossOriginGrpcWeb = await other.evaluate((grpc, name) => createNamespace(grpc, name),
    `http://${grpcAddress}`, namespace);
  out.crossOriginChat = await other.evaluate((url) => chat(url, 'Hello from another origin'),
    `http://${chatAddress}${chatPath}`);

  const grpcTab = await reboundTab(grpcPort);
  out.reboundGrpcWeb = await grpcTab.evaluate((name) => createNamespace('', name),
    namespace + 'rebound');
  const chatTab = await reboundTab(chatPort);
  out.reboundChat = await chatTab.evaluate((path) => chat(path, 'Hello from a rebound name'),
    chatPath);
} finally {
  await browser.close();
  origin.close();
}
console.log(JSON.stringify(out));
