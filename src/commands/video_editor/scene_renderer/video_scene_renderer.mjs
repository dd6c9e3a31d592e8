// Draws the frames of one code component in a headless browser and publishes them as a frame
// set: node video_scene_renderer.mjs --request <file> --project <folder> --out <folder>
// [--timeout-ms <ms>] [--webkit-helper <exe>]. Prints one asset line on success.
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const vendor = path.join(here, "vendor");
const ORIGIN = "https://scene.nuvra.invalid";
const FRAMES_SCHEMA = "nuvra.video.code-component.frames.v1";
const LAYOUT_SCHEMA = "nuvra.video.code-component.layout.v1";
const VERSIONS = { svg: "nuvra.svg.frames.v1", three: "nuvra.three.frames.v1", html: "nuvra.html.frames.v1" };
const DIGEST = /^sha256:[0-9a-f]{64}$/;

let browser = null;
let helper = null;
let timedOut = false;

class CodedError extends Error {}
const coded = (code) => new CodedError(code);

function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0) return undefined;
  const value = process.argv[at + 1];
  return value === undefined || value.startsWith("--") ? null : value;
}

const sha = (bytes) => "sha256:" + createHash("sha256").update(bytes).digest("hex");
const safeInt = (v) => Number.isSafeInteger(v) && v > 0;

async function closeBrowser() {
  const open = browser;
  browser = null;
  if (open) await open.close().catch(() => {});
  if (helper) helper.close();
  helper = null;
}

function validateRequest(request) {
  const invalid = () => coded("video_code_component_frame_request_invalid");
  if (!request || typeof request !== "object" || Array.isArray(request)) throw invalid();
  const r = request;
  if (!(r.renderer in VERSIONS) || r.rendererVersion !== VERSIONS[r.renderer]) throw invalid();
  if (r.rendererDigest !== sha(Buffer.from(r.rendererVersion, "utf8"))) throw invalid();
  if (r.transparent !== true) throw invalid();
  if (typeof r.componentId !== "string" || !/^[A-Za-z0-9][A-Za-z0-9._:-]*$/.test(r.componentId)) throw invalid();
  if (typeof r.sourcePath !== "string" || r.sourcePath === "") throw invalid();
  if (typeof r.sourceVersion !== "string" || r.sourceVersion === "") throw invalid();
  for (const key of ["sourceDigest", "renderDigest", "librarySetDigest"]) {
    if (typeof r[key] !== "string" || !DIGEST.test(r[key])) throw invalid();
  }
  if (!Array.isArray(r.params)) throw invalid();
  for (const key of ["width", "height", "fps"]) if (!safeInt(r[key])) throw invalid();
  if (!safeInt(r.frameCount) || r.frameCount > 1800 || r.durationFrames !== r.frameCount) {
    throw coded("video_code_component_frame_count_invalid");
  }
  const names = new Set();
  for (const p of r.params) {
    if (!p || typeof p !== "object" || typeof p.name !== "string" || p.name === "" || names.has(p.name)) throw invalid();
    names.add(p.name);
    if (!["string", "number", "boolean"].includes(p.valueType)) throw invalid();
    if (typeof p.value !== p.valueType || typeof p.defaultValue !== p.valueType) throw invalid();
  }
  const sorted = [...r.params].map((p) => p.name).sort((a, b) => a.localeCompare(b, "en"));
  if (sorted.some((name, i) => name !== r.params[i].name)) throw invalid();
  const dependency = {
    schemaVersion: "nuvra.video.code-component.render-dependency.v1",
    componentId: r.componentId, renderer: r.renderer, rendererVersion: r.rendererVersion,
    rendererDigest: r.rendererDigest, sourcePath: r.sourcePath, sourceVersion: r.sourceVersion,
    sourceDigest: r.sourceDigest,
    params: r.params.map((p) => ({ name: p.name, valueType: p.valueType, defaultValue: p.defaultValue, value: p.value })),
    width: r.width, height: r.height, fps: r.fps, durationFrames: r.durationFrames, transparent: true,
    librarySetDigest: r.librarySetDigest,
  };
  if (sha(Buffer.from(JSON.stringify(dependency), "utf8")) !== r.renderDigest) {
    throw coded("video_code_component_render_digest_mismatch");
  }
}

