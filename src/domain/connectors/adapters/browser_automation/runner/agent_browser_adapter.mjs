// Drives the outside "agent-browser" program for one browser action, each task in a private
// profile of its own, and proves every effect by reading the page back. The host owns runs,
// grants and approvals; this module only executes what the admitted route asked for.
import { spawn } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const AGENT_BROWSER_VERSION = "0.39.1";

const CAPABILITIES = new Set([
  "browser.navigate",
  "browser.observe",
  "browser.screenshot",
  "browser.click",
  "browser.type",
  "browser.scroll",
  "web.run_recipe",
]);
const ACTIONS = new Set(["navigate", "observe", "screenshot", "click", "type", "scroll", "wait"]);
const VERSION_TIMEOUT_MS = 3000;
const VERSION_OUTPUT_LIMIT = 1024;
const OUTPUT_LIMIT = 1048576;
const KILL_GRACE_MS = 1000;
const MAX_STEPS = 32;
const MAX_SELECTOR = 512;
const MAX_TEXT = 8000;
const READBACK_PROBES = 10;
const READBACK_INTERVAL_MS = 50;
const CLOSE_TIMEOUT_MS = 8000;
const CLOSE_POLL_MS = 50;
const CAPTURE_LIMIT = 1125000;
const LOCK_OWNER_LIMIT = 4096;
const NATIVE_ENV = new Set([
  "PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "TMP", "TEMP", "LANG", "LANGUAGE", "TZ",
  "SystemRoot", "SYSTEMROOT", "WINDIR", "windir", "USERPROFILE", "LOCALAPPDATA", "APPDATA",
  "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMW6432", "DISPLAY", "WAYLAND_DISPLAY",
  "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
  "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "COMSPEC",
]);

class AgentBrowserError extends Error {
  constructor(code) {
    super(`agent_browser_${code}`);
    this.code = code;
  }
}
const fail = (code) => {
  throw new AgentBrowserError(code);
};
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isBlank = (v) => typeof v !== "string" || v.trim() === "";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function digest(value) {
  return createHash("sha256").update(JSON.stringify(value), "utf8").digest("hex").slice(0, 32);
}

export function safeUrl(text) {
  try {
    const url = new URL(text);
    if (url.protocol === "http:" || url.protocol === "https:") return url.origin + url.pathname;
  } catch {}
  return "about:blank";
}

function checkedUrl(value) {
  let url;
  try {
    url = new URL(value);
  } catch {
    fail("url_invalid");
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") fail("url_scheme_forbidden");
  if (url.username !== "" || url.password !== "") fail("url_credentials_forbidden");
  return url.href;
}

function nativeEnvironment() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (NATIVE_ENV.has(name) || name.startsWith("LC_")) env[name] = value;
  }
  return env;
}

const uid = typeof process.getuid === "function" ? process.getuid() : null;
const owned = (stat) => uid === null || stat.uid === uid;

export function deriveAgentBrowserBinding(binding) {
  const b = isObject(binding) ? binding : {};
  for (const key of ["connectionId", "scopeKind", "scopeId"]) {
    if (isBlank(b[key])) fail("scope_binding_required");
  }
  for (const key of ["sessionId", "runId"]) {
    if (isBlank(b[key])) fail("run_binding_required");
  }
  const fields = {
    connectionId: b.connectionId,
    scopeKind: b.scopeKind,
    scopeId: b.scopeId,
    sessionId: b.sessionId,
    runId: b.runId,
  };
  const key = digest(Object.values(fields));
  return {
    fields,
    key,
    sessionName: `k-${key.slice(0, 24)}`,
    profileKey: key,
    bindingRef: `private:browser-task:${key}`,
  };
}

