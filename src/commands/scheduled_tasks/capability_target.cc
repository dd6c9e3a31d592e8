// The capability target's three branches and its built-in executors.
#include "commands/scheduled_tasks/capability_target.h"

#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_request.h"
#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/connectors/connection_commands.h"
#include "commands/knowledge/test_query_commands.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/knowledge/knowledge_ingest.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/json_helpers.h"
#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;
using domain::scheduled_tasks::ScheduledTask;
using domain::scheduled_tasks::ScheduledTaskExecutionOutcome;
using domain::scheduled_tasks::ScheduledTaskRun;

// The services used while nothing else is installed. They hold no state of their own: calls are
// forwarded to the connector, knowledge and media code, so a single instance can be shared by all
// runs.
class BuiltInCapabilityServices final : public ScheduledCapabilityServices {
 public:
  Result<ConnectorActionResult> run_pinned_connection_action(
      const ExecuteConnectionCapabilityInput& input) override {
    return domain::connectors::service::run_pinned_connection_action(
        connectors::connection_action_services(), input);
  }
  Result<KnowledgeTestQueryResult> run_knowledge_test_query(
      const KnowledgeTestQueryInput& input) override {
    // The connection is opened for this one call and closed when it returns; a failure to open
    // comes back before the query is tried.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    return knowledge::run_knowledge_test_query(c, input);
  }
  // Serves both the ingest and the refresh capability; the caller tells them apart only for its
  // read-only guard and its output.
  Result<KnowledgeIndexIngestResult> refresh_knowledge_index(
      const KnowledgeIndexIngestInput& input) override {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    return domain::knowledge::refresh_knowledge_index(c, input);
  }
  Result<MediaArtifactRecord> submit_media_generation(
      const GenerateMediaArtifactInput& input) override {
    return capability_runtime::submit_media_generation(input);
  }
};

// The mutex guards `installed`, so the pointer is read and replaced only while it is held.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<ScheduledCapabilityServices> installed;
};

// A static inside the function is built on first use, so the slot is ready even if it is called
// while other globals are still being set up.
Slot& slot() {
  static Slot s;
  return s;
}

// Returns a shared pointer by value, so a branch keeps its services alive for the whole call even
// if another thread installs different ones meanwhile. The lock covers only the choice, not the
// call that follows.
std::shared_ptr<ScheduledCapabilityServices> services() {
  std::lock_guard lock(slot().mutex);
  if (slot().installed) return slot().installed;
  static const auto built_in = std::make_shared<BuiltInCapabilityServices>();
  return built_in;
}

// The pointer refers into the task and is valid only as long as the task is. Null means the
// payload is not an object, and the readers below take that as every member being absent.
const json::object* payload_object(const ScheduledTask& task) {
  return task.execution_payload_json.is_object() ? &task.execution_payload_json.get_object()
                                                 : nullptr;
}

std::optional<std::string> text(const json::value& payload, std::string_view key) {
  return json_object_trimmed_string(payload, key);
}

// Keeps "not given" apart from false: a missing member, or one of another type such as the string
// "true", gives nothing.
std::optional<bool> boolean(const json::object* o, std::string_view key) {
  if (!o) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// Reads a whole number from 0 to `max`. The parser may hold a positive integer as signed or
// unsigned, so both forms are accepted. Negative numbers, values stored as floating point such as
// 30.0 and values over `max` give nothing instead of being cut down.
std::optional<std::uint64_t> whole(const json::object* o, std::string_view key, std::uint64_t max) {
  if (!o) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() <= max) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0 && static_cast<std::uint64_t>(v->get_int64()) <= max) {
    return static_cast<std::uint64_t>(v->get_int64());
  }
  return std::nullopt;
}

