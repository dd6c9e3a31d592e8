// The headless browser runner: one request on standard input, one browser run record on
// standard output. A fresh temporary profile per run; every request is held inside a
// web-only fence; the page never chooses where a screenshot goes.
import { spawnSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { delimiter, join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright";
import { pageContentWindow } from "./browser_page_content.mjs";

export const WEB_URL_ERROR = "browser_web_url_scheme_forbidden";
const CLOSE_TIMEOUT_MS = 3000;
const VIEWPORT = { width: 1280, height: 800 };
const NAV_TIMEOUT_MS = 15000;
const FONT_WAIT_MS = 3000;
const LOCATOR_TIMEOUT_MS = 5000;
const BODY_TIMEOUT_MS = 3000;
const INSTALL_TIMEOUT_MS = 10 * 60 * 1000;
const MAX_ELEMENTS = 12;
const MAX_NAME = 120;
const MAX_SUMMARY = 800;
const MAX_DIGEST_CONTROLS = 64;
const DEFAULT_SCROLL = 700;
const MAX_EXCERPT = 600;

const SESSION = {
  providerId: "nuvra-headless",
  profileMode: "temporary",
  visible: false,
  persistentProfile: false,
  allowDownloads: false,
};
const COMMON_DETAIL = { providerId: "nuvra-headless", rawDomIncluded: false, rawScreenshotBytesIncluded: false };

function clean(value) {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : undefined;
}

function objectOr(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

export function pageUrlOf(input) {
  return clean(input.url) ?? clean(objectOr(input.target).url) ?? clean(objectOr(input.page).url);
}

export function requireWebUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new Error(WEB_URL_ERROR);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") throw new Error(WEB_URL_ERROR);
  return url.href;
}

function isWebUrl(text) {
  try {
    requireWebUrl(text);
    return true;
  } catch {
    return false;
  }
}

// One per browser context: only http(s) navigations, and data:/blob: only for sub-resources.
export function installNavigationFence(context) {
  const fence = { violated: false, entered: new WeakSet() };
  context.route("**/*", (route) => {
    const request = route.request();
    let protocol = "";
    try {
      protocol = new URL(request.url()).protocol;
    } catch {}
    const navigation = request.isNavigationRequest();
    const allowed =
      protocol === "http:" || protocol === "https:" ||
      (!navigation && (protocol === "data:" || protocol === "blob:"));
    if (allowed) return route.continue();
    if (navigation) fence.violated = true;
    return route.abort("blockedbyclient");
  });
  context.on("page", (page) => watchPage(fence, page));
  context.on("response", (response) => {
    const status = response.status();
    if (status < 300 || status > 399 || !response.request().isNavigationRequest()) return;
    const location = response.headers()["location"];
    if (!location) return;
    try {
      if (!isWebUrl(new URL(location, response.url()).href)) fence.violated = true;
    } catch {
      fence.violated = true;
    }
  });
  fence.check = () => {
    if (fence.violated) throw new Error(WEB_URL_ERROR);
  };
  return fence;
}

function watchPage(fence, page) {
  page.on("framenavigated", (frame) => {
    if (frame !== page.mainFrame()) return;
    const url = frame.url();
    if (url === "about:blank" && !fence.entered.has(page)) return;
    if (isWebUrl(url)) fence.entered.add(page);
    else fence.violated = true;
  });
}

export function normalizeError(fence, error) {
  const message = String(error?.message ?? error);
  if (fence?.violated || message.includes("ERR_UNSAFE_REDIRECT")) return WEB_URL_ERROR;
  if (message.includes("net::ERR_ABORTED")) return "browser_web_navigation_blocked";
  return message;
}

function launchArgs() {
  return ["--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--no-first-run", "--disable-quic"];
}

// The installed browser: on this platform Debian's Chromium found on PATH stands in for the
// Chrome channel.
function installedBrowser() {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      if (dir && existsSync(join(dir, name))) return join(dir, name);
    }
  }
  return undefined;
}

async function launchInstalled() {
  const executablePath = installedBrowser();
  if (!executablePath) throw new Error("no installed browser");
  return chromium.launch({ headless: true, executablePath, args: launchArgs() });
}

