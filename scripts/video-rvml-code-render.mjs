#!/usr/bin/env node
// The development renderer of code components: renders every component a code component
// manifest lists into a video clip with ffmpeg and prints the clips as the editor's assets.
// The desktop's video_editor_render_code_components runs it from a source checkout:
//
//   node scripts/video-rvml-code-render.mjs --manifest MANIFEST.json --out FOLDER --ffmpeg FFMPEG
//
// The manifest (a JSON file in the video project folder):
//   {"components": [{"id": "title", "module": "components/title.mjs", "width": 320,
//                    "height": 180, "fps": 30, "durationSeconds": 2, "props": {...}}]}
// "module" is a JavaScript module below the manifest's folder that exports
//   renderFrame({frame, frameCount, time, width, height, props})
// returning the frame's pixels, width × height × 4 bytes of RGBA (a Uint8Array or a Buffer); it
// may be async. Each component becomes FOLDER/<id>.mp4 (H.264, yuv420p), written beside its
// final name and moved there whole.
//
// Standard output carries one JSON object and nothing else:
//   {"schemaVersion": "nuvra.video.code_assets.v1", "assets": [asset, ...]}
// with, for each component in manifest order, {"componentId", "kind": "video", "mimeType",
// "path", "relativePath", "width", "height", "fps", "frameCount", "durationSeconds", "bytes",
// "sha256"} ("relativePath" below the manifest's folder, with "/"). What a component module
// prints goes to standard error. Any failure exits with 1 and says why on standard error.
import {spawn} from 'node:child_process';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const SCHEMA = 'nuvra.video.code_assets.v1';
const ID = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;
const MAX_SIDE = 4096;
const MAX_FPS = 120;
const MAX_SECONDS = 600;

class Refusal extends Error {}
const refuse = (message) => {
  throw new Refusal(message);
};

// The one channel the caller reads is kept for the result; everything else printed goes to
// standard error, so a component's own logging cannot spoil the answer.
const writeResult = process.stdout.write.bind(process.stdout);
process.stdout.write = process.stderr.write.bind(process.stderr);
console.log = console.error;
console.info = console.error;

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (!['--manifest', '--out', '--ffmpeg'].includes(name)) refuse(`unknown option ${name}`);
    if (value === undefined || value === '') refuse(`${name} needs a value`);
    options[name.slice(2)] = value;
  }
  for (const name of ['manifest', 'out']) {
    if (!options[name]) refuse(`--${name} is required`);
  }
  options.ffmpeg = options.ffmpeg || 'ffmpeg';
  return options;
}

function inside(root, candidate) {
  const relative = path.relative(root, candidate);
  return relative !== '' && !relative.startsWith('..') && !path.isAbsolute(relative);
}

function wholeNumber(component, key, min, max, fallback) {
  const value = component[key] ?? fallback;
  if (!Number.isInteger(value) || value < min || value > max) {
    refuse(`component ${component.id}: ${key} must be a whole number from ${min} to ${max}`);
  }
  return value;
}

function readComponents(manifestPath) {
  let manifest;
  try {
    manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  } catch (error) {
    refuse(`the manifest cannot be read: ${error.message}`);
  }
  const list = manifest?.components;
  if (!Array.isArray(list) || list.length === 0) refuse('the manifest lists no components');
  const root = fs.realpathSync(path.dirname(manifestPath));
  const seen = new Set();
  return list.map((component) => {
    if (typeof component !== 'object' || component === null) refuse('a component is not an object');
    const id = component.id;
    if (typeof id !== 'string' || !ID.test(id)) {
      refuse(`component id ${JSON.stringify(id)} must be 1 to 64 letters, digits, "-" or "_"`);
    }
    if (seen.has(id)) refuse(`component ${id} is listed twice`);
    seen.add(id);
    if (typeof component.module !== 'string' || component.module === '') {
      refuse(`component ${id}: module must name a file`);
    }
    let modulePath;
    try {
      modulePath = fs.realpathSync(path.resolve(root, component.module));
    } catch {
      refuse(`component ${id}: module ${component.module} does not exist`);
    }
    if (!inside(root, modulePath) || !fs.statSync(modulePath).isFile()) {
      refuse(`component ${id}: module ${component.module} is not a file in the project folder`);
    }
    const width = wholeNumber(component, 'width', 2, MAX_SIDE, 320);
    const height = wholeNumber(component, 'height', 2, MAX_SIDE, 180);
    if (width % 2 || height % 2) refuse(`component ${id}: width and height must be even`);
    const fps = wholeNumber(component, 'fps', 1, MAX_FPS, 30);
    const seconds = component.durationSeconds ?? 1;
    if (typeof seconds !== 'number' || !(seconds > 0) || seconds > MAX_SECONDS) {
      refuse(`component ${id}: durationSeconds must be above 0 and at most ${MAX_SECONDS}`);
    }
    const frameCount = Math.max(1, Math.round(seconds * fps));
    return {id, modulePath, width, height, fps, frameCount, props: component.props ?? {}};
  });
}

