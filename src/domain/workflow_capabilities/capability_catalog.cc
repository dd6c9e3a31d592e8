// The catalogue's constant tables and the readiness rule.
#include "domain/workflow_capabilities/capability_catalog.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "domain/workflow/agent_steps.h"
#include "domain/workflow_expressions/domain_packs.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using Side = CapabilitySideEffect;

// One row of kEntries. The six text columns share a type, so two swapped literals in a row still
// compile; the entry lambda in build_builtin_capability_catalog takes them in this same order. The
// views point at string literals, which live as long as the program, so the table can be constexpr
// and own nothing.
struct EntryRow {
  std::string_view id, family, title, mode, input, output;
  // Last on purpose of the aggregate order: each row ends with one of the aliases declared next,
  // and moving this field would break the rows.
  Side side;
};

// The aliases reach beyond the table: the pipeline calls in builtin_targets use them too, and
// agent run and domain pack entries are built with L.
constexpr Side N = Side::kNone, L = Side::kLocalArtifactWrite, R = Side::kExternalRead,
               W = Side::kExternalWrite;

// In list order; the family "connection" occurs in three separate groups.
constexpr std::array<EntryRow, 97> kEntries = {{
    {"chat.generate", "chat", "Chat Generate", "stream", "messages", "messages", N},
    {"agent.task.run", "agent", "Agent Task Run", "async-task", "instruction", "text+artifacts", L},
    {"image.generate", "media", "Image Generate", "async-task", "prompt", "image", L},
    {"image.vector_cover.render", "media", "Vector Cover Render", "sync", "title+summary+source",
     "svg+png", L},
    {"image.background_remove", "media", "Image Background Remove", "async-task", "image", "image",
     L},
    {"image.cutout", "media", "Image Cutout", "async-task", "image+background-mode", "image", L},
    {"video.generate", "media", "Video Generate", "async-task", "prompt", "video", L},
    {"document.read", "connection", "Document Read", "sync", "resource", "document", R},
    {"drive.file.read", "connection", "Drive File Read", "sync", "resource", "file", R},
    {"debug.echo", "connection", "Debug Echo", "sync", "message", "echo", R},
    {"table.read", "connection", "Table Read", "sync", "resource+range", "table", R},
    {"table.write", "connection", "Table Write", "external-task", "resource+range+values", "table",
     W},
    {"data.filter", "data", "Data Filter", "sync", "items+condition", "items", N},
    {"data.batch", "data", "Data Batch", "sync", "items+batch-policy", "batches", N},
    {"data.aggregate", "data", "Data Aggregate", "sync", "items+aggregate-policy", "summary", N},
    {"data.transform", "data", "Data Transform", "sync", "input+mapping", "output", N},
    {"vision.ocr.extract", "vision", "Vision OCR Extract", "sync", "image-or-page-ref",
     "ocr-text+regions", N},
    {"code.run", "code", "Code Run", "blocked-review", "input+code", "output", N},
    {"code.transform.javascript", "code", "Controlled JavaScript Transform", "bounded-transform",
     "json", "json-or-artifact", N},
    {"calendar.event.read", "connection", "Calendar Event Read", "sync", "resource+time-window",
     "calendar-events", R},
    {"calendar.event.create", "connection", "Calendar Event Create", "external-task",
     "calendar-event", "calendar-event", W},
    {"message.send", "connection", "Message Send", "external-task", "message", "delivery-receipt",
     W},
    {"connection.action.execute", "connection", "App Connection Operation", "external-task",
     "connection-action-input", "bounded-connection-observation", W},
    {"channel.message.receive", "channel", "Channel Message Receive", "external-task", "webhook",
     "inbox-task", R},
    {"channel.message.send", "channel", "Channel Message Send", "external-task",
     "channel+conversation+message", "delivery-receipt", W},
    {"channel.login", "channel", "Channel Login", "external-task", "channel-login", "login-status",
     W},
    {"channel.daemon.manage", "channel", "Channel Daemon Manage", "external-task", "daemon-control",
     "daemon-status", W},
    {"channel.media.download", "channel", "Channel Media Download", "external-task", "media-ref",
     "artifact-ref", L},
    {"document.write", "connection", "Document Write", "external-task", "document-blocks",
     "document", W},
    {"document.transform", "document", "Document Transform", "sync", "document+mapping", "document",
     N},
    {"drive.file.write", "connection", "Drive File Write", "external-task", "file", "file", W},
    {"web.search", "connection", "Web Search", "sync", "query", "search-results", R},
    {"http.respond", "http", "HTTP Respond", "sync", "response", "http-response", N},
    {"http.request", "http", "HTTP Request", "external-task", "allowlisted-url+method+body",
     "http-response", W},
    {"embedding.generate", "knowledge", "Embedding Generate", "sync", "text-batch",
     "embedding-vector", R},
    {"vector.upsert", "knowledge", "Vector Upsert", "async-task", "documents+vectors",
     "vector-index-write", W},
    {"knowledge.ingest", "knowledge", "Knowledge Ingest", "async-task",
     "knowledge-sources+ingest-policy", "knowledge-base-draft", L},
    {"knowledge.refresh", "knowledge", "Knowledge Refresh", "async-task",
     "knowledge-base+refresh-policy", "refresh-run", L},
    {"knowledge.search", "knowledge", "Knowledge Search", "sync", "query+knowledge-scope",
     "citations+snippets", R},
    {"knowledge.answer", "knowledge", "Knowledge Answer", "sync", "question+knowledge-scope",
     "answer+citations", R},
    {"knowledge.test_query", "knowledge", "Knowledge Test Query", "sync",
     "question+knowledge-base-draft", "test-answer+citations", R},
    {"knowledge.bind", "knowledge", "Knowledge Bind", "review-draft",
     "knowledge-base+consumer-scope", "binding-record", L},
    {"memory.context", "agent_memory", "Agent Memory Context", "review-draft",
     "conversation-or-agent-scope", "memory-context", L},
    {"mcp.tool.call", "mcp", "MCP Tool Call", "external-task", "validated-mcp-tool+arguments",
     "mcp-result+evidence", W},
    {"office.deck.create", "artifact", "Office Deck Create", "async-task", "slide-source",
     "pptx+live-artifact", L},
    {"office.document.create", "artifact", "Office Document Create", "async-task",
     "document-source", "docx+live-artifact", L},
    {"office.workbook.create", "artifact", "Office Workbook Create", "async-task",
     "workbook-source", "xlsx+live-artifact", L},
    {"spreadsheet.inspect", "spreadsheet", "Spreadsheet Inspect", "sync", "xlsx|csv|tsv",
     "workbook-summary", N},
    {"spreadsheet.create", "spreadsheet", "Spreadsheet Create", "sync", "workbook-source",
     "office_workbook_v1", L},
    {"spreadsheet.edit", "spreadsheet", "Spreadsheet Edit", "sync", "sourcePath+bounded-patches",
     "office_workbook_v1", L},
    {"spreadsheet.chart.add", "spreadsheet", "Spreadsheet Chart Add", "sync",
     "sourcePath+chartType+chartRange", "office_workbook_v1", L},
    {"spreadsheet.export", "spreadsheet", "Spreadsheet Export", "sync", "workbook-source+format",
     "xlsx|csv|tsv|json", L},
    {"spreadsheet.validate", "spreadsheet", "Spreadsheet Validate", "sync", "workbook-source",
     "validation-report", N},
    {"presentation.html_deck.workflow", "workflow", "HTML Deck Workflow", "async-task",
     "brief+sources+design-skill", "html-deck+pptx+preview-manifest", L},
    {"source.package.create", "source", "Source Package Create", "async-task",
     "artifact-or-project-ref", "source-package", L},
    {"runtime.detect", "runtime", "Runtime Detect", "sync", "source-package", "runtime-recipe", N},
    {"runtime.prepare", "runtime", "Runtime Prepare", "async-task", "runtime-recipe",
     "prepared-runtime", L},
    {"runtime.start", "runtime", "Runtime Start", "external-task", "prepared-runtime+port-policy",
     "runtime-session", L},
    {"runtime.build", "runtime", "Runtime Build", "async-task", "runtime-recipe", "build-output",
     L},
    {"runtime.test", "runtime", "Runtime Test", "async-task", "runtime-session-or-build-output",
     "test-report", L},
    {"delivery.publish", "delivery", "Delivery Publish", "external-task", "app-capsule+target",
     "delivery-record", W},
    {"project.delivery.create", "delivery", "Project Delivery Create", "sync",
     "artifact-manifest+project-scope", "project-deliverable-record", L},
    {"delivery.status", "delivery", "Delivery Status", "sync", "delivery-record", "delivery-status",
     R},
    {"delivery.revoke", "delivery", "Delivery Revoke", "external-task",
     "delivery-record+confirmation", "delivery-record", W},
    {"web.read", "browser", "Web Read", "sync", "url+profile", "page-snapshot", R},
    {"web.extract", "browser", "Web Extract", "sync", "url+selector+schema", "structured-extract",
     R},
    {"web.fill_form", "browser", "Web Fill Form", "external-task", "url+fields", "submission-draft",
     W},
    {"web.run_recipe", "browser", "Web Run Recipe", "external-task", "browser-action-recipe",
     "browser-step-log", W},
    {"web.download_from_site", "browser", "Web Download From Site", "external-task",
     "url+download-intent", "file", W},
    {"web.upload_to_site", "browser", "Web Upload To Site", "external-task", "url+file",
     "upload-receipt", W},
    {"browser.navigate", "browser", "Browser Navigate", "external-task", "url",
     "browser-observation", R},
    {"browser.observe", "browser", "Browser Observe", "sync", "url-or-session",
     "browser-observation", R},
    {"browser.screenshot", "browser", "Browser Screenshot", "external-task", "url-or-session",
     "artifact-ref", L},
    {"computer.browser.operate", "browser", "Browser Lane Operate", "external-task",
     "browser-substrate+objective", "browser-trajectory", W},
    {"browser.scroll", "browser", "Browser Scroll", "external-task", "scroll-delta", "browser-step",
     R},
    {"browser.click", "browser", "Browser Click", "external-task", "element-target+confirmation",
     "browser-step", W},
    {"browser.type", "browser", "Browser Type", "external-task", "element-target+text+confirmation",
     "browser-step", W},
    {"browser.download_file", "browser", "Browser Download File", "external-task",
     "url+confirmation", "file-transfer", W},
    {"browser.upload_file", "browser", "Browser Upload File", "external-task", "artifact+handoff",
     "upload-handoff", W},
    {"browser.submit_form", "browser", "Browser Submit Form", "external-task",
     "form-target+review+confirmation", "action-receipt", W},
    {"browser.headless.inspect", "browser", "Headless Browser Inspect", "sync", "runtime",
     "readiness", N},
    {"browser.headless.repair", "browser", "Headless Browser Repair", "external-task", "approval",
     "readiness", L},
    {"computer.gui.operate", "computer", "Operate Native App", "external-task", "recipe+target-app",
     "timeline+evidence", W},
    {"computer.command.run_controlled", "computer", "Run Controlled Command", "external-task",
     "policy+arguments", "verification+evidence", W},
    {"computer.system.inspect", "computer", "Inspect Local System", "sync", "policy+arguments",
     "system-summary+evidence", R},
    {"computer.system.cleanup", "computer", "Plan or Run System Cleanup", "external-task",
     "policy+confirmed-candidates", "cleanup-summary+evidence", W},
    {"computer.observe", "computer", "Computer Observe", "external-task",
     "hot-zone+approval+evidence", "computer-observation", R},
    {"computer.screenshot", "computer", "Computer Screenshot", "external-task",
     "hot-zone+approval+evidence", "artifact-ref", L},
    {"computer.click", "computer", "Computer Click", "external-task", "hot-zone+target+approval",
     "computer-step", W},
    {"computer.type", "computer", "Computer Type", "external-task", "hot-zone+target+text+approval",
     "computer-step", W},
    {"computer.hotkey", "computer", "Computer Hotkey", "external-task", "hot-zone+keys+approval",
     "computer-step", W},
    {"computer.focus_app", "computer", "Computer Focus App", "external-task",
     "hot-zone+app+approval", "computer-step", W},
    {"audio.transcribe", "connection", "Speech to Text", "async-task", "asset-ref",
     "json+asset-ref", L},
    {"audio.synthesize", "connection", "Text to Speech", "async-task", "json", "asset-ref", L},
    {"audio.list_voices", "connection", "Voice Library", "sync", "json", "json", R},
    {"audio.get_voice", "connection", "Voice Details", "sync", "json", "json", R},
    {"audio.clone_voice", "connection", "Voice Cloning", "async-task", "json+asset-ref",
     "voice-ref", W},
}};

