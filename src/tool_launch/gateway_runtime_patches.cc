#include "tool_launch/gateway_runtime_patches.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "utils/text.h"

namespace nuvra::tool_launch {

namespace fs = std::filesystem;

namespace {

// Anchors in the gateway package; each holds its line end.
constexpr std::string_view kHandlerHead =
    "function createAgentEventHandler({ broadcast, broadcastToConnIds, nodeSendToSession, "
    "agentRunSeq, chatRunState, resolveSessionKeyForRun, clearAgentRunContext, "
    "toolEventRecipients }) {\n";
constexpr std::string_view kRunSequenceLine = "\t\tagentRunSeq.set(evt.runId, evt.seq);\n";
constexpr std::string_view kParserHead = "function parseConfigJson5(raw, json5 = JSON5) {\n";
constexpr std::string_view kConfigReturn =
    "\t\t\treturn applyConfigOverrides(cfgWithOwnerDisplaySecret);\n";
constexpr std::string_view kMergeHead =
    "function nuvraApplyDefaultModelSidecar(cfg, env = process.env) {\n";
constexpr std::string_view kMergeCheck =
    "\t\tvoid marker;\n\t\tif (!cfg || typeof cfg !== \"object\") return cfg;\n";

// The inserted JavaScript. The chat execution block lives inside the gateway's agent event
// handler and uses its broadcast and nodeSendToSession.
constexpr std::string_view kChatExecBlock =
    R"js(	const nuvraChatExecPatchMarker = "NUVRA_CHAT_EXEC_PATCH_V1";
	void nuvraChatExecPatchMarker;
	const nuvraExecRuns = new Map();
	const nuvraExecScopeLabels = { workspace: "Workspace", remote: "Remote", local: "Local", gateway: "Gateway" };
	const nuvraExecRemoteWords = ["search", "grep", "glob", "find", "query", "fetch", "crawl", "web", "http", "request", "doc", "docs"];
	const nuvraExecWorkspaceWords = ["read", "write", "edit", "patch", "replace", "bash", "shell", "command", "exec", "file", "repo", "workspace"];
	const nuvraExecSearchWords = ["search", "grep", "glob", "find", "query", "fetch", "crawl", "web", "doc", "docs"];
	const nuvraExecCoderWords = ["write", "edit", "patch", "replace", "bash", "shell", "command", "exec", "code"];
	const nuvraExecReviewerWords = ["review", "check", "lint", "test", "verify", "inspect"];
	const nuvraExecText = (value) => (typeof value === "string" ? value.trim() : "");
	const nuvraExecFirst = (...values) => {
		for (const value of values) {
			if (value !== null && value !== undefined) return nuvraExecText(value);
		}
		return "";
	};
	const nuvraExecHas = (text, words) => words.some((word) => text.includes(word));
	const nuvraExecToolName = (evt, data) => nuvraExecFirst(data.toolName, data.tool, data.name, data.command, evt.toolName, evt.tool, evt.name) || "tool";
	const nuvraExecToolScope = (data, toolName) => {
		const raw = nuvraExecFirst(data.scope, data.origin, data.source, data.location).toLowerCase();
		if (raw) {
			if (raw === "local" || raw === "remote" || raw === "workspace" || raw === "gateway") return raw;
			if (nuvraExecHas(raw, ["workspace", "repo", "project", "file", "local"])) return "workspace";
			if (nuvraExecHas(raw, ["remote", "web", "http", "network", "url"])) return "remote";
			return "gateway";
		}
		const name = toolName.toLowerCase();
		if (nuvraExecHas(name, nuvraExecRemoteWords)) return "remote";
		if (nuvraExecHas(name, nuvraExecWorkspaceWords)) return "workspace";
		return "gateway";
	};
	const nuvraExecToolStage = (toolName) => (nuvraExecHas(toolName.toLowerCase(), nuvraExecSearchWords) ? "searching" : "executing");
	const nuvraExecToolAgent = (toolName, stage) => {
		const name = toolName.toLowerCase();
		if (stage === "searching") return "researcher";
		if (nuvraExecHas(name, nuvraExecCoderWords)) return "coder";
		if (nuvraExecHas(name, nuvraExecReviewerWords)) return "reviewer";
		return "assistant";
	};
	const nuvraExecRun = (runId) => {
		let run = nuvraExecRuns.get(runId);
		if (!run) {
			run = { stage: "queued", headline: "", agent: "assistant", step: null, replyStarted: false, scopes: new Set() };
			nuvraExecRuns.set(runId, run);
		}
		return run;
	};
	const nuvraExecSend = (sessionKey, runId, event, fallbackTs) => {
		if (!sessionKey || !runId || !event) return;
		const ts = typeof event.ts === "number" ? event.ts : fallbackTs;
		const payload = { sessionKey, runId, ts, event: { ...event, ts } };
		broadcast("chat.exec", payload, { dropIfSlow: true });
		nodeSendToSession(sessionKey, "chat.exec", payload);
	};
	function nuvraExecEmitEvents(evt, sessionKey, clientRunId) {
		try {
			if (!evt || !sessionKey) return;
			const runId = clientRunId;
			const ts = typeof evt.ts === "number" ? evt.ts : Date.now();
			const data = evt.data && typeof evt.data === "object" ? evt.data : {};
			const stream = nuvraExecText(evt.stream).toLowerCase();
			const run = nuvraExecRun(runId);
			const send = (event) => nuvraExecSend(sessionKey, runId, event, ts);
			const setStatus = (status, label) => {
				const text = label || "";
				if (status === run.stage && text === run.headline) return;
				run.stage = status;
				run.headline = text;
				send({ type: "status.update", status, label: text });
			};
			const setAgent = (agent) => {
				if (!agent || agent === run.agent) return;
				run.agent = agent;
				send({ type: "agent.switch", agent });
			};
			const endStep = (ok) => {
				if (run.step === null) return;
				send({ type: "step.end", title: run.step, ok });
				run.step = null;
			};
			const startStep = (title) => {
				const text = nuvraExecText(title);
				if (!text || text === run.step) return;
				endStep(true);
				run.step = text;
				send({ type: "step.start", title: text });
			};
			const noteScope = (scope) => {
				if (!scope || run.scopes.has(scope)) return;
				run.scopes.add(scope);
				send({ type: "source.note", scope, label: nuvraExecScopeLabels[scope] || scope });
			};
			if (stream === "reasoning" || stream === "thought" || stream === "thinking") {
				const delta = nuvraExecFirst(data.delta, data.text, data.content, data.summary, evt.delta, evt.text, evt.content, evt.summary);
				if (delta) {
					send({ type: "reasoning.delta", delta });
					return;
				}
			}
			if (evt.stream === "lifecycle" && data.phase === "start") {
				setStatus("analyzing", "Analyzing task");
				setAgent("planner");
				startStep("Analyze task");
				noteScope("gateway");
				return;
			}
			if (evt.stream === "tool") {
				const toolName = nuvraExecToolName(evt, data);
				const label = nuvraExecFirst(data.label, data.title, data.summary, data.message, toolName) || toolName;
				const summary = nuvraExecFirst(data.summary, data.resultSummary, data.message, data.note, data.outputSummary) || undefined;
				const scope = nuvraExecToolScope(data, toolName);
				if (data.phase === "start") {
					const stage = nuvraExecToolStage(toolName);
					setStatus(stage, label);
					setAgent(nuvraExecToolAgent(toolName, stage));
					startStep(label);
					noteScope(scope);
					send({ type: "tool.start", toolName, label, scope, summary });
					return;
				}
				if (["end", "done", "finish", "complete", "error", "failed"].includes(data.phase)) {
					const ok = data.phase !== "error" && data.phase !== "failed" && (data.error === null || data.error === undefined);
					send({ type: "tool.end", toolName, label, scope, summary, ok });
					endStep(ok);
					if (!ok) setStatus("error", nuvraExecText(data.error) || label + " failed");
					return;
				}
			}
			if (evt.stream === "assistant" && typeof data.text === "string") {
				if (!run.replyStarted) {
					endStep(true);
					setStatus("finalizing", "Preparing response");
					setAgent("reviewer");
					startStep("Prepare response");
					run.replyStarted = true;
				}
				const delta = typeof data.delta === "string" ? data.delta : data.text;
				if (delta) send({ type: "text.delta", delta });
				return;
			}
			if (evt.stream === "lifecycle" && (data.phase === "end" || data.phase === "error")) {
				const ok = data.phase === "end" && (data.error === null || data.error === undefined);
				endStep(ok);
				if (ok) setStatus("done", "Completed");
				else setStatus("error", nuvraExecText(data.error) || "Execution failed");
				nuvraExecRuns.delete(runId);
			}
		} catch (err) {
			console.warn("[nuvra] chat.exec emission skipped: " + err);
		}
	}
)js";
constexpr std::string_view kChatExecCall =
    "\t\tif (sessionKey) nuvraExecEmitEvents(evt, sessionKey, clientRunId);\n";
constexpr std::string_view kProviderGuard = R"js(function nuvraApplyChatRuntimeProviderGuard(cfg) {
	try {
		const providers = cfg && typeof cfg === "object" && cfg.models && typeof cfg.models === "object" ? cfg.models.providers : undefined;
		if (!providers || typeof providers !== "object") return cfg;
		const referenced = new Set();
		const reference = (value) => {
			if (typeof value !== "string") return;
			const slash = value.indexOf("/");
			if (slash > 0) referenced.add(value.slice(0, slash));
		};
		const model = cfg.agents && cfg.agents.defaults ? cfg.agents.defaults.model : undefined;
		if (typeof model === "string") reference(model);
		else if (model && typeof model === "object") {
			reference(model.primary);
			if (Array.isArray(model.fallbacks)) model.fallbacks.forEach(reference);
		}
		const authenticated = new Set();
		const profiles = cfg.auth && typeof cfg.auth === "object" ? cfg.auth.profiles : undefined;
		if (profiles && typeof profiles === "object") {
			for (const profile of Object.values(profiles)) {
				const provider = profile && typeof profile.provider === "string" ? profile.provider.trim() : "";
				if (provider) authenticated.add(provider);
			}
		}
		for (const id of Object.keys(providers)) {
			if (referenced.has(id)) continue;
			const provider = providers[id] && typeof providers[id] === "object" ? providers[id] : {};
			const baseUrl = typeof provider.baseUrl === "string" ? provider.baseUrl : "";
			const api = typeof provider.api === "string" ? provider.api : "";
			const text = (id + "\n" + baseUrl + "\n" + api).toLowerCase();
			const mediaOnly = Boolean(provider.media) || baseUrl.startsWith("mock://") || text.includes("seedance") || text.includes("nuvra-mock");
			const inlineKey = typeof provider.apiKey === "string" && provider.apiKey.trim() !== "";
			const localGateway = /^http:\/\/(127\.0\.0\.1|localhost)(?=[:/?#]|$)/i.test(baseUrl) || id === "ollama";
			if (mediaOnly || (!inlineKey && !authenticated.has(id) && !localGateway)) delete providers[id];
		}
	} catch (err) {
		console.warn("[nuvra] chat runtime provider guard skipped: " + err);
	}
	return cfg;
}

)js";
constexpr std::string_view kSidecarMerge =
    R"js(function nuvraApplyDefaultModelSidecar(cfg, env = process.env) {
		const marker = "NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V2";
		void marker;
		cfg = nuvraApplyChatRuntimeProviderGuard(cfg);
		if (!cfg || typeof cfg !== "object") return cfg;
		try {
			const dir = String((env && (env.OPENCLAW_CONFIG_DIR || env.OPENCLAW_STATE_DIR)) || "").trim();
			if (!dir) return cfg;
			const load = (name) => (typeof process.getBuiltinModule === "function" ? process.getBuiltinModule(name) : require(name));
			const fs = load("node:fs");
			const path = load("node:path");
			const file = path.join(dir, "nuvra-cloud-gateway.json");
			if (!fs.existsSync(file)) return cfg;
			const side = JSON.parse(fs.readFileSync(file, "utf8"));
			if (!side || side.projection !== "nuvra-sidecar") return cfg;
			const baseUrl = typeof side.gatewayBaseUrl === "string" ? side.gatewayBaseUrl.trim().replace(/\/+$/, "") : "";
			const token = typeof side.gatewayToken === "string" ? side.gatewayToken.trim() : "";
			const models = (Array.isArray(side.models) ? side.models : [])
				.filter((model) => model && typeof model.id === "string" && model.id.trim() !== "")
				.map((model) => {
					const id = model.id.trim();
					return { ...model, id, name: typeof model.name === "string" && model.name !== "" ? model.name : id };
				});
			if (!baseUrl || !token || models.length === 0) return cfg;
			if (!cfg.models || typeof cfg.models !== "object") cfg.models = {};
			if (!cfg.models.providers || typeof cfg.models.providers !== "object") cfg.models.providers = {};
			const existing = cfg.models.providers.velkora;
			cfg.models.providers.velkora = { ...(existing && typeof existing === "object" ? existing : {}), baseUrl, apiKey: token, models, managedBy: "nuvra-sidecar" };
			if (!cfg.agents || typeof cfg.agents !== "object") cfg.agents = {};
			if (!cfg.agents.defaults || typeof cfg.agents.defaults !== "object") cfg.agents.defaults = {};
			const defaults = cfg.agents.defaults;
			if (!defaults.models || typeof defaults.models !== "object") defaults.models = {};
			for (const model of models) {
				const key = "velkora/" + model.id;
				if (!(key in defaults.models)) defaults.models[key] = { managedBy: "nuvra-sidecar" };
			}
			const primary = (typeof side.primaryModel === "string" && side.primaryModel.trim()) || "velkora/" + models[0].id;
			const current = defaults.model;
			const isObject = current && typeof current === "object" && !Array.isArray(current);
			const hasPrimary = (typeof current === "string" && current.trim() !== "") || (isObject && typeof current.primary === "string" && current.primary.trim() !== "");
			if (!hasPrimary) defaults.model = isObject ? { ...current, primary } : { primary };
		} catch (err) {
			console.warn("[nuvra] default model sidecar merge skipped: " + err);
		}
		return cfg;
}

)js";
constexpr std::string_view kConfigReturnReplacement =
    "\t\t\treturn nuvraApplyDefaultModelSidecar(applyConfigOverrides(cfgWithOwnerDisplaySecret), "
    "deps.env);\n";
