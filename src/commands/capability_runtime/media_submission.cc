// The provider submission's attempt loop, its settlement and the records both write.
#include "commands/capability_runtime/media_submission.h"

#include <atomic>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/capability_runtime/media_comfyui.h"
#include "commands/capability_runtime/media_lifecycle.h"
#include "commands/capability_runtime/media_provider_adapter/media_driver.h"
#include "commands/capability_runtime/media_source_checks.h"
#include "commands/config/media_route_kinds.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/redaction.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
namespace mpa = media_provider_adapter;
using config::MediaProviderRoute;

// Process-wide slot for a replacement adapter set. The raw pointer is not owned, so whoever
// installs one must keep it alive for as long as submissions or polls can still call it. Null, the
// starting value, selects the built-in set. Because the static sits inside a function, it is
// initialised on first use, whatever order other globals start in.
std::atomic<const MediaProviderAdapters*>& installed_adapters() {
  static std::atomic<const MediaProviderAdapters*> slot{nullptr};
  return slot;
}
// Works like the adapter slot, but for the step that finishes a ready result: null selects the
// built-in completion, and an installed object stays the property of its installer.
std::atomic<const MediaOutputCompletion*>& installed_completion() {
  static std::atomic<const MediaOutputCompletion*> slot{nullptr};
  return slot;
}

// Blank text counts as not given, so the stored request holds either null or a trimmed value, not
// an empty or padded string.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v || is_blank(*v)) return std::nullopt;
  return std::string(trim(*v));
}
// Keeps three states apart in JSON: true, false, and null for a flag nobody set. Collapsing null
// into false would read as an explicit refusal.
bj::value flag_or_null(const std::optional<bool>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

std::string_view mode_word(MediaKind kind) { return kind == MediaKind::kVideo ? "video" : "image"; }
std::string_view mime_word(MediaKind kind) {
  return kind == MediaKind::kVideo ? "video/mp4" : "image/png";
}
std::string_view capability_word(MediaKind kind) {
  return kind == MediaKind::kVideo ? "video.generate" : "image.generate";
}

// Client-error statuses after which another route may still succeed. Codes of 500 and up are not
// listed because provider_error_allows_failover accepts them by range. A 400 or 422 is in neither
// group, so it ends the loop even when candidates are left.
bool is_listed_failover_status(std::uint16_t status) {
  for (std::uint16_t s : {401, 402, 403, 404, 408, 409, 429}) {
    if (status == s) return true;
  }
  return false;
}

// The request as the job records it for the route of an attempt. Image generation records
// the request's own assets; the others the route's inputs, never their inline content.
bj::object request_metadata(const MediaSubmissionContext& ctx, const MediaProviderRoute& route,
                            const std::vector<ProviderInputAsset>& projected) {
  const auto& r = ctx.request;
  bj::array assets;
  // The branch follows the capability id of the request, not ctx.kind. Any id other than
  // image.generate records the inputs passed in as projected, which the submission loop has
  // already adapted to the route being tried.
  if (r.capability_id == "image.generate") {
    assets =
        request_media_assets_json(r.media_assets.value_or(std::vector<config::MediaInputAsset>{}));
  } else {
    std::vector<PreparedMediaInput> prepared;
    prepared.reserve(projected.size());
    for (const ProviderInputAsset& a : projected) prepared.push_back(prepared_media_input(a));
    assets = prepared_media_assets_json(prepared);
  }
  // Read before the array is moved into the object below; a moved-from array can no longer be
  // relied on for its size.
  const std::size_t asset_count = assets.size();
  // Size and shape are kept twice on purpose of comparison: aspectRatio and size come from the
  // request, while requestedAspectRatio, requestedSize and resolvedSize, set further down, come
  // from the route.
  bj::object out{
      {"capabilityId", r.capability_id},
      {"prompt", ctx.prompt},
      {"providerId", route.provider_id},
      {"modelId", route.model},
      {"bindingId", route.binding_id},
      {"executionTargetId", route.execution_target_id},
      {"routeId", route.route_id},
      {"aspectRatio", text_or_null(r.aspect_ratio)},
      {"size", text_or_null(r.size)},
      {"durationSeconds",
       route.duration_seconds ? bj::value(*route.duration_seconds) : bj::value(nullptr)},
      {"referenceImages", reference_images_json(ctx.reference_images)},
      {"mediaAssets", std::move(assets)},
      {"mediaAssetCount", asset_count},
      // What the user saw and chose at submission, read back by recovery and review.
      {"materialSelection",
       r.material_selection ? to_json_value(*r.material_selection) : bj::value(nullptr)},
      {"materialSnapshot",
       r.compiled_material ? r.compiled_material->material_snapshot : bj::value(nullptr)},
      {"characterPreview",
       r.character_preview ? to_json_value(*r.character_preview) : bj::value(nullptr)},
  };
  out["mode"] = ctx.mode;
  out["boardContextRef"] =
      r.board_context_ref ? to_json_value(*r.board_context_ref) : bj::value(nullptr);
  // Only a resolved source is stored: a rebuilt job reads this key back as one.
  out["previsSource"] =
      r.previs_production_source ? *r.previs_production_source : bj::value(nullptr);
  out["modelId"] = route.model;
  out["requestedAspectRatio"] = text_or_null(route.aspect_ratio);
  out["requestedSize"] = text_or_null(route.requested_size);
  out["resolvedSize"] = is_blank(route.size) ? bj::value(nullptr) : bj::value(route.size);
  out["generateAudio"] = flag_or_null(route.generate_audio);
  out["watermark"] = flag_or_null(route.watermark);
  out["returnLastFrame"] = flag_or_null(route.return_last_frame);
  out["promptAspectFallback"] = route.aspect_ratio_passthrough;
  out["referenceImageCount"] = ctx.reference_images.size();
  out["negativePrompt"] = text_or_null(trimmed_or_none(r.negative_prompt));
  out["stylePreset"] = text_or_null(trimmed_or_none(r.style_preset));
  out["brandPalette"] = r.brand_palette ? to_json_value(*r.brand_palette) : bj::value(nullptr);
  out["quality"] = text_or_null(trimmed_or_none(r.quality));
  out["seed"] = r.seed ? bj::value(*r.seed) : bj::value(nullptr);
  out["outputDirectory"] = text_or_null(r.output_directory);
  out["outputFileName"] = text_or_null(trimmed_or_none(r.output_file_name));
  // Context keys are copied after the fields above, so a context entry with the same name replaces
  // the value already written. Moving this loop up would reverse that precedence.
  for (const auto& kv : ctx.media_request_context) out[kv.key()] = kv.value();
  // The prompts: as typed (the context's, else the one before a material was folded in) and as
  // the provider got it, when a material or a pinned character shaped it.
  const bool material_applied = r.compiled_material.has_value();
  const bj::value* profile = ctx.media_request_context.if_contains("profileId");
  // Only a string profileId marks the context as present. When it is, originalPrompt is left
  // exactly as the loop above copied it; otherwise it is set here, from the compiled material or
  // to null.
  const bool has_context = profile && profile->is_string();
  const bj::value* usage = ctx.media_request_context.if_contains("characterUsage");
  const bool has_usage = has_context && usage && !usage->is_null();
  if (!has_context) {
    out["originalPrompt"] =
        material_applied ? bj::value(r.compiled_material->original_prompt) : bj::value(nullptr);
  }
  // Written after the context loop, so this value wins over an effectivePrompt in the context. It
  // stays null when there is neither a compiled material nor a non-null characterUsage accompanied
  // by a profile.
  out["effectivePrompt"] = material_applied || has_usage ? bj::value(r.prompt) : bj::value(nullptr);
  return out;
}

// The full telemetry of the route finally used, as the submission first wrote it for its
// selected route.
bj::object routing_telemetry(const MediaSubmissionContext& ctx, const MediaProviderRoute& route) {
  return media_routing_telemetry(ctx.kind, route, ctx.request, ctx.media_request_context,
                                 ctx.job_id, ctx.artifact_id, ctx.route_latency_ms);
}

// Takes the telemetry by value and returns the changed copy, so settle_outcome can keep its own
// object as it was. The "state" member from media_routing_telemetry is not touched; only "status"
// and its companions are set.
bj::object telemetry_with_status(bj::object telemetry, std::string_view status,
                                 const MediaSubmissionContext& ctx,
                                 const std::optional<std::string>& remote_status,
                                 const std::optional<std::string>& error) {
  const Timestamp now = nuvra::now();
  telemetry["status"] = status;
  telemetry["artifactId"] = ctx.artifact_id;
  telemetry["remoteStatus"] = text_or_null(remote_status);
  telemetry["error"] = text_or_null(error);
  auto created = parse_rfc3339(ctx.created_at);
  // Latency runs from the job's creation to now, so it covers earlier attempts as well as the last
  // one. A creation time that cannot be parsed, or that lies in the future after a clock change,
  // gives null instead of a negative number. Created at 10:00:00.000 and settled at 10:00:02.500
  // gives 2500.
  telemetry["latencyMs"] = created && *created <= now
                               ? bj::value(epoch_millis(now) - epoch_millis(*created))
                               : bj::value(nullptr);
  telemetry["updatedAt"] = epoch_millis(now);
  return telemetry;
}

// Opens a fresh connection for each write and returns an open failure the same way as a write
// failure. Two calls in a row are therefore separate steps, not one transaction: if the second
// fails, what the first committed stays.
Result<wc::MediaJobRecord> with_db(
    const std::function<Result<wc::MediaJobRecord>(storage::Connection&)>& write) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return write(db);
}