// Carries only what differs between agent runs. Mode, input, output and side effect are the same
// for these rows and are filled in when the catalogue is built. The icon has a column because
// entries otherwise start without one.
struct AgentRunRow {
  std::string_view id, family, title, icon;
};
// None of these families is one that resolve_capability_workflow_route falls back on, and it
// compares none of these ids by name. Their readiness therefore rests on the two lookups near its
// top, the agent run prompt and the domain pack executor; an id found by neither ends up as
// planned.
constexpr std::array<AgentRunRow, 4> kAgentRuns = {{
    {"presentation.workflow.run", "presentation", "Presentation", "domain-pack-presentation"},
    {"analysis.workflow.run", "data-analysis", "Data Analysis", "domain-pack-data-analysis"},
    {"html.workflow.run", "html", "Web Page", "domain-pack-html"},
    {"video.production.run", "video-production", "Video Production",
     "domain-pack-video-production"},
}};

using Strings = std::initializer_list<std::string_view>;

// Uses the iterator-range constructor, which builds a std::string from each view. The array behind
// an initializer_list is gone once the calling statement ends, so the text has to be copied here.
// An empty list gives an empty vector.
std::vector<std::string> strings(Strings list) { return {list.begin(), list.end()}; }

// The three flags are neighbouring bools, so the compiler can't catch a wrong order: write,
// approval, intent. Several helpers below take their own flags in a different order and rearrange
// them when calling this.
CapabilityTargetPolicy policy(std::string_view risk, bool write, bool approval, bool intent) {
  return {std::string(risk), write, approval, intent};
}