// ffmpeg reading raw RGBA frames on its standard input.
function startEncoder(ffmpeg, component, target) {
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'rawvideo', '-pix_fmt', 'rgba',
                '-s', `${component.width}x${component.height}`, '-r', String(component.fps),
                '-i', 'pipe:0', '-an', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
                '-movflags', '+faststart', '-f', 'mp4', target];
  const child = spawn(ffmpeg, args, {stdio: ['pipe', 'ignore', 'pipe']});
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-4000);
  });
  const finished = new Promise((resolve) => {
    child.on('error', (error) => resolve({error}));
    child.on('close', (code, signal) => resolve({code, signal}));
  });
  // A broken pipe is reported through the exit status below.
  child.stdin.on('error', () => {});
  return {child, finished, stderr: () => stderr.trim()};
}

// One frame to the encoder; it also returns when the encoder is gone, whose exit then tells why.
function write(encoder, bytes) {
  const stream = encoder.child.stdin;
  if (stream.destroyed || stream.write(bytes)) return Promise.resolve();
  return Promise.race([new Promise((resolve) => stream.once('drain', resolve)),
                       new Promise((resolve) => stream.once('close', resolve)),
                       encoder.finished]);
}

async function renderComponent(component, options, root) {
  const module = await import(pathToFileURL(component.modulePath).href);
  const renderFrame = module.renderFrame ?? module.default?.renderFrame ?? module.default;
  if (typeof renderFrame !== 'function') {
    refuse(`component ${component.id}: its module exports no renderFrame function`);
  }
  const target = path.join(options.out, `${component.id}.mp4`);
  const partial = path.join(options.out, `.${component.id}.partial.mp4`);
  const encoder = startEncoder(options.ffmpeg, component, partial);
  const frameBytes = component.width * component.height * 4;
  let written = 0;
  try {
    for (let frame = 0; frame < component.frameCount; frame++) {
      const pixels = await renderFrame({
        frame,
        frameCount: component.frameCount,
        time: frame / component.fps,
        width: component.width,
        height: component.height,
        props: component.props,
      });
      if (!(pixels instanceof Uint8Array) || pixels.byteLength !== frameBytes) {
        refuse(`component ${component.id}: frame ${frame} is not ${frameBytes} bytes of RGBA`);
      }
      await write(encoder, pixels);
      if (encoder.child.exitCode !== null || encoder.child.stdin.destroyed) break;
      written++;
    }
  } catch (error) {
    encoder.child.kill('SIGKILL');
    await encoder.finished;
    fs.rmSync(partial, {force: true});
    throw error;
  }
  encoder.child.stdin.end();
  const exit = await encoder.finished;
  if (exit.error) {
    fs.rmSync(partial, {force: true});
    refuse(`ffmpeg (${options.ffmpeg}) could not start: ${exit.error.message}`);
  }
  if (exit.code !== 0) {
    fs.rmSync(partial, {force: true});
    refuse(`ffmpeg failed on component ${component.id} (exit ${exit.code ?? exit.signal})` +
           (encoder.stderr() ? `: ${encoder.stderr()}` : ''));
  }
  if (written !== component.frameCount) {
    fs.rmSync(partial, {force: true});
    refuse(`ffmpeg stopped after ${written} of ${component.frameCount} frames of component ` +
           component.id);
  }
  fs.renameSync(partial, target);
  const bytes = fs.readFileSync(target);
  return {
    componentId: component.id,
    kind: 'video',
    mimeType: 'video/mp4',
    path: target,
    relativePath: path.relative(root, target).split(path.sep).join('/'),
    width: component.width,
    height: component.height,
    fps: component.fps,
    frameCount: component.frameCount,
    durationSeconds: component.frameCount / component.fps,
    bytes: bytes.length,
    sha256: createHash('sha256').update(bytes).digest('hex'),
  };
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const manifestPath = path.resolve(options.manifest);
  const components = readComponents(manifestPath);
  const root = fs.realpathSync(path.dirname(manifestPath));
  options.out = path.resolve(options.out);
  fs.mkdirSync(options.out, {recursive: true});
  const assets = [];
  for (const component of components) {
    assets.push(await renderComponent(component, options, root));
  }
  writeResult(JSON.stringify({schemaVersion: SCHEMA, assets}) + '\n');
}

let answered = false;
// A render that stops waiting on nothing must not pass for one that finished.
process.on('beforeExit', () => {
  if (!answered) {
    process.stderr.write('the renderer stopped before it finished\n');
    process.exit(1);
  }
});

main().then(() => {
  answered = true;
}, (error) => {
  answered = true;
  process.stderr.write(`${error instanceof Refusal ? error.message : error.stack}\n`);
  process.exit(1);
});