// With with_duration false the durationSeconds key is left out altogether; with it true the key is
// present and holds null when no duration is known.
bj::object preview_object(MediaKind kind, std::string_view title,
                          std::optional<std::uint32_t> duration, bool with_duration) {
  bj::object p{{"mode", mode_word(kind)}, {"mediaType", mime_word(kind)}, {"title", title}};
  if (with_duration) p["durationSeconds"] = duration ? bj::value(*duration) : bj::value(nullptr);
  return p;
}

// The outcome of the loop: an accepted outcome or the last error, each with its route.
struct Accepted {
  // The route that produced the outcome. After a credential renewal it may differ from the entry
  // in ctx.candidates, so settlement must read it from here.
  MediaProviderRoute route;
  ProviderOutcome outcome;
  // Inputs as projected for that route, kept so that the settled request record shows what this
  // provider was given and not the unprojected originals.
  std::vector<ProviderInputAsset> assets;
};
struct LastError {
  MediaProviderRoute route;
  ProviderError error;
};

// Error without a job id, used where a step around the job failed, such as a checkpoint, a state
// write or a configuration read. Compare settled, which attaches the id.
std::expected<wc::MediaArtifactRecord, MediaSubmissionError> plain(std::string text) {
  return std::unexpected(MediaSubmissionError{std::move(text), std::nullopt});
}
// Error that carries the job id, so the caller can tie the text to a job. It is returned once a
// failed state has been written, or when completing a ready output fails.
std::expected<wc::MediaArtifactRecord, MediaSubmissionError> settled(
    std::string text, const MediaSubmissionContext& ctx) {
  return std::unexpected(MediaSubmissionError{std::move(text), ctx.job_id});
}

