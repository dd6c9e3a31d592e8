// A scripted MCP server on standard streams for the tests. Its environment decides what it
// does: FAKE_MCP_MODE ("normal", "hang", "exit-on-init", "garbage", "bad-init"),
// FAKE_MCP_STDERR_LINES (lines written to standard error at start), FAKE_MCP_STDERR_TEXT (the
// text of those lines), FAKE_MCP_INSTRUCTIONS, FAKE_MCP_TOOLS (a JSON list replacing the
// default tools), FAKE_MCP_TOOLS_FAIL, FAKE_MCP_RESOURCES_FAIL, FAKE_MCP_STARTS (a file that
// gets one line per start), FAKE_MCP_INIT_DELAY_MS.
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const env = process.env;
const mode = env.FAKE_MCP_MODE || "normal";
if (env.FAKE_MCP_STARTS) appendFileSync(env.FAKE_MCP_STARTS, `${process.pid}\n`);
const stderrLines = Number(env.FAKE_MCP_STDERR_LINES || 0);
for (let i = 0; i < stderrLines; i++) {
  process.stderr.write(`${env.FAKE_MCP_STDERR_TEXT || "log line"} ${i + 1}\n`);
}

const schema = { type: "object", properties: { text: { type: "string" } } };
const tools = env.FAKE_MCP_TOOLS ? JSON.parse(env.FAKE_MCP_TOOLS) : [
  { name: "echo", description: "Echoes its text", inputSchema: schema,
    annotations: { readOnlyHint: true, destructiveHint: false, openWorldHint: false } },
  { name: "slow", description: "Answers after ms milliseconds",
    inputSchema: { type: "object", properties: { ms: { type: "number" } } } },
  { name: "fail", description: "Answers with isError", inputSchema: schema },
  { name: "big", description: "Answers with size bytes of text",
    inputSchema: { type: "object", properties: { size: { type: "number" } } } },
  { name: "image", description: "Answers with the images it is given",
    inputSchema: { type: "object", properties: { images: { type: "array" } } } },
  { name: "pid", description: "Answers with its process id", inputSchema: { type: "object", properties: {} } },
  { name: "crash", description: "Ends the process", inputSchema: { type: "object", properties: {} } },
];

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}
function result(id, value) {
  send({ jsonrpc: "2.0", id, result: value });
}
function error(id, code, message) {
  send({ jsonrpc: "2.0", id, error: { code, message } });
}
function text(value) {
  return { content: [{ type: "text", text: value }] };
}

function callTool(id, params) {
  const args = params.arguments || {};
  switch (params.name) {
    case "echo":
      return result(id, { ...text(String(args.text ?? "")), structuredContent: { echoed: args.text ?? null, hadArguments: params.arguments !== undefined } });
    case "slow":
      return setTimeout(() => result(id, text("slow done")), Number(args.ms || 0));
    case "fail":
      return result(id, { ...text("it failed"), isError: true });
    case "big":
      return result(id, text("x".repeat(Number(args.size || 0))));
    case "image":
      return result(id, { content: args.images || [] });
    case "pid":
      return result(id, text(String(process.pid)));
    case "crash":
      process.stderr.write("crashing now\n");
      return process.exit(7);
    default:
      return error(id, -32602, `Unknown tool: ${params.name}`);
  }
}

function handle(message) {
  const { id, method, params } = message;
  if (method === undefined) return;  // answers to our own requests
  if (id === undefined) return;       // notifications
  switch (method) {
    case "initialize": {
      if (mode === "hang") return;
      if (mode === "exit-on-init") {
        process.stderr.write("fatal: cannot start, Authorization: Bearer sk-secretsecretsecret123\n");
        return process.exit(3);
      }
      if (mode === "bad-init") return result(id, { nothing: true });
      const answer = () => result(id, {
        protocolVersion: "2025-06-18",
        capabilities: { tools: {}, resources: {}, prompts: {} },
        serverInfo: { name: "fake-mcp", version: "1.2.3" },
        ...(env.FAKE_MCP_INSTRUCTIONS !== undefined ? { instructions: env.FAKE_MCP_INSTRUCTIONS } : {}),
      });
      const delay = Number(env.FAKE_MCP_INIT_DELAY_MS || 0);
      return delay > 0 ? setTimeout(answer, delay) : answer();
    }
    case "ping":
      return result(id, {});
    case "tools/list":
      if (env.FAKE_MCP_TOOLS_FAIL) return error(id, -32603, "tools unavailable");
      return result(id, { tools });
    case "tools/call":
      return callTool(id, params || {});
    case "resources/list":
      if (env.FAKE_MCP_RESOURCES_FAIL) return error(id, -32603, "resources unavailable");
      return result(id, { resources: [
        { uri: "mem://a", name: "a", mimeType: "text/plain" },
        { uri: "mem://b", name: "b" },
      ] });
    case "resources/read": {
      const uri = params && params.uri;
      if (uri === "mem://a") {
        return result(id, { contents: [
          { uri, text: " a " }, { uri, text: "b" }, { uri, blob: "AAAA", mimeType: "application/octet-stream" },
        ] });
      }
      if (uri === "mem://slow") return setTimeout(() => result(id, { contents: [] }), 60000);
      return error(id, -32002, `Resource not found: ${uri}`);
    }
    case "prompts/list":
      return result(id, { prompts: [{ name: "p1" }, { name: "p2" }] });
    default:
      return error(id, -32601, "Method not found");
  }
}

if (mode === "garbage") process.stdout.write("this is not json\n{\"half\":\n\n");
const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (mode === "garbage") process.stdout.write("garbage between answers\n");
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  handle(message);
});
lines.on("close", () => process.exit(0));
