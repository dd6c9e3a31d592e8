// The ACP bridge patch: eight replacements, each of a text that must occur exactly once.
#include "commands/process/openclaw_acp_hook.h"

#include "utils/hash.h"

namespace nuvra::commands::process {
namespace {

constexpr std::string_view kHookScript = R"JS(import { registerHooks } from 'node:module';
const TARGET = /\/openclaw\/dist\/server-[^/]+\.js(?:\?|$)/;
const REFUSED = 'OpenClaw ACP termination compatibility: unsupported upstream module.';
const HELPER = 'function nuvraOpenclawError(message, kind) { return { kind: typeof kind === "string" ? kind.slice(0, 80) : "unknown", message: typeof message === "string" ? message.slice(0, 4096) : "Gateway reported an error without a reason." }; }\n';
function once(source, search, replacement) {
  const at = source.indexOf(search);
  if (at < 0 || source.indexOf(search, at + search.length) >= 0) throw new Error(REFUSED);
  return source.slice(0, at) + replacement + source.slice(at + search.length);
}
const STEPS = [
  ['agentInfo: ACP_AGENT_INFO,', 'agentInfo: ACP_AGENT_INFO,\n\t\t\t_meta: { nuvraOpenclawTermination: 1 },'],
  ['const stopReason = payload.stopReason === "max_tokens" ? "max_tokens" : "end_turn";',
   'const stopReason = payload.stopReason === "length" ? "max_tokens" : (!payload.stopReason || payload.stopReason === "stop") ? "end_turn" : payload.stopReason;'],
  ['\n\t\t\tthis.finishPrompt(pending.sessionId, pending, stopReason);',
   '\n\t\t\tawait this.finishPrompt(pending.sessionId, pending, stopReason, { nuvraError: (payload.errorMessage !== undefined || payload.errorKind !== undefined) ? nuvraOpenclawError(payload.errorMessage, payload.errorKind) : undefined });'],
  ['if (options.interruption) await this.sendAgentText(pending.sessionId, "agent_message_chunk", "[OpenClaw interruption] " + options.interruption);',
   '/* interruption details are no longer sent as assistant text */'],
  ['pending.resolve({ stopReason });',
   'pending.resolve(options && options.nuvraError ? { stopReason, _meta: { nuvraOpenclawError: options.nuvraError } } : { stopReason });'],
  ['const sessionSnapshot = await this.sessionState.getSnapshot(pending.sessionKey);',
   'const sessionSnapshot = await (async () => { try { return await this.sessionState.getSnapshot(pending.sessionKey); } catch { return null; } })();'],
  ['const terminalReply = result.terminalReply;',
   'if (result && result.status === "error") { await this.finishPrompt(pending.sessionId, pending, "end_turn", { claimed: true, nuvraError: nuvraOpenclawError(typeof result.error === "string" ? result.error : result.error && result.error.message, result.error && result.error.kind) }); return; }\n\t\t\tconst terminalReply = result.terminalReply;'],
  ['return await this.promptStream.prompt(params);',
   'try { return await this.promptStream.prompt(params); } catch (error) { return { stopReason: "end_turn", _meta: { nuvraOpenclawError: nuvraOpenclawError(error && error.message !== undefined ? error.message : error, error && error.code === -32000 ? "auth" : undefined) } }; }'],
];
registerHooks({
  load(url, context, nextLoad) {
    const loaded = nextLoad(url, context);
    if (!TARGET.test(url)) return loaded;
    const raw = loaded.source;
    const source = raw == null ? '' : typeof raw === 'string' ? raw : new TextDecoder().decode(raw);
    if (!source.includes('var AcpGatewayAgent = class')) return loaded;
    let patched = source;
    for (const [search, replacement] of STEPS) patched = once(patched, search, replacement);
    return { ...loaded, source: HELPER + patched };
  },
});
)JS";

}  // namespace

std::string_view openclaw_acp_hook_script() { return kHookScript; }

void openclaw_acp_node_options(std::map<std::string, std::string>& env) {
  const std::string option = "--import=data:text/javascript;base64," + base64_encode(kHookScript);
  auto it = env.find("NODE_OPTIONS");
  if (it == env.end() || it->second.empty()) {
    env["NODE_OPTIONS"] = option;
  } else {
    it->second += " " + option;
  }
}

}  // namespace nuvra::commands::process