// Ends the job as failed when no provider gave an outcome to settle. It names the route of the
// last error, writes the failed state with the full attempt list, and returns the user-facing text
// together with the job id.
std::expected<wc::MediaArtifactRecord, MediaSubmissionError> settle_without_outcome(
    const MediaSubmissionContext& ctx, std::optional<LastError> last, const bj::array& attempts) {
  // Reached with no error when the candidate list was empty, since the loop body then never ran. A
  // stand-alone error on the primary route lets the rest of the function work without special
  // cases.
  if (!last) {
    last = LastError{
        ctx.primary_route,
        {"provider_route_unavailable", "媒体生成请求失败: 所有 provider 均不可用", std::nullopt}};
  }
  const MediaProviderRoute& route = last->route;
  const ProviderError& error = last->error;
  const bj::object metadata_request = request_metadata(ctx, route, ctx.input_assets);
  // A provider's own text may echo credentials; the user reads it, so it is scrubbed first.
  const std::string failure = redact_secrets_and_truncate(
      media_provider_failure_message(ctx.kind, route, error, ctx.managed_gateway));
  // A failed route write leaves the columns as they were; the failure is settled anyway.
  (void)with_db([&](storage::Connection& db) {
    return wc::update_media_job_route(db, ctx.lease,
                                      {ctx.job_id, route.provider_id, route.binding_id,
                                       route.execution_target_id, route.route_id});
  });
  // A timeout or a lost response does not prove that the provider did nothing. In that case the
  // remote status stays empty; "failed" is recorded only when the error is not one of those
  // uncertain ones.
  const bool maybe_delivered = classify_provider_submit_error(error);
  const std::optional<std::string> remote_status =
      maybe_delivered ? std::nullopt : std::optional<std::string>("failed");
  wc::MediaJobStateUpdate update{
      .job_id = ctx.job_id, .status = "failed", .display_state = "failed"};
  update.artifact_id = ctx.artifact_id;
  update.error_message = failure;
  update.remote_status = remote_status;
  update.preview =
      preview_object(ctx.kind, ctx.kind == MediaKind::kVideo ? "视频生成失败" : "图片生成失败",
                     route.duration_seconds, true);
  // The same request object goes under both mediaRequest and request. The gateway callback in
  // submit_media_to_provider reads mediaRequest back from the job, so that key must not be dropped
  // as a duplicate.
  update.metadata_patch = bj::object{
      {"mediaRequest", metadata_request},
      {"request", metadata_request},
      {"routingTelemetry", telemetry_with_status(routing_telemetry(ctx, route), "failed", ctx,
                                                 remote_status, error.message)},
      {"mediaProviderFailover", media_provider_failover_json(ctx.candidates, attempts, &route)},
      {"httpStatus", error.http_status ? bj::value(*error.http_status) : bj::value(nullptr)},
      {"rawProviderError", redact_secrets_and_truncate(error.message, 600)}};
  auto written = with_db(
      [&](storage::Connection& db) { return wc::update_media_job_state(db, ctx.lease, update); });
  if (!written) return plain(written.error().text());
  return settled(failure, ctx);
}