export async function launchBrowser() {
  try {
    return await chromium.launch({ headless: true, args: launchArgs() });
  } catch (error) {
    const message = String(error?.message ?? error);
    if (!/Executable doesn't exist|playwright install|browserType\.launch/i.test(message)) throw error;
    try {
      return await launchInstalled();
    } catch {
      throw new Error("browser_headless_chromium_missing");
    }
  }
}

export async function closeBrowser(browser) {
  if (!browser) return true;
  let timer;
  const closed = await Promise.race([
    browser.close().then(() => true, () => true),
    new Promise((resolve) => { timer = setTimeout(() => resolve(false), CLOSE_TIMEOUT_MS); }),
  ]);
  clearTimeout(timer);
  return closed;
}

function collapse(text) {
  return String(text ?? "").replace(/\s+/g, " ").trim();
}

function pageTarget(page) {
  return { url: page.url(), elementRef: null, title: null };
}

function step(action, message, page, extra = {}) {
  return { index: 1, action, status: "completed", message, stepId: null, target: pageTarget(page), ...extra };
}

async function observe(page, input) {
  const title = await page.title().catch(() => "");
  const body = await page.locator("body").innerText({ timeout: BODY_TIMEOUT_MS }).catch(() => "");
  const elements = await page
    .evaluate(({ max, maxName }) => {
      const sensitive = (el) => {
        const type = (el.getAttribute("type") || "").toLowerCase();
        const auto = (el.getAttribute("autocomplete") || "").toLowerCase();
        return type === "password" || auto.includes("cc-") || auto.includes("one-time-code");
      };
      const out = [];
      for (const el of document.querySelectorAll("a, button, input, textarea, select, h1, h2, h3")) {
        if (out.length >= max) break;
        const tag = el.tagName.toLowerCase();
        if ((tag === "input" || tag === "textarea") && sensitive(el)) continue;
        const role = tag === "a" ? "link" : tag === "button" ? "button"
          : tag === "input" || tag === "textarea" || tag === "select" ? "textbox" : "heading";
        const candidates = [el.getAttribute("aria-label"), el.getAttribute("placeholder"),
                            el.innerText || el.textContent, el.getAttribute("value"), tag];
        const name = (candidates.find((c) => c && c.trim() !== "") || tag)
          .replace(/\s+/g, " ").trim().slice(0, maxName);
        out.push({ elementRef: `headless:${out.length + 1}`, role, name, stable: false });
      }
      return out;
    }, { max: MAX_ELEMENTS, maxName: MAX_NAME })
    .catch(() => []);
  const summaryText = collapse(body).slice(0, MAX_SUMMARY);
  const observation = {
    url: page.url(),
    title,
    status: "observed",
    summary: summaryText || (title ? `Page title: ${title}` : "No visible text was found."),
    elements,
  };
  const tool = clean(input.requestedToolId);
  if (tool === "web.read" || tool === "web.fetch") {
    const w = pageContentWindow(body, { offset: input.offset, maxChars: input.maxChars });
    observation.content = w.content;
    observation.contentOffset = w.offset;
    observation.contentLength = w.length;
    observation.contentTotalChars = w.totalChars;
    observation.contentTruncated = w.truncated;
    observation.nextOffset = w.nextOffset;
  }
  return observation;
}

function descriptorOf(value) {
  return objectOr(value.targetDescriptor ?? value.target_descriptor);
}

function labelOf(descriptor) {
  return clean(descriptor.humanLabel) ?? clean(descriptor.text) ?? clean(descriptor.label) ??
    clean(descriptor.placeholder);
}

async function click(page, descriptor) {
  const pointValue = descriptor.normalizedPoint ?? descriptor.normalized_point ?? descriptor.point;
  const point = pointValue && typeof pointValue === "object" &&
    Number.isFinite(pointValue.x) && Number.isFinite(pointValue.y) ? pointValue : undefined;
  if (point) {
    if (point.x < 0 || point.x > 1000 || point.y < 0 || point.y > 1000) {
      throw new Error("browser.click normalizedPoint must be within viewport_0_1000");
    }
    const size = page.viewportSize() ?? VIEWPORT;
    const x = Math.round((point.x / 1000) * size.width);
    const y = Math.round((point.y / 1000) * size.height);
    const hit = await page.evaluate(([px, py]) => {
      const el = document.elementFromPoint(px, py);
      return !!el?.closest("a, button, input, textarea, select, [role=button], [role=link], [onclick]");
    }, [x, y]).catch(() => false);
    await page.mouse.click(x, y);
    return hit;
  }
  const label = labelOf(descriptor);
  if (!label) throw new Error("browser.click requires targetDescriptor text/humanLabel for nuvra-headless");
  await page.getByText(label, { exact: false }).first().click({ timeout: LOCATOR_TIMEOUT_MS });
  return true;
}

async function type(page, descriptor, text, submit) {
  let label = labelOf(descriptor);
  if (label && label.toLowerCase() === "focused browser field") label = undefined;
  const field = label
    ? page.getByLabel(label, { exact: false }).or(page.getByPlaceholder(label, { exact: false })).first()
    : page.locator("input, textarea, [contenteditable=true], [contenteditable='']").first();
  const check = await field.evaluate((el) => {
    const sensitive = (node) => {
      const t = (node.getAttribute("type") || "").toLowerCase();
      const a = (node.getAttribute("autocomplete") || "").toLowerCase();
      return t === "password" || a.includes("cc-") || a.includes("one-time-code");
    };
    const form = el.form || el.closest("form");
    const formSensitive = form ? [...form.querySelectorAll("input, textarea")].some(sensitive) : false;
    return { self: sensitive(el), form: formSensitive };
  }, undefined, { timeout: LOCATOR_TIMEOUT_MS });
  if (check.self) throw new Error("Nuvra blocked typing into a sensitive input");
  if (submit && check.form) throw new Error("Nuvra blocked submitting a form with sensitive fields");
  await field.fill(text, { timeout: LOCATOR_TIMEOUT_MS });
  const value = await field.evaluate((el) => ("value" in el ? el.value : el.textContent))
    .catch(() => undefined);
  if (submit) await field.press("Enter", { timeout: LOCATOR_TIMEOUT_MS }).catch(() => {});
  return value === text;
}

async function scrollBy(page, deltaY) {
  await page.evaluate((dy) => window.scrollBy(0, dy), deltaY);
}

async function scrollPosition(page) {
  return page.evaluate(() => ({ x: window.scrollX, y: window.scrollY })).catch(() => ({ x: 0, y: 0 }));
}

async function stateDigest(page) {
  const json = await page.evaluate((max) => {
    const controls = [...document.querySelectorAll("button, input, textarea, select, a, [role=button], [role=link]")]
      .slice(0, max)
      .map((el) => [el.tagName, el.getAttribute("role"), el.getAttribute("aria-expanded"),
                    el.getAttribute("aria-pressed"), el.value ?? "", el.checked ?? false,
                    el.innerText ?? ""]);
    return JSON.stringify([location.href, document.title, document.body?.innerText ?? "", controls]);
  }, MAX_DIGEST_CONTROLS).catch(() => "");
  let hash = 2166136261;
  for (let i = 0; i < json.length; i += 1) {
    hash ^= json.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

function screenshotArtifact(bytes) {
  return {
    artifactId: `headless-shot-${Date.now()}`,
    artifactKind: "browser_screenshot",
    status: "captured",
    title: "Headless Browser Screenshot",
    note: `Screenshot captured and redacted from capability output (${bytes} bytes).`,
  };
}

function sameUrl(a, b) {
  if (a.startsWith("data:") || b.startsWith("data:")) return a === b;
  try {
    const x = new URL(a);
    const y = new URL(b);
    const path = (p) => (p.endsWith("/") ? p.slice(0, -1) : p);
    return x.protocol === y.protocol && x.host === y.host && path(x.pathname) === path(y.pathname) &&
      x.search === y.search;
  } catch {
    return a === b;
  }
}

function recipeOf(input) {
  const recipe = objectOr(input.browserActionRecipe ?? input.browser_action_recipe ?? input.actionRecipe ?? input.recipe);
  if (!Array.isArray(recipe.steps) || recipe.steps.length === 0) {
    throw new Error("web.run_recipe requires browserActionRecipe.steps");
  }
  return recipe.steps.map(objectOr);
}

function pointerValue(root, pointer) {
  if (typeof pointer !== "string" || !pointer.startsWith("/")) return undefined;
  let value = root;
  for (const raw of pointer.slice(1).split("/")) {
    const key = raw.replace(/~1/g, "/").replace(/~0/g, "~");
    if (!value || typeof value !== "object" || !(key in value)) return undefined;
    value = value[key];
  }
  return value;
}

function stepText(stepValue, input, directKeys, pathKeys) {
  for (const key of directKeys) {
    const value = clean(stepValue[key]);
    if (value) return value;
  }
  for (const key of pathKeys) {
    const pointer = clean(stepValue[key]);
    const value = pointer ? clean(pointerValue(input, pointer)) : undefined;
    if (value) return value;
  }
  return undefined;
}

function stepIdOf(stepValue, i) {
  return clean(stepValue.id) ?? clean(stepValue.key) ?? clean(stepValue.label) ?? `step_${i}`;
}

function checkRecipeUrls(steps, input, pageUrl) {
  steps.forEach((s, n) => {
    const action = clean(s.action)?.toLowerCase();
    if (action !== "navigate" && action !== "open") return;
    const url = stepText(s, input, ["url"], ["urlPath"]) ?? pageUrl;
    if (!url) throw new Error(`web.run_recipe step ${stepIdOf(s, n + 1)} navigate requires url`);
    requireWebUrl(url);
  });
}

async function runRecipe(page, fence, input, pageUrl) {
  const steps = [];
  let artifact = null;
  const recipe = recipeOf(input);
  for (let i = 1; i <= recipe.length; i += 1) {
    fence.check();
    const s = recipe[i - 1];
    const action = clean(s.action)?.toLowerCase();
    const stepId = stepIdOf(s, i);
    if (!action) throw new Error(`web.run_recipe step ${stepId} requires action`);
    const record = (name, message, verification) => steps.push({
      index: i, action: name, status: "completed", message, stepId, target: pageTarget(page), verification,
    });
    if (action === "navigate" || action === "open") {
      const url = stepText(s, input, ["url"], ["urlPath"]) ?? pageUrl;
      if (!url) throw new Error(`web.run_recipe step ${stepId} navigate requires url`);
      await page.goto(requireWebUrl(url), { waitUntil: "domcontentloaded", timeout: NAV_TIMEOUT_MS });
      fence.check();
      const matched = sameUrl(page.url(), requireWebUrl(url));
      record("navigate", `Opened ${page.url()}`, {
        status: matched ? "satisfied" : "unsatisfied", reason: matched ? "url_matched" : "url_mismatch", urlMatched: matched,
      });
    } else if (action === "type" || action === "fill" || action === "fill_field") {
      const text = stepText(s, input, ["text", "value", "content"], ["valuePath", "textPath", "contentPath"]);
      if (!text) throw new Error(`web.run_recipe step ${stepId} type requires text/value or valuePath`);
      const matched = await type(page, descriptorOf(s), text, s.submit === true);
      record("type", "Typed into requested page target.", {
        status: matched ? "satisfied" : "unsatisfied", reason: matched ? "value_matched" : "value_mismatch", valueMatched: matched,
      });
    } else if (["click", "select", "select_card", "publish", "external_effect_click", "effect_click"].includes(action)) {
      const before = await stateDigest(page);
      const hit = await click(page, descriptorOf(s));
      await page.waitForTimeout(50);
      const changed = before !== (await stateDigest(page));
      const [status, reason] = !hit ? ["unsatisfied", "target_missed"]
        : changed ? ["satisfied", "target_state_changed"] : ["unverifiable", "target_state_unchanged"];
      record("click", "Clicked requested page target.", { status, reason, targetHit: hit, targetStateChanged: changed });
    } else if (action === "observe" || action === "read") {
      const o = await observe(page, input);
      const seen = o.status === "observed";
      record("observe", "Observed page snapshot summary.", {
        status: seen ? "satisfied" : "unverifiable", reason: seen ? "observation_completed" : "observation_unavailable",
        observationCompleted: seen,
      });
    } else if (action === "screenshot" || action === "capture" || action === "verify") {
      const bytes = await page.screenshot({ type: "png" });
      artifact = screenshotArtifact(bytes.length);
      const captured = bytes.length > 0;
      record("screenshot", "Captured screenshot metadata.", {
        status: captured ? "satisfied" : "unsatisfied", reason: captured ? "screenshot_captured" : "screenshot_empty",
        screenshotCaptured: captured,
      });
    } else if (action === "scroll") {
      const before = await scrollPosition(page);
      const amount = Number(s.deltaY ?? s.delta_y ?? input.deltaY ?? input.delta_y ?? DEFAULT_SCROLL);
      await scrollBy(page, amount);
      await page.waitForTimeout(25);
      const after = await scrollPosition(page);
      const dx = after.x - before.x;
      const dy = after.y - before.y;
      const moved = dx !== 0 || dy !== 0;
      record("scroll", `Scrolled ${amount}px.`, {
        status: moved ? "satisfied" : "unsatisfied", reason: moved ? "scroll_position_changed" : "scroll_position_unchanged",
        scrollDeltaX: dx, scrollDeltaY: dy,
      });
    } else if (action === "wait") {
      const raw = Number(s.ms ?? s.durationMs ?? s.duration_ms ?? 500);
      const ms = Math.min(Math.max(Number.isFinite(raw) ? raw : 500, 0), 5000);
      await page.waitForTimeout(ms);
      record("wait", `Waited ${ms}ms.`, { status: "satisfied", reason: "wait_completed", waitCompleted: true });
    } else {
      throw new Error(`web.run_recipe step ${stepId} action ${action} is not supported by nuvra-headless`);
    }
    fence.check();
  }
  return { steps, artifact };
}

async function perform(page, fence, request, input, pageUrl) {
  const capability = request.capabilityId;
  if (capability === "web.run_recipe") return runRecipe(page, fence, input, pageUrl);
  if (capability === "browser.navigate") return { steps: [step("navigate", `Opened ${page.url()}`, page)], artifact: null };
  if (capability === "browser.click") {
    await click(page, descriptorOf(input));
    return { steps: [step("click", "Clicked requested page target.", page)], artifact: null };
  }
  if (capability === "browser.type") {
    const text = clean(input.text) ?? clean(input.value);
    if (!text) throw new Error("browser.type requires text for nuvra-headless");
    await type(page, descriptorOf(input), text, input.submit === true);
    return { steps: [step("type", "Typed into requested page target.", page)], artifact: null };
  }
  if (capability === "browser.scroll") {
    const deltaY = Number(input.deltaY ?? input.delta_y ?? DEFAULT_SCROLL);
    await scrollBy(page, deltaY);
    return { steps: [step("scroll", `Scrolled ${deltaY}px.`, page)], artifact: null };
  }
  if (capability === "browser.screenshot") {
    let timer;
    await Promise.race([
      page.evaluate(() => document.fonts?.ready.then(() => true)).catch(() => true),
      new Promise((resolve) => { timer = setTimeout(resolve, FONT_WAIT_MS); }),
    ]);
    clearTimeout(timer);
    const capturePath = typeof request.capturePath === "string" ? request.capturePath : null;
    const bytes = await page.screenshot(capturePath ? { type: "jpeg", quality: 80 } : { type: "png" });
    if (capturePath) writeFileSync(capturePath, bytes, { flag: "wx", mode: 0o600 });
    return { steps: [step("screenshot", "Captured screenshot metadata.", page)], artifact: screenshotArtifact(bytes.length) };
  }
  if (capability === "browser.observe") {
    return { steps: [step("observe", "Observed page snapshot summary.", page)], artifact: null };
  }
  throw new Error(`unsupported headless capability ${capability}`);
}

async function readiness() {
  let executable = "";
  try {
    executable = chromium.executablePath();
  } catch {}
  const playwrightChromiumReady = !!executable && existsSync(executable);
  // Both runtimes are reported; the preference only decides which one is active.
  let systemChromeReady = false;
  try {
    const probe = await launchInstalled();
    systemChromeReady = true;
    await closeBrowser(probe);
  } catch {}
  const ready = playwrightChromiumReady || systemChromeReady;
  return {
    ready,
    activeRuntime: playwrightChromiumReady ? "playwright_chromium" : systemChromeReady ? "system_chrome" : "none",
    playwrightPackageReady: true,
    playwrightChromiumReady,
    playwrightExecutable: executable,
    systemChromeReady,
    message: playwrightChromiumReady ? "Headless browser ready: Playwright Chromium."
      : systemChromeReady ? "Headless browser ready: system Chrome."
        : "Headless browser unavailable: install Chromium runtime required.",
  };
}

function repairDescriptor(available) {
  return {
    available,
    command: "managed Node / Playwright CLI: install chromium",
    requiresApproval: true,
    estimatedDownload: "about 150-200 MB",
    prompt: "需要安装 Headless 浏览器运行时，约 150-200 MB，是否安装？",
  };
}

function maintenanceOutput(capability, status, message, details) {
  return {
    capabilityId: capability,
    providerId: "nuvra-headless",
    status,
    message,
    session: SESSION,
    requestedUrl: null,
    observation: null,
    artifact: null,
    steps: [{ index: 1, action: capability.replace("browser.headless.", "headless."), status, message, target: null }],
    detailJson: { ...COMMON_DETAIL, ...details },
  };
}

function excerpt(text) {
  return text.length > MAX_EXCERPT ? `${text.slice(0, MAX_EXCERPT)}...` : text;
}

async function maintenance(request, input) {
  const capability = request.capabilityId;
  if (capability === "browser.headless.inspect") {
    const r = await readiness();
    return maintenanceOutput(capability, r.ready ? "ready" : "missing", r.message, { ...r, repair: repairDescriptor(!r.ready) });
  }
  if (input.approved !== true) {
    return maintenanceOutput(capability, "approval_required",
      "Headless browser repair requires approval before installing Chromium runtime.",
      { ready: false, repair: repairDescriptor(true) });
  }
  const cli = typeof request.managedPlaywrightCli === "string" ? request.managedPlaywrightCli : "";
  if (!cli || !existsSync(cli)) {
    return maintenanceOutput(capability, "blocked",
      "Browser repair is unavailable because the managed Playwright CLI is missing. Repair the Nuvra runtime payload first.",
      { ready: false, reasonCode: "browser_headless_managed_repair_unavailable", installAttempted: false, repair: repairDescriptor(false) });
  }
  const r = await readiness();
  if (r.ready) {
    return maintenanceOutput(capability, "ready", r.message, { ...r, repair: repairDescriptor(false), installSkipped: true });
  }
  const run = spawnSync(process.execPath, [cli, "install", "chromium"], {
    cwd: process.cwd(), encoding: "utf8", timeout: INSTALL_TIMEOUT_MS,
  });
  const stdout = run.stdout ?? "";
  const stderr = run.stderr ?? "";
  const ok = run.status === 0;
  const text = stderr.trim() || stdout.trim() || "unknown error";
  return maintenanceOutput(capability, ok ? "completed" : "failed",
    ok ? "Headless browser runtime installed." : `Headless browser runtime install failed: ${excerpt(text)}`,
    { ready: ok, command: repairDescriptor(false).command, exitCode: run.status, stdoutLength: stdout.length,
      stderrLength: stderr.length, rawOutputIncluded: false });
}

async function readRequest() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString("utf8");
  return text.trim() === "" ? {} : JSON.parse(text);
}

export async function main() {
  let browser;
  let fence;
  let exitCode = 0;
  try {
    const request = objectOr(await readRequest());
    const input = objectOr(request.inputJson);
    const capability = request.capabilityId;
    if (capability === "browser.headless.inspect" || capability === "browser.headless.repair") {
      process.stdout.write(JSON.stringify(await maintenance(request, input)));
      return;
    }
    const rawUrl = pageUrlOf(input);
    if (!rawUrl && ["browser.navigate", "browser.observe", "browser.screenshot", "browser.click", "browser.type"].includes(capability)) {
      throw new Error(`${capability} requires url for nuvra-headless`);
    }
    const pageUrl = rawUrl ? requireWebUrl(rawUrl) : undefined;
    if (capability === "web.run_recipe") checkRecipeUrls(recipeOf(input), input, pageUrl);
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: VIEWPORT, serviceWorkers: "block" });
    fence = installNavigationFence(context);
    const page = await context.newPage();
    if (pageUrl) {
      await page.goto(pageUrl, { waitUntil: "domcontentloaded", timeout: NAV_TIMEOUT_MS });
      fence.check();
    }
    const { steps, artifact } = await perform(page, fence, request, input, pageUrl);
    fence.check();
    const observation = await observe(page, input);
    fence.check();
    process.stdout.write(JSON.stringify({
      capabilityId: capability,
      providerId: "nuvra-headless",
      status: "completed",
      message: `Nuvra headless completed ${capability}.`,
      session: SESSION,
      requestedUrl: pageUrl ?? null,
      observation,
      artifact: artifact ?? null,
      steps,
      detailJson: { ...COMMON_DETAIL },
    }));
  } catch (error) {
    process.stderr.write(normalizeError(fence, error));
    exitCode = 1;
  } finally {
    process.exitCode = exitCode;
    if (!(await closeBrowser(browser))) process.exit(exitCode);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  await main();
}