// Runs one program without a shell; resolves with its exit code and output, or fails with the
// reason it was stopped.
function runProgram(executable, args, { cwd, env, timeoutMs, limit, signal }) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(executable, args, { cwd, env, stdio: ["ignore", "pipe", "pipe"], windowsHide: true });
    } catch {
      reject(new AgentBrowserError("executable_unavailable"));
      return;
    }
    let stdout = "";
    let stopCode = null;
    let killTimer = null;
    const stop = (code) => {
      if (stopCode !== null) return;
      stopCode = code;
      child.kill("SIGTERM");
      killTimer = setTimeout(() => child.kill("SIGKILL"), KILL_GRACE_MS);
    };
    const timer = setTimeout(() => stop("command_timeout"), timeoutMs);
    const onAbort = () => stop("cancelled");
    if (signal) signal.addEventListener("abort", onAbort, { once: true });
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      if (stopCode !== null) return;
      stdout += chunk;
      if (stdout.length > limit) stop("output_limit");
    });
    child.stderr.on("data", () => {});
    let failedToStart = false;
    child.on("error", () => {
      failedToStart = true;
    });
    child.on("close", (code) => {
      clearTimeout(timer);
      if (killTimer) clearTimeout(killTimer);
      if (signal) signal.removeEventListener("abort", onAbort);
      if (stopCode !== null) reject(new AgentBrowserError(stopCode));
      else if (failedToStart) reject(new AgentBrowserError("executable_unavailable"));
      else resolve({ code, stdout });
    });
  });
}

function ensurePrivateDir(dir, recursive = false) {
  try {
    fs.mkdirSync(dir, { mode: 0o700, recursive });
  } catch (error) {
    if (error?.code !== "EEXIST") fail("private_directory_invalid");
  }
  let stat;
  try {
    stat = fs.lstatSync(dir);
  } catch {
    fail("private_directory_invalid");
  }
  if (!stat.isDirectory() || stat.isSymbolicLink() || !owned(stat)) fail("private_directory_invalid");
  fs.chmodSync(dir, 0o700);
}

function writePrivateJson(target, value) {
  let stat = null;
  try {
    stat = fs.lstatSync(target);
  } catch {}
  if (stat && (!stat.isFile() || stat.isSymbolicLink() || !owned(stat))) fail("private_file_invalid");
  const temp = `${target}.${randomUUID()}.tmp`;
  try {
    fs.writeFileSync(temp, JSON.stringify(value), { flag: "wx", mode: 0o600 });
    fs.renameSync(temp, target);
  } catch {
    fail("private_file_invalid");
  } finally {
    fs.rmSync(temp, { force: true });
  }
}

function reserveLock(dir) {
  try {
    fs.mkdirSync(dir, { mode: 0o700 });
  } catch (error) {
    if (error?.code === "EEXIST") return null;
    fail("task_lock_metadata_failed");
  }
  const stat = fs.lstatSync(dir);
  if (!stat.isDirectory() || stat.isSymbolicLink() || !owned(stat)) fail("task_lock_ownership_changed");
  const token = randomUUID();
  try {
    fs.writeFileSync(path.join(dir, "owner.json"), JSON.stringify({ pid: process.pid, token }), {
      flag: "wx",
      mode: 0o600,
    });
  } catch {
    fs.rmSync(dir, { recursive: true, force: true });
    fail("task_lock_metadata_failed");
  }
  return { dir, dev: stat.dev, ino: stat.ino, token };
}

function releaseLock(lock) {
  let same = false;
  try {
    const stat = fs.lstatSync(lock.dir);
    const owner = JSON.parse(fs.readFileSync(path.join(lock.dir, "owner.json"), "utf8"));
    same = stat.dev === lock.dev && stat.ino === lock.ino && owner.token === lock.token && owner.pid === process.pid;
  } catch {}
  if (!same) fail("task_lock_ownership_changed");
  fs.rmSync(lock.dir, { recursive: true, force: true });
}

function processGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error?.code === "ESRCH";
  }
}