// Writes the accepted outcome to the job in one of three ways: ready output is completed into an
// artifact, failed or cancelled becomes a failed job, and anything else becomes a pending job with
// a poll time. "Accepted" means only that the loop stopped here, so a provider's own failure also
// arrives this way.
std::expected<wc::MediaArtifactRecord, MediaSubmissionError> settle_outcome(
    const MediaSubmissionContext& ctx, Accepted accepted, const bj::array& attempts) {
  const MediaProviderRoute& route = accepted.route;
  const ProviderOutcome& outcome = accepted.outcome;
  // Unlike the failure settlement, a failed route write stops everything here: the job must not
  // record a result under columns that still name another route.
  auto routed = with_db([&](storage::Connection& db) {
    return wc::update_media_job_route(db, ctx.lease,
                                      {ctx.job_id, route.provider_id, route.binding_id,
                                       route.execution_target_id, route.route_id});
  });
  if (!routed) return plain(routed.error().text());
  const bj::object metadata_request = request_metadata(ctx, route, accepted.assets);
  const bj::object telemetry = routing_telemetry(ctx, route);
  const bj::object failover = media_provider_failover_json(ctx.candidates, attempts, &route);
  // Used only by the pending branch at the end, which builds its record by hand. The ready branch
  // takes provenance from the completed job instead.
  wc::MediaArtifactProvenance provenance{
      ctx.request.run_id,        std::string(capability_word(ctx.kind)),
      route.provider_id,         route.binding_id,
      route.execution_target_id, route.route_id,
      ctx.request.role_id,       ctx.request.project_id};

  if (outcome.status == "ready") {
    // Metadata is merged before the job is loaded, so the job handed to the completion step
    // already contains the request, the telemetry and the failover record. Loading first would
    // pass on a stale copy.
    auto merged = with_db([&](storage::Connection& db) {
      return wc::update_media_job_metadata(
          db, ctx.lease, ctx.job_id,
          bj::object{{"providerResponse", outcome.provider_response},
                     {"mediaJobId", ctx.job_id},
                     {"mediaRequest", metadata_request},
                     {"request", metadata_request},
                     {"routingTelemetry", telemetry},
                     {"mediaProviderFailover", failover}});
    });
    if (!merged) return plain(merged.error().text());
    auto job = [&]() -> Result<std::optional<wc::MediaJobRecord>> {
      NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
      return wc::get_media_job(db, ctx.job_id);
    }();
    if (!job) return plain(job.error().text());
    // The read can succeed and still find no row; that case has its own error and must be ruled
    // out before the job is dereferenced below.
    if (!*job) return plain("media_job_missing");
    auto completed = media_output_completion().complete_media_job_output(outcome, **job, route,
                                                                         ctx.kind, ctx.lease);
    if (!completed) return settled(completed.error().text(), ctx);
    auto record = media_artifact_record_from_job(*completed);
    if (!record) return plain(record.error().text());
    return std::move(*record);
  }

  // A cancelled remote task is stored as a failed job as well. The provider's own word survives in
  // remote_status, and its remote id is kept when it gave one.
  if (outcome.status == "failed" || outcome.status == "cancelled") {
    const std::string message = redact_secrets_and_truncate(
        outcome.message.value_or("Provider 响应中没有找到可保存的媒体内容"));
    wc::MediaJobStateUpdate update{
        .job_id = ctx.job_id, .status = "failed", .display_state = "failed"};
    update.artifact_id = ctx.artifact_id;
    update.error_message = message;
    update.remote_id = outcome.remote_id;
    update.remote_status = outcome.remote_status;
    update.preview = preview_object(ctx.kind, "媒体生成失败", std::nullopt, false);
    update.metadata_patch = bj::object{
        {"providerResponse", outcome.provider_response},
        {"mediaRequest", metadata_request},
        {"request", metadata_request},
        {"routingTelemetry",
         telemetry_with_status(telemetry, "failed", ctx, outcome.remote_status, message)},
        {"mediaProviderFailover", failover}};
    auto written = with_db(
        [&](storage::Connection& db) { return wc::update_media_job_state(db, ctx.lease, update); });
    if (!written) return plain(written.error().text());
    return settled(message, ctx);
  }

  // "pending" or "running": the provider created a remote task the worker follows.
  const std::string title =
      outcome.remote_status == "submission_unconfirmed" ? "正在核对生成回执" : "媒体生成任务已创建";
  // The route's duration is the default, and a usable number in the provider's response replaces
  // it. Both integer kinds are tested because Boost.JSON parses a plain 5 as int64, while a value
  // built from an unsigned type is uint64. A negative number, one above 4294967295, a fraction or
  // a string leaves the default in place.
  std::optional<std::uint32_t> duration = route.duration_seconds;
  if (const bj::object* response = outcome.provider_response.if_object()) {
    if (const bj::value* d = response->if_contains("durationSeconds")) {
      if (d->is_uint64() && d->as_uint64() <= UINT32_MAX) duration = std::uint32_t(d->as_uint64());
      if (d->is_int64() && d->as_int64() >= 0 && d->as_int64() <= UINT32_MAX) {
        duration = std::uint32_t(d->as_int64());
      }
    }
  }
  const std::string message =
      outcome.message.value_or("Provider 已创建媒体任务，但尚未返回可预览文件。");
  // Stays null when the response has no submissionRecovery, and the patch below then carries the
  // key with an explicit null.
  bj::value submission_recovery = nullptr;
  if (const bj::object* response = outcome.provider_response.if_object()) {
    if (const bj::value* v = response->if_contains("submissionRecovery")) submission_recovery = *v;
  }
  const bj::object patch{
      {"submissionRecovery", submission_recovery},
      {"providerResponse", outcome.provider_response},
      {"remoteId", text_or_null(outcome.remote_id)},
      {"remoteStatus", text_or_null(outcome.remote_status)},
      {"mediaJobId", ctx.job_id},
      {"mediaRequest", metadata_request},
      {"request", metadata_request},
      {"routingTelemetry",
       telemetry_with_status(telemetry, "pending", ctx, outcome.remote_status, std::nullopt)},
      {"mediaProviderFailover", failover}};
  wc::MediaArtifactPreview preview{.mode = std::string(mode_word(ctx.kind)),
                                   .media_type = std::string(mime_word(ctx.kind)),
                                   .title = title,
                                   .duration_seconds = duration};
  // The two states differ deliberately in this branch: the job's status is "pending" while the
  // user is shown "running". The returned record below repeats the same pair and must stay in step
  // with it.
  wc::MediaJobStateUpdate update{
      .job_id = ctx.job_id, .status = "pending", .display_state = "running"};
  update.artifact_id = ctx.artifact_id;
  update.remote_id = outcome.remote_id;
  update.remote_status = outcome.remote_status;
  // The job becomes due for its first poll 20 seconds from now. The time is stored in the text
  // form that media_job_time_text produces.
  update.next_poll_at = wc::media_job_time_text(nuvra::now() + std::chrono::seconds(20));
  // A temporary record exists only to pass through the artifact serialiser, from which the
  // "preview" member is taken. The stored preview thus has the same JSON shape as the one in a
  // serialised artifact.
  wc::MediaArtifactRecord preview_holder;
  preview_holder.preview = preview;
  update.preview = wc::media_artifact_to_json(preview_holder).as_object().at("preview");
  update.metadata_patch = patch;
  auto written = with_db(
      [&](storage::Connection& db) { return wc::update_media_job_state(db, ctx.lease, update); });
  if (!written) return plain(written.error().text());
  // Built from local values because nothing is read back from the job here. Its preview and
  // metadata are the same ones just written, so the caller sees what the job holds.
  wc::MediaArtifactRecord record;
  record.id = ctx.artifact_id;
  record.kind = std::string(mode_word(ctx.kind));
  record.capability_id = std::string(capability_word(ctx.kind));
  record.status = "pending";
  record.display_state = "running";
  record.preview = preview;
  record.provenance = provenance;
  record.created_at = ctx.created_at;
  record.message = message;
  record.metadata = patch;
  return record;
}

}  // namespace

