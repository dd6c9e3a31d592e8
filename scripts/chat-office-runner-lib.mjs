// Shared by the chat office runner scripts: the command line, the source file, and the
// libraries installed by scripts/setup-office-runners.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

// "--name value" pairs; a flag given twice keeps its last value.
export function parseArgs(argv, required) {
  const args = {};
  for (let i = 0; i < argv.length; i += 1) {
    const key = argv[i];
    if (!key.startsWith("--")) throw new Error(`unexpected argument ${key}`);
    if (i + 1 >= argv.length) throw new Error(`${key} needs a value`);
    args[key.slice(2)] = argv[i + 1];
    i += 1;
  }
  for (const name of required) {
    if (typeof args[name] !== "string" || args[name].trim() === "") {
      throw new Error(`--${name} is required`);
    }
  }
  return args;
}

export function readSource(file, kind) {
  const source = JSON.parse(fs.readFileSync(file, "utf8"));
  if (source === null || typeof source !== "object" || Array.isArray(source)) {
    throw new Error(`${file} does not hold a JSON object`);
  }
  if (source.schemaVersion !== 1) throw new Error(`unsupported schemaVersion ${source.schemaVersion}`);
  if (source.kind !== kind) throw new Error(`expected a ${kind} source, got ${source.kind}`);
  return source;
}

// The module folder given by the caller or named by NUVRA_ARTIFACT_TOOL_NODE_MODULES when it
// exists, else the one setup-office-runners fills beside the scripts.
function moduleFolder(given) {
  if (given && given.trim() !== "" && fs.existsSync(given.trim())) return given.trim();
  const named = process.env.NUVRA_ARTIFACT_TOOL_NODE_MODULES;
  if (named && named.trim() !== "" && fs.existsSync(named.trim())) return named.trim();
  const here = path.dirname(fileURLToPath(import.meta.url));
  return path.join(here, "..", "tools", "office-runners", "node_modules");
}

export function requireLibrary(name, given) {
  const folder = moduleFolder(given);
  const require = createRequire(path.join(folder, "..", "runner.cjs"));
  try {
    return require(path.join(folder, name));
  } catch (error) {
    throw new Error(`${name} is not installed in ${folder} (run scripts/setup-office-runners): ${error.message}`);
  }
}

export const text = (value) => (typeof value === "string" ? value : "");
export const list = (value) => (Array.isArray(value) ? value : []);

// The file is written beside its final name and renamed, so a killed runner never leaves half
// a package at the output path.
export function writeOutput(out, bytes) {
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const partial = `${out}.partial-${process.pid}`;
  fs.writeFileSync(partial, bytes);
  fs.renameSync(partial, out);
}

// Runs `main`; any failure goes to standard error with exit status 1, the runner contract.
export function run(main) {
  Promise.resolve()
    .then(main)
    .then((answer) => {
      process.stdout.write(`${JSON.stringify(answer)}\n`);
    })
    .catch((error) => {
      process.stderr.write(`${error && error.message ? error.message : String(error)}\n`);
      process.exitCode = 1;
    });
}