// "low", "medium WAI": the risk level, then the letters of the flags that are set.
CapabilityTargetPolicy policy_of(std::string_view text) {
  // A bare risk word has no space, so this is npos, and substr(0, npos) in the return then keeps
  // the whole word.
  const auto space = text.find(' ');
  // The npos case has to be split off because npos + 1 wraps to 0, which would scan the risk word
  // itself for flags. In "medium WAI" the space is at index 6, so the flags are "WAI".
  const std::string_view flags = space == std::string_view::npos ? "" : text.substr(space + 1);
  // Flag letters are matched in upper case and in any order. "high WAI" gives "high" with all
  // three flags set; "medium" gives "medium" with all three clear.
  return policy(text.substr(0, space), flags.find('W') != std::string_view::npos,
                flags.find('A') != std::string_view::npos,
                flags.find('I') != std::string_view::npos);
}

// Common start for the target helpers. It sets only identity, kind and provider; input limits,
// resources, model and policy keep the struct's defaults until the caller fills them. The chat,
// cutout, OCR, web search and video targets never set a policy, so a change to those defaults
// changes these targets.
CapabilityTargetConstraint target(std::string_view id, std::string_view capability,
                                  std::string_view kind, std::optional<std::string_view> provider) {
  CapabilityTargetConstraint t;
  t.target_id = id;
  t.capability_id = capability;
  t.target_kind = kind;
  // With nullopt, provider_id keeps its default, which lets video_target_constraint describe a
  // target that isn't tied to a provider.
  if (provider) t.provider_id = std::string(*provider);
  return t;
}

// Both cutout capabilities share one model and the same limits: one reference image and a prompt
// of up to 2000 characters. A limit changed here changes both targets.
CapabilityTargetConstraint local_cutout(std::string_view id, std::string_view capability) {
  auto t = target(id, capability, "image.cutout", "nuvra-local");
  t.model_id = "edge-connected-cutout-v1";
  t.input.prompt_max_chars = 2000;
  t.input.max_reference_images = 1;
  return t;
}

// Approval comes before write in this parameter list, the reverse of policy(). The write flag is
// passed on twice, so a writing target also gets the intent flag, while approval is set on its
// own.
CapabilityTargetConstraint local_computer(std::string_view id, std::string_view capability,
                                          std::string_view kind, bool approval, bool write,
                                          std::string_view risk) {
  auto t = target(id, capability, kind, "nuvra-local");
  t.input.required_fields = strings({"policyId"});
  t.input.prompt_max_chars = 16000;
  t.policy = policy(risk, write, approval, write);
  return t;
}

// Intent comes before write here, and approval is fixed at false with risk "low", so a spreadsheet
// target that needs approval can't be expressed through this helper without a new parameter.
CapabilityTargetConstraint local_spreadsheet(std::string_view id, std::string_view capability,
                                             bool intent, bool write, Strings required) {
  auto t = target(id, capability, "spreadsheet", "nuvra-local");
  t.input.prompt_max_chars = 32000;
  t.input.required_fields = strings(required);
  t.policy = policy("low", write, false, intent);
  return t;
}

// Forwards to the public video_target_constraint, so the built-in video target and one made by an
// outside caller get the same limits.
CapabilityTargetConstraint video(std::string_view id, std::optional<std::string_view> provider) {
  return video_target_constraint(id, provider);
}

// The Feishu, Google and Notion connector targets.
CapabilityTargetConstraint connector(std::string_view id, std::string_view capability,
                                     std::string_view kind, std::string_view provider,
                                     std::string_view policy_text, Strings kinds, Strings scopes,
                                     Strings required = {}) {
  // Kind comes before provider in this helper, as it does in target(); channel() below takes the
  // two the other way round, and both are plain text, so a swap compiles.
  auto t = target(id, capability, kind, provider);
  t.input.prompt_max_chars = 16000;
  t.input.required_fields = strings(required);
  // The first value is always true, so a connector target asks for a resource whatever kinds it
  // lists. channel() and audio() instead derive that flag from whether their list is empty.
  t.resources = {true, strings(kinds), strings(scopes)};
  auto p = policy_of(policy_text);
  // Intent is taken from the write flag rather than from the parsed text. "high WAI" ends as
  // write, approval and intent all true; plain "medium" ends with all three false.
  t.policy = policy(p.risk_level, p.write_operation, p.approval_required, p.write_operation);
  return t;
}

// Provider stands before kind here, unlike in connector(). The message targets pass "conversation"
// as the kind and the provider's own resource name in the list at the end.
CapabilityTargetConstraint channel(std::string_view id, std::string_view capability,
                                   std::string_view provider, std::string_view kind, bool write,
                                   bool approval, std::string_view risk, Strings kinds) {
  auto t = target(id, capability, kind, provider);
  t.input.prompt_max_chars = 16000;
  // Only targets marked as writing ask for "text"; the message.receive and media download targets
  // pass write as false and so keep required_fields at its default.
  if (write) t.input.required_fields = strings({"text"});
  t.resources.allowed_resource_kinds = strings(kinds);
  // An empty kinds list means no resource is needed, so the two fields can't contradict each
  // other.
  t.resources.resource_required = kinds.size() > 0;
  t.policy = policy(risk, write, approval, write);
  return t;
}

// Search targets differ only in id and provider. Each needs a "query" and allows 2000 characters,
// far less than the 16000 given to connectors.
CapabilityTargetConstraint web_search(std::string_view id, std::string_view provider) {
  auto t = target(id, "web.search", "web.search", provider);
  t.input.required_fields = strings({"query"});
  t.input.prompt_max_chars = 2000;
  return t;
}

// When action is false the risk argument is ignored and the policy is "low" with every flag clear.
// When it is true, write, approval and intent are all set and the risk is used as given, so no
// browser target can act without the approval flag.
CapabilityTargetConstraint browser(std::string_view capability, Strings required,
                                   std::string_view risk, bool action) {
  // The id is derived from the capability: "web.read" becomes
  // "connection.browser_automation.web.read". "computer.browser.operate" is the one exception with
  // its own prefix, yet its provider stays "browser_automation". Both branches make a temporary
  // std::string that lives only to the end of this statement.
  auto t = target(capability == "computer.browser.operate"
                      ? std::string("connection.nuvra_browser.computer.browser.operate")
                      : "connection.browser_automation." + std::string(capability),
                  capability, "browser", "browser_automation");
  t.input.prompt_max_chars = 16000;
  t.input.required_fields = strings(required);
  t.policy = action ? policy(risk, true, true, true) : policy("low", false, false, false);
  return t;
}