bj::object media_request_metadata_json(const MediaSubmissionContext& context,
                                       const MediaProviderRoute& route,
                                       const std::vector<ProviderInputAsset>& projected) {
  return request_metadata(context, route, projected);
}
// Builds the telemetry for one route from the request and the loose context object. Context keys
// that are missing become null instead of failing, and latencyMs starts as null until
// telemetry_with_status fills it in.
bj::object media_routing_telemetry(MediaKind kind, const MediaProviderRoute& route,
                                   const config::GenerateMediaArtifactInput& request,
                                   const bj::object& context, std::string_view job_id,
                                   std::string_view artifact_id, std::uint64_t route_latency_ms) {
  const auto member = [&](std::string_view key) {
    const bj::value* v = context.if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  const bj::value offer = member("offerId");
  // With a string offerId, preferred and final offer are both that id and there is no fallback
  // reason. Without one, the route id stands in as the final offer and the reason says the route
  // was chosen the legacy way. Route "r1" and no offer gives preferred null and final "r1".
  const bool has_offer = offer.is_string();
  return bj::object{
      {"schemaVersion", 1},
      {"capabilityId", capability_word(kind)},
      {"profileId", member("profileId")},
      {"preferredOfferId", has_offer ? offer : bj::value(nullptr)},
      {"finalOfferId", has_offer ? offer : bj::value(route.route_id)},
      {"fallbackReason", has_offer ? bj::value(nullptr) : bj::value("legacy_route_selection")},
      {"mediaSourceKind", member("mediaSourceKind")},
      {"providerId", route.provider_id},
      {"modelId", route.model},
      {"bindingId", route.binding_id},
      {"executionTargetId", route.execution_target_id},
      {"routeId", route.route_id},
      {"routeLatencyMs", route_latency_ms},
      {"latencyMs", nullptr},
      {"cost", nullptr},
      {"quota", nullptr},
      {"runId", text_or_null(request.run_id)},
      {"roleId", text_or_null(request.role_id)},
      {"projectId", text_or_null(request.project_id)},
      {"jobId", job_id},
      {"artifactId", artifact_id},
      {"state", "submitted"}};
}

std::string MediaProviderAdapters::classify_media_route_protocol(
    MediaKind kind, const MediaProviderRoute& route) const {
  return std::string(mpa::media_route_protocol_name(
      mpa::classify_media_route_protocol(kind == MediaKind::kVideo, route)));
}

// Turns one call into the driver's submission, runs it, and maps the answer to a ProviderOutcome.
// An error is returned only when the driver itself reports one; a remote task that failed comes
// back as an outcome with status "failed", which the loop treats by different rules.
std::expected<ProviderOutcome, ProviderError> MediaProviderAdapters::submit_media_to_provider(
    const ProviderSubmitCall& call, bj::array& calls) const {
  const bool is_video = call.kind == MediaKind::kVideo;
  // ComfyUI routes leave before the driver's submission is built, so nothing is added to calls for
  // them and the prompt reaches that path uncomposed.
  if (mpa::classify_media_route_protocol(is_video, call.route) == mpa::MediaRouteProtocol::kComfyUi)
    return submit_media_to_comfyui(call);
  mpa::MediaSubmission s;
  s.is_video = is_video;
  s.route = call.route;
  s.protocol = mpa::classify_media_route_protocol(is_video, call.route);
  s.prompt = call.provider_prompt;
  s.job_id = std::string(call.job_id);
  for (const ProviderInputAsset& a : call.projected_assets) {
    s.inputs.push_back({a.kind, a.uri, a.role});
    // Inline pictures are what image-to-image bodies carry.
    if (a.kind == "image" && a.uri.starts_with("data:")) {
      // Splits a data URI into MIME type and payload. In "data:image/png;base64,AAAA" the marker
      // is at 14, so the type is the 9 characters from 5, "image/png", and the payload starts at
      // 14 + 8 = 22. A data URI without the marker is not added to images but remains in inputs.
      const std::size_t marker = a.uri.find(";base64,");
      if (marker != std::string::npos)
        s.images.push_back({a.uri.substr(5, marker - 5), a.uri.substr(marker + 8)});
    }
  }
  // An image provider gets the options it has no field for written into its one prompt.
  if (!is_video) {
    // Must follow the loop above, because the reference count is worked out from the images and
    // inputs collected there. Video prompts are passed on unchanged.
    s.prompt = compose_image_prompt(
        call.provider_prompt, call.route, call.request,
        mpa::image_request_reference_count(s.protocol, s.route, s.images, s.inputs));
  }
  if (call.request.seed) s.options.seed = *call.request.seed;
  if (call.request.quality && !is_blank(*call.request.quality))
    s.options.quality = std::string(trim(*call.request.quality));
  const std::string job_id(call.job_id);
  // Lets the driver record a route variant on the job. It reads the stored mediaRequest and writes
  // it back with the variant, so the checkpoint has to exist first; a missing job or request is an
  // error. The job id is captured as an owned string, so the callback does not depend on the
  // caller's view.
  s.record_gateway_route = [job_id](const MediaProviderRoute& variant) -> Status {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_LET(std::optional<wc::MediaJobRecord> job, wc::get_media_job(db, job_id));
    if (!job) return fail("media_job_missing");
    const bj::value* request =
        job->metadata.is_object() ? job->metadata.as_object().if_contains("mediaRequest") : nullptr;
    if (!request) return fail("media_request_missing");
    return record_media_submission_route(std::nullopt, job_id, variant, false, *request);
  };
  auto submitted = mpa::submit_media_job_to_route(s, calls);
  if (!submitted) {
    const mpa::MediaProviderError& e = submitted.error();
    return std::unexpected(ProviderError{e.code, e.message, e.http_status});
  }
  const mpa::MediaResponseOutcome& r = submitted->response;
  ProviderOutcome out;
  out.message = r.message;
  out.remote_id = r.payload.remote_id;
  out.remote_status = r.payload.status;
  // The receipt, never the whole answer: an inline result may be hundreds of megabytes.
  out.provider_response =
      submitted->unconfirmed ? submitted->provider_response : bj::value(r.receipt);
  // The driver could not confirm the submission, so the outcome is pending with no remote id and a
  // fixed remote status. That status is a contract: the attempt loop and settle_outcome both
  // compare against "submission_unconfirmed". Returning here also keeps the state switch below
  // from reporting a result.
  if (submitted->unconfirmed) {
    out.status = "pending";
    out.remote_id.reset();
    out.remote_status = "submission_unconfirmed";
    return out;
  }
  // Only a ready answer sets delivered_output and the payload. The loop relies on that flag to
  // recognise a result that must not be requested again from another provider.
  switch (r.state) {
    case mpa::MediaRemoteState::kMediaReady:
      out.status = "ready";
      out.delivered_output = true;
      out.payload = r.payload.payload;
      out.payload_is_url = r.payload.kind == mpa::PayloadKind::kUrl;
      out.payload_mime_type = r.payload.mime_type;
      break;
    case mpa::MediaRemoteState::kSubmitted:
      out.status = "pending";
      break;
    case mpa::MediaRemoteState::kRunning:
      out.status = "running";
      break;
    case mpa::MediaRemoteState::kFailed:
      out.status = "failed";
      break;
    case mpa::MediaRemoteState::kCancelled:
      out.status = "cancelled";
      break;
  }
  return out;
}

Result<RemoteMediaPoll> MediaProviderAdapters::poll_remote_media_task(
    std::string_view remote_id, const MediaProviderRoute& route, std::string_view protocol) const {
  // Two protocol names mean video outright; for any other name the model id decides. The result
  // matters because the protocol is classified again from it and the driver polls accordingly.
  const bool is_video = protocol == "MockSeedance" || protocol == "VolcengineContentGeneration" ||
                        config::media_kind_for_model_id(route.model) == "video";
  const mpa::MediaRouteProtocol p = mpa::classify_media_route_protocol(is_video, route);
  NUVRA_TRY_LET(mpa::MediaPollOutcome outcome,
                mpa::poll_remote_media_task(p, is_video, route, remote_id));
  RemoteMediaPoll poll;
  poll.answer = outcome.provider_response;
  // A failed or cancelled remote task becomes an error, so a returned poll is either still pending
  // or completed. Callers need not look for a third case.
  if (outcome.poll_class == mpa::MediaPollClass::kFailed ||
      outcome.poll_class == mpa::MediaPollClass::kCancelled)
    return fail("{}", outcome.error_message.value_or("远端媒体任务失败"));
  poll.pending = outcome.poll_class != mpa::MediaPollClass::kCompleted;
  if (outcome.payload.kind == mpa::PayloadKind::kUrl) poll.artifact_url = outcome.payload.payload;
  return poll;
}

// The slot is read on every call, so a newly installed set takes effect at the next call, even
// between two steps of a running submission. The built-in object is a static and lives until the
// program ends.
const MediaProviderAdapters& media_provider_adapters() {
  static const MediaProviderAdapters kBuiltIn;
  const MediaProviderAdapters* installed = installed_adapters().load();
  return installed ? *installed : kBuiltIn;
}
// Passing null restores the built-in set. The previous pointer is simply replaced, not deleted.
void install_media_provider_adapters(const MediaProviderAdapters* adapters) {
  installed_adapters().store(adapters);
}

// Dresses a result that arrived with the submission as a completed poll, so immediate and polled
// results both go through apply_media_poll_outcome. Without a payload the poll keeps its default
// payload fields, and that function decides what follows.
Result<wc::MediaJobRecord> MediaOutputCompletion::complete_media_job_output(
    const ProviderOutcome& outcome, const wc::MediaJobRecord& job, const MediaProviderRoute& route,
    MediaKind kind, const std::optional<wc::MediaJobRecoveryLease>& lease) const {
  mpa::MediaPollOutcome poll;
  poll.poll_class = mpa::MediaPollClass::kCompleted;
  if (outcome.payload) {
    poll.payload.kind = outcome.payload_is_url ? mpa::PayloadKind::kUrl : mpa::PayloadKind::kBase64;
    poll.payload.payload = *outcome.payload;
    poll.payload.mime_type = outcome.payload_mime_type;
  }
  poll.remote_id = outcome.remote_id;
  poll.remote_status = outcome.remote_status;
  poll.provider_response = outcome.provider_response;
  return apply_media_poll_outcome(lease, job, route, kind == MediaKind::kVideo, poll);
}
const MediaOutputCompletion& media_output_completion() {
  static const MediaOutputCompletion kBuiltIn;
  const MediaOutputCompletion* installed = installed_completion().load();
  return installed ? *installed : kBuiltIn;
}
void install_media_output_completion(const MediaOutputCompletion* completion) {
  installed_completion().store(completion);
}

// True for errors after which the provider may have the request and may be working on it. Several
// rules hang on this: no failover, no claimed remote status, and no message saying that nothing
// was created. A new reason code with the same doubt belongs in this list.
bool classify_provider_submit_error(const ProviderError& error) {
  const std::string_view r = error.reason_code;
  return r == "provider_submit_timeout" || r == "provider_submit_transport_error" ||
         r == "provider_response_read_failed" || r == "media_submission_pending_verification";
}

// Uncertain deliveries are ruled out first, because they often have no HTTP status and would
// otherwise pass the next test and risk creating the media twice. After that, no status, 500 and
// up, or a listed code allows the next route: 503 and 429 do, 400 does not, and a timeout does
// not.
bool provider_error_allows_failover(const ProviderError& error) {
  if (classify_provider_submit_error(error)) return false;
  return !error.http_status || *error.http_status > 499 ||
         is_listed_failover_status(*error.http_status);
}

bj::object media_provider_attempt_json(const MediaProviderRoute& route, std::uint32_t attempt,
                                       std::string_view outcome, const ProviderError* error,
                                       const std::optional<std::string>& remote_id,
                                       const std::optional<std::string>& remote_status,
                                       std::optional<bool> remote_work_created) {
  // Null means that there was no error to judge, which differs from false, an error that forbids
  // another route.
  bj::value retryable = nullptr;
  if (error) retryable = provider_error_allows_failover(*error);
  // A submission that may have reached the provider says nothing about the remote side.
  const bool uncertain = error && classify_provider_submit_error(*error);
  return bj::object{
      {"attempt", attempt},
      {"providerId", route.provider_id},
      {"modelId", route.model},
      {"routeId", route.route_id},
      {"outcome", outcome},
      {"httpStatus",
       error && error->http_status ? bj::value(*error->http_status) : bj::value(nullptr)},
      {"reasonCode", error ? bj::value(error->reason_code) : bj::value(nullptr)},
      {"error",
       error ? bj::value(redact_secrets_and_truncate(error->message, 600)) : bj::value(nullptr)},
      {"retryable", retryable},
      {"remoteId", text_or_null(remote_id)},
      {"remoteStatus", uncertain ? bj::value(nullptr) : text_or_null(remote_status)},
      {"remoteWorkCreated",
       uncertain || !remote_work_created ? bj::value(nullptr) : bj::value(*remote_work_created)}};
}

bj::object media_route_candidate_json(const MediaProviderRoute& route) {
  return bj::object{
      {"providerId", route.provider_id},     {"modelId", route.model},
      {"api", text_or_null(route.api_type)}, {"routeId", route.route_id},
      {"bindingId", route.binding_id},       {"executionTargetId", route.execution_target_id}};
}

// Summarises the whole selection: every candidate in order, the attempts made, and the route
// finally used. A null selected pointer gives null in the three selected fields. Failover counts
// as enabled from two candidates on.
bj::object media_provider_failover_json(const std::vector<MediaProviderRoute>& candidates,
                                        const bj::array& attempts,
                                        const MediaProviderRoute* selected) {
  bj::array listed;
  for (const MediaProviderRoute& c : candidates) listed.push_back(media_route_candidate_json(c));
  auto chosen = [&](const std::string MediaProviderRoute::*member) {
    return selected ? bj::value(selected->*member) : bj::value(nullptr);
  };
  return bj::object{{"schemaVersion", 1},
                    {"enabled", candidates.size() > 1},
                    {"candidateCount", candidates.size()},
                    {"selectedProviderId", chosen(&MediaProviderRoute::provider_id)},
                    {"selectedModelId", chosen(&MediaProviderRoute::model)},
                    {"selectedRouteId", chosen(&MediaProviderRoute::route_id)},
                    {"candidates", std::move(listed)},
                    {"attempts", attempts}};
}

// Picks the text shown to the user, and the order of the tests matters: the specific reason codes
// come before the general HTTP ranges, and the warning about an unknown remote state is what
// remains at the end.
std::string media_provider_failure_message(MediaKind kind, const MediaProviderRoute& route,
                                  const ProviderError& error, bool managed_gateway) {
  const std::string_view word = kind == MediaKind::kVideo ? "视频生成" : "图片生成";
  if (managed_gateway && error.reason_code == "provider_token_quota_insufficient") {
    return "当前设备授权额度不足以提交此请求，账户余额可能仍然充足。请同步 Nuvra "
           "默认模型服务后重试；"
           "若仍失败，请联系支持检查设备额度策略。";
  }
  if (managed_gateway && error.reason_code == "provider_pricing_unavailable") {
    return fmt::format(
        "模型 {} "
        "尚未完成服务定价，当前未创建内容，也不会扣除积分。请稍后重试或选择另一个可用模型。",
        route.model);
  }
  // Projection fails before the provider is called. Without this early return the error, which has
  // no HTTP status, would end in the final message about a missing receipt.
  if (error.reason_code == "video_reference_projection_unavailable") return error.message;
  const bool maybe_delivered = classify_provider_submit_error(error);
  // An uncertain delivery skips this block even when it has a status. A response that broke off
  // after a 200 would otherwise return here as an ordinary message, and the 5xx texts would assert
  // that no content was created.
  if (error.http_status && !maybe_delivered) {
    if (*error.http_status <= 499) return error.message;
    if (managed_gateway) {
      return fmt::format(
          "{}服务暂时不可用（模型 {}，HTTP {}）。此次未创建内容；请稍后重试。若持续失败，"
          "请检查 Nuvra 账号连接或选择另一个可用模型。",
          word, route.model, *error.http_status);
    }
    return fmt::format(
        "{}服务暂时不可用（模型 {}，HTTP {}）。此次未创建内容；请稍后重试。若持续失败，"
        "请在工作台选择另一个已配置的{}模型，或检查该模型路由。",
        word, route.model, *error.http_status, word);
  }
  if (!error.http_status) {
    // Errors that explain themselves and have no HTTP status; the user sees their own text instead
    // of the warning about possible remote work and charges.
    for (std::string_view own : {"media_request_too_large", "invalid_h3_reference_inputs",
                                 "reference_video_unsupported", "reference_image_unsupported"}) {
      if (error.reason_code == own) return error.message;
    }
  }
  return fmt::format(
      "{}请求未收到服务回执（模型 {}）。无法确认远端任务是否已创建或计费；请先核对任务"
      "与用量记录，再决定是否重试。",
      word, route.model);
}

Status write_media_attempt_checkpoint(const std::optional<wc::MediaJobRecoveryLease>& lease,
                                      std::string_view job_id, const MediaProviderRoute& route,
                                      MediaKind kind, const bj::value& request_metadata) {
  // The checkpoint is a closed record: only its own keys, or recovery cannot read it back.
  return record_media_submission_route(lease, job_id, route, kind == MediaKind::kVideo,
                                       request_metadata);
}

// Converts a stored job to the artifact record callers receive. It requires an image or video
// capability and an artifact id; absent storage is allowed, but storage or a preview that cannot
// be read is an error, not a silent gap.
Result<wc::MediaArtifactRecord> media_artifact_record_from_job(const wc::MediaJobRecord& job) {
  const std::string_view capability = trim(job.capability_id);
  if (capability != "image.generate" && capability != "video.generate") {
    return fail("暂不支持的媒体能力: {}", capability);
  }
  if (!job.artifact_id) return fail("media_artifact_missing");
  wc::MediaArtifactRecord r;
  if (job.storage) {
    auto storage = wc::read_artifact_storage(*job.storage);
    if (!storage) return fail("media_storage_invalid");
    r.storage = std::move(*storage);
  }
  auto preview = wc::read_artifact_preview(job.preview);
  if (!preview) return fail("media_preview_invalid");
  r.preview = std::move(*preview);
  r.id = *job.artifact_id;
  r.kind = job.kind;
  r.capability_id = job.capability_id;
  r.status = job.status;
  r.display_state = job.display_state;
  r.provenance = {job.run_id,
                  job.capability_id,
                  job.provider_id.value_or(""),
                  job.binding_id.value_or(""),
                  job.execution_target_id.value_or(""),
                  job.route_id,
                  job.role_id,
                  job.project_id};
  r.created_at = job.created_at;
  // Chosen from the capability alone, not from job.status. The submission path calls this only
  // after the completion step has succeeded, which is what makes the wording fit.
  r.message = capability == "video.generate" ? "视频已生成" : "图片已生成";
  r.metadata = job.metadata;
  return r;
}

// Tries the candidates in order until one gives an outcome to keep or an error forbids going on,
// then settles the job once. The inner loop repeats a candidate only after its managed credential
// was renewed. Each pass projects the inputs, writes the checkpoint, calls the provider and
// records the attempt, in that order.
std::expected<wc::MediaArtifactRecord, MediaSubmissionError> submit_media_job_to_providers(
    MediaSubmissionContext ctx) {
  bj::array attempts;
  std::optional<Accepted> accepted;
  std::optional<LastError> last;
  const std::size_t n = ctx.candidates.size();
  for (std::size_t i = 0; i < n && !accepted; ++i) {
    MediaProviderRoute route = ctx.candidates[i];
    // Reset for each candidate, so each may renew at most once. When failover is not allowed,
    // renewal is off as well.
    bool renewal_available = ctx.failover_allowed;
    const bool more = i + 1 < n;
    while (true) {
      // Numbers run through the whole submission, not per candidate. If the first route gets a
      // 401, is renewed and then gets a 503, those are attempts 1 and 2, and the second candidate
      // starts at 3.
      const auto attempt_number = static_cast<std::uint32_t>(attempts.size() + 1);
      // A copy per route: the next candidate starts again from the unprojected inputs.
      Result<std::vector<ProviderInputAsset>> projected =
          ctx.project_inputs ? ctx.project_inputs(route, ctx.input_assets)
                             : Result<std::vector<ProviderInputAsset>>(ctx.input_assets);
      if (!projected) {
        const ProviderError error{"video_reference_projection_unavailable",
                                  projected.error().text(), std::nullopt};
        // Nothing was sent, so the attempt says that no remote work was created. A projection
        // failure concerns this route only, and the next candidate is still tried.
        attempts.push_back(media_provider_attempt_json(route, attempt_number, "failed", &error,
                                                       std::nullopt, std::nullopt, false));
        // Kept only for the final candidate, as a later one would bring its own result or error.
        if (!more) last = LastError{route, error};
        break;
      }
      const std::string protocol =
          media_provider_adapters().classify_media_route_protocol(ctx.kind, route);
      const bj::object metadata = request_metadata(ctx, route, *projected);
      // Before every call: after a crash the job names the route that was in flight.
      if (Status checkpoint =
              write_media_attempt_checkpoint(ctx.lease, ctx.job_id, route, ctx.kind, metadata);
          !checkpoint) {
        return plain(checkpoint.error().text());
      }
      bj::array calls;
      const ProviderSubmitCall call{ctx.prompt,  *projected, ctx.job_id, route,
                                    ctx.request, protocol,   ctx.kind};
      auto submitted = media_provider_adapters().submit_media_to_provider(call, calls);
      bj::object record =
          submitted
              ? media_provider_attempt_json(
                    route, attempt_number, submitted->status, nullptr, submitted->remote_id,
                    submitted->remote_status,
                    submitted->remote_id.has_value() || submitted->delivered_output)
              : media_provider_attempt_json(route, attempt_number, "failed", &submitted.error(),
                                            std::nullopt, std::nullopt, false);
      // Overrides what the attempt record derived from the absent remote id: whether remote work
      // exists is unknown, not false, and the submission must not be repeated.
      if (submitted && submitted->remote_status == "submission_unconfirmed") {
        record["remoteWorkCreated"] = nullptr;
        record["retryable"] = false;
      }
      record["calls"] = std::move(calls);
      attempts.push_back(std::move(record));

      if (submitted) {
        const ProviderOutcome& o = *submitted;
        const bj::value* retryable_flag =
            o.provider_response.is_object()
                ? o.provider_response.as_object().if_contains("isRetryable")
                : nullptr;
        // Only an explicit isRetryable of false counts as final. A missing flag or one of another
        // type leaves the decision to the other conditions.
        const bool declared_final =
            retryable_flag && retryable_flag->is_bool() && !retryable_flag->as_bool();
        // Another route is tried only if the provider neither delivered anything nor named a
        // remote task, since either could mean the media gets made twice. With two candidates, a
        // bare "failed" from the first moves on; the same answer from the second is accepted and
        // settled as a failed job.
        const bool fails_over = !o.delivered_output && !o.remote_id &&
                                (o.status == "failed" || o.status == "cancelled") &&
                                !declared_final && more;
        if (!fails_over) accepted = Accepted{route, *submitted, std::move(*projected)};
        break;
      }
      const ProviderError& error = submitted.error();
      // Has to come before the general failover test, because 401 is itself a failover status and
      // would send the job to the next candidate without trying a fresh credential.
      if (ctx.managed_gateway && route.provider_id == "velkora" && error.http_status == 401 &&
          renewal_available) {
        // Cleared before renewing, so a second 401 on the new credential falls through to the
        // failover test instead of looping forever.
        renewal_available = false;
        Status renewed = ctx.renew_managed_credentials
                             ? ctx.renew_managed_credentials()
                             : fail("managed credential renewal is not available");
        if (!renewed) {
          // The 401 is set deliberately: media_provider_failure_message returns the error's own
          // text for statuses up to 499, so the user reads about the credential. Remaining
          // candidates are not tried.
          last = LastError{route,
                           {"managed_credential_refresh_failed",
                            "Nuvra Cloud 设备凭证刷新失败: " +
                                redact_secrets_and_truncate(renewed.error().text(), 300),
                            401}};
          return settle_without_outcome(ctx, last, attempts);
        }
        if (!ctx.load_app_config) return plain("the application configuration cannot be read");
        auto app_config = ctx.load_app_config();
        if (!app_config) return plain(app_config.error().text());
        // Candidates are resolved again so that the route reflects the configuration as it is
        // after renewal. A missing resolver or a failed resolution leaves no match, and the
        // original 401 is then handled by the failover test below.
        auto again =
            ctx.resolve_candidates
                ? ctx.resolve_candidates(*app_config)
                : Result<std::vector<MediaProviderRoute>>(std::vector<MediaProviderRoute>());
        const MediaProviderRoute* same = nullptr;
        if (again) {
          for (const MediaProviderRoute& c : *again) {
            // Compared by provider and model only, since route or binding ids may differ in the
            // new list. The first match wins.
            if (c.provider_id == route.provider_id && c.model == route.model) {
              same = &c;
              break;
            }
          }
        }
        // The same provider and model once more; the failed attempt stays in the list.
        if (same) {
          // Copies the entry before the new list goes out of scope. Only the local route changes,
          // so ctx.candidates still lists the original routes, and the next pass projects the
          // inputs and writes the checkpoint again for the new one.
          route = *same;
          continue;
        }
      }
      // Settles at once when the error rules out another route or none is left. Otherwise the
      // break leaves only the inner loop and the next candidate begins.
      if (!provider_error_allows_failover(error) || !more) {
        last = LastError{route, error};
        return settle_without_outcome(ctx, last, attempts);
      }
      break;
    }
  }
  if (accepted) return settle_outcome(ctx, std::move(*accepted), attempts);
  // Reached when the last candidate failed in projection, or when there were no candidates and
  // last is still empty.
  return settle_without_outcome(ctx, last, attempts);
}

}  // namespace nuvra::commands::capability_runtime
