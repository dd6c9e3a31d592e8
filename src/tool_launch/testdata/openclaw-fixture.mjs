// A stand-in for the OpenClaw entry script: answers the commands the program sends and, for
// "gateway run", reports its environment and working folder, then behaves as
// FIXTURE_GATEWAY_MODE says: "listen" (default) on 127.0.0.1:<port> and [::1]:<port> as the
// real gateway does, "listen-all" on 0.0.0.0, "listen-v6-all" on [::], "listen-extra-all" on
// loopback plus a second port on 0.0.0.0, "idle" (never listens), or "exit:<code>" after
// 100 ms. "config set gateway.mode local" records the mode in openclaw.json as the real one;
// "plugins enable <id>" appends the id to fixture-plugins.log, "plugins install <package>"
// adds it to what "plugins list" prints, "channels login" prints what it
// was given, "channels status" prints the "statusLine" of each channel block of openclaw.json
// that has one and reports the others in JSON as configured unless disabled (linked when the
// block says so), "message send" records its arguments and answers a message id (target
// "fail-target" is refused; "plain-target", "error-target", "null-id-target" and
// "no-marks-target" get the answers named so), "agent" records its arguments and answers with
// fixture-agent-reply.txt (else "OK") and the code in fixture-agent-exit.txt (else 0).
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const args = process.argv.slice(2);
const state = process.env.OPENCLAW_STATE_DIR || '.';