// A stale operation lock: an owned real folder whose owner record names a process that is gone.
function staleLockIdentity(dir) {
  try {
    const stat = fs.lstatSync(dir);
    if (!stat.isDirectory() || stat.isSymbolicLink() || !owned(stat)) return null;
    const ownerPath = path.join(dir, "owner.json");
    const ownerStat = fs.lstatSync(ownerPath);
    if (!ownerStat.isFile() || ownerStat.isSymbolicLink() || !owned(ownerStat)) return null;
    if (ownerStat.size > LOCK_OWNER_LIMIT) return null;
    const owner = JSON.parse(fs.readFileSync(ownerPath, "utf8"));
    if (!Number.isInteger(owner?.pid) || owner.pid <= 0 || !processGone(owner.pid)) return null;
    return { dev: stat.dev, ino: stat.ino };
  } catch {
    return null;
  }
}

function lockTask(task) {
  const recovery = reserveLock(path.join(task.dir, "recovery.lock"));
  if (recovery === null) fail("task_busy");
  try {
    const operationDir = path.join(task.dir, "operation.lock");
    let operation = reserveLock(operationDir);
    if (operation === null) {
      const stale = staleLockIdentity(operationDir);
      if (stale === null) fail("task_busy");
      const now = fs.lstatSync(operationDir);
      if (now.dev !== stale.dev || now.ino !== stale.ino) fail("task_lock_ownership_changed");
      fs.rmSync(operationDir, { recursive: true, force: true });
      operation = reserveLock(operationDir);
      if (operation === null) fail("task_busy");
    }
    return () => releaseLock(operation);
  } finally {
    releaseLock(recovery);
  }
}

function checkedTarget(step, action) {
  const descriptor = isObject(step.targetDescriptor) ? step.targetDescriptor : isObject(step.target) ? step.target : {};
  const point = isObject(step.normalizedPoint) ? step.normalizedPoint : descriptor.normalizedPoint;
  if (isObject(point)) {
    const { x, y } = point;
    if (Number.isFinite(x) && Number.isFinite(y) && x >= 0 && x <= 1000 && y >= 0 && y <= 1000) {
      return { kind: "point", x, y };
    }
  }
  for (const candidate of [step.selector, descriptor.selector, step.elementRef, descriptor.elementRef]) {
    if (typeof candidate === "string" && candidate.length <= MAX_SELECTOR && !isBlank(candidate) && !candidate.trim().startsWith("-")) {
      return { kind: "selector", selector: candidate };
    }
  }
  if (action === "type" || step.text !== undefined) return { kind: "focused" };
  fail("target_invalid");
}

export function planRequest(request) {
  const capabilityId = request?.capabilityId;
  if (!CAPABILITIES.has(capabilityId)) fail("capability_unsupported");
  const input = isObject(request.inputJson) ? request.inputJson : {};
  const rawSteps =
    capabilityId === "web.run_recipe"
      ? input.browserActionRecipe?.steps
      : [{ ...input, action: capabilityId.slice("browser.".length) }];
  if (!Array.isArray(rawSteps) || rawSteps.length < 1 || rawSteps.length > MAX_STEPS) fail("recipe_invalid");
  const steps = rawSteps.map((raw) => {
    const step = isObject(raw) ? raw : {};
    const action = step.action;
    if (!ACTIONS.has(action)) fail("action_unsupported");
    const planned = { action, raw: step };
    if ((action === "click" || action === "type") && input.confirmed !== true) fail("approval_required");
    if (action === "navigate") planned.url = checkedUrl(step.url);
    if (action === "click" || action === "type") planned.target = checkedTarget(step, action);
    if (action === "type") {
      if (typeof step.text !== "string" || step.text.length > MAX_TEXT || step.text.startsWith("-")) fail("text_invalid");
      planned.text = step.text;
      planned.submit = step.submit === true;
    }
    return planned;
  });
  const initial = input.url ?? (isObject(input.target) ? input.target.url : undefined);
  const initialUrl = initial === undefined || initial === null ? null : checkedUrl(initial);
  return { capabilityId, steps, initialUrl };
}