// Approval is true for every target built here, reads included, and the three evidence and
// approval fields are required along with "hotZone". The side effect decides only the write and
// intent flags.
CapabilityTargetConstraint computer_use(std::string_view capability, Strings extra, Side side,
                                        std::string_view risk) {
  auto t = target("local.computer_use." + std::string(capability), capability, "computer",
                  "computer_use");
  t.input.prompt_max_chars = 16000;
  t.input.required_fields = strings({"hotZone"});
  // Extras go between "hotZone" and the three common fields. For "computer.type" the list ends up
  // as hotZone, targetDescriptor, text, evidencePolicy, accessibilityTrust, approvalRecordId.
  for (auto e : extra) t.input.required_fields.emplace_back(e);
  for (auto e : {"evidencePolicy", "accessibilityTrust", "approvalRecordId"})
    t.input.required_fields.emplace_back(e);
  // Anything but an external read counts as a write, so "computer.screenshot", passed as a local
  // artifact write, gets true, while "computer.observe" gets false.
  const bool write = side != Side::kExternalRead;
  t.policy = policy(risk, write, true, write);
  return t;
}

// The write argument can only add to what the side effect implies, never take away. Intent follows
// approval here, not write as in most helpers above.
CapabilityTargetConstraint pipeline(std::string_view id, std::string_view capability,
                                    std::string_view kind, Side side, bool write, bool approval,
                                    std::string_view risk, Strings required) {
  // The kind is used as the provider as well, so "local_runtime" fills both fields.
  auto t = target(id, capability, kind, kind);
  t.input.prompt_max_chars = 32000;
  t.input.required_fields = strings(required);
  // For the "local_static" publish target, side L with write passed as false still yields a write
  // operation, with approval and intent false. "runtime.detect", side N, and "delivery.status",
  // side R, stay non-writing.
  t.policy =
      policy(risk, write || side == Side::kLocalArtifactWrite || side == Side::kExternalWrite,
             approval, approval);
  return t;
}

// Approval is fixed at false for audio targets, including voice cloning; write and intent share
// one argument. A provider of "local_audio_runtime" with "audio.transcribe" gives the id
// "connection.local_audio_runtime.audio.transcribe".
CapabilityTargetConstraint audio(std::string_view provider, std::string_view capability,
                                 std::string_view kind, bool write, std::string_view risk,
                                 Strings kinds, Strings required) {
  auto t = target("connection." + std::string(provider) + "." + std::string(capability), capability,
                  kind, provider);
  t.input.prompt_max_chars = 32000;
  t.input.required_fields = strings(required);
  t.resources.allowed_resource_kinds = strings(kinds);
  // Only transcription passes a kind, "audio", so it is the only audio target that requires a
  // resource.
  t.resources.resource_required = kinds.size() > 0;
  t.policy = policy(risk, write, false, write);
  return t;
}

// Google OAuth scopes are full URLs and have to match exactly. The read targets below list only
// scopes ending in ".readonly"; the write targets list the wider ones, so a read target gains no
// right to change data.
constexpr std::string_view kDocsRead = "https://www.googleapis.com/auth/documents.readonly";
constexpr std::string_view kDocs = "https://www.googleapis.com/auth/documents";
// Requested next to the Docs or Sheets scope by the document and table read targets, and alone by
// the Drive file read target.
constexpr std::string_view kDriveRead = "https://www.googleapis.com/auth/drive.readonly";
constexpr std::string_view kSheetsRead = "https://www.googleapis.com/auth/spreadsheets.readonly";
constexpr std::string_view kSheets = "https://www.googleapis.com/auth/spreadsheets";
constexpr std::string_view kCalendarRead = "https://www.googleapis.com/auth/calendar.readonly";
// Covers events only, which is all the event creation target asks for; it doesn't list the read
// scope as well.
constexpr std::string_view kCalendarEvents = "https://www.googleapis.com/auth/calendar.events";

