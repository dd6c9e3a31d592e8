// The computer-use tool catalogue and the projection instruction texts.
#include "commands/skills/computer_use_tools.h"

#include <utility>

#include <boost/json.hpp>

namespace nuvra::commands::skills {

namespace bj = boost::json;

namespace {

using Property = std::pair<std::string_view, bj::value>;

bj::value typed(std::string_view type) { return bj::object{{"type", type}}; }

using Required = std::vector<std::string_view>;

bj::value schema(const std::vector<Property>& properties, const Required& required) {
  bj::object props;
  for (const auto& [name, value] : properties) props[name] = value;
  bj::object out{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) {
    bj::array names;
    for (std::string_view name : required) names.emplace_back(name);
    out["required"] = std::move(names);
  }
  return out;
}

// The properties of the element tools, then those of the one tool.
bj::value element_schema(const std::vector<Property>& extra, const Required& required) {
  std::vector<Property> properties = {{"app", typed("string")},
                                      {"bundleId", typed("string")},
                                      {"stateId", typed("string")},
                                      {"elementId", typed("string")},
                                      {"expectedWindowSignature", typed("string")}};
  properties.insert(properties.end(), extra.begin(), extra.end());
  return schema(properties, required);
}

constexpr std::string_view kElementApproval =
    "Always requires Nuvra Computer Use approval/session validation before write action.";
constexpr std::string_view kElementBoundary =
    "Requires stateId, elementId, expectedWindowSignature, app/bundleId, and active locked "
    "user-visible session metadata.";
constexpr std::string_view kStructuredOnly =
    "Public result contains structured status/recoverable reason only.";
constexpr std::string_view kAppActionRedaction =
    "Public output is limited to status, app identity, and recoverable reason.";
constexpr std::string_view kNoScreenshotBytes = "No screenshot bytes in public output.";

AgentToolProjection tool(std::string_view id, std::string_view title, std::string_view description,
                         std::string_view kind, std::string_view approval,
                         std::string_view boundary, std::string_view evidence,
                         std::string_view redaction, bj::value input_schema,
                         std::vector<std::string> policies = {}) {
  AgentToolProjection t;
  t.id = std::string(id);
  t.title = std::string(title);
  t.description = std::string(description);
  t.kind = std::string(kind);
  t.approval = std::string(approval);
  t.session_boundary = std::string(boundary);
  t.evidence = std::string(evidence);
  t.redaction = std::string(redaction);
  t.policies = std::move(policies);
  t.input_schema = std::move(input_schema);
  return t;
}

std::vector<AgentToolProjection> build_catalogue() {
  const Required element_required = {"app", "stateId", "elementId", "expectedWindowSignature"};
  std::vector<AgentToolProjection> tools;
  tools.push_back(tool(
      "computer.app.state", "Computer app state",
      "Observe a macOS app/window through redacted AX state, stable element ids, window "
      "metadata, optional related floating windows/palettes, and private screenshot evidence "
      "refs.",
      "computer.observe",
      "Nuvra Computer Use session and grant required; observation stores screenshots as private "
      "evidence only.",
      "Must bind app/bundleId and active Computer Use session/hot-zone metadata when a target is "
      "present.",
      "private_screenshot_ref",
      "No screenshot bytes, raw AX dump, terminal buffer, password, secret-bearing URL, or "
      "unredacted app text in public output.",
      schema({{"app", typed("string")},
              {"bundleId", typed("string")},
              {"purpose", typed("string")},
              {"includeRelatedWindows", typed("boolean")}},
             {"app"})));
  tools.push_back(tool(
      "computer.apps.list", "Computer apps list",
      "List running and installed macOS app bundles with redacted metadata so the agent can "
      "choose a launch or activation target.",
      "computer.observe.inventory",
      "Read-only local inventory; Nuvra redacts sensitive paths and does not expose app content.",
      "No active hot-zone is required for inventory; app actions still bind later by "
      "app/bundleId.",
      "metadata_only",
      "No window contents, screenshots, terminal buffers, or secrets in public output.",
      schema({{"purpose", typed("string")}}, {})));
  tools.push_back(tool(
      "computer.app.activate", "Computer app activate",
      "Launch or foreground a target app by bundle id, path, or name before observation or "
      "element actions.",
      "computer.write.app",
      "Requires Nuvra approval for launch/foreground actions that touch the "
      "desktop.",
      "Binds by appName/bundleId/path and records activation receipt; does not click arbitrary "
      "app content.",
      "private_action_evidence_ref", kAppActionRedaction,
      schema({{"app", typed("string")},
              {"bundleId", typed("string")},
              {"path", typed("string")},
              {"purpose", typed("string")}},
             {"app"})));
  tools.push_back(tool(
      "computer.app.recover_window", "Computer app recover window",
      "Bounded app recovery: activate, unhide, relaunch if no window, or use common new-window "
      "paths without touching arbitrary app content.",
      "computer.write.app_recovery",
      "Requires Nuvra approval and remains diagnostic/bounded; it must not click arbitrary "
      "document content.",
      "Binds by appName/bundleId/path and returns structured recovery status or blocked reason.",
      "private_action_evidence_ref", kAppActionRedaction,
      schema({{"app", typed("string")},
              {"bundleId", typed("string")},
              {"path", typed("string")},
              {"expectedWindowTitle", typed("string")},
              {"purpose", typed("string")}},
             {"app"})));
  tools.push_back(tool(
      "computer.element.click", "Computer element click",
      "Click a stable elementId from a fresh app.state observation, preferring AX action and "
      "using coordinates only inside the confirmed hot zone.",
      "computer.write.element", kElementApproval, kElementBoundary, "private_action_evidence_ref",
      "Public result contains structured status/recoverable reason only; raw screenshots and AX "
      "text stay private.",
      element_schema({}, element_required)));
  tools.push_back(tool(
      "computer.element.set_value", "Computer element set value",
      "Set a value on an editable elementId from a fresh app.state observation through AX where "
      "supported.",
      "computer.write.element", kElementApproval, kElementBoundary, "private_action_evidence_ref",
      "Values are redacted in public output when they may contain secrets.",
      element_schema({{"value", typed("string")}},
                     {"app", "stateId", "elementId", "expectedWindowSignature", "value"})));
  tools.push_back(tool(
      "computer.element.select", "Computer element select",
      "Select a list/tree item elementId from a fresh app.state observation through AX/UIA where "
      "supported.",
      "computer.write.element", kElementApproval, kElementBoundary, "private_action_evidence_ref",
      kStructuredOnly, element_schema({}, element_required)));
  tools.push_back(tool(
      "computer.element.scroll", "Computer element scroll",
      "Scroll an element/container from a fresh app.state observation, with coordinate fallback "
      "only inside the confirmed hot zone.",
      "computer.write.element", kElementApproval, kElementBoundary, "private_action_evidence_ref",
      kStructuredOnly,
      element_schema({{"deltaX", typed("number")}, {"deltaY", typed("number")}},
                     {"app", "stateId", "elementId", "expectedWindowSignature", "deltaY"})));
  tools.push_back(tool(
      "computer.command.run", "Computer command run",
      "Run a policy-gated Nuvra-owned command primitive bound to cwd/app/session, with timeout, "
      "output redaction, and private evidence.",
      "computer.write.command",
      "Always requires Nuvra approval/grant/session preflight; only policyId commands are "
      "allowed, never arbitrary shell.",
      "Requires active user-visible Computer Use session when tied to desktop state; command cwd "
      "and target app are validated by policy.",
      "private_command_evidence_ref",
      "Stdout/stderr are byte-limited and redacted before public response; full command evidence "
      "remains private.",
      schema(
          {{"policyId", typed("string")},
           {"app", typed("string")},
           {"bundleId", typed("string")},
           {"cwd", typed("string")},
           {"timeoutMs", bj::object{{"type", "integer"}, {"minimum", 1}, {"maximum", 30000}}},
           {"menuPath",
            bj::object{
                {"type", "array"}, {"minItems", 2}, {"maxItems", 5}, {"items", typed("string")}}},
           {"args", bj::object{{"type", "object"}, {"additionalProperties", typed("string")}}}},
          {"policyId"}),
      {"macos.process.find_target", "nuvra.system.disk.inspect", "nuvra.system.downloads.inspect",
       "nuvra.system.cache.inspect", "nuvra.system.trash.inspect", "nuvra.system.cleanup.plan",
       "nuvra.system.cleanup.execute", "nuvra.system.cleanup.verify"}));
  tools.push_back(tool(
      "computer.coordinate.click", "Computer coordinate click fallback",
      "Compatibility fallback for confirmed hot-zone coordinate clicks when no reliable element "
      "action exists.",
      "computer.write.coordinate_fallback", kElementApproval,
      "Use only after a fresh observation confirms the target and frame are inside the active "
      "hot zone.",
      "private_action_evidence_ref", kNoScreenshotBytes,
      schema({{"app", typed("string")},
              {"bundleId", typed("string")},
              {"x", typed("number")},
              {"y", typed("number")},
              {"button", typed("string")}},
             {"app", "x", "y"})));
  tools.push_back(
      tool("computer.coordinate.drag", "Computer coordinate drag fallback",
           "Compatibility fallback for confirmed hot-zone drags when no reliable element action "
           "exists.",
           "computer.write.coordinate_fallback", kElementApproval,
           "Use only after a fresh observation confirms start/end are inside the active hot zone.",
           "private_action_evidence_ref", kNoScreenshotBytes,
           schema({{"app", typed("string")},
                   {"bundleId", typed("string")},
                   {"from", typed("object")},
                   {"to", typed("object")}},
                  {"app", "from", "to"})));
  return tools;
}

}  // namespace

const std::vector<AgentToolProjection>& computer_use_tool_projections() {
  static const std::vector<AgentToolProjection>* tools =
      new std::vector<AgentToolProjection>(build_catalogue());
  return *tools;
}

bj::value computer_use_tool_manifest() {
  bj::array tools;
  for (const AgentToolProjection& t : computer_use_tool_projections()) {
    tools.push_back(to_json_value(t));
  }
  return bj::object{
      {"owner", "nuvra"},
      {"rules", bj::object{{"arbitraryShell", false},
                           {"observeActVerify", bj::object{{"freshObservationBeforeWrite", true},
                                                           {"maxActionsPerTurn", 8},
                                                           {"maxRecoveryAttempts", 2},
                                                           {"verifyAfterAction", true}}},
                           {"secondRunTruth", false},
                           {"tavrelWriteAccess", false}}},
      {"schemaVersion", 1},
      {"surface", "nuvra_runtime.session_tool_projection"},
      {"tools", std::move(tools)}};
}

std::string_view computer_use_instruction_text() {
  return "Nuvra Computer Use tools are Nuvra-owned bridge primitives projected as concrete "
         "NuvraTool functions. Use app.state before every write action, prefer element actions, "
         "keep coordinate actions as fallback only inside the confirmed hot zone, and use "
         "computer.command.run only with projected policyId values. When Runtime needs desktop "
         "execution, call the projected NuvraTool function for the specific capability; Nuvra "
         "will normalize it into an approval-aware, session-bound bridge action. Do not print "
         "raw tool proposals as ordinary assistant text. Do not claim arbitrary shell, raw "
         "screenshot access, raw AX dumps, or tavrel write access. Fail with a concrete "
         "recoverable reason when approval, grant, session, target window, element freshness, "
         "policy, or verification is missing.\n";
}

std::string copy_mode_projection_instruction(std::string_view skills_dir,
                                             std::string_view manifest_path) {
  return "Nuvra session skills are projected at: " + std::string(skills_dir) +
         "\nRead relevant SKILL.md files under this directory before using a Nuvra skill. Do "
         "not install or copy these skills into global Codex, Claude, or OpenClaw skill "
         "directories. Projection manifest: " +
         std::string(manifest_path);
}

std::string runtime_mode_projection_instruction(
    std::string_view manifest_path, const std::optional<std::string>& tool_manifest_path) {
  std::string out = "Nuvra session skill manifest is cached at: " + std::string(manifest_path) +
                    "\nRead relevant SKILL.md files from the original skill paths listed in this "
                    "manifest. Do not install or copy these skills into global Codex, Claude, or "
                    "OpenClaw skill directories.";
  if (tool_manifest_path) {
    out += "\nNuvra-owned tool projection is cached at: " + *tool_manifest_path +
           "\nFor Computer Use, plan through the Nuvra observe-act-verify bridge: app.state "
           "before every write, prefer element actions, use coordinate fallback only inside the "
           "confirmed hot zone, and use computer.command.run only with projected policyId "
           "commands. When desktop execution is needed, call the specific projected NuvraTool "
           "function; do not expose raw tool proposals as ordinary assistant text. These tools "
           "remain approval-aware, grant-aware, session-bound, redacted, and "
           "private-evidence-first; do not claim arbitrary shell or tavrel write access.";
  }
  return out;
}

}  // namespace nuvra::commands::skills