constexpr std::string_view kGuardCallLine = "\t\tcfg = nuvraApplyChatRuntimeProviderGuard(cfg);\n";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

Result<std::string> replace_patch_anchor(std::string_view text, std::string_view anchor,
                                         std::string_view inserted, std::string_view label) {
  const std::size_t at = text.find(anchor);
  if (at == std::string_view::npos) {
    return fail("Gateway runtime patch failed: missing {}", label);
  }
  std::string out(text.substr(0, at));
  out += inserted;
  out += text.substr(at + anchor.size());
  return out;
}

Result<std::string> patch_gateway_bundle_text(std::string_view file_name, std::string_view text) {
  std::string out(text);
  if (file_name.starts_with("gateway-cli-") && !contains(out, kChatExecMarker)) {
    NUVRA_TRY_ASSIGN(out,
                     replace_patch_anchor(out, kHandlerHead, joined({kHandlerHead, kChatExecBlock}),
                                          "createAgentEventHandler helper block"));
    NUVRA_TRY_ASSIGN(
        out, replace_patch_anchor(out, kRunSequenceLine, joined({kRunSequenceLine, kChatExecCall}),
                                  "createAgentEventHandler chat.exec emission"));
  }
  if (contains(out, kSidecarMarkerV2)) return out;
  if (contains(out, kConfigReturn)) {
    NUVRA_TRY_ASSIGN(out, replace_patch_anchor(out, kParserHead,
                                               joined({kProviderGuard, kSidecarMerge, kParserHead}),
                                               "Nuvra default model sidecar helper"));
    NUVRA_TRY_ASSIGN(out, replace_patch_anchor(out, kConfigReturn, kConfigReturnReplacement,
                                               "Nuvra default model sidecar config merge"));
  } else if (contains(out, kSidecarMarkerV1)) {
    NUVRA_TRY_ASSIGN(out, replace_patch_anchor(out, kSidecarMarkerV1, kSidecarMarkerV2,
                                               "Nuvra default model sidecar marker upgrade"));
    if (!contains(out, "nuvraApplyChatRuntimeProviderGuard")) {
      NUVRA_TRY_ASSIGN(out,
                       replace_patch_anchor(out, kMergeHead, joined({kProviderGuard, kMergeHead}),
                                            "Nuvra chat runtime provider guard helper"));
    }
    if (!contains(out, kGuardCallLine.substr(2, kGuardCallLine.size() - 3))) {
      const std::size_t split = kMergeCheck.find('\n') + 1;
      NUVRA_TRY_ASSIGN(out,
                       replace_patch_anchor(out, kMergeCheck,
                                            joined({kMergeCheck.substr(0, split), kGuardCallLine,
                                                    kMergeCheck.substr(split)}),
                                            "Nuvra chat runtime provider guard call"));
    }
  }
  return out;
}

