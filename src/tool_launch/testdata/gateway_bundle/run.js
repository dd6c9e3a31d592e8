// Drives the patched bundle: replays agent events and loads a configuration.
'use strict';
const path = require("node:path");
const dist = process.argv[2];
const sent = [];
const { createAgentEventHandler } = require(path.join(dist, "gateway-cli-abc.js"));
const handler = createAgentEventHandler({
  broadcast: (name, payload, options) => sent.push({ to: "broadcast", name, payload, options }),
  nodeSendToSession: (key, name, payload) => sent.push({ to: "node", key, name }),
  agentRunSeq: new Map(),
  resolveSessionKeyForRun: () => "session-1",
});
const events = JSON.parse(process.argv[3]);
events.forEach((evt, i) => handler({ runId: "run-1", seq: i, ts: 1000 + i, ...evt }));
const { loadConfig } = require(path.join(dist, "config-abc.js"));
const cfg = loadConfig(process.argv[4], { env: { OPENCLAW_CONFIG_DIR: "", OPENCLAW_STATE_DIR: " " + process.argv[5] + " " } });
const { nuvraApplyDefaultModelSidecar } = require(path.join(dist, "config-old.js"));
const upgraded = nuvraApplyDefaultModelSidecar(JSON.parse(process.argv[4]), {});
process.stdout.write(JSON.stringify({ sent, cfg, upgraded }));