// Page scripts; each starts with a tag naming what it asks.
const PAGE_URL = "/*nuvra:url*/ location.href";
const PAGE_PROBE = `/*nuvra:probe*/ (() => {
  const text = document.body ? document.body.innerText || "" : "";
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) { h ^= text.charCodeAt(i); h = Math.imul(h, 16777619) >>> 0; }
  const el = document.activeElement;
  const value = el && ("value" in el ? String(el.value) : el.isContentEditable ? el.innerText : null);
  return { url: location.href, digest: h >>> 0, value };
})()`;
const pageScroll = (dx, dy) => `/*nuvra:scroll*/ (() => {
  const x0 = window.scrollX, y0 = window.scrollY;
  window.scrollBy(${dx}, ${dy});
  return { x: window.scrollX - x0, y: window.scrollY - y0 };
})()`;
const pageHit = (x, y) => `/*nuvra:hit*/ (() => {
  let el = document.elementFromPoint(${x}, ${y});
  for (; el; el = el.parentElement) {
    const tag = el.tagName.toLowerCase(), role = el.getAttribute("role");
    if (["a", "button", "input", "textarea", "select"].includes(tag) || role === "button" || role === "link" || el.hasAttribute("onclick")) return true;
  }
  return false;
})()`;
const PAGE_VIEWPORT = "/*nuvra:viewport*/ ({ width: window.innerWidth, height: window.innerHeight })";
const PAGE_FOCUS_FIELD = `/*nuvra:focus*/ (() => {
  const usable = (el) => {
    if (!el || !(el instanceof HTMLElement)) return false;
    const style = getComputedStyle(el), box = el.getBoundingClientRect();
    if (style.visibility === "hidden" || style.display === "none" || box.width === 0 || box.height === 0) return false;
    if (el.isContentEditable) return true;
    if (el.disabled || el.readOnly) return false;
    if (el.tagName === "TEXTAREA") return true;
    return el.tagName === "INPUT" && el.type !== "hidden";
  };
  if (usable(document.activeElement)) return "focused";
  const all = [...document.querySelectorAll("input, textarea, [contenteditable]")].filter(usable);
  if (all.length > 1) return "ambiguous";
  if (all.length === 0) return "unavailable";
  all[0].focus();
  return "focused";
})()`;