// The payload member read as a record; nothing when it is missing or does not read. A member
// whose stored text names a key twice is read from that text, so the record refuses the key
// the parsed payload kept the last value of.
template <typename R>
std::optional<R> member_as(const ScheduledTask& task, std::string_view key) {
  const json::object* o = payload_object(task);
  if (!o) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (!v) return std::nullopt;
  // The stored text is looked at only if the task kept it; without it, the parsed value alone is
  // judged.
  const std::optional<std::string_view> doubled =
      task.execution_payload_text
          ? nuvra::json::doubled_member_text(*task.execution_payload_text, key)
          : std::nullopt;
  auto read = from_json_value_or_doubled_text<R>(*v, doubled);
  // The reason for a refusal is dropped here, so an optional member that does not read is treated
  // as absent and the run goes on without it.
  if (!read) return std::nullopt;
  return std::move(*read);
}

json::value delivery_targets(std::initializer_list<std::string_view> targets) {
  json::array list;
  for (std::string_view t : targets) list.emplace_back(t);
  return json::object{{"visible", true}, {"targets", std::move(list)}};
}

// Builds the connector request from the payload, runs it and folds the result into an outcome. An
// error from project resolution or from the service is returned as an error, while an action that
// ran but did not succeed becomes an outcome with status "failed".
Result<ScheduledTaskExecutionOutcome> run_connection_branch(const ScheduledTask& task,
                                                            const ScheduledTaskRun& run,
                                                            const std::string& capability) {
  const json::object* p = payload_object(task);
  NUVRA_TRY_LET(std::string project, st::resolve_task_project(task.project_id, task.company_id));
  ExecuteConnectionCapabilityInput input;
  input.capability_id = capability;
  input.role_id = text(task.execution_payload_json, "roleId");
  input.project_id = project;
  input.scope_kind = text(task.execution_payload_json, "scopeKind").value_or("project");
  input.scope_id = text(task.execution_payload_json, "scopeId");
  // The fallback is the task's own project id, not the resolved project above, so the scope id can
  // stay empty.
  if (!input.scope_id) input.scope_id = task.project_id;
  input.resource_refs = member_as<std::vector<std::string>>(task, "resourceRefs");
  input.target_instance_id = text(task.execution_payload_json, "targetInstanceId");
  input.target_connection_name = text(task.execution_payload_json, "targetConnectionName");
  ConnectionActionContext context;
  // The context marks the call as coming from a scheduled task; the scheduled run's id fills both
  // the general run id and the task run id.
  context.caller = ConnectionActionCaller::kScheduledTask;
  context.run_id = run.id;
  context.task_id = task.id;
  context.task_run_id = run.id;
  context.trigger = run.trigger_kind;
  input.invocation_context = std::move(context);
  const json::value* given = p ? p->if_contains("input") : nullptr;
  // An "input" member is passed on as it stands, whatever its type. Only when the key is absent is
  // an object built from the prompt: "Send digest" becomes {"prompt": "Send digest"}.
  input.input_json = given ? *given : json::value(json::object{{"prompt", task.prompt}});
  NUVRA_TRY_LET(ConnectorActionResult result, services()->run_pinned_connection_action(input));
  // Four spellings count as success. Any other status, including one for work still in progress,
  // makes the outcome "failed".
  const bool succeeded = result.status == "completed" || result.status == "succeeded" ||
                         result.status == "success" || result.status == "ready";
  boost::system::error_code ec;
  // The error-code form of the lookup returns null for a missing path instead of throwing, so a
  // result without an invocation id simply leaves the outcome without a reference.
  const json::value* invocation = result.detail_json.find_pointer("/actionRunner/invocationId", ec);
  std::optional<std::string> ref_id;
  if (invocation && invocation->is_string()) ref_id = std::string(invocation->get_string());
  json::object output{{"capabilityId", capability},
                      {"routeId", result.route.route_id},
                      {"connectorId", result.route.connector_id},
                      {"status", result.status},
                      {"message", result.message},
                      {"output", result.output_json},
                      {"details", result.detail_json}};
  // The error text is fixed; the connector's own status, message and details are kept in the
  // output for both results.
  return ScheduledTaskExecutionOutcome{
      succeeded ? "success" : "failed", std::string("connection_action"), ref_id,
      succeeded ? std::nullopt
                : std::optional<std::string>("Connection action did not complete successfully."),
      std::move(output)};
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The payload must be an object, as `as_object` throws on anything else. An absent, null or blank
// member wants the fallback, while a value such as 5 does not and is left to fail in the record
// reader.
bool wants_text_fallback(const json::value& payload, std::string_view key) {
  const json::value* current = payload.as_object().if_contains(key);
  return !current || current->is_null() || (current->is_string() && is_blank(current->as_string()));
}

// The payload with `key` set to the task's own text where it is missing, null or a blank
// string; any other value is left for the record reader to judge.
json::value with_text_fallback(const json::value& payload, std::string_view key,
                               const std::string& fallback) {
  json::value out = payload;
  if (wants_text_fallback(payload, key)) out.as_object()[key] = fallback;
  return out;
}

// The payload (an object) read as the record R, with the fallback of `with_text_fallback`. A
// payload whose stored text names a key twice is read from that text, the fallback written
// into it in the place of the member a parse keeps (or first when there is none), so that the
// record refuses the key the parsed payload kept the last value of.
template <typename R>
Result<R> payload_record(const ScheduledTask& task, const json::value& payload,
                         std::string_view key, const std::string& fallback) {
  // The text route is taken only when the stored payload is an object. Otherwise the caller has
  // put an empty object in its place, and the stored text would no longer match `payload`.
  if (!task.execution_payload_text || !task.execution_payload_json.is_object()) {
    return from_json_value<R>(with_text_fallback(payload, key, fallback));
  }
  const std::string_view stored = *task.execution_payload_text;
  std::string text(stored);
  if (wants_text_fallback(payload, key)) {
    // Writing the fallback as JSON adds the quotes and escapes, so a prompt with quotes or line
    // breaks cannot break the text it is placed in.
    const std::string value = nuvra::json::write(json::value(fallback));
    if (const auto member = nuvra::json::member_text(stored, key)) {
      // The member view points into `stored`, and `text` is still an identical copy, so the offset
      // holds for both. With fallback News, {"query":"","limit":3} has its value at offset 9 with
      // size 2 and becomes {"query":"News","limit":3}.
      text.replace(static_cast<std::size_t>(member->data() - stored.data()), member->size(), value);
    } else {
      // With no such member the pair goes right after the opening brace. {"limit":3} becomes
      // {"query":"News","limit":3}, and an empty object gets the pair without a comma, which would
      // otherwise be left trailing.
      const std::string first = nuvra::json::write(json::value(key)) + ":" + value;
      text.insert(stored.find('{') + 1, payload.as_object().empty() ? first : first + ",");
    }
  }
  return from_json_text<R>(text);
}

Result<ScheduledTaskExecutionOutcome> run_knowledge_branch(const ScheduledTask& task,
                                                           const std::string& capability) {
  // A payload that is not an object is replaced by an empty one, which meets the precondition of
  // the fallback helpers and lets a task run on its prompt or title alone.
  const json::value payload =
      task.execution_payload_json.is_object() ? task.execution_payload_json : json::object();
  if (capability == "knowledge.search" || capability == "knowledge.answer" ||
      capability == "knowledge.test_query") {
    // The task's prompt stands in for a missing query, so a plain scheduled question needs no
    // payload.
    auto decoded = payload_record<KnowledgeTestQueryInput>(task, payload, "query", task.prompt);
    if (!decoded) return fail("解析 Knowledge query payload 失败: {}", decoded.error());
    NUVRA_TRY_LET(KnowledgeTestQueryResult result, services()->run_knowledge_test_query(*decoded));
    std::string status = "failed";
    std::optional<std::string> error;
    // Finding no match is still a completed query and counts as success. The two setup states
    // become "blocked" without an error text, and any other status is "failed" with its
    // diagnostics joined, so "a" and "b" read "a; b".
    if (result.status == "answered" || result.status == "no_match") {
      status = "success";
    } else if (result.status == "needs_connection" || result.status == "adapter_not_ready") {
      status = "blocked";
    } else {
      error = joined(result.diagnostics, "; ");
    }
    return ScheduledTaskExecutionOutcome{
        status, std::string("knowledge_query"), std::nullopt, error,
        json::object{{"capabilityId", capability},
                     {"result", to_json_value(result)},
                     {"resultText", "Knowledge query completed."},
                     {"delivery", delivery_targets({"chat", "inbox"})}}};
  }
  if (capability == "knowledge.ingest" || capability == "knowledge.refresh") {
    // Here the task's title, not its prompt, fills the gap.
    auto decoded = payload_record<KnowledgeIndexIngestInput>(task, payload, "title", task.title);
    if (!decoded) return fail("解析 Knowledge refresh payload 失败: {}", decoded.error());
    // The guard comes after decoding and before the service call, so a refused write stops before
    // the index is touched. The two capabilities differ in the operation name given to the guard,
    // then share one call.
    NUVRA_TRY(storage::guard_read_only_write(
        capability == "knowledge.refresh" ? "knowledge.index_refresh" : "knowledge.index_ingest"));
    NUVRA_TRY_LET(KnowledgeIndexIngestResult refreshed,
                  services()->refresh_knowledge_index(*decoded));
    json::array diagnostics;
    for (const std::string& d : refreshed.diagnostics) diagnostics.emplace_back(d);
    // An index that is not ready makes the outcome "blocked", not "failed", and no error text is
    // set; the reasons travel in the output's diagnostics. The refresh run's id becomes the
    // reference.
    return ScheduledTaskExecutionOutcome{
        refreshed.index.status == "ready" ? "success" : "blocked",
        std::string("knowledge_refresh_run"), refreshed.refresh_run.id, std::nullopt,
        json::object{{"capabilityId", capability},
                     {"index", to_json_value(refreshed.index)},
                     {"refreshRun", to_json_value(refreshed.refresh_run)},
                     {"diagnostics", std::move(diagnostics)},
                     {"resultText", "Knowledge Index refresh completed."},
                     {"delivery", delivery_targets({"inbox"})}}};
  }
  // Reached by names with the knowledge prefix other than the five handled above, which end in an
  // error instead of falling through to media generation.
  return fail("不支持的 Knowledge 计划能力: {}", capability);
}

// Copies the payload's optional settings into a media request and submits it. Settings that are
// absent or of the wrong type stay unset, so they do not stop the run; failed project resolution
// or submission does.
Result<ScheduledTaskExecutionOutcome> run_media_branch(const ScheduledTask& task,
                                                       const ScheduledTaskRun& run,
                                                       const std::string& capability) {
  const json::object* p = payload_object(task);
  NUVRA_TRY_LET(std::string project, st::resolve_task_project(task.project_id, task.company_id));
  GenerateMediaArtifactInput input;
  input.capability_id = capability;
  // The prompt comes from the task alone; a "prompt" member in the payload is not read.
  input.prompt = task.prompt;
  input.run_id = run.id;
  input.project_id = project;
  input.role_id = text(task.execution_payload_json, "roleId");
  input.cwd = text(task.execution_payload_json, "cwd");
  input.provider_id = text(task.execution_payload_json, "providerId");
  input.binding_id = text(task.execution_payload_json, "bindingId");
  input.execution_target_id = text(task.execution_payload_json, "executionTargetId");
  input.route_id = text(task.execution_payload_json, "routeId");
  input.model_id = text(task.execution_payload_json, "modelId");
  input.aspect_ratio = text(task.execution_payload_json, "aspectRatio");
  input.size = text(task.execution_payload_json, "size");
  input.mode = text(task.execution_payload_json, "mode");
  input.negative_prompt = text(task.execution_payload_json, "negativePrompt");
  input.style_preset = text(task.execution_payload_json, "stylePreset");
  input.quality = text(task.execution_payload_json, "quality");
  input.output_directory = text(task.execution_payload_json, "outputDirectory");
  input.output_file_name = text(task.execution_payload_json, "outputFileName");
  // The limit passed to `whole` makes the narrowing cast lossless: 4294967295 is accepted, while
  // 4294967296 leaves the duration unset instead of wrapping to 0.
  if (auto d = whole(p, "durationSeconds", std::numeric_limits<std::uint32_t>::max())) {
    input.duration_seconds = static_cast<std::uint32_t>(*d);
  }
  input.seed = whole(p, "seed", std::numeric_limits<std::uint64_t>::max());
  input.generate_audio = boolean(p, "generateAudio");
  input.watermark = boolean(p, "watermark");
  input.return_last_frame = boolean(p, "returnLastFrame");
  input.reference_image_paths =
      payload_text_list(task.execution_payload_json, "referenceImagePaths");
  input.media_assets = member_as<std::vector<config::MediaInputAsset>>(task, "mediaAssets");
  // A palette that is missing or does not read leaves the request's field untouched.
  if (auto palette = member_as<domain::workflow::MediaBrandPalette>(task, "brandPalette")) {
    input.brand_palette = std::move(*palette);
  }
  // A returned artifact makes the outcome "success" whatever its own status is; that status is
  // passed on in the output.
  NUVRA_TRY_LET(MediaArtifactRecord artifact, services()->submit_media_generation(input));
  return ScheduledTaskExecutionOutcome{
      "success", std::string("media_artifact"), artifact.id, std::nullopt,
      json::object{{"capabilityId", capability},
                   {"artifactId", artifact.id},
                   {"status", artifact.status},
                   {"preview", to_json_value(artifact.preview)},
                   {"resultText", "生成媒体工件：" + artifact.id},
                   {"delivery", delivery_targets({"chat", "inbox"})}}};
}

}  // namespace

