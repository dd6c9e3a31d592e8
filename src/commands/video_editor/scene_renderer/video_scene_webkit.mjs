// The frame renderer's bridge to a native WebKit helper: the helper is started without
// arguments and answers one JSON object per line, one request at a time.
import { spawn } from "node:child_process";
import readline from "node:readline";

function coded(code, detail) {
  const error = new Error(detail ? `${code}: ${detail}` : code);
  error.code = code;
  return error;
}

export async function openWebKitHelper(program) {
  let child;
  try {
    child = spawn(program, [], { stdio: ["pipe", "pipe", "ignore"], windowsHide: true });
  } catch (error) {
    throw coded("video_code_component_webkit_unavailable", String(error?.message ?? error));
  }
  await new Promise((resolve, reject) => {
    child.once("spawn", resolve);
    child.once("error", (error) => reject(coded("video_code_component_webkit_unavailable", String(error?.message ?? error))));
  });

  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  let broken = null;
  const breakAll = (error) => {
    if (!broken) broken = error;
    while (waiting.length) waiting.shift().reject(broken);
  };
  lines.on("line", (line) => {
    const next = waiting.shift();
    if (!next) return;
    let reply;
    try {
      reply = JSON.parse(line);
    } catch {
      next.reject(coded("video_code_component_webkit_worker_failed", "reply is not JSON"));
      breakAll(coded("video_code_component_webkit_worker_failed", "reply is not JSON"));
      return;
    }
    if (reply && reply.ok === true) next.resolve(reply.value);
    else next.reject(new Error(String(reply?.error ?? "webkit helper error")));
  });
  child.once("exit", () => breakAll(coded("video_code_component_webkit_worker_failed", "helper exited")));
  child.stdin.on("error", () => breakAll(coded("video_code_component_webkit_worker_failed", "helper input broke")));

  // One request in flight: each call waits for the previous reply.
  let queue = Promise.resolve();
  const request = (message) => {
    const run = queue.then(() => new Promise((resolve, reject) => {
      if (broken) return reject(broken);
      waiting.push({ resolve, reject });
      child.stdin.write(`${JSON.stringify(message)}\n`, (error) => {
        if (error) breakAll(coded("video_code_component_webkit_worker_failed", "helper input broke"));
      });
    }));
    queue = run.catch(() => {});
    return run;
  };

  return {
    // `assets`: [{ path, contentType, base64 }] served to the page.
    open: ({ width, height, initialize, assets }) => request({ op: "open", width, height, initialize, assets }),
    evaluate: (source, value) => request({ op: "evaluate", source, value }),
    snapshot: (path) => request({ op: "snapshot", path }),
    close: () => {
      lines.close();
      child.stdin.end();
      child.kill();
    },
  };
}