export function createAgentBrowserAdapter({ runtimeRoot, executablePath, browserExecutablePath, commandTimeoutMs = 30000 } = {}) {
  if (isBlank(runtimeRoot) || isBlank(executablePath)) fail("host_configuration_required");
  const root = path.resolve(runtimeRoot);
  const rootDigest = digest(root);
  const namespace = `k-${rootDigest.slice(0, 12)}`;
  const socketRoot = path.join(process.platform === "darwin" ? "/tmp" : os.tmpdir(), `k-ab-${rootDigest.slice(0, 12)}`);
  let versionChecked = false;

  async function probeVersion() {
    if (versionChecked) return;
    let result;
    try {
      result = await runProgram(executablePath, ["--version"], {
        env: nativeEnvironment(),
        timeoutMs: VERSION_TIMEOUT_MS,
        limit: VERSION_OUTPUT_LIMIT,
      });
    } catch {
      fail("executable_unavailable");
    }
    if (result.code !== 0) fail("executable_unavailable");
    if (result.stdout.trim() !== `agent-browser ${AGENT_BROWSER_VERSION}`) fail("version_mismatch");
    versionChecked = true;
  }

  async function prepare(binding) {
    const derived = deriveAgentBrowserBinding(binding);
    await probeVersion();
    const dir = path.join(root, "tasks", derived.profileKey);
    const task = {
      ...derived,
      dir,
      profile: path.join(dir, "profile"),
      downloads: path.join(dir, "downloads"),
      config: path.join(dir, "config.json"),
      socket: path.join(socketRoot, "namespaces", namespace, "run", `${derived.sessionName}.sock`),
    };
    ensurePrivateDir(socketRoot, true);
    ensurePrivateDir(root, true);
    ensurePrivateDir(path.join(root, "tasks"));
    ensurePrivateDir(dir);
    ensurePrivateDir(task.profile);
    ensurePrivateDir(task.downloads);
    writePrivateJson(path.join(dir, "binding.manifest.json"), {
      schemaVersion: 1,
      projectionOnly: true,
      owner: "browser_automation",
      bindingRef: derived.bindingRef,
      binding: derived.fields,
      profileVisibility: "internal-private",
      retention: "task-recovery-until-explicit-reset",
      runTruth: "existing-chat-or-capability-run",
    });
    writePrivateJson(task.config, { headed: false, plugins: [], extensions: [], noWebmcp: true, idleTimeout: "5m" });
    return task;
  }

  function taskFlags(task) {
    const flags = ["--config", task.config, "--namespace", namespace, "--session", task.sessionName,
      "--profile", task.profile, "--headed", "false", "--no-webmcp", "--download-path", task.downloads, "--json"];
    if (!isBlank(browserExecutablePath)) flags.push("--executable-path", browserExecutablePath);
    return flags;
  }

  async function command(task, args, signal, timeoutMs = commandTimeoutMs) {
    if (signal?.aborted) fail("cancelled");
    const result = await runProgram(executablePath, [...taskFlags(task), ...args], {
      cwd: task.dir,
      env: {
        ...nativeEnvironment(),
        AGENT_BROWSER_DEFAULT_TIMEOUT: "15000",
        AGENT_BROWSER_NO_WEBMCP: "1",
        AGENT_BROWSER_PLUGINS: "[]",
        AGENT_BROWSER_SOCKET_DIR: socketRoot,
      },
      timeoutMs,
      limit: OUTPUT_LIMIT,
      signal,
    });
    let parsed;
    try {
      parsed = JSON.parse(result.stdout);
    } catch {
      fail("response_invalid");
    }
    if (result.code !== 0 || parsed?.success !== true) fail(`command_failed_${args[0]}`);
    return parsed.data ?? {};
  }

  const evaluate = async (task, script, signal) => (await command(task, ["eval", script], signal)).result;
  const currentUrl = async (task, signal) => {
    const data = await command(task, ["get", "url"], signal);
    return typeof data.url === "string" ? data.url : data.result;
  };
  const probe = async (task, signal) => {
    const state = await evaluate(task, PAGE_PROBE, signal);
    return isObject(state) ? state : {};
  };
  const changed = (a, b) => a.url !== b.url || a.digest !== b.digest || a.value !== b.value;

  async function screenshotTo(task, file, signal) {
    await command(task, ["--screenshot-format", "jpeg", "--screenshot-quality", "70", "screenshot", file], signal);
  }

  async function observe(task, signal) {
    const url = await evaluate(task, PAGE_URL, signal);
    return {
      url: safeUrl(url),
      title: "",
      status: "observed",
      summary: "Page observed; private content remains in the browser adapter.",
      elements: [],
    };
  }

  async function clickOrType(task, step, signal) {
    const baselineBefore = await probe(task, signal);
    let baseline = baselineBefore;
    const target = step.target;
    if (target.kind === "point") {
      const viewport = await evaluate(task, PAGE_VIEWPORT, signal);
      const px = Math.round((target.x * (viewport?.width ?? 0)) / 1000);
      const py = Math.round((target.y * (viewport?.height ?? 0)) / 1000);
      if ((await evaluate(task, pageHit(px, py), signal)) !== true) fail("target_not_interactive");
      await command(task, ["mouse", "move", String(px), String(py)], signal);
      await command(task, ["mouse", "down"], signal);
      await command(task, ["mouse", "up"], signal);
    } else if (target.kind === "selector") {
      if (step.action === "click") await command(task, ["click", target.selector], signal);
      else await command(task, ["fill", target.selector, step.text], signal);
    }
    if (step.action === "type") {
      if (target.kind !== "selector") {
        const focus = await evaluate(task, PAGE_FOCUS_FIELD, signal);
        if (focus === "ambiguous") fail("textbox_ambiguous");
        if (focus !== "focused") fail("textbox_unavailable");
        await command(task, ["press", process.platform === "darwin" ? "Meta+a" : "Control+a"], signal);
        await command(task, ["keyboard", "inserttext", step.text], signal);
      }
      const typed = await probe(task, signal);
      if (typed.value !== step.text) {
        return { status: "unsatisfied", reason: "input_value_mismatch", targetHit: true, valueMatched: false };
      }
      if (!step.submit) return { status: "satisfied", reason: "input_value_matched", targetHit: true, valueMatched: true };
      baseline = typed;
      await command(task, ["press", "Enter"], signal);
    }
    for (let i = 0; i < READBACK_PROBES; i++) {
      const now = await probe(task, signal);
      if (changed(now, baseline)) {
        const verification = { status: "satisfied", reason: "post_action_state_changed", targetHit: true, targetStateChanged: true };
        if (step.action === "type") verification.valueMatched = true;
        return verification;
      }
      await sleep(READBACK_INTERVAL_MS);
    }
    const verification = { status: "unverifiable", reason: "post_action_no_confirmed_effect", targetHit: true, targetStateChanged: false };
    if (step.action === "type") verification.valueMatched = true;
    return verification;
  }

  async function perform(task, step, signal, evidence) {
    const raw = step.raw;
    const done = { status: "satisfied", reason: `${step.action}_completed` };
    switch (step.action) {
      case "navigate": {
        await command(task, ["open", step.url], signal);
        const now = await currentUrl(task, signal);
        const matched = now === step.url;
        return matched
          ? { status: "satisfied", reason: "navigation_url_matched", urlMatched: true }
          : { status: "unverifiable", reason: "navigation_redirect_requires_readback", urlMatched: false };
      }
      case "observe":
        await observe(task, signal);
        return { ...done, observationCompleted: true };
      case "wait": {
        const requested = raw.ms ?? raw.durationMs ?? raw.duration_ms ?? 500;
        const ms = typeof requested === "number" ? requested : Number.NaN;
        if (!Number.isFinite(ms)) fail("wait_invalid");
        await new Promise((resolve, reject) => {
          const timer = setTimeout(resolve, Math.min(Math.max(ms, 0), 10000));
          signal?.addEventListener("abort", () => {
            clearTimeout(timer);
            reject(new AgentBrowserError("cancelled"));
          }, { once: true });
        });
        return { ...done, waitCompleted: true };
      }
      case "screenshot": {
        const file = path.join(task.dir, `step-${randomUUID()}.jpg`);
        try {
          await screenshotTo(task, file, signal);
          let size = 0;
          try {
            size = fs.statSync(file).size;
          } catch {}
          if (size > 0) evidence.rendered = true;
          return size > 0
            ? { ...done, screenshotCaptured: true }
            : { status: "unsatisfied", reason: "screenshot_empty", screenshotCaptured: false };
        } finally {
          fs.rmSync(file, { force: true });
        }
      }
      case "scroll": {
        const dx = raw.deltaX ?? 0;
        const dy = raw.deltaY ?? 700;
        if (typeof dx !== "number" || typeof dy !== "number" || !Number.isFinite(dx) || !Number.isFinite(dy)) fail("scroll_invalid");
        const clamp = (v) => Math.min(Math.max(v, -4000), 4000);
        const moved = await evaluate(task, pageScroll(clamp(dx), clamp(dy)), signal);
        const mx = Number(moved?.x) || 0;
        const my = Number(moved?.y) || 0;
        const verification = mx === 0 && my === 0 ? { status: "unsatisfied", reason: "scroll_no_effect" } : { ...done };
        return { ...verification, scrollDeltaX: mx, scrollDeltaY: my };
      }
      default:
        return clickOrType(task, step, signal);
    }
  }

  async function stopTask(task) {
    await command(task, ["close"], undefined, CLOSE_TIMEOUT_MS);
    for (let waited = 0; waited <= CLOSE_TIMEOUT_MS; waited += CLOSE_POLL_MS) {
      if (!fs.existsSync(task.socket)) {
        fs.rmSync(task.downloads, { recursive: true, force: true });
        return;
      }
      await sleep(CLOSE_POLL_MS);
    }
    fail("close_unconfirmed");
  }

  async function capture(task, capturePath, captureArtifactId, signal) {
    const file = path.join(task.dir, `capture-${randomUUID()}.jpg`);
    try {
      await screenshotTo(task, file, signal);
      const bytes = fs.readFileSync(file);
      if (bytes.length > CAPTURE_LIMIT) fail("capture_budget_exceeded");
      fs.writeFileSync(capturePath, bytes, { flag: "wx", mode: 0o600 });
    } finally {
      fs.rmSync(file, { force: true });
    }
    return {
      artifactId: captureArtifactId,
      artifactKind: "browser_screenshot",
      status: "captured",
      title: "Browser screenshot",
      note: "Screenshot bytes remain in Nuvra artifact staging.",
    };
  }

  async function execute(request, { signal, capturePath, captureArtifactId } = {}) {
    deriveAgentBrowserBinding(request?.binding);
    const plan = planRequest(request);
    if (capturePath && (isBlank(captureArtifactId) || captureArtifactId.length > 512)) fail("artifact_binding_required");
    const task = await prepare(request.binding);
    const unlock = lockTask(task);
    try {
      if (plan.initialUrl !== null && plan.steps[0].action !== "navigate") {
        if ((await currentUrl(task, signal)) === "about:blank") await command(task, ["open", plan.initialUrl], signal);
      }
      const steps = [];
      const evidence = { rendered: false };
      let failed = false;
      for (const [i, step] of plan.steps.entries()) {
        const verification = await perform(task, step, signal, evidence);
        const satisfied = verification.status === "satisfied";
        steps.push({
          index: i + 1,
          action: step.action,
          status: satisfied ? "completed" : "failed",
          message: `Browser ${step.action} ${verification.status}.`,
          target: null,
          verification,
        });
        if (!satisfied) {
          failed = true;
          break;
        }
      }
      const observation = await observe(task, signal);
      const artifact = capturePath && !failed ? await capture(task, capturePath, captureArtifactId, signal) : null;
      return {
        capabilityId: plan.capabilityId,
        providerId: "agent-browser",
        status: failed ? "failed" : "completed",
        message: "Local agent-browser action completed with bounded readback.",
        session: sessionOptions(),
        requestedUrl: plan.initialUrl === null ? null : safeUrl(plan.initialUrl),
        observation,
        artifact,
        steps,
        detailJson: {
          providerId: "agent-browser",
          adapterVersion: AGENT_BROWSER_VERSION,
          bindingRef: task.bindingRef,
          localOnly: true,
          optional: true,
          rawDomIncluded: false,
          rawScreenshotBytesIncluded: false,
          loginState: "private_task_profile",
          networkContainment: "not_claimed",
          privateRenderVerified: evidence.rendered,
          executionRoute: "dom",
        },
      };
    } catch (error) {
      try {
        await stopTask(task);
      } catch {
        const code = error instanceof AgentBrowserError ? error.code : "operation_failed";
        fail(`${code}_cleanup_unconfirmed`);
      }
      throw error;
    } finally {
      unlock();
    }
  }

  async function close(binding) {
    const task = await prepare(binding);
    const unlock = lockTask(task);
    try {
      await stopTask(task);
    } finally {
      unlock();
    }
    return { status: "closed", bindingRef: task.bindingRef, persistentProfileRetained: true };
  }

  return { execute, close };
}

export function sessionOptions() {
  return {
    providerId: "agent-browser",
    profileMode: "nuvra_task_owned",
    visible: false,
    persistentProfile: true,
    allowDownloads: false,
  };
}