Result<RuntimePatchCounts> apply_gateway_runtime_patches(const fs::path& entry) {
  RuntimePatchCounts counts;
  std::error_code ec;
  if (!fs::exists(entry, ec) || !entry.has_parent_path()) return counts;
  const fs::path dist = entry.parent_path() / "dist";
  if (!fs::exists(dist, ec)) return counts;
  fs::directory_iterator it(dist, ec);
  if (ec) return fail("读取 Gateway runtime 目录失败({}): {}", dist.string(), ec.message());
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("读取 Gateway runtime 条目失败: {}", ec.message());
    const std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && name.size() >= 3 && name.ends_with(".js")) {
      files.push_back(it->path());
    }
  }
  if (ec) return fail("读取 Gateway runtime 条目失败: {}", ec.message());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!in.is_open() || in.bad()) {
      return fail("读取 Gateway bundle 失败({}): {}", file.string(),
                  std::error_code(errno, std::generic_category()).message());
    }
    const std::string text = buffer.str();
    if (!is_valid_utf8(text)) {
      return fail("读取 Gateway bundle 失败({}): stream did not contain valid UTF-8",
                  file.string());
    }
    ++counts.scanned;
    NUVRA_TRY_LET(std::string patched, patch_gateway_bundle_text(file.filename().string(), text));
    if (patched == text) {
      ++counts.already_patched;
      continue;
    }
    // Replaced whole: a crash mid-write must not leave the gateway a half-written bundle.
    if (Status written = storage::write_file_atomic(file, patched); !written) {
      return fail("写入 Gateway bundle 失败({}): {}", file.string(), written.error().text());
    }
    ++counts.patched;
  }
  return counts;
}

Result<RuntimePatchCounts> apply_gateway_runtime_patches() {
  return apply_gateway_runtime_patches(runtime_payload::bundled_openclaw_entry());
}

}  // namespace nuvra::tool_launch
