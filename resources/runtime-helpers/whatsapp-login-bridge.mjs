#!/usr/bin/env node
// WhatsApp sign-in for the desktop: runs the installed OpenClaw package's own QR login
// ("openclaw channels login --channel whatsapp"), turns the QR code it draws in the terminal
// into an SVG data URL, and keeps the status file the desktop polls up to date. Each state is
// written whole (temporary file, then rename), so a reader never meets half a state.
//
//   node whatsapp-login-bridge.mjs --package-dir DIR --status-file FILE
//        --start-timeout-ms N --wait-timeout-ms N
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join, resolve } from 'node:path';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const packageDir = arg('--package-dir');
const statusFile = arg('--status-file');
const startTimeoutMs = Number(arg('--start-timeout-ms', '35000')) || 35000;
const waitTimeoutMs = Number(arg('--wait-timeout-ms', '180000')) || 180000;
if (!packageDir || !statusFile) {
  process.stderr.write('usage: --package-dir DIR --status-file FILE\n');
  process.exit(2);
}

let finished = false;
let sequence = 0;
const put = (status, connected, message, qrDataUrl = null) => {
  const tmp = `${statusFile}.${process.pid}.${++sequence}.tmp`;
  writeFileSync(tmp, JSON.stringify({ status, connected, message, qrDataUrl }));
  renameSync(tmp, statusFile);
};

put('starting', false, '正在准备 WhatsApp 二维码…');

// The command the package declares for itself, else its usual entry script.
const entryOf = (dir) => {
  try {
    const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const bin = typeof manifest.bin === 'string' ? manifest.bin : manifest.bin?.openclaw;
    if (typeof bin === 'string' && existsSync(resolve(dir, bin))) return resolve(dir, bin);
  } catch {
    // An unreadable manifest falls back to the usual entry.
  }
  return join(dir, 'openclaw.mjs');
};

const credsFile = join(homedir(), '.openclaw', 'credentials', 'whatsapp', 'default', 'creds.json');

// Terminal QR codes use full and half blocks: each character is one module wide and two
// modules high. The code's quiet zone is light, which tells which way the blocks are drawn.
const QR_LINE = /^[ \u2580\u2584\u2588]{21,}$/;
const modulesOf = (lines) => {
  const width = Math.max(...lines.map((l) => [...l].length));
  const rows = [];
  for (const line of lines) {
    const chars = [...line.padEnd(width, ' ')];
    rows.push(chars.map((c) => c === '\u2588' || c === '\u2580'));
    rows.push(chars.map((c) => c === '\u2588' || c === '\u2584'));
  }
  const border = [...rows[0], ...rows.map((r) => r[0])];
  const filled = border.filter(Boolean).length;
  if (filled * 2 > border.length) return rows.map((r) => r.map((m) => !m));
  return rows;
};
const svgDataUrl = (rows) => {
  const h = rows.length;
  const w = rows[0].length;
  let path = '';
  rows.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) path += `M${x} ${y}h1v1h-1z`;
    }),
  );
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 ${w + 4} ${h + 4}" ` +
    `shape-rendering="crispEdges"><rect x="-2" y="-2" width="${w + 4}" height="${h + 4}" ` +
    `fill="#fff"/><path d="${path}" fill="#000"/></svg>`;
  return `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
};

const entry = entryOf(packageDir);
const child = spawn(process.execPath, [entry, 'channels', 'login', '--channel', 'whatsapp'], {
  cwd: packageDir,
  env: process.env,
  stdio: ['ignore', 'pipe', 'pipe'],
});

let sawQr = false;
let lastLine = '';
let block = [];
let pending = '';
const flushBlock = () => {
  if (block.length >= 10 && !finished) {
    sawQr = true;
    put('qr', false, '请用 WhatsApp 扫描二维码（设置 > 已关联设备）。', svgDataUrl(modulesOf(block)));
  }
  block = [];
};
const takeLine = (raw) => {
  // Colours and cursor moves are dropped; a redrawn code starts a new block.
  const line = raw.replace(/\u001b\[[0-9;?]*[A-Za-z]/g, '').replace(/\r/g, '').trimEnd();
  const inline = line.match(/data:image\/[a-z+]+;base64,[A-Za-z0-9+/=]+/);
  if (inline && !finished) {
    flushBlock();
    sawQr = true;
    put('qr', false, '请用 WhatsApp 扫描二维码（设置 > 已关联设备）。', inline[0]);
    return;
  }
  if (QR_LINE.test(line)) {
    block.push(line);
    return;
  }
  flushBlock();
  if (line.trim()) lastLine = line.trim();
};
const feed = (chunk) => {
  pending += chunk.toString('utf8');
  const lines = pending.split('\n');
  pending = lines.pop();
  lines.forEach(takeLine);
};
child.stdout.on('data', feed);
child.stderr.on('data', feed);

const finish = (status, connected, message) => {
  if (finished) return;
  flushBlock();
  finished = true;
  put(status, connected, message);
  clearInterval(watch);
  clearTimeout(startTimer);
  clearTimeout(waitTimer);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  setTimeout(() => process.exit(0), 200).unref();
};
const connectedMessage = 'WhatsApp 已连接。WhatsApp is connected.';

// A sign-in that wrote its credentials is done, whether or not the login has ended yet.
const watch = setInterval(() => {
  if (existsSync(credsFile)) finish('connected', true, connectedMessage);
}, 250);
const startTimer = setTimeout(() => {
  if (!sawQr) finish('timeout', false, '等待 WhatsApp 二维码超时');
}, startTimeoutMs);
const waitTimer = setTimeout(
  () => finish('expired', false, 'WhatsApp 二维码已过期，请重新生成。'),
  waitTimeoutMs,
);

child.on('error', (error) => finish('failed', false, `WhatsApp 登录无法启动: ${error.message}`));
child.on('close', (code) => {
  if (pending) takeLine(pending);
  pending = '';
  if (code === 0 || existsSync(credsFile)) {
    finish('connected', true, connectedMessage);
  } else {
    const detail = lastLine ? `: ${lastLine.slice(0, 300)}` : '';
    finish('failed', false, `WhatsApp 登录没有完成${detail}`);
  }
});

process.on('SIGTERM', () => finish('cancelled', false, 'WhatsApp 登录已取消。'));
