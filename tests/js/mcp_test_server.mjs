// A small MCP server on the SDK's own server classes, for the MCP client's tests.
//
//   node mcp_test_server.mjs stdio        speaks over standard input and output
//   node mcp_test_server.mjs http [json]  listens on 127.0.0.1 (a free port), prints
//                                         "listening on <port>"; "json" answers requests with
//                                         JSON bodies instead of event streams
//
// Tools: echo {message}, env {name}, pid, fail, structured, sleep {ms}, and page_<n> filler
// tools; tools/list gives three tools per page.
import { randomUUID } from "node:crypto";
import http from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const object = (properties = {}) => ({ type: "object", properties });
const tools = [
  { name: "echo", description: "Echoes the message", inputSchema: object({ message: { type: "string" } }) },
  { name: "env", description: "Reads an environment variable", inputSchema: object({ name: { type: "string" } }) },
  { name: "pid", inputSchema: object() },
  { name: "fail", description: "Always fails", inputSchema: object() },
  { name: "structured", description: "Structured content", inputSchema: object() },
  { name: "sleep", description: "Answers after ms milliseconds", inputSchema: object({ ms: { type: "number" } }) },
  { name: "page_1", inputSchema: object() },
];
const pageSize = 3;

function makeServer() {
  const server = new Server({ name: "kovra-test-server", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const start = Number(request.params?.cursor ?? 0);
    const page = tools.slice(start, start + pageSize);
    const next = start + pageSize < tools.length ? String(start + pageSize) : undefined;
    return next ? { tools: page, nextCursor: next } : { tools: page };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const args = request.params.arguments ?? {};
    const text = (value) => ({ content: [{ type: "text", text: String(value) }] });
    switch (request.params.name) {
      case "echo":
        return text(`echo: ${args.message}` + (request.params.arguments === undefined ? " (no arguments)" : ""));
      case "env":
        return text(process.env[args.name] ?? "(unset)");
      case "pid":
        return text(process.pid);
      case "fail":
        return { content: [{ type: "text", text: "it broke" }], isError: true };
      case "structured":
        return { content: [{ type: "text", text: "see below" }], structuredContent: { answer: 42 } };
      case "sleep":
        await new Promise((resolve) => setTimeout(resolve, Number(args.ms ?? 0)));
        return text("slept");
      default:
        throw new Error(`unknown tool ${request.params.name}`);
    }
  });
  return server;
}

const mode = process.argv[2] ?? "stdio";
if (mode === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else {
  const json = process.argv[3] === "json";
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    const parsed = body ? JSON.parse(body) : undefined;
    const id = req.headers["mcp-session-id"];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (req.method !== "POST" || !parsed || parsed.method !== "initialize") {
        res.writeHead(404).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: json,
        onsessioninitialized: (sessionId) => sessions.set(sessionId, transport),
      });
      transport.onclose = () => sessions.delete(transport.sessionId);
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
  httpServer.listen(0, "127.0.0.1", () => {
    console.log(`listening on ${httpServer.address().port}`);
  });
  // Ends when the program that started it has gone without stopping it (a crashed test).
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) process.exit(0);
  }, 1000).unref();
}