// Replaces the services for the whole process; a null pointer brings the built-in ones back. Calls
// already under way keep the services they fetched.
void install_scheduled_capability_services(std::shared_ptr<ScheduledCapabilityServices> installed) {
  std::lock_guard lock(slot().mutex);
  slot().installed = std::move(installed);
}

// Unusable items are skipped one by one: ["a.png", "", 5, " b.png "] gives "a.png" and "b.png". If
// nothing is left the result is empty, not an empty list, so callers see the same as for a missing
// member.
std::optional<std::vector<std::string>> payload_text_list(const json::value& payload,
                                                          std::string_view key) {
  const json::value* v = payload.is_object() ? payload.get_object().if_contains(key) : nullptr;
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::value& item : v->get_array()) {
    if (item.is_string() && !is_blank(item.get_string())) out.emplace_back(trim(item.get_string()));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Any one of the three signs is enough, so an explicit false flag does not outweigh a named
// target. An unset flag compares unequal to true and counts as false.
bool is_connection_capability_payload(const json::value& payload) {
  if (!payload.is_object()) return false;
  const json::object* o = &payload.get_object();
  return boolean(o, "connectionCapability") == true || text(payload, "targetInstanceId") ||
         text(payload, "targetConnectionName");
}

// Chooses the branch by the payload first and the capability name second, so "knowledge.search"
// with a "targetInstanceId" runs as a connection action.
Result<ScheduledTaskExecutionOutcome> execute_scheduled_capability_target(
    const ScheduledTask& task, const ScheduledTaskRun& run) {
  // A missing or blank target means image generation; a given name is trimmed so that stray spaces
  // do not defeat the prefix test and the comparisons in the branches.
  std::string capability = task.target_ref && !is_blank(*task.target_ref)
                               ? std::string(trim(*task.target_ref))
                               : std::string("image.generate");
  if (is_connection_capability_payload(task.execution_payload_json)) {
    return run_connection_branch(task, run, capability);
  }
  // The prefix is 10 characters long and includes the dot, so a name such as "knowledgebase" does
  // not match.
  if (capability.size() >= 10 && capability.starts_with("knowledge.")) {
    return run_knowledge_branch(task, capability);
  }
  // The last branch takes every remaining name without checking it here; the name goes along in
  // the request as its capability id.
  return run_media_branch(task, run, capability);
}

}  // namespace nuvra::commands::scheduled_tasks
