// The script the controlled JavaScript runner passes to Node with --eval. It reads one request
// from standard input, runs the reviewed source inside a fresh node:vm context that reaches no
// Node facility and cannot compile code from strings, and writes exactly one reply line.
// Everything that touches a value the source made (then, JSON, error messages) happens inside
// the context, under its time limit.
#include "domain/workflow_capabilities/local_transforms.h"

namespace nuvra::domain::workflow_capabilities {

std::string_view controlled_javascript_runner_script() {
  static constexpr std::string_view kScript = R"js(
import vm from 'node:vm';
const reply = (value) => { process.stdout.write(JSON.stringify(value) + '\n'); };
const refuse = (errorCode, message) => { reply({ ok: false, errorCode, message }); process.exitCode = 1; };
const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
let request;
try { request = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { request = undefined; }
if (request === undefined) {
  refuse('invalid_request', 'The controlled JavaScript request is not valid JSON.');
} else {
  const source = typeof request?.source === 'string' ? request.source : '';
  if (source.length === 0 || Buffer.byteLength(source, 'utf8') > 65536) {
    refuse('invalid_source', 'The controlled JavaScript source is empty or exceeds 64 KB.');
  } else {
    let timeout = request.timeoutMs;
    if (typeof timeout !== 'number' || !Number.isFinite(timeout) || timeout <= 0) timeout = 10000;
    timeout = Math.min(10000, Math.max(1, Math.floor(timeout)));
    const sandbox = Object.create(null);
    sandbox.inputJson = JSON.stringify(request.input === undefined ? null : request.input);
    const context = vm.createContext(sandbox, {
      codeGeneration: { strings: false, wasm: false }, microtaskMode: 'afterEvaluate' });
    const options = { timeout, breakOnSigint: true };
    try {
      const luxon = request.libraries?.luxon;
      if (typeof luxon === 'string') new vm.Script(luxon, { filename: 'luxon.js' }).runInContext(context, options);
      const body = '(() => { try { const r = ((input) => {"use strict";\n' + source +
        '\n})(JSON.parse(inputJson)); if (r !== null && (typeof r === "object" || typeof r === "function") &&' +
        ' typeof r.then === "function") return "A"; const j = JSON.stringify(r);' +
        ' return "J" + (j === undefined ? "null" : j); } catch (e) { let m = "";' +
        ' try { m = String(e && e.message); } catch {} return /timed out/i.test(m) ? "T" : "X"; } })()';
      const outcome = new vm.Script(body, { filename: 'workflow-code-transform.js' }).runInContext(context, options);
      const text = typeof outcome === 'string' ? outcome : 'X';
      if (text[0] === 'J') process.stdout.write('{"ok":true,"result":' + text.slice(1) + '}\n');
      else if (text === 'A') refuse('async_result_blocked', 'Controlled JavaScript transforms must return synchronously.');
      else if (text === 'T') refuse('timeout', 'Controlled JavaScript exceeded its runtime limit.');
      else refuse('execution_failed', 'Controlled JavaScript could not complete.');
    } catch (error) {
      if (/timed out/i.test(String(error && error.message))) refuse('timeout', 'Controlled JavaScript exceeded its runtime limit.');
      else refuse('execution_failed', 'Controlled JavaScript could not complete.');
    }
  }
}
)js";
  return kScript;
}

}  // namespace nuvra::domain::workflow_capabilities
