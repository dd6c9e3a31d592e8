// A stand-in for the OpenClaw entry script: answers the commands the program sends and, for
// "gateway run", reports its environment and working folder, then behaves as
// FIXTURE_GATEWAY_MODE says: "listen" (default) on 127.0.0.1:<port>, "listen-all" on every
// interface, "idle" (never listens),
// or "exit:<code>" after 100 ms.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const args = process.argv.slice(2);
const state = process.env.OPENCLAW_STATE_DIR || '.';

if (args[0] === '--version') {
  process.stdout.write('2026.9.6\n');
  process.exit(0);
}
if (args[0] === 'config') process.exit(0);
if (args[0] === 'health') {
  const port = Number(process.env.OPENCLAW_GATEWAY_PORT || 18889);
  const socket = net.connect(port, '127.0.0.1', () => process.exit(0));
  socket.on('error', () => process.exit(1));
} else if (args[0] === 'gateway' && args[1] === 'run') {
  const port = Number(args[args.indexOf('--port') + 1]);
  let token = null;
  try {
    const doc = JSON.parse(fs.readFileSync(
        path.join(process.env.NUVRA_DATA_DIR, 'state', 'runtime', 'nuvra-runtime-config.json')));
    token = doc.gateway.auth.token;
  } catch {}
  const seen = (name) => (name in process.env ? process.env[name] : null);
  const report = {
    args, cwd: process.cwd(), port,
    tokenMatches: token !== null && token === process.env.OPENCLAW_GATEWAY_TOKEN,
    tokenShape: /^[0-9a-f]{64}$/.test(process.env.OPENCLAW_GATEWAY_TOKEN || ''),
    firstPath: (process.env.PATH || '').split(':')[0],
    env: Object.fromEntries(['OPENCLAW_NO_RESPAWN', 'NUVRA_EMBEDDED_GATEWAY', 'INVOCATION_ID',
      'JOURNAL_STREAM', 'OPENCLAW_STATE_DIR', 'OPENCLAW_CONFIG_DIR', 'CLAWDBOT_STATE_DIR',
      'OPENCLAW_GATEWAY_PORT', 'FROM_ENV_FILE', 'NUVRA_DATA_DIR'].map((n) => [n, seen(n)])),
  };
  fs.writeFileSync(path.join(state, `fixture-report-${process.pid}.json`), JSON.stringify(report));
  const mode = process.env.FIXTURE_GATEWAY_MODE || 'listen';
  if (mode.startsWith('exit:')) {
    setTimeout(() => process.exit(Number(mode.slice(5))), 100);
  } else if (mode === 'idle') {
    // Never listens, and goes away on its own so no test leaves it behind.
    setTimeout(() => process.exit(0), 10000);
  } else {
    net.createServer((s) => s.end()).listen(port, mode === 'listen-all' ? '0.0.0.0' : '127.0.0.1');
  }
} else {
  process.stderr.write(`unknown command: ${args.join(' ')}\n`);
  process.exit(2);
}