if (args[0] === '--version') {
  process.stdout.write('2026.9.6\n');
  process.exit(0);
}
if (args[0] === 'plugins' && args[1] === 'enable') {
  fs.mkdirSync(state, {recursive: true});
  fs.appendFileSync(path.join(state, 'fixture-plugins.log'), `${args[2]}\n`);
  process.exit(0);
}
if (args[0] === 'plugins' && (args[1] === 'list' || args[1] === 'install')) {
  const file = path.join(state, 'fixture-installed-plugins.log');
  if (args[1] === 'install') {
    fs.mkdirSync(state, {recursive: true});
    fs.appendFileSync(file, `${args[2]}@1.0.0 (loaded)\n`);
    process.stdout.write(`installed ${args[2]}\n`);
  } else {
    try { process.stdout.write(fs.readFileSync(file, 'utf8')); } catch {}
  }
  process.exit(0);
}
if (args[0] === 'channels' && args[1] === 'login') {
  process.stdout.write(`fixture login ${args.slice(2).join(' ')} ` +
      `state=${state} token=${/^[0-9a-f]{64}$/.test(process.env.OPENCLAW_GATEWAY_TOKEN || '')}\n`);
  process.exit(0);
}
if (args[0] === 'channels' && args[1] === 'status') {
  let doc = {};
  try { doc = JSON.parse(fs.readFileSync(path.join(state, 'openclaw.json'), 'utf8')); } catch {}
  const blocks = Object.entries(doc.channels || {});
  const lines = blocks.filter(([, block]) => typeof block.statusLine === 'string')
      .map(([, block]) => block.statusLine + '\n').join('');
  const channels = Object.fromEntries(blocks
      .filter(([, block]) => typeof block.statusLine !== 'string')
      .map(([id, block]) => [id, {configured: block.enabled !== false, linked: !!block.linked}]));
  process.stdout.write('Checking channel status…\n' + lines + JSON.stringify({channels}) + '\n');
  process.exit(0);
}
if (args[0] === 'message' && args[1] === 'send') {
  fs.mkdirSync(state, {recursive: true});
  fs.appendFileSync(path.join(state, 'fixture-sent.jsonl'), JSON.stringify(args) + '\n');
  const target = args[args.indexOf('--target') + 1];
  if (target === 'fail-target') {
    process.stderr.write('send refused\n');
    process.exit(1);
  }
  const answers = {
    'plain-target': 'queued for delivery\n',
    'error-target': 'ERROR: rate limited\n',
    'null-id-target': JSON.stringify({payload: {result: {messageId: null}}}) + '\n',
    'no-marks-target': JSON.stringify({payload: {ok: false}}) + '\n',
  };
  process.stdout.write(answers[target] ?? JSON.stringify({ok: true, result: {messageId: 'm-42'}}) + '\n');
  process.exit(0);
}
if (args[0] === 'agent') {
  fs.mkdirSync(state, {recursive: true});
  fs.appendFileSync(path.join(state, 'fixture-agent.jsonl'), JSON.stringify(args) + '\n');
  let reply = 'OK\n';
  let code = 0;
  try { reply = fs.readFileSync(path.join(state, 'fixture-agent-reply.txt'), 'utf8'); } catch {}
  try { code = Number(fs.readFileSync(path.join(state, 'fixture-agent-exit.txt'), 'utf8')); } catch {}
  process.stdout.write(reply);
  process.exit(code);
}
if (args[0] === 'config') {
  if (args[1] === 'set' && args[2] === 'gateway.mode') {
    const file = path.join(state, 'openclaw.json');
    let doc = {};
    try { doc = JSON.parse(fs.readFileSync(file, 'utf8')); } catch {}
    doc.gateway = {...(doc.gateway || {}), mode: args[3]};
    fs.mkdirSync(state, {recursive: true});
    fs.writeFileSync(file, JSON.stringify(doc, null, 2));
  }
  process.exit(0);
}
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
  let config = null;
  try { config = JSON.parse(fs.readFileSync(path.join(state, 'openclaw.json'), 'utf8')); } catch {}
  const report = {
    args, cwd: process.cwd(), port, config,
    tokenMatches: token !== null && token === process.env.OPENCLAW_GATEWAY_TOKEN,
    tokenShape: /^[0-9a-f]{64}$/.test(process.env.OPENCLAW_GATEWAY_TOKEN || ''),
    firstPath: (process.env.PATH || '').split(':')[0],
    env: Object.fromEntries(['OPENCLAW_NO_RESPAWN', 'NUVRA_EMBEDDED_GATEWAY', 'INVOCATION_ID',
      'JOURNAL_STREAM', 'OPENCLAW_STATE_DIR', 'OPENCLAW_CONFIG_DIR', 'CLAWDBOT_STATE_DIR',
      'OPENCLAW_GATEWAY_PORT', 'FROM_ENV_FILE', 'NUVRA_DATA_DIR', 'TMPDIR'].map((n) => [n, seen(n)])),
  };
  fs.writeFileSync(path.join(state, `fixture-report-${process.pid}.json`), JSON.stringify(report));
  process.stdout.write(`fixture gateway ${process.pid} out\n`);
  process.stderr.write(`fixture gateway ${process.pid} err\n`);
  // As the real gateway: SIGTERM is a clean stop.
  process.on('SIGTERM', () => process.exit(0));
  const mode = process.env.FIXTURE_GATEWAY_MODE || 'listen';
  if (mode.startsWith('exit:')) {
    setTimeout(() => process.exit(Number(mode.slice(5))), 100);
  } else if (mode === 'idle') {
    // Never listens, and goes away on its own so no test leaves it behind.
    setTimeout(() => process.exit(0), 10000);
  } else {
    // A machine without IPv6 just has no [::1] listener.
    const listen = (p, host, then = () => {}) => net.createServer((s) => s.end())
        .on('error', () => {}).listen({port: p, host, ipv6Only: true}, then);
    const loopback = () => {
      listen(port, '127.0.0.1');
      listen(port, '::1');
    };
    if (mode === 'listen-all') {
      listen(port, '0.0.0.0');
    } else if (mode === 'listen-v6-all') {
      listen(port, '::');
    } else if (mode === 'listen-extra-all') {
      // The extra socket is there before the port answers, so a check at that moment sees it.
      listen(0, '0.0.0.0', loopback);
    } else {
      loopback();
    }
  }
} else {
  process.stderr.write(`unknown command: ${args.join(' ')}\n`);
  process.exit(2);
}