// Several targets may share one capability: "document.read" has one each for Feishu, Notion and
// Google. The target id is what tells them apart, so a new target needs an id of its own. Nothing
// here checks that ids are unique or that a capability id is in the catalogue.
std::vector<CapabilityTargetConstraint> builtin_targets() {
  std::vector<CapabilityTargetConstraint> t;
  // Matches the number of targets pushed below; that it equals the size of kEntries is a
  // coincidence, as some capabilities have no target and others have several. A stale number costs
  // a reallocation but changes no result.
  t.reserve(97);
  {
    auto chat = target("gateway.chat.default", "chat.generate", "chat", "openclaw-gateway");
    chat.input.required_fields = strings({"messages"});
    // The largest prompt limit in this list, as "messages" carries a conversation rather than one
    // instruction.
    chat.input.prompt_max_chars = 80000;
    t.push_back(std::move(chat));
  }
  t.push_back(local_cutout("local.image.background_remove.default", "image.background_remove"));
  t.push_back(local_cutout("local.image.cutout.default", "image.cutout"));
  {
    auto ocr = target("local.vision.ocr.extract", "vision.ocr.extract", "vision", "nuvra-local");
    ocr.model_id = "macos-vision";
    // One image for each call; the accepted kinds below include a single PDF page image but not a
    // whole PDF.
    ocr.input.max_reference_images = 1;
    ocr.resources.allowed_resource_kinds =
        strings({"image", "screenshot", "pdf_page_image", "artifact_image"});
    t.push_back(std::move(ocr));
  }
  {
    auto gui =
        target("local.computer.gui.operate", "computer.gui.operate", "computer", "nuvra-local");
    gui.input.required_fields = strings({"recipeKind", "targetApp"});
    gui.input.prompt_max_chars = 32000;
    // Set by hand rather than through local_computer, because this target needs "recipeKind" and
    // "targetApp" instead of "policyId" and allows 32000 characters instead of 16000.
    gui.policy = policy("high", true, true, true);
    t.push_back(std::move(gui));
  }
  t.push_back(local_computer("local.computer.command.bounded_dev",
                             "computer.command.run_controlled", "command", true, true, "medium"));
  t.push_back(local_computer("local.computer.system.inspect", "computer.system.inspect", "system",
                             false, false, "low"));
  // System cleanup is split into two targets of one capability: planning is "low" with no write
  // and no approval, and executing is "high" with both. Whoever picks a target by capability id
  // alone can't tell the two apart.
  t.push_back(local_computer("local.computer.system.cleanup.plan", "computer.system.cleanup",
                             "system", false, false, "low"));
  t.push_back(local_computer("local.computer.system.cleanup.execute", "computer.system.cleanup",
                             "system", true, true, "high"));
  // This capability has no row in kEntries. It enters the catalogue as a domain pack from
  // builtin_domain_pack_descriptors, and only if its executor is registered.
  t.push_back(local_spreadsheet("local.spreadsheet.workflow.run", "spreadsheet.workflow.run", true,
                                true, {"operation"}));
  t.push_back(local_spreadsheet("local.spreadsheet.inspect", "spreadsheet.inspect", false, false,
                                {"sourcePath"}));
  t.push_back(local_spreadsheet("local.spreadsheet.create", "spreadsheet.create", true, true,
                                {"workbook"}));
  t.push_back(local_spreadsheet("local.spreadsheet.edit", "spreadsheet.edit", true, true,
                                {"sourcePath", "patches"}));
  t.push_back(local_spreadsheet("local.spreadsheet.chart.add", "spreadsheet.chart.add", true, true,
                                {"sourcePath", "chartType", "chartRange"}));
  t.push_back(local_spreadsheet("local.spreadsheet.export", "spreadsheet.export", true, true,
                                {"workbook", "format"}));
  t.push_back(local_spreadsheet("local.spreadsheet.validate", "spreadsheet.validate", false, false,
                                {"workbook"}));
  t.push_back(video("nuvra.media.video.default", "nuvra-media"));

  t.push_back(connector("connection.feishu.document.read", "document.read", "document", "feishu",
                        "medium", {"docx:document"}, {"docx:document:readonly"}));
  t.push_back(connector("connection.notion.document.read", "document.read", "notion.page", "notion",
                        "medium", {"notion.page"}, {"read_content"}));
  t.push_back(connector("connection.notion.document.write", "document.write", "notion.page",
                        "notion", "high WAI", {"notion.page"}, {"insert_content"}, {"text"}));
  t.push_back(connector("connection.google.document.read", "document.read", "google.document",
                        "google", "medium", {"google.document"}, {kDocsRead, kDriveRead}));
  t.push_back(connector("connection.google.document.write", "document.write", "google.document",
                        "google", "high WAI", {"google.document"}, {kDocs}, {"text"}));
  t.push_back(connector("connection.feishu.drive.file.read", "drive.file.read", "file", "feishu",
                        "medium", {"drive:file"}, {"drive:drive:readonly"}));
  t.push_back(connector("connection.google.drive.file.read", "drive.file.read", "drive.file",
                        "google", "medium", {"drive.file"}, {kDriveRead}));
  t.push_back(connector("connection.google.table.read", "table.read", "google.spreadsheet",
                        "google", "medium", {"google.spreadsheet"}, {kSheetsRead, kDriveRead},
                        {"range"}));
  t.push_back(connector("connection.google.table.write", "table.write", "google.spreadsheet",
                        "google", "high WAI", {"google.spreadsheet"}, {kSheets},
                        {"range", "values"}));
  t.push_back(connector("connection.google.calendar.event.read", "calendar.event.read",
                        "google.calendar", "google", "medium", {"google.calendar"},
                        {kCalendarRead}));
  t.push_back(connector("connection.google.calendar.event.create", "calendar.event.create",
                        "google.calendar", "google", "high WAI", {"google.calendar"},
                        {kCalendarEvents}, {"summary", "start", "end"}));
  t.push_back(connector("connection.feishu.message.send", "message.send", "conversation", "feishu",
                        "high WAI", {"im:conversation"}, {"im:message:send"}));
  {
    auto slack = connector("connection.slack.message.send", "message.send", "conversation", "slack",
                           "high WAI", {"conversation"}, {"chat:write"}, {"text"});
    // Overrides the 16000 characters set by connector(), so it has to come after that call.
    slack.input.prompt_max_chars = 4000;
    t.push_back(std::move(slack));
  }
  // The braces hold const char*, so each p is a bare pointer. One send target is made for each of
  // the nine providers, all "high" with write and approval set.
  for (auto p : {"slack", "feishu", "telegram", "discord", "whatsapp", "qqbot", "wechat",
                 "imessage", "apple_messages_business"}) {
    // Turned into a string_view so that the == below compares characters; on the pointer itself it
    // would compare addresses.
    const std::string_view provider = p;
    // Id for "slack": "channel.slack.message.send". This is a different target from
    // "connection.slack.message.send" above, which belongs to the capability "message.send".
    t.push_back(channel("channel." + std::string(provider) + ".message.send",
                        "channel.message.send", provider, "conversation", true, true, "high",
                        {provider == "feishu" ? "im:conversation" : "conversation"}));
  }
  // Receiving is offered for three of the nine send providers. These targets don't write, so they
  // carry no approval and no required "text".
  for (auto p : {"telegram", "slack", "feishu"}) {
    const std::string_view provider = p;
    t.push_back(channel("channel." + std::string(provider) + ".message.receive",
                        "channel.message.receive", provider, "conversation", false, false, "medium",
                        {provider == "feishu" ? "im:conversation" : "conversation"}));
  }
  t.push_back(channel("channel.wechat.login", "channel.login", "wechat", "conversation", true, true,
                      "medium", {"conversation"}));
  t.push_back(channel("channel.wechat.daemon.manage", "channel.daemon.manage", "wechat",
                      "conversation", true, true, "high", {"conversation"}));
  t.push_back(channel("channel.qqbot.daemon.manage", "channel.daemon.manage", "qqbot",
                      "conversation", true, true, "high", {"conversation"}));
  t.push_back(channel("channel.wechat.media.download", "channel.media.download", "wechat",
                      "channel-media", false, false, "medium", {"media"}));
  t.push_back(connector("connection.feishu.document.write", "document.write", "document", "feishu",
                        "high WAI", {"docx:document"}, {"docx:document"}));
  t.push_back(connector("connection.feishu.drive.file.write", "drive.file.write", "drive-target",
                        "feishu", "high WAI", {"drive:file", "drive:folder"}, {"drive:drive"}));
  // Makes ids such as "connection.tavily.web.search"; the same text p also becomes the provider
  // id.
  for (auto p : {"nuvra-search", "nuvra-managed", "tavily", "brave"})
    t.push_back(web_search("connection." + std::string(p) + ".web.search", p));

  // In the calls that end in false the risk is "low" already, which is also what browser() would
  // force.
  t.push_back(browser("web.read", {"url"}, "low", false));
  t.push_back(browser("web.extract", {"url"}, "low", false));
  t.push_back(browser("web.fill_form", {"url", "fields"}, "high", true));
  t.push_back(browser("web.run_recipe", {"browserActionRecipe"}, "high", true));
  t.push_back(browser("web.download_from_site", {"url"}, "medium", true));
  t.push_back(browser("web.upload_to_site", {"url", "artifactId"}, "high", true));
  t.push_back(browser("browser.navigate", {"url"}, "low", false));
  t.push_back(browser("browser.observe", {}, "low", false));
  t.push_back(browser("browser.screenshot", {}, "low", false));
  t.push_back(browser("computer.browser.operate", {"objective"}, "medium", true));
  t.push_back(browser("browser.scroll", {}, "low", false));
  t.push_back(browser("browser.click", {"targetDescriptor"}, "medium", true));
  t.push_back(browser("browser.type", {"targetDescriptor", "text"}, "medium", true));
  t.push_back(browser("browser.download_file", {"url"}, "medium", true));
  t.push_back(browser("browser.upload_file", {"artifactId"}, "high", true));
  t.push_back(browser("browser.submit_form",
                      {"targetDescriptor", "reviewSummary", "postActionVerification"}, "high",
                      true));
  // The headless pair is split by effect: inspecting is a plain low-risk read, while repairing
  // passes action as true and needs the field "approved" on top of the approval flag.
  t.push_back(browser("browser.headless.inspect", {}, "low", false));
  t.push_back(browser("browser.headless.repair", {"approved"}, "medium", true));

  // The observe and screenshot targets add no fields of their own, yet still require the four that
  // computer_use() puts in every list.
  t.push_back(computer_use("computer.observe", {}, Side::kExternalRead, "medium"));
  t.push_back(computer_use("computer.screenshot", {}, Side::kLocalArtifactWrite, "medium"));
  t.push_back(computer_use("computer.click", {"targetDescriptor"}, Side::kExternalWrite, "high"));
  t.push_back(
      computer_use("computer.type", {"targetDescriptor", "text"}, Side::kExternalWrite, "high"));
  t.push_back(computer_use("computer.hotkey", {"keys"}, Side::kExternalWrite, "high"));
  t.push_back(computer_use("computer.focus_app", {"appRef"}, Side::kExternalWrite, "medium"));

  t.push_back(pipeline("source.local_package.source.package.create", "source.package.create",
                       "local_source_package", L, false, false, "low", {"artifactId"}));
  t.push_back(pipeline("runtime.local_runtime.runtime.detect", "runtime.detect", "local_runtime", N,
                       false, false, "low", {"sourcePackageId"}));
  t.push_back(pipeline("runtime.local_runtime.runtime.prepare", "runtime.prepare", "local_runtime",
                       L, false, false, "medium", {"capsuleId"}));
  // The only runtime target with approval set, and so also the only one with intent set.
  t.push_back(pipeline("runtime.local_runtime.runtime.start", "runtime.start", "local_runtime", L,
                       false, true, "medium", {"runtimeRecipeId", "portPolicy"}));
  t.push_back(pipeline("runtime.local_runtime.runtime.build", "runtime.build", "local_runtime", L,
                       false, false, "medium", {"capsuleId"}));
  t.push_back(pipeline("runtime.local_runtime.runtime.test", "runtime.test", "local_runtime", L,
                       false, false, "medium", {"runtimeSessionId"}));
  t.push_back(pipeline("artifact.local_office.office.document.create", "office.document.create",
                       "local_office", L, false, false, "low", {"title", "sections"}));
  t.push_back(pipeline("delivery.project.project.delivery.create", "project.delivery.create",
                       "project", L, false, false, "low",
                       {"projectId", "artifactId", "title", "primaryPreview"}));
  // Publishing has two targets. The local one is "low" without approval; the provider one is
  // "high" with approval and also requires "providerId", so the choice of target decides whether
  // approval is asked for.
  t.push_back(pipeline("delivery.local_static.delivery.publish", "delivery.publish", "local_static",
                       L, false, false, "low", {"capsuleId"}));
  t.push_back(pipeline("delivery.provider_api.delivery.publish", "delivery.publish", "provider_api",
                       W, true, true, "high", {"capsuleId", "providerId"}));
  t.push_back(pipeline("delivery.provider_api.delivery.status", "delivery.status", "provider_api",
                       R, false, false, "low", {"deliveryId"}));
  t.push_back(pipeline("delivery.provider_api.delivery.revoke", "delivery.revoke", "provider_api",
                       W, true, true, "high", {"deliveryId"}));

  // Two providers with four capabilities each give eight targets. Transcription and synthesis
  // count as writes because they produce a new asset; listing and reading voices don't.
  for (auto p : {"local_audio_runtime", "velkora_audio"}) {
    t.push_back(audio(p, "audio.transcribe", "audio", true, "low", {"audio"}, {"assetRef"}));
    t.push_back(audio(p, "audio.synthesize", "audio", true, "low", {}, {"text"}));
    t.push_back(audio(p, "audio.list_voices", "audio", false, "low", {}, {}));
    t.push_back(audio(p, "audio.get_voice", "audio", false, "low", {}, {"voiceRef"}));
  }
  // Kept out of the loop since cloning has a single provider, the kind "voice" and the higher risk
  // "medium".
  t.push_back(audio("elevenlabs", "audio.clone_voice", "voice", true, "medium", {},
                    {"name", "samplePath"}));
  return t;
}

