// Plays the "agent-browser" command line for tests: it keeps a page state per profile, answers
// the adapter's tagged page scripts, and records every call next to its settings file.
import fs from "node:fs";
import path from "node:path";

const self = process.argv[1];
const settings = JSON.parse(fs.readFileSync(`${self}.json`, "utf8"));
const args = process.argv.slice(2);
const withValue = new Set(["--config", "--namespace", "--session", "--profile", "--headed",
  "--download-path", "--executable-path", "--screenshot-format", "--screenshot-quality"]);
const flags = {};
const rest = [];
for (let i = 0; i < args.length; i++) {
  if (withValue.has(args[i])) flags[args[i]] = args[++i];
  else if (args[i] === "--no-webmcp" || args[i] === "--json") flags[args[i]] = true;
  else rest.push(args[i]);
}
fs.appendFileSync(settings.log, JSON.stringify({ args, env: Object.keys(process.env).sort(),
  socketDir: process.env.AGENT_BROWSER_SOCKET_DIR ?? null, path: process.env.PATH ?? null,
  cwd: process.cwd() }) + "\n");

const reply = (data, success = true) => {
  process.stdout.write(JSON.stringify({ success, data }));
};
if (args[0] === "--version") {
  process.stdout.write(`${settings.version ?? "agent-browser 0.39.1"}\n`);
  process.exit(0);
}
const statePath = path.join(flags["--profile"], "fake-state.json");
const state = fs.existsSync(statePath)
  ? JSON.parse(fs.readFileSync(statePath, "utf8"))
  : { url: "about:blank", digest: 1, value: null, scroll: 0 };
const save = () => fs.writeFileSync(statePath, JSON.stringify(state));
const socket = path.join(process.env.AGENT_BROWSER_SOCKET_DIR, "namespaces", flags["--namespace"],
  "run", `${flags["--session"]}.sock`);
const [command, ...params] = rest;
if (command !== "close") {
  fs.mkdirSync(path.dirname(socket), { recursive: true });
  fs.writeFileSync(socket, "");
}
if (settings.flood) {
  process.stdout.write("x".repeat(2 * 1024 * 1024));
  process.exit(0);
}
if (settings.stall === command) {
  // Leaves a mark, then holds the action until it is stopped.
  fs.writeFileSync(`${self}.stalled`, "");
  setInterval(() => {}, 1000);
} else {
  run();
}

function run() {
  switch (command) {
    case "open":
      state.url = settings.redirect?.[params[0]] ?? params[0];
      save();
      return reply({});
    case "get":
      return reply({ url: state.url });
    case "eval": {
      const tag = /^\/\*nuvra:([a-z]+)\*\//.exec(params[0])?.[1];
      const answers = {
        url: () => state.url,
        probe: () => ({ url: state.url, digest: state.digest, value: state.value }),
        scroll: () => ({ x: 0, y: settings.scrollable === false ? 0 : Number(/scrollBy\(([-\d.]+), ([-\d.]+)\)/.exec(params[0])[2]) }),
        hit: () => settings.hit ?? true,
        viewport: () => ({ width: 1280, height: 800 }),
        focus: () => settings.focus ?? "focused",
      };
      return reply({ result: answers[tag]?.() ?? null });
    }
    case "click":
    case "mouse":
      if (!settings.inert && (command === "click" || params[0] === "up")) state.digest += 1;
      save();
      return reply({});
    case "fill":
    case "keyboard": {
      const text = params[params.length - 1];
      state.value = settings.rewrite ? text.toUpperCase() : text;
      save();
      return reply({});
    }
    case "press":
      if (params[0] === "Enter" && !settings.inert) state.url += "#sent";
      save();
      return reply({});
    case "screenshot":
      if (settings.failScreenshot) return reply({}, false);
      fs.copyFileSync(settings.jpeg, params[0]);
      return reply({ path: params[0] });
    case "close":
      if (!settings.keepSocket) fs.rmSync(socket, { force: true });
      return reply({});
    default:
      return reply({}, false);
  }
}