function addonFiles(dir, prefix = "") {
  let entries;
  try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return []; }
  const out = [];
  for (const e of entries) {
    const rel = prefix ? `${prefix}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...addonFiles(path.join(dir, e.name), rel));
    else if (e.name.endsWith(".js")) out.push(rel);
  }
  return out;
}

// Name -> bytes of the vendor files a renderer serves.
function vendorFiles(renderer) {
  const names = ["gsap.js", "nuvra-figures.js", "nuvra-motion.js"];
  if (renderer === "three") names.push("three.module.js", "three.core.js", "nuvra-mechanisms.js", "nuvra-objects.js");
  const files = new Map();
  for (const name of names) files.set(name, fs.readFileSync(path.join(vendor, name)));
  if (renderer === "three") {
    for (const rel of addonFiles(path.join(vendor, "addons"))) {
      files.set(`addons/${rel}`, fs.readFileSync(path.join(vendor, "addons", ...rel.split("/"))));
    }
  }
  return files;
}

function librarySetDigest(files) {
  const lines = [...files].map(([name, bytes]) => `${name}:${createHash("sha256").update(bytes).digest("hex")}`);
  lines.sort();
  return sha(Buffer.from(lines.join("\n"), "utf8"));
}

const inside = (root, target) => {
  const rel = path.relative(root, target);
  return rel !== "" && !rel.startsWith("..") && !path.isAbsolute(rel);
};

function placeOutput(project, out) {
  const rel = path.relative(path.resolve(project), path.resolve(out));
  if (rel === "" || rel.startsWith("..") || path.isAbsolute(rel)) throw coded("video_code_component_output_outside_project");
  const root = fs.realpathSync(project);
  const folder = path.join(root, rel);
  fs.mkdirSync(folder, { recursive: true });
  if (!inside(root, fs.realpathSync(folder))) throw coded("video_code_component_output_outside_project");
  return { root, folder };
}

function reviewSource(root, relativePath) {
  if (path.isAbsolute(relativePath)) throw coded("video_code_component_source_outside_project");
  let resolved;
  try { resolved = fs.realpathSync(path.join(root, relativePath)); } catch { throw coded("video_code_component_source_outside_project"); }
  if (!inside(root, resolved)) throw coded("video_code_component_source_outside_project");
  if (!resolved.endsWith(".js") && !resolved.endsWith(".mjs")) throw coded("video_code_component_source_type_unsupported");
  return { resolved, canonical: path.relative(root, resolved).split(path.sep).join("/") };
}

function reviewSources(root, request, sourceFiles) {
  if (!Array.isArray(sourceFiles) || sourceFiles.length === 0 || sourceFiles.length > 4) {
    throw coded("video_code_component_source_files_invalid");
  }
  for (const f of sourceFiles) {
    if (!f || typeof f.relativePath !== "string" || f.relativePath === "" || typeof f.sha256 !== "string" || !DIGEST.test(f.sha256)) {
      throw coded("video_code_component_source_files_invalid");
    }
  }
  const sources = new Map();
  let total = 0;
  for (const f of sourceFiles) {
    const { resolved, canonical } = reviewSource(root, f.relativePath);
    const bytes = fs.readFileSync(resolved);
    total += bytes.length;
    if (total > 262144) throw coded("video_code_component_source_files_invalid");
    if (sha(bytes) !== f.sha256) throw coded("video_code_component_source_digest_mismatch");
    if (sources.has(canonical)) throw coded("video_code_component_source_files_invalid");
    sources.set(canonical, bytes);
  }
  const entry = reviewSource(root, request.sourcePath).canonical;
  if (!sources.has(entry)) throw coded("video_code_component_source_not_reviewed");
  if (sha(sources.get(entry)) !== request.sourceDigest) throw coded("video_code_component_source_digest_mismatch");
  return { sources, entry };
}

function scenePage() {
  const imports = {
    three: "/vendor/three.module.js", "three/addons/": "/vendor/addons/", gsap: "/vendor/gsap.module.js",
    "nuvra/mechanisms": "/vendor/nuvra-mechanisms.js", "nuvra/objects": "/vendor/nuvra-objects.js",
    "nuvra/figures": "/vendor/nuvra-figures.js", "nuvra/motion": "/vendor/nuvra-motion.js",
  };
  return `<!doctype html><html><head><meta charset="utf-8">
<script type="importmap">${JSON.stringify({ imports })}</script>
<style>html,body,#stage{margin:0;width:100%;height:100%;overflow:hidden;background:transparent}
#stage{position:relative}#stage>svg,#stage>canvas{display:block;width:100%;height:100%}</style>
</head><body><div id="stage"><canvas id="canvas"></canvas></div></body></html>`;
}

function servedFiles(renderer, files, sources) {
  const served = new Map();
  served.set("/index.html", { type: "text/html", body: Buffer.from(scenePage(), "utf8") });
  const tail = "\nconst gsap = globalThis.gsap;\ngsap.defaults({ lazy: false });\ngsap.ticker.lagSmoothing(0);\nexport { gsap };\nexport default gsap;\n";
  served.set("/vendor/gsap.module.js", { type: "text/javascript", body: Buffer.concat([files.get("gsap.js"), Buffer.from(tail)]) });
  for (const [name, bytes] of files) {
    if (name === "gsap.js") continue;
    served.set(`/vendor/${name}`, { type: "text/javascript", body: bytes });
  }
  for (const [canonical, bytes] of sources) served.set(`/src/${canonical}`, { type: "text/javascript", body: bytes });
  return served;
}

// Runs in the page before its own scripts: no clock, a per-frame random source, no network.
const PAGE_INIT = `(() => {
  const RealDate = Date;
  // Called as well as constructed: Date() is the epoch's text, as new Date() is the epoch.
  function FixedDate(...args) {
    if (new.target === undefined) return new RealDate(0).toString();
    return Reflect.construct(RealDate, args.length === 0 ? [0] : args, new.target);
  }
  Object.setPrototypeOf(FixedDate, RealDate);
  FixedDate.prototype = RealDate.prototype;
  FixedDate.now = () => 0;
  globalThis.Date = FixedDate;
  performance.now = () => 0;
  let state = 0;
  globalThis.__nuvraSetRandomFrame = (frame) => { state = (0x9E3779B9 ^ frame) >>> 0; };
  Math.random = () => { state = (Math.imul(1664525, state) + 1013904223) >>> 0; return state / 4294967296; };
  const refuse = "video_code_component_network_unavailable";
  for (const name of ["crypto", "indexedDB", "caches", "RTCPeerConnection", "webkitRTCPeerConnection"]) {
    try { Object.defineProperty(globalThis, name, { value: undefined, configurable: true }); } catch {}
  }
  globalThis.fetch = () => Promise.reject(new Error(refuse));
  globalThis.WebSocket = function () { throw new Error(refuse); };
  globalThis.EventSource = function () { throw new Error(refuse); };
})();`;

const IMPORT_REFUSED = /Failed to resolve module specifier|Failed to fetch dynamically imported module|Importing a module script failed|Module name .* does not resolve|Module specifier|module load failed/i;

async function launchChromium(renderer) {
  const { chromium } = await import("playwright");
  const args = renderer === "three" ? ["--enable-webgl", "--use-gl=angle", "--use-angle=swiftshader"] : [];
  try {
    return await chromium.launch({ headless: true, args });
  } catch (error) {
    if (!/Executable doesn't exist|playwright install|browserType\.launch/i.test(String(error?.message ?? error))) throw error;
    try {
      return await chromium.launch({ headless: true, args, channel: "chrome" });
    } catch {
      // On this platform the distribution's Chromium stands in for the Chrome channel.
      for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
        for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
          const exe = path.join(dir, name);
          if (dir && fs.existsSync(exe)) {
            try { return await chromium.launch({ headless: true, args, executablePath: exe }); } catch {}
          }
        }
      }
      throw coded("video_code_component_browser_unavailable");
    }
  }
}

// The page the scene draws in, behind evaluate(fn, arg) and screenshot(file): Chromium through
// Playwright, or a native WebKit helper when one is given.
async function openScene(request, served, helperPath) {
  if (helperPath) {
    const { openWebKitHelper } = await import("./video_scene_webkit.mjs");
    helper = await openWebKitHelper(helperPath);
    const assets = [...served].map(([file, { type, body }]) => ({ path: file, contentType: type, base64: body.toString("base64") }));
    await helper.open({ width: request.width, height: request.height, initialize: PAGE_INIT, assets });
    const surface = {
      evaluate: (fn, arg) => helper.evaluate(fn.toString(), arg ?? null),
      screenshot: (file) => helper.snapshot(file),
    };
    await surface.evaluate((renderer) => { document.body.dataset.renderer = renderer; }, request.renderer);
    return surface;
  }
  browser = await launchChromium(request.renderer);
  const context = await browser.newContext({
    serviceWorkers: "block", viewport: { width: request.width, height: request.height },
  });
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort("blockedbyclient");
    const file = served.get(decodeURIComponent(url.pathname));
    if (!file) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: file.type, body: file.body });
  });
  await context.addInitScript({ content: PAGE_INIT });
  const page = await context.newPage();
  await page.goto(`${ORIGIN}/index.html`);
  await page.evaluate((renderer) => { document.body.dataset.renderer = renderer; }, request.renderer);
  return {
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    screenshot: (file) => page.screenshot({ path: file, omitBackground: true }),
  };
}

async function loadComponent(page, request, entry) {
  const url = "/src/" + entry.split("/").map(encodeURIComponent).join("/");
  const result = await page.evaluate(async ({ url, renderer }) => {
    let module;
    try { module = await import(url); } catch (error) { return { importError: String(error?.message ?? error) }; }
    if (typeof module.renderFrame !== "function") return { missing: true };
    globalThis.NuvraComponent = module;
    const stage = document.getElementById("stage");
    if (renderer === "html") document.getElementById("canvas")?.remove();
    if (renderer === "three") {
      const overlay = document.createElement("div");
      overlay.id = "overlay";
      overlay.style.cssText = "position:absolute;inset:0;overflow:visible;pointer-events:none";
      stage.appendChild(overlay);
    }
    return {};
  }, { url, renderer: request.renderer });
  if (result.importError !== undefined) {
    if (IMPORT_REFUSED.test(result.importError)) throw coded("video_code_component_import_not_allowed");
    throw new Error(`video_code_component_scene_error ${result.importError}`);
  }
  if (result.missing) throw coded("video_code_component_render_frame_missing");
}

// One frame drawn in the page; the layout issues of html and three scenes come back.
async function drawFrame(page, request, frame) {
  const params = Object.fromEntries(request.params.map((p) => [p.name, p.value]));
  const outcome = await page.evaluate(async ({ frame, fps, width, height, renderer, params }) => {
    const time = frame / fps;
    globalThis.__nuvraSetRandomFrame(frame);
    if (globalThis.gsap?.globalTimeline) globalThis.gsap.globalTimeline.seek(time, false);
    const stage = document.getElementById("stage");
    const canvas = document.getElementById("canvas") ?? undefined;
    const root = renderer === "html" ? stage : renderer === "three" ? document.getElementById("overlay") : undefined;
    let result;
    try {
      result = await globalThis.NuvraComponent.renderFrame({ frame, time, fps, width, height, params, canvas, root });
    } catch (error) {
      const message = String(error?.stack ? String(error.message ?? error) : error);
      if (/video_code_component_[a-z_]+/.test(message)) throw error;
      throw new Error(`video_code_component_scene_error ${error?.name ? error.name + ": " : ""}${error?.message ?? error}`);
    }
    if (renderer === "svg") {
      if (typeof result !== "string") throw new Error("video_code_component_svg_invalid");
      const doc = new DOMParser().parseFromString(result, "image/svg+xml");
      const svg = doc.documentElement;
      if (!svg || svg.localName !== "svg" || doc.getElementsByTagName("parsererror").length) throw new Error("video_code_component_svg_invalid");
      for (const el of doc.getElementsByTagName("*")) {
        if (["script", "foreignObject", "iframe", "object", "embed"].includes(el.localName)) throw new Error("video_code_component_svg_invalid");
        for (const attr of el.attributes) {
          if (/^on/i.test(attr.name)) throw new Error("video_code_component_svg_invalid");
          // The value as written: an empty one, or one a blank precedes, names no local target.
          if ((attr.localName === "href" || attr.localName === "src") &&
              !attr.value.startsWith("#") && !attr.value.startsWith("data:")) {
            throw new Error("video_code_component_svg_invalid");
          }
          if (/url\(\s*['"]?\s*(https?:|\/\/)/i.test(attr.value)) throw new Error("video_code_component_svg_invalid");
        }
      }
      stage.replaceChildren(document.importNode(svg, true));
    } else if (renderer === "html" || renderer === "three") {
      if (renderer === "three" && !canvas) throw new Error("video_code_component_renderer_invalid");
      if (stage.querySelector("script,iframe,object,embed,frame,frameset,link")) throw new Error("video_code_component_html_invalid");
      for (const animation of document.getAnimations()) { animation.pause(); animation.currentTime = time * 1000; }
      await Promise.all([...stage.querySelectorAll("img")].map((img) => img.decode().catch(() => {})));
    } else {
      throw new Error("video_code_component_renderer_invalid");
    }
    await document.fonts.ready;
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    if (renderer === "svg") return [];
    try { return measureLayout(stage, width, height); } catch { return []; }

    function measureLayout(stage, width, height) {
      const moving = new Set();
      for (const a of document.getAnimations()) {
        const timing = a.effect?.getComputedTiming?.() ?? {};
        const local = a.currentTime ?? 0;
        const settled = Number.isFinite(timing.endTime) ? local >= timing.endTime : local >= (timing.delay ?? 0);
        if (!settled && a.effect?.target) moving.add(a.effect.target);
      }
      for (const tween of globalThis.gsap?.globalTimeline?.getChildren?.(true, true, false) ?? []) {
        if (tween.progress() < 1) for (const t of tween.targets()) if (t instanceof Element) moving.add(t);
      }
      const groups = new Map();
      const walker = document.createTreeWalker(stage, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim() || !node.parentElement) continue;
        if (!groups.has(node.parentElement)) groups.set(node.parentElement, []);
        groups.get(node.parentElement).push(node);
      }
      const area = (b) => Math.max(0, b.right - b.left) * Math.max(0, b.bottom - b.top);
      const hiddenShare = (box, against) => {
        const o = { left: Math.max(box.left, against.left), top: Math.max(box.top, against.top),
                    right: Math.min(box.right, against.right), bottom: Math.min(box.bottom, against.bottom) };
        return 1 - area(o) / area(box);
      };
      const issues = [];
      for (const [element, nodes] of groups) {
        let opacity = 1, skip = false;
        const clippers = [];
        for (let el = element; el && el !== stage; el = el.parentElement) {
          const style = getComputedStyle(el);
          if (moving.has(el)) { skip = true; break; }
          opacity *= Number(style.opacity);
          if (style.overflowX !== "visible" || style.overflowY !== "visible") clippers.push({ el, style });
        }
        if (skip || opacity < 0.05 || getComputedStyle(element).visibility === "hidden") continue;
        let box = null;
        for (const node of nodes) {
          const range = document.createRange();
          range.selectNodeContents(node);
          const r = range.getBoundingClientRect();
          if (r.width <= 0 || r.height <= 0) continue;
          box = box ? { left: Math.min(box.left, r.left), top: Math.min(box.top, r.top), right: Math.max(box.right, r.right), bottom: Math.max(box.bottom, r.bottom) }
                    : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        }
        if (!box || area(box) <= 0) continue;
        const text = nodes.map((n) => n.textContent).join("").replace(/\s+/g, " ").trim().slice(0, 40);
        const selector = element.tagName.toLowerCase() + (element.classList.length ? "." + [...element.classList].join(".") : "");
        let worst = 0;
        for (const { el, style } of clippers) {
          const r = el.getBoundingClientRect();
          const left = r.left + el.clientLeft, top = r.top + el.clientTop;
          const clip = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
          if (style.overflowX !== "visible") { clip.left = left; clip.right = left + el.clientWidth; }
          if (style.overflowY !== "visible") { clip.top = top; clip.bottom = top + el.clientHeight; }
          worst = Math.max(worst, hiddenShare(box, clip));
        }
        const round = (v) => Math.round(v * 100) / 100;
        if (worst > 0.02) issues.push({ kind: "clipped", selector, text, hidden: round(worst) });
        const off = hiddenShare(box, { left: 0, top: 0, right: width, bottom: height });
        if (off > 0.02) issues.push({ kind: "off_frame", selector, text, hidden: round(off) });
        const drawn = element.getBoundingClientRect().height;
        const layoutHeight = element.offsetHeight;
        let scale = layoutHeight ? drawn / layoutHeight : 1;
        if (!(Number.isFinite(scale) && scale > 0)) scale = 1;
        const px = parseFloat(getComputedStyle(element).fontSize) * scale;
        if (Number.isFinite(px) && px > 0 && px < 0.025 * Math.min(width, height) && off < 0.5) {
          issues.push({ kind: "small", selector, text, hidden: 0, px: Math.round(px) });
        }
      }
      return issues;
    }
  }, { frame, fps: request.fps, width: request.width, height: request.height, renderer: request.renderer, params });
  return outcome;
}

function layoutReport(perFrame, fps) {
  const minimumRun = Math.min(perFrame.length, Math.max(1, Math.ceil(fps / 3)));
  const runs = new Map();
  perFrame.forEach((issues, f) => {
    for (const issue of issues) {
      const key = JSON.stringify([issue.kind, issue.selector, issue.text]);
      let run = runs.get(key);
      if (!run) { run = { issue, last: -2, start: f, hidden: 0, px: Infinity, best: null }; runs.set(key, run); }
      if (run.last !== f - 1 && run.last !== f) { run.start = f; run.hidden = 0; }
      run.last = f;
      run.hidden = Math.max(run.hidden, issue.hidden);
      if (issue.kind === "small") run.px = Math.min(run.px, issue.px);
      const frames = f - run.start + 1;
      if (!run.best || frames > run.best.frames) run.best = { frames, start: run.start, hidden: run.hidden };
    }
  });
  const kept = [...runs.values()].filter((r) => r.best.frames >= minimumRun)
    .sort((a, b) => b.best.frames - a.best.frames || b.best.hidden - a.best.hidden);
  const round = (v) => Math.round(v * 100) / 100;
  const times = (r) => ({ startSeconds: round(r.best.start / fps), seconds: round(r.best.frames / fps) });
  const big = kept.filter((r) => r.issue.kind !== "small");
  return {
    schemaVersion: LAYOUT_SCHEMA,
    issues: big.slice(0, 8).map((r) => ({ kind: r.issue.kind, selector: r.issue.selector, text: r.issue.text, hidden: r.best.hidden, ...times(r) })),
    more: Math.max(0, big.length - 8),
    small: kept.filter((r) => r.issue.kind === "small").slice(0, 8)
      .map((r) => ({ selector: r.issue.selector, text: r.issue.text, px: r.px, ...times(r) })),
  };
}

function verifyFrames(folder, request) {
  const names = fs.readdirSync(folder).sort();
  const expected = Array.from({ length: request.frameCount }, (_, i) => `${String(i).padStart(6, "0")}.png`);
  if (names.length !== expected.length || names.some((n, i) => n !== expected[i])) {
    throw coded("video_code_component_frame_count_mismatch");
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return names.map((file) => {
    const bytes = fs.readFileSync(path.join(folder, file));
    if (bytes.length < 24 || !bytes.subarray(0, 8).equals(signature)) throw coded("video_code_component_frame_invalid");
    if (bytes.readUInt32BE(16) !== request.width || bytes.readUInt32BE(20) !== request.height) {
      throw coded("video_code_component_frame_dimensions_mismatch");
    }
    return { file, sha256: sha(bytes) };
  });
}

async function renderFrameSet(request, sourceFiles, project, out, helperPath) {
  validateRequest(request);
  let files;
  try { files = vendorFiles(request.renderer); } catch { throw coded("video_code_component_library_set_mismatch"); }
  if (librarySetDigest(files) !== request.librarySetDigest) throw coded("video_code_component_library_set_mismatch");
  const { root, folder } = placeOutput(project, out);
  const { sources, entry } = reviewSources(root, request, sourceFiles);
  const hex = request.renderDigest.slice(7);
  const target = path.join(folder, hex);
  fs.rmSync(target, { recursive: true, force: true });
  const staging = path.join(folder, ".frame-render-" + randomBytes(4).toString("hex").slice(0, 6));
  const publish = path.join(staging, "publish");
  const framesFolder = path.join(publish, "frames");
  fs.mkdirSync(framesFolder, { recursive: true });
  try {
    const page = await openScene(request, servedFiles(request.renderer, files, sources), helperPath);
    await loadComponent(page, request, entry);
    const perFrame = [];
    for (let f = 0; f < request.frameCount; f++) {
      perFrame.push(await drawFrame(page, request, f));
      await page.screenshot(path.join(framesFolder, `${String(f).padStart(6, "0")}.png`));
    }
    await closeBrowser();
    const frames = verifyFrames(framesFolder, request);
    const frameSetHash = sha(Buffer.from(JSON.stringify(frames), "utf8"));
    const manifest = {
      schemaVersion: FRAMES_SCHEMA, status: "ready", componentId: request.componentId, renderer: request.renderer,
      rendererVersion: request.rendererVersion, rendererDigest: request.rendererDigest,
      sourceDigest: request.sourceDigest, renderDigest: request.renderDigest, frameCount: request.frameCount,
      fps: request.fps, width: request.width, height: request.height, transparent: true,
      librarySetDigest: request.librarySetDigest, relativeFrameDirectory: "frames", framePattern: "%06d.png",
      frameSetHash, frames,
    };
    if (request.renderer !== "svg") manifest.layout = layoutReport(perFrame, request.fps);
    fs.writeFileSync(path.join(publish, "manifest.json"), JSON.stringify(manifest, null, 2));
    fs.renameSync(publish, target);
    const manifestPath = path.join(target, "manifest.json");
    return {
      id: `code-component:${request.componentId}:${hex.slice(0, 16)}`, kind: "image", source: "project-file",
      uri: manifestPath, projectRelativePath: path.relative(root, manifestPath).split(path.sep).join("/"),
      mimeType: "application/vnd.nuvra.video-code-component-frames+json", width: request.width,
      height: request.height, durationMs: Math.round((request.frameCount * 1000) / request.fps), hash: frameSetHash,
      metadata: {
        schemaVersion: FRAMES_SCHEMA, componentId: request.componentId, renderer: request.renderer,
        rendererVersion: request.rendererVersion, rendererDigest: request.rendererDigest,
        sourceDigest: request.sourceDigest, renderDigest: request.renderDigest, relativeFrameDirectory: "frames",
        framePattern: "%06d.png", frameCount: request.frameCount, fps: request.fps, width: request.width,
        height: request.height, transparent: true, librarySetDigest: request.librarySetDigest,
      },
    };
  } finally {
    await closeBrowser();
    fs.rmSync(staging, { recursive: true, force: true });
  }
}

function sceneDetail(message) {
  let text = message.includes("video_code_component_scene_error")
    ? message.slice(message.indexOf("video_code_component_scene_error") + 32).trim() : message;
  text = text.split("\n")[0].replace(/^.*?(page\.evaluate|evaluate):\s*/, "");
  text = text.replace(/ReferenceError: Can't find variable: (\S+)/, "ReferenceError: $1 is not defined");
  text = text.replace(/(file|https?):\S*/g, "<path>").replace(/([A-Za-z]:)?([\\/][^\s\\/]+){2,}/g, "<path>");
  text = text.replace(/[^\x20-\x7E\u00A0-\uFFFF]/g, " ");
  return text.slice(0, 300);
}

function report(error) {
  if (timedOut) return;
  const message = String(error?.message ?? error);
  const code = message.match(/video_code_component_[a-z_]+/)?.[0];
  if (code && code !== "video_code_component_scene_error") process.stderr.write(code + "\n");
  else process.stderr.write(`video_code_component_scene_error ${sceneDetail(message)}\n`);
}

async function main() {
  const requestPath = option("--request"), project = option("--project"), out = option("--out");
  const helperPath = option("--webkit-helper");
  if (!requestPath || !project || !out || helperPath === null) {
    process.stderr.write("video_code_component_worker_input_invalid\n");
    process.exit(2);
  }
  process.on("SIGTERM", async () => { await closeBrowser(); process.exit(124); });
  let watchdog;
  try {
    const { request, sourceFiles } = JSON.parse(fs.readFileSync(requestPath, "utf8"));
    const given = option("--timeout-ms");
    const frames = Number.isSafeInteger(request?.frameCount) ? request.frameCount : 0;
    const budget = given != null ? Number(given) : Math.min(300000, 15000 + 1000 * frames);
    if (!Number.isSafeInteger(budget) || budget < 100 || budget > 300000) throw coded("video_code_component_timeout_invalid");
    watchdog = setTimeout(async () => {
      timedOut = true;
      await closeBrowser();
      process.stderr.write("video_code_component_render_timeout\n");
      process.exit(1);
    }, budget);
    const asset = await renderFrameSet(request, sourceFiles, project, out, helperPath);
    clearTimeout(watchdog);
    process.stdout.write(JSON.stringify({ schemaVersion: "nuvra.video.code_component_frame_asset.v1", asset }) + "\n");
    process.exit(0);
  } catch (error) {
    clearTimeout(watchdog);
    report(error);
    await closeBrowser();
    process.exit(1);
  }
}

await main();