// Lists the Windows state of five local computer targets. The target and capability ids repeat
// those in builtin_targets by hand, so renaming one there means renaming it here too; no code
// compares them.
std::vector<CapabilityTargetDiagnostic> builtin_diagnostics() {
  std::vector<CapabilityTargetDiagnostic> d;
  // Platform "windows", state "ready" and the empty last value are the same for each row, so only
  // ids and substrate vary. The lambda appends to d by reference.
  auto add = [&](std::string_view target, std::string_view capability, std::string_view substrate) {
    d.push_back({std::string(target), std::string(capability), "windows", std::string(substrate),
                 "ready", std::nullopt});
  };
  add("local.computer.gui.operate", "computer.gui.operate", "windows_uia");
  add("local.computer.command.bounded_dev", "computer.command.run_controlled", "command_system");
  add("local.computer.system.inspect", "computer.system.inspect", "command_system");
  add("local.computer.system.cleanup.plan", "computer.system.cleanup", "command_system");
  add("local.computer.system.cleanup.execute", "computer.system.cleanup", "command_system");
  return d;
}

// The route is given and the reason left empty; planned() does the opposite. A caller can
// therefore find a route on "ready" results from ready() and direct(), and a reason on the ones
// that can't run yet.
CapabilityWorkflowReadiness ready(std::string route) { return {"ready", true, route, {}}; }
// Differs from ready() only in the second value, which is false. The status is "ready" in both, so
// code that looks at the status alone can't tell them apart.
CapabilityWorkflowReadiness direct(std::string route) { return {"ready", false, route, {}}; }
CapabilityWorkflowReadiness planned(std::string reason) {
  return {"planned", false, std::nullopt, reason};
}

