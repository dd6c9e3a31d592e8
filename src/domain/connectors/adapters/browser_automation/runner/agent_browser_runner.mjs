// One agent browser action: the request on standard input, one run record on standard output.
// On failure only a reason code reaches standard error; raw diagnostics never leave here.
import { createAgentBrowserAdapter, sessionOptions } from "./agent_browser_adapter.mjs";

const REASON = /^agent_browser_[a-z0-9_]+$/;
const controller = new AbortController();
process.on("SIGTERM", () => controller.abort());
process.on("SIGINT", () => controller.abort());

async function readInput() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

try {
  const request = JSON.parse(await readInput());
  const adapter = createAgentBrowserAdapter({
    runtimeRoot: request.runtimeRoot,
    executablePath: request.executablePath,
    browserExecutablePath: request.browserExecutablePath,
  });
  let output;
  if (request.operation === "close") {
    const detail = await adapter.close(request.binding);
    output = {
      capabilityId: request.capabilityId,
      providerId: "agent-browser",
      status: "completed",
      message: "Task browser closed; private task profile retained for recovery.",
      session: sessionOptions(),
      requestedUrl: null,
      observation: null,
      artifact: null,
      steps: [],
      detailJson: detail,
    };
  } else {
    output = await adapter.execute(request, {
      signal: controller.signal,
      capturePath: request.capturePath,
      captureArtifactId: request.captureArtifactId,
    });
  }
  process.stdout.write(JSON.stringify(output));
} catch (error) {
  const message = typeof error?.message === "string" && REASON.test(error.message) ? error.message : "agent_browser_runner_failed";
  process.stderr.write(message);
  process.exitCode = 1;
}
