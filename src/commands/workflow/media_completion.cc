// Media node completion: reattach or submit, record the receipt, wait, check the file.
#include "commands/workflow/media_completion.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/workflow/media_requests.h"
#include "domain/execution_ledger/run_events.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "domain/workflow_capabilities/node_inputs.h"

namespace nuvra::commands::workflow {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace caps = domain::workflow_capabilities;

namespace {

// The wait reads the job, sleeps this long and reads again. With the default time-out of 120000
// ms, that makes about 240 pauses before the wait gives up.
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr std::uint64_t kDefaultTimeoutMs = 120'000;

// Gives no index when the input is not an object, has no "itemIndex", or holds a negative number,
// a double or a string there. Both integer kinds are read because Boost.JSON may hold the same
// small number as int64 or uint64, and 3 must match 3 either way.
std::optional<std::uint64_t> item_index_of(const json::value& input) {
  const auto* o = input.if_object();
  const auto* v = o ? o->if_contains("itemIndex") : nullptr;
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return std::uint64_t(v->get_int64());
  return std::nullopt;
}

// Equal as JSON values, numbers by kind: 1 and 1.0 differ, 5 as int64 and uint64 do not.
bool same_json(const json::value& a, const json::value& b) {
  // Turns both integer kinds into a sign and a magnitude that can be compared directly: 5 becomes
  // {false, 5} and -5 becomes {true, 4}. Adding 1 before negating keeps the smallest int64 from
  // overflowing.
  const auto integer = [](const json::value& v) -> std::optional<std::pair<bool, std::uint64_t>> {
    if (v.is_uint64()) return std::pair{false, v.get_uint64()};
    if (v.is_int64())
      return v.get_int64() < 0 ? std::pair{true, std::uint64_t(-(v.get_int64() + 1))}
                               : std::pair{false, std::uint64_t(v.get_int64())};
    return std::nullopt;
  };
  if (auto ia = integer(a)) {
    auto ib = integer(b);
    return ib && *ia == *ib;
  }
  if (a.is_double()) return b.is_double() && a.get_double() == b.get_double();
  // Must come after the integer branch, since int64 and uint64 are different kinds that may still
  // hold the same number.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_json(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // With equal sizes and unique keys, finding each key of x in y proves that the key sets are
      // the same. Member order makes no difference.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const auto* other = y.if_contains(k);
        if (!other || !same_json(v, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// A missing member and one that is not a string both give none, so comparing the result with a
// node id is false for either.
std::optional<std::string> string_member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Tells "missing" (no path, no file, unreadable size) from "invalid" (something is there but
// cannot serve as the media). The storage path wins; an absent or empty one falls back to the
// preview path.
std::expected<void, std::string> check_source_file(const caps::MediaArtifactRecord& artifact) {
  std::optional<std::string> path;
  if (artifact.storage && !artifact.storage->absolute_path.empty())
    path = artifact.storage->absolute_path;
  else if (artifact.preview.absolute_path)
    path = artifact.preview.absolute_path;
  if (!path) return refuse("workflow_media_source_missing");
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is refused as invalid even when its
  // target is a regular file.
  const auto status = fs::symlink_status(*path, ec);
  if (ec || status.type() == fs::file_type::not_found)
    return refuse("workflow_media_source_missing");
  if (status.type() != fs::file_type::regular) return refuse("workflow_media_source_invalid");
  // Read only after the type check, because the size of a directory or other special file is not
  // well defined. A file that vanishes between the two calls counts as missing.
  const auto size = fs::file_size(*path, ec);
  if (ec) return refuse("workflow_media_source_missing");
  if (size == 0) return refuse("workflow_media_source_invalid");
  return {};
}

}  // namespace

// A steady clock keeps the deadline fixed when the system time is changed. The static object
// outlives its callers, so the reference may serve as a default argument.
const MediaWaitClock& real_media_wait_clock() {
  static const MediaWaitClock clock{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return clock;
}

// Takes the list by value and moves the match out of that copy, which leaves the caller's own list
// whole. The order of the list decides between several matches.
std::optional<caps::CapabilityRunRecord> find_media_capability_run_for_item(
    std::vector<caps::CapabilityRunRecord> runs, std::optional<std::uint64_t> item_index) {
  for (auto& run : runs)
    if (item_index_of(run.input) == item_index) return std::move(run);
  return std::nullopt;
}

// Error texts start with a stable code, followed by ": " where more text is added; errors from the
// pipeline and from applying the job pass through unchanged. A time-out or a cancel ends only this
// wait, not the job, so a later attempt can pick it up from the stored receipt.
std::expected<caps::MediaArtifactRecord, std::string> complete_workflow_media_node(
    const caps::CapabilityCallContext& ctx, const caps::MediaGenerationRequest& request,
    const MediaWaitClock& clock) {
  const auto capability = caps::node_capability_id(ctx.node).value_or(ctx.capability_id);
  // A retry runs under a new run id, while its receipts hang on the run it replaces. With
  // "retryOfRunId" set to "run-1" the listing covers run-1; without it, the current run.
  const std::string source_run =
      string_member(ctx.run.context, "retryOfRunId").value_or(ctx.run.id);
  // No status is asked for, so runs already moved to "failed" are listed too. That matters because
  // a timed-out attempt is marked failed by the route and its receipt is still needed.
  auto listed = caps::list_capability_runs_with_ledger_link(ctx.db, {.capability_id = capability,
                                                                     .source_kind = "workflow",
                                                                     .source_id = source_run,
                                                                     .limit = 200});
  if (!listed) return refuse(listed.error().text());
  // Only earlier attempts of this node count, and only those that left a receipt: the list
  // also holds this attempt's own new run and the runs of other nodes with the capability.
  std::vector<caps::CapabilityRunRecord> earlier;
  for (auto& run : *listed) {
    if (run.id == ctx.capability_run_id) continue;
    if (string_member(run.metadata, "nodeId") != ctx.node.id) continue;
    const auto* m = run.metadata.if_object();
    // Presence is enough here. A receipt that cannot be read still counts as an earlier job and is
    // refused below, rather than leading to a second submission.
    if (!m || !m->contains("workflowMediaArtifact")) continue;
    earlier.push_back(std::move(run));
  }
  const auto item = item_index_of(ctx.input);
  // Treats items as handled in index order: a receipt for item 5 means that item 3 had its turn,
  // while one for item 1 says nothing about item 3.
  bool reached = false;
  if (item)
    for (const auto& run : earlier)
      if (auto other = item_index_of(run.input); other && *other >= *item) reached = true;

  caps::MediaArtifactRecord artifact;
  if (auto found = find_media_capability_run_for_item(earlier, item)) {
    // The old job was made from the old input, so a changed prompt must neither receive its result
    // nor quietly start another job for the same item.
    if (!same_json(found->input, ctx.input))
      return refuse("workflow_media_input_changed: 已有媒体任务，请先核对原任务再创建新运行");
    // as_object cannot throw here, since the filter above kept only runs whose metadata is an
    // object.
    const auto* receipt = found->metadata.as_object().if_contains("workflowMediaArtifact");
    auto read = caps::read_media_artifact(receipt ? *receipt : json::value(nullptr));
    if (!read) return refuse("workflow_media_receipt_invalid: " + read.error());
    artifact = std::move(*read);
  } else {
    // On the retried node a job may exist though its receipt is gone, so submitting could create a
    // duplicate. Only an item that no earlier attempt reached may be submitted: item 3 after a
    // receipt for item 1 goes ahead, item 3 after item 5 is refused. Other nodes in the same retry
    // run submit as usual.
    const bool retried_node = string_member(ctx.run.context, "retryNodeId") == ctx.node.id;
    if (retried_node && (!item || reached))
      return refuse("workflow_media_receipt_missing: 无可恢复的原任务，未重新提交");
    const auto& pipeline = caps::media_pipeline();
    // Checked before the submission, so a request that fails validation creates no job.
    if (auto valid = pipeline.validate_media_generation_request(request); !valid)
      return std::unexpected(valid.error());
    auto submitted = pipeline.submit_media_generation(ctx.db, request);
    if (!submitted) return std::unexpected(submitted.error());
    artifact = std::move(*submitted);
  }

  const json::value artifact_json = caps::media_artifact_to_json(artifact);
  // The receipt must be stored before the wait begins, or an attempt that times out would leave
  // nothing to reattach to. A reattached artifact is written again, onto this attempt's own run.
  // Later polls do not update it, so it keeps the status the artifact had here.
  auto moved = caps::move_capability_run(
      ctx, {.status = "running",
            .event_type = "workflow.node.progress",
            .event_message = "媒体请求已登记，等待原任务完成",
            .output = json::object{{"status", artifact.status}, {"mediaArtifact", artifact_json}},
            .metadata_patch = json::object{{"workflowMediaArtifact", artifact_json}},
            .event_payload = json::object{{"artifactId", artifact.id}}});
  if (!moved) return refuse(moved.error().text());

  // A configured 0 becomes 1 ms. However short the time-out, the job is read at least once, since
  // the deadline is tested after the read.
  const std::uint64_t timeout = ctx.node.config.timeout_ms
                                    ? std::max<std::uint64_t>(*ctx.node.config.timeout_ms, 1)
                                    : kDefaultTimeoutMs;
  const auto deadline = clock.now() + std::chrono::milliseconds(timeout);
  // An artifact that is already ready skips the loop, with no cancel check and no job lookup, and
  // goes straight to the file check.
  while (artifact.status != "ready") {
    // Asked at the start of each round, before the job is read. A stored cancel request and the
    // stop token end the wait in the same way.
    auto cancelled = domain::execution_ledger::is_execution_cancel_requested(ctx.db, ctx.run.id);
    if (!cancelled) return refuse(cancelled.error().text());
    if (*cancelled || ctx.stop.stop_requested())
      return refuse("workflow_media_wait_cancelled: 原媒体任务已保留，可在生成记录中查看");
    const auto job_id = string_member(artifact.metadata, "mediaJobId");
    if (!job_id) return refuse("workflow_media_job_missing");
    auto job = caps::get_media_job(ctx.db, *job_id);
    if (!job) return refuse(job.error().text());
    // The lookup can succeed and still find no row, which is reported like an artifact without a
    // job id.
    if (!*job) return refuse("workflow_media_job_missing");
    // Updates the status that the loop tests. A failed job, or one that does not belong to this
    // artifact, comes back as an error and ends the wait.
    if (auto applied = caps::apply_media_job_to_artifact_record(artifact, **job); !applied)
      return std::unexpected(applied.error());
    // Tested before the deadline, so a job found ready on the last read succeeds even if the time
    // has run out.
    if (artifact.status == "ready") break;
    if (clock.now() >= deadline)
      return refuse(
          "workflow_media_job_pending: "
          "媒体任务仍在生成，原任务已保留；重试此节点会继续等待，不会重新"
          "提交");
    clock.sleep(kPollInterval);
  }
  // A ready status alone is not enough: the node succeeds only with a regular, non-empty file on
  // disk.
  if (auto file = check_source_file(artifact); !file) return std::unexpected(file.error());
  return artifact;
}

std::expected<caps::CapabilityRouteOutcome, caps::CapabilityStepError> run_media_generation_route(
    const caps::CapabilityCallContext& ctx) {
  // A request that cannot be built returns here without moving the capability run; only failures
  // after this point are written to it as "failed".
  auto request = build_workflow_media_request(ctx.node, ctx.run.id, ctx.capability_id, ctx.input,
                                              std::nullopt, ctx.run.project_id);
  if (!request)
    return std::unexpected(caps::CapabilityStepError{"media_request_invalid", request.error()});
  auto artifact = complete_workflow_media_node(ctx, *request);
  // The result of the move is dropped on purpose, so the caller gets the media error and not a
  // second one from recording it.
  if (!artifact) {
    (void)caps::move_capability_run(
        ctx, {.status = "failed",
              .error_message = artifact.error(),
              .event_type = "workflow.node.failed",
              .event_message = "workflow media capability node failed",
              .output = json::object{{"capabilityId", ctx.capability_id},
                                     {"capabilityRunId", ctx.capability_run_id},
                                     {"status", "failed"},
                                     {"error", artifact.error()},
                                     {"errorCode", "WORKFLOW_MEDIA_GENERATION_FAILED"}},
              .event_payload = json::object{{"workflowRunId", ctx.run.id},
                                            {"nodeId", ctx.node.id},
                                            {"capabilityFamily", ctx.capability_family}}});
    return std::unexpected(caps::CapabilityStepError{"media_generation_failed", artifact.error()});
  }
  return finish_workflow_media_node(ctx, caps::media_artifact_to_json(*artifact),
                                    "workflow media capability node succeeded", json::object{});
}

// The media value must be a JSON object, as as_object throws otherwise. Success is returned only
// once the run has been moved to "succeeded"; if that fails, the caller gets an error although the
// media exists.
std::expected<caps::CapabilityRouteOutcome, caps::CapabilityStepError> finish_workflow_media_node(
    const caps::CapabilityCallContext& ctx, const json::value& media, std::string_view message,
    const json::object& extra) {
  const json::object& m = media.as_object();
  // Missing, non-string and empty members all become null, so one null test is enough to choose
  // the fallback.
  auto member = [&](std::string_view object, std::string_view key) -> json::value {
    const json::value* o = m.if_contains(object);
    const json::value* v = o && o->is_object() ? o->get_object().if_contains(key) : nullptr;
    return v && v->is_string() && !v->get_string().empty() ? *v : json::value(nullptr);
  };
  const json::value id = m.contains("id") ? m.at("id") : json::value(nullptr);
  // Same order as check_source_file, so the path given out is the one that was checked. With
  // neither path the output carries "", while absent URIs stay null.
  json::value path = member("storage", "absolutePath");
  if (path.is_null()) path = member("preview", "absolutePath");
  json::object output{{"capabilityId", ctx.capability_id},
                      {"capabilityRunId", ctx.capability_run_id},
                      {"status", "succeeded"},
                      {"artifactId", id},
                      {"artifactPath", path.is_null() ? json::value("") : path},
                      {"previewUri", member("preview", "uri")},
                      {"storageUri", member("storage", "uri")},
                      {"preview", m.contains("preview") ? m.at("preview") : json::value(nullptr)},
                      {"storage", m.contains("storage") ? m.at("storage") : json::value(nullptr)},
                      {"mediaArtifact", media}};
  json::object patch{{"mediaArtifactId", id}, {"mediaCapabilityFamily", ctx.capability_family}};
  // Extra members replace computed ones of the same name, and they go in before the aliases are
  // added, so the alias step sees the final output.
  for (const auto& [key, value] : extra) {
    output[key] = value;
    patch[key] = value;
  }
  json::value aliased = add_media_output_aliases(ctx.capability_id, std::move(output));
  // The event names an artifact only when the id is a string; the payload carries the id as it is,
  // null included.
  const auto artifact_id =
      id.is_string() ? std::optional<std::string>(id.get_string()) : std::nullopt;
  auto moved = caps::move_capability_run(
      ctx, {.status = "succeeded",
            .event_type = "workflow.node.succeeded",
            .event_artifact_id = artifact_id,
            .event_message = std::string(message),
            .output = aliased,
            .metadata_patch = std::move(patch),
            .event_payload = json::object{{"workflowRunId", ctx.run.id},
                                          {"nodeId", ctx.node.id},
                                          {"capabilityRunId", ctx.capability_run_id},
                                          {"artifactId", id}}});
  if (!moved)
    return std::unexpected(
        caps::CapabilityStepError{"capability_run_transition_failed", moved.error().text()});
  // The returned output is the same aliased value that was stored on the run, so both agree.
  caps::CapabilityRouteOutcome out;
  out.output = std::move(aliased);
  out.artifacts.push_back(media);
  out.resolved_capability_id = ctx.capability_id;
  out.recorded = true;
  return out;
}

}  // namespace nuvra::commands::workflow