// Exact, case-sensitive match on the whole id; a prefix such as "spreadsheet" doesn't match, and
// an empty list gives false.
bool one_of(std::string_view id, Strings ids) {
  for (auto i : ids)
    if (i == id) return true;
  return false;
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added but not handled
// here. The views returned point at literals and never dangle.
std::string_view side_effect_text(CapabilitySideEffect effect) {
  switch (effect) {
    case Side::kNone:
      return "none";
    case Side::kLocalArtifactWrite:
      return "local_artifact_write";
    case Side::kExternalRead:
      return "external_read";
    case Side::kExternalWrite:
      return "external_write";
  }
  // Reached only by a value outside the four enumerators, for instance one cast from an integer;
  // it is then reported like kNone.
  return "none";
}

// Every video target gets these limits: a required prompt of up to 8000 characters, five aspect
// ratios and a length from 1 to 120 seconds. Only id and provider vary, and the policy keeps its
// default.
CapabilityTargetConstraint video_target_constraint(std::string_view id,
                                                   std::optional<std::string_view> provider) {
  auto t = target(id, "video.generate", "video", provider);
  t.input.prompt_required = true;
  t.input.prompt_max_chars = 8000;
  t.input.allowed_aspect_ratios = strings({"16:9", "9:16", "1:1", "4:3", "3:4"});
  t.input.duration_seconds_min = 1;
  t.input.duration_seconds_max = 120;
  t.input.max_reference_images = 8;
  t.input.max_media_assets = 12;
  return t;
}

// Linear search that returns the first match, or null if there is none. The pointer leads into the
// capabilities vector, so adding an entry that makes the vector grow, or destroying the catalogue,
// leaves it dangling.
const CapabilityCatalogEntry* CapabilityCatalog::find(std::string_view capability_id) const {
  for (const auto& e : capabilities)
    if (e.id == capability_id) return &e;
  return nullptr;
}

// The first match wins, so order is part of the rule: single ids first, then the agent run and
// domain pack lookups, then more ids, then whole families. A new special case has to stand above
// the family checks, or an id in "media", "browser" or "connection" never reaches it.
CapabilityWorkflowRoute resolve_capability_workflow_route(std::string_view id,
                                                          std::string_view family) {
  if (id == "code.transform.javascript") return direct("nuvra.workflow.code.transform.javascript");
  // Has neither a plain "ready" state nor a route: the second value is true as in ready(), but the
  // reason says a connection still has to be bound.
  if (id == "chat.generate")
    return {"external_unbound", true, std::nullopt, "chat_generate_connection_binding_required"};
  // Matches the "blocked-review" mode of the same id in kEntries; the reason takes the place of a
  // route.
  if (id == "code.run")
    return {"blocked", false, std::nullopt, "controlled_code_runner_review_required"};
  // Asked before the domain packs, so an id known to both runs through the agent task route.
  if (workflow::agent_run_capability_prompt(id)) return ready("nuvra.workflow.agent.task.run");
  if (auto executor = workflow_expressions::find_domain_pack_executor(
          workflow_expressions::list_domain_pack_executors(), id)) {
    // The route comes from the executor's own descriptor, so registering a pack for an id
    // overrides the rules below without an edit here.
    return ready(executor->executor->descriptor().workflow_route);
  }
  if (id == "agent.task.run") return ready("nuvra.workflow.agent.task.run");
  // Belongs to the family "media", so it must be caught before the family check would send it to
  // the general media route.
  if (id == "image.vector_cover.render") return ready("nuvra.workflow.image.vector_cover.render");
  if (id == "vision.ocr.extract") return ready("nuvra.workflow.vision.ocr.extract");
  // The route is the id with a prefix: "spreadsheet.create" gives
  // "nuvra.workflow.spreadsheet.create". Adding an id to this list therefore also names a new
  // route that has to exist.
  if (one_of(id, {"spreadsheet.create", "spreadsheet.inspect", "spreadsheet.validate",
                  "office.document.create", "project.delivery.create"}))
    return ready("nuvra.workflow." + std::string(id));
  // These three share one route, unlike the spreadsheet ids above, so the route alone doesn't say
  // which operation is meant.
  if (one_of(id, {"spreadsheet.edit", "spreadsheet.export", "spreadsheet.chart.add"}))
    return ready("nuvra.workflow.spreadsheet.run");
  // "connection.action.execute" is in the family "connection"; caught here it gets its own route
  // through direct() instead of the shared connection route through ready().
  if (one_of(id, {"mcp.tool.call", "connection.action.execute", "channel.message.send"}))
    return direct("nuvra.workflow." + std::string(id));
  if (one_of(id, {"computer.gui.operate", "computer.command.run_controlled",
                  "computer.system.inspect", "computer.system.cleanup"}))
    return ready("nuvra.workflow." + std::string(id));
  // Gives a more exact reason than the general one at the end; its family, "workflow", would
  // otherwise fall through to that.
  if (id == "presentation.html_deck.workflow")
    return planned("presentation_studio_runner_not_bound_to_workflow");
  if (one_of(id, {"knowledge.search", "knowledge.answer", "knowledge.test_query"}))
    return ready("nuvra.workflow.knowledge.query");
  if (one_of(id, {"data.batch", "data.filter", "data.aggregate", "data.transform", "http.respond",
                  "document.transform"}))
    return direct("nuvra.workflow.local.transform");
  if (id == "http.request") return direct("nuvra.workflow.http.request");
  // Names only three of the app capsule steps. "runtime.prepare", "runtime.start" and
  // "runtime.test" aren't listed, and the family "runtime" has no fallback below.
  if (one_of(id, {"source.package.create", "runtime.detect", "runtime.build"}))
    return direct("nuvra.workflow.app_capsule.control_plane");
  // Fallback by family for ids not caught above: "image.generate" takes the media route,
  // "table.read" and "audio.transcribe" the connection route. A new row in one of these three
  // families thus counts as ready without any change here.
  if (family == "media") return ready("nuvra.workflow.media.generate");
  if (family == "browser") return ready("nuvra.workflow.browser.route");
  if (family == "connection") return ready("nuvra.workflow.connection.route");
  // Default for everything else, so an unknown id or family is reported as planned, with a reason
  // and no route, rather than as an error.
  return planned("workflow_executor_unbound");
}

// Builds the entries in a fixed order: the table, the agent runs, then the packs. Packs have to
// come last, because each is first looked up among the entries already added and is merged if its
// id is there.
CapabilityCatalog build_builtin_capability_catalog(std::span<const DomainPackDescriptor> packs) {
  CapabilityCatalog catalog;
  catalog.target_diagnostics = builtin_diagnostics();
  // Upper bound on the entry count: 97 + 4 + the number of packs. Merged packs leave some of it
  // unused, and no reallocation takes place while the vector is filled.
  catalog.capabilities.reserve(kEntries.size() + kAgentRuns.size() + packs.size());
  // Each entry goes through this lambda, whatever its source, so all get their readiness from the
  // same rule. It starts without an icon or operations; the callers add those afterwards.
  auto entry = [&](std::string_view id, std::string_view family, std::string_view title,
                   std::string_view mode, std::string_view input, std::string_view output,
                   Side side) {
    CapabilityCatalogEntry e{std::string(id),
                             std::string(family),
                             std::string(title),
                             std::string(mode),
                             std::string(input),
                             std::string(output),
                             side,
                             std::nullopt,
                             {},
                             {}};
    e.workflow_readiness = resolve_capability_workflow_route(id, family);
    return e;
  };
  for (const auto& r : kEntries)
    catalog.capabilities.push_back(
        entry(r.id, r.family, r.title, r.mode, r.input, r.output, r.side));
  catalog.target_constraints = builtin_targets();
  for (const auto& a : kAgentRuns) {
    // Same mode, input, output and side effect as "agent.task.run" in kEntries.
    auto e = entry(a.id, a.family, a.title, "async-task", "instruction", "text+artifacts", L);
    e.icon_id = std::string(a.icon);
    catalog.capabilities.push_back(std::move(e));
  }
  for (const auto& p : packs) {
    // The cast is allowed because catalog itself is not const; find() only returns a const
    // pointer. The pointer is used before the next push_back, so it can't dangle.
    auto* existing = const_cast<CapabilityCatalogEntry*>(catalog.find(p.capability_id));
    if (existing != nullptr) {
      // A merge replaces operations and icon even when the pack's are empty, and leaves title,
      // family, mode and readiness as they were. Two packs with the same new id also meet here:
      // the second finds the entry appended for the first.
      existing->workflow_operations = p.workflow_operations;
      existing->icon_id = p.icon_id;
      continue;
    }
    // Only a pack whose id is new gets here. Its family matters for readiness, since it is passed
    // on to the route rule.
    auto e = entry(p.capability_id, p.family, p.title, "async-task", "domain-pack-input",
                   "domain-pack-artifacts+evidence", L);
    e.workflow_operations = p.workflow_operations;
    e.icon_id = p.icon_id;
    catalog.capabilities.push_back(std::move(e));
  }
  return catalog;
}

// Turns two registered executors into descriptors for the catalogue. The family is set here by
// hand, as is the list of ids, so registering another executor doesn't by itself add a pack.
std::vector<DomainPackDescriptor> builtin_domain_pack_descriptors() {
  namespace wfe = workflow_expressions;
  const wfe::DomainPackExecutorRegistry registry = wfe::list_domain_pack_executors();
  std::vector<DomainPackDescriptor> out;
  // The first pair spells out its type so that the element type of the list can be deduced; the
  // second can then use plain braces.
  for (const auto& [id, family] :
       {std::pair<std::string_view, std::string_view>{"research.report.workflow", "research"},
        {"spreadsheet.workflow.run", "spreadsheet"}}) {
    auto entry = wfe::find_domain_pack_executor(registry, id);
    // A pack without a registered executor is left out silently, so the result may hold two, one
    // or no descriptors.
    if (!entry) continue;
    // Kept in a local because v and the pointers taken from it below refer into its variants
    // throughout the loop.
    const wfe::DomainPackDescriptor d = entry->executor->descriptor();
    DomainPackDescriptor pack{std::string(id), std::string(family), d.display_label,
                              entry->pack_id,  d.workflow_route,    {}};
    // Only the promoted presets are operations a workflow node may pick.
    for (const boost::json::value& variant : d.variants) {
      // if_object() gives null when the variant isn't a JSON object, and the null is carried on to
      // promoted, so such a variant is skipped instead of failing.
      const auto* v = variant.if_object();
      const auto* promoted = v ? v->if_contains("promoted") : nullptr;
      // Strict on purpose of the type: a missing key, false, 1 or the string "true" all skip the
      // variant. is_bool() has to come before get_bool(), which doesn't check the type. Past this
      // line v is known to be non-null, which the three lambdas rely on.
      if (!promoted || !promoted->is_bool() || !promoted->get_bool()) continue;
      // A missing key or a value that isn't a string gives an empty string, so an "id" of 5 yields
      // an operation with an empty id.
      auto text = [&](std::string_view key) {
        const auto* t = v->if_contains(key);
        return t && t->is_string() ? std::string(t->get_string()) : std::string();
      };
      // Copies the value whatever its type. A missing key becomes JSON null, so afterwards it
      // can't be told from a key set to null.
      auto member = [&](std::string_view key) {
        const auto* m = v->if_contains(key);
        return m ? *m : boost::json::value(nullptr);
      };
      // Anything but a real JSON true counts as false, so a preset that leaves out
      // "approvalRequired" is recorded as not needing approval.
      auto flag = [&](std::string_view key) {
        const auto* f = v->if_contains(key);
        return f && f->is_bool() && f->get_bool();
      };
      // Positional: id, label, defaults, input schema, output schema, read-only, approval. The
      // three JSON values share a type, as do the two flags, so a swap within either group would
      // compile.
      pack.workflow_operations.push_back({text("id"), text("label"), member("defaults"),
                                          member("inputSchema"), member("outputSchema"),
                                          flag("readOnly"), flag("approvalRequired")});
    }
    out.push_back(std::move(pack));
  }
  return out;
}

// Convenience overload with the registered packs. The vector is a named local, so the span passed
// on stays valid for the whole call, and its type selects the other overload.
CapabilityCatalog build_builtin_capability_catalog() {
  const std::vector<DomainPackDescriptor> packs = builtin_domain_pack_descriptors();
  return build_builtin_capability_catalog(packs);
}

Result<CapabilityCatalog> build_capability_catalog(
    const std::vector<plugins::NativeContributionRecord>& contributions,
    std::vector<plugins::PluginWorkflowCapabilityProjection> projections) {
  // projections is moved into this call and must not be read afterwards; backed takes its place.
  // All contributions are passed in, not just those of kind "capability".
  NUVRA_TRY_LET(
      std::vector<plugins::PluginWorkflowCapabilityProjection> backed,
      plugins::backed_workflow_capability_projections(contributions, std::move(projections)));
  // Contributions don't add to or change the built-in entries; they are recorded only in the two
  // projection lists filled below.
  CapabilityCatalog catalog = build_builtin_capability_catalog();
  for (const plugins::NativeContributionRecord& c : contributions) {
    // Other kinds are skipped for this list, although they took part in the call above.
    if (c.contribution_kind != "capability") continue;
    catalog.contribution_projections.push_back(
        {c.contribution_id, c.plugin_id, c.plugin_version, c.manifest_digest, c.contribution_kind,
         c.trust_level, c.provided_capabilities, c.target_constraints, c.required_permissions,
         c.readiness_state});
  }
  // Sorting makes the list independent of the order in which contributions arrive. Records equal
  // in all four keys keep their arrival order, which is why the sort is stable.
  std::stable_sort(
      catalog.contribution_projections.begin(), catalog.contribution_projections.end(),
      [](const auto& a, const auto& b) {
        // std::tie compares references key by key without copying: two records with the same
        // contribution_id are ordered by plugin_id, then version, then manifest digest. Both sides
        // must list the keys in the same order, or the comparison is no valid ordering.
        return std::tie(a.contribution_id, a.plugin_id, a.plugin_version, a.manifest_digest) <
               std::tie(b.contribution_id, b.plugin_id, b.plugin_version, b.manifest_digest);
      });
  // Stored in the order the call returned it; the sort above touches only the other list.
  catalog.workflow_contribution_projections = std::move(backed);
  return catalog;
}

}  // namespace nuvra::domain::workflow_capabilities
