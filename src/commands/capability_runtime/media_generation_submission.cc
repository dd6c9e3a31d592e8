// The media generation road up to the provider submission, and the lease held around it.
#include "commands/capability_runtime/media_generation_submission.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "commands/capability_runtime/character_preview.h"
#include "commands/capability_runtime/media_input_assets.h"
#include "commands/capability_runtime/media_input_projection.h"
#include "commands/capability_runtime/media_lifecycle.h"
#include "commands/capability_runtime/media_provider_adapter/media_request.h"
#include "commands/capability_runtime/media_source_checks.h"
#include "commands/capability_runtime/media_submission.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "commands/config/app_config.h"
#include "commands/config/managed_catalog_cache.h"
#include "commands/config/media_materials.h"
#include "commands/config/media_requests.h"
#include "commands/config/media_route_kinds.h"
#include "commands/config/video_references.h"
#include "commands/workflow/media_recovery.h"
#include "domain/company/company_service.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/board_production_source.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/media_records/media_offers.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_helpers.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
namespace mr = domain::media_records;
namespace mpa = media_provider_adapter;
using config::GenerateMediaArtifactInput;
using config::MediaProviderRoute;

// Null means that nothing was installed. The slot doesn't own the object, and it is atomic because
// installing and reading may happen on different threads.
std::atomic<const BoardContextSnapshots*>& installed_snapshots() {
  static std::atomic<const BoardContextSnapshots*> slot{nullptr};
  return slot;
}

}  // namespace

// Builds the value that is checked against a saved board snapshot, so the key names and nulls here
// are part of what is compared. The context uses snake_case keys, unlike the camelCase ones in
// media_request_context_json; the two shapes are not interchangeable.
bj::value board_context_media_input(const GenerateMediaArtifactInput& request,
                                    const std::optional<MediaRequestContext>& context) {
  bj::value input = to_json_value(request);
  // The reference points to the snapshot and carries its sha256, so it is taken out of the input
  // that is checked against that snapshot.
  input.as_object().erase("boardContextRef");
  // Without a context the key v2Context is still written, with null as its value.
  bj::value v2 = nullptr;
  if (context) {
    const MediaRequestContext& c = *context;
    v2 = bj::object{
        {"character_preview", c.character_preview ? to_json_value(*c.character_preview) : nullptr},
        {"profile_id", c.profile_id},
        {"original_prompt", c.original_prompt},
        {"offer_id", text_or_null(c.offer_id)},
        {"media_source_kind", text_or_null(c.media_source_kind)},
        {"character_usage", c.character_usage ? to_json_value(*c.character_usage) : nullptr},
        {"workflow_context", c.workflow_context ? to_json_value(*c.workflow_context) : nullptr}};
  }
  return bj::object{{"input", std::move(input)}, {"v2Context", std::move(v2)}};
}

namespace {

// Case and outer spaces of the provider id are ignored, which works as long as the constant itself
// is lower case.
bool is_managed_gateway_route(const MediaProviderRoute& route) {
  return ascii_lowercase(trim(route.provider_id)) == kManagedGatewayProviderId;
}
// The worker finds such a job's provider task by its own id even before a remote id is stored:
// a video on the managed gateway, or an image sent to its cloud endpoint.
bool recovers_by_client_request(MediaKind kind, const MediaProviderRoute& route) {
  // For a video the provider id alone decides. For an image the base URL counts as well, because
  // the same provider may be reached at another endpoint.
  if (kind == MediaKind::kVideo) return is_managed_gateway_route(route);
  return config::is_velkora_cloud_endpoint(route.provider_id, route.base_url);
}

bool references_video(const std::vector<ProviderInputAsset>& assets) {
  return std::any_of(assets.begin(), assets.end(),
                     [](const ProviderInputAsset& a) { return a.kind == "video"; });
}

bool forwards_video_references(const MediaProviderRoute& route) {
  return mpa::route_forwards_video_references(mpa::classify_media_route_protocol(true, route), true,
                                              route);
}

// Describes the job before any output exists, so the media type is assumed from the kind, and an
// unknown duration is written as null.
bj::object preview_of(MediaKind kind, std::optional<std::uint32_t> duration) {
  const bool video = kind == MediaKind::kVideo;
  return bj::object{{"mode", video ? "video" : "image"},
                    {"mediaType", video ? "video/mp4" : "image/png"},
                    {"title", video ? "视频生成中" : "图片生成中"},
                    {"durationSeconds", duration ? bj::value(*duration) : bj::value(nullptr)}};
}

// Opens its own connection for each call, so none is held during the long waits between renewals.
// A database that can't be opened therefore counts as a failed renewal, which ends the wait in
// submit_under_lease.
Status renew_lease(const wc::MediaJobRecoveryLease& lease) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return wc::renew_media_job_recovery_lease(db, lease, wc::kMediaJobLeaseSeconds);
}
Status release_lease(const wc::MediaJobRecoveryLease& lease) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return wc::release_media_job_recovery_lease(db, lease);
}

// Kept in milliseconds so that tests can shorten it. The waiting loop loads it anew each round, so
// a change takes effect with the next wait.
std::atomic<std::int64_t>& renew_period_ms() {
  static std::atomic<std::int64_t> ms{kSubmissionLeaseRenewSeconds * 1000};
  return ms;
}

using SubmissionOutcome = std::expected<wc::MediaArtifactRecord, MediaSubmissionError>;

// The provider submission as blocking work of the shared runtime while this thread renews the
// lease every 20 s. A failed renewal leaves the submission behind (it keeps its own copy of
// everything) and answers the renewal's error; being the runtime's, the submission left behind
// is still awaited by the program's stop instead of running on into the exit.
Result<wc::MediaArtifactRecord> submit_under_lease(MediaSubmissionContext ctx,
                                                   const wc::MediaJobRecoveryLease& lease) {
  // Shared by the waiting thread and the completion callback, and held through a shared_ptr. After
  // a failed renewal the waiter returns first, and the callback must still have something valid to
  // write to.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<SubmissionOutcome> outcome;
  };
  auto shared = std::make_shared<Shared>();
  (void)run_blocking(
      runtime::Runtime::shared(), "media_generation_submission",
      [ctx = std::move(ctx)]() mutable -> Result<SubmissionOutcome> {
        // The closure owns the context and moves it on, which needs `mutable` and means that the
        // work can run once.
        return submit_media_job_to_providers(std::move(ctx));
      },
      [shared](Result<SubmissionOutcome> ran) {
        // Refused because the program is stopping: nothing was sent.
        SubmissionOutcome outcome =
            ran ? std::move(*ran)
                : SubmissionOutcome(std::unexpect, MediaSubmissionError{ran.error().text()});
        // The outcome is set under the mutex, so it can't slip in between the waiter's check of
        // the condition and its going to sleep, which would lose the wake-up until the next
        // timeout.
        std::lock_guard lock(shared->mutex);
        shared->outcome = std::move(outcome);
        shared->done.notify_all();
      });
  std::optional<Error> renewal_error;
  {
    std::unique_lock lock(shared->mutex);
    // wait_for answers true once the outcome is there and false when the period ran out, which is
    // when a renewal is due. With a period of 20 s, a submission of 50 s is renewed after about 20
    // s and 40 s.
    while (!shared->outcome) {
      if (shared->done.wait_for(lock, std::chrono::milliseconds(renew_period_ms().load()),
                                [&] { return shared->outcome.has_value(); })) {
        break;
      }
      // The mutex is free during the database work, because the callback needs it to deliver the
      // outcome.
      lock.unlock();
      Status renewed = renew_lease(lease);
      lock.lock();
      // The outcome may have arrived while the mutex was free. In that case a failed renewal no
      // longer matters, and the loop ends with the outcome.
      if (!renewed && !shared->outcome) {
        renewal_error = renewed.error();
        break;
      }
    }
  }
  // The result of this release is dropped on purpose: the caller should see the renewal's error,
  // which came first. The outcome of the submission is no longer read by anyone here.
  if (renewal_error) {
    (void)release_lease(lease);
    return fail(std::move(*renewal_error));
  }
  // Without a renewal error the loop ends only when the outcome is set, so the optional holds a
  // value here.
  SubmissionOutcome outcome = [&] {
    std::lock_guard lock(shared->mutex);
    return std::move(*shared->outcome);
  }();
  // Released before the outcome is looked at, so a failed submission gives up its lease too. If
  // the release fails, its error is what the caller gets, even when the submission succeeded.
  if (Status released = release_lease(lease); !released) return fail(released.error());
  if (!outcome) return fail(std::move(outcome.error().text));
  return std::move(*outcome);
}

}  // namespace

// Rebuilds the reference field by field for the domain's own type. The braces fill it by position,
// so their order must follow the declaration there.
Status BoardContextSnapshots::verify_board_context_submission(std::string_view project_id,
                                                              const BoardContextSnapshotRef& ref,
                                                              const bj::value& input) const {
  return domain::design_boards::verify_board_context_submission(
      project_id,
      {ref.schema_version, ref.board_id, ref.generation_node_id, ref.submission_id, ref.sha256},
      input);
}
// Returns the installed object, or else a plain BoardContextSnapshots, whose check is the domain
// call above. Callers therefore need no null test.
const BoardContextSnapshots& board_context_snapshots() {
  static const BoardContextSnapshots kStandIn;
  const BoardContextSnapshots* installed = installed_snapshots().load();
  return installed ? *installed : kStandIn;
}
// Takes no ownership: the object must outlive its use. Passing nullptr brings back the default
// check.
void install_board_context_snapshots(const BoardContextSnapshots* snapshots) {
  installed_snapshots().store(snapshots);
}

// Fetches the managed catalog again and compares the chosen offer with the facts recorded at
// preview. A difference in route, abilities or price refuses the submission. Requests from another
// source pass at once, and so do those without a source kind.
Status check_managed_character_offer(const GenerateMediaArtifactInput& request,
                                     const MediaRequestContext& context) {
  if (context.media_source_kind != kManagedGatewaySourceKind) return ok();
  if (!context.character_preview) {
    return fail("Character generation requires both characterUsage and characterPreview");
  }
  if (!context.offer_id || is_blank(*context.offer_id)) {
    return fail("Managed character generation requires a fixed offer");
  }
  // There are two ways to fail: the lookup itself may return an error, or it may succeed without
  // holding a catalog. Each has its own message.
  NUVRA_TRY_LET(config::CatalogOutcome catalog, config::get_media_catalog_with_defaults());
  if (!catalog) return fail("Managed media catalog is unavailable");
  NUVRA_TRY_LET(mr::MediaCapabilityProjectionEnvelope envelope,
                from_json_value<mr::MediaCapabilityProjectionEnvelope>(*catalog));
  const mr::MediaExecutionOffer* offer = mr::find_managed_media_offer(envelope, *context.offer_id);
  if (!offer) return fail("The previewed media offer is no longer available");
  const mr::MediaOfferSupports& supports = offer->supports;
  // Looks at the request's assets as they stand now, so the character's own references must
  // already have been pinned to the request.
  const bool video_reference =
      request.media_assets &&
      std::any_of(request.media_assets->begin(), request.media_assets->end(),
                  [](const config::MediaInputAsset& a) { return a.kind == "video"; });
  // An offer that doesn't say whether it takes video references is treated as one that doesn't.
  if (video_reference && !supports.reference_video.value_or(false)) {
    return fail("The current media offer does not support video references");
  }
  if (!offer->route_hint) return fail("The current media offer no longer declares a fixed route");
  const mr::MediaOfferRouteHint& route = *offer->route_hint;
  const mr::MediaOfferPricing& pricing = offer->pricing;
  const config::CharacterPreviewOfferFacts& seen = context.character_preview->offer;
  // The previewed ids are wrapped in optionals so that an id missing from the offer differs from
  // an empty one in the preview. Missing ability flags count as false on the offer's side. The
  // picture limit is stricter: an offer without one never matches. A model or price field that was
  // added to the preview facts would have to be compared here too.
  const bool same =
      seen.provider_id == offer->provider_id && seen.model_id == offer->model_id &&
      std::optional<std::string>(seen.route_id) == route.route_id &&
      std::optional<std::string>(seen.binding_id) == route.binding_id &&
      std::optional<std::string>(seen.execution_target_id) == route.execution_target_id &&
      seen.reference_image == supports.reference_image.value_or(false) &&
      seen.character_reference == supports.character_reference.value_or(false) &&
      seen.first_frame == supports.first_frame.value_or(false) &&
      seen.last_frame == supports.last_frame.value_or(false) && supports.max_reference_images &&
      seen.max_reference_images == *supports.max_reference_images &&
      seen.pricing_model == pricing.pricing_model && seen.currency == pricing.currency &&
      seen.amount == pricing.amount && seen.price_version == pricing.price_version &&
      seen.credit_policy_version == pricing.credit_policy_version &&
      seen.unit_label == pricing.unit_label;
  if (!same) {
    return fail(
        "Character model capabilities or pricing changed after preview; preview it again before "
        "submitting");
  }
  return ok();
}

void set_submission_lease_renew_period_for_testing(std::chrono::milliseconds period) {
  // A period of zero or less restores the default. A zero wait would time out at once and renew
  // the lease in a tight loop.
  renew_period_ms().store(period.count() > 0 ? period.count()
                                             : kSubmissionLeaseRenewSeconds * 1000);
}

// Made on the first call and then the same for the life of the process; another run gets another
// id. It goes into the job's metadata as observerInstance, next to the client request id.
const std::string& media_process_instance_id() {
  static const std::string id = new_uuid_v4();
  return id;
}

// Both branches write the same eight keys, so a reader finds each of them whether or not a context
// was given. A new key must be added to both.
bj::object media_request_context_json(const std::optional<MediaRequestContext>& context) {
  if (!context) {
    return bj::object{{"profileId", nullptr},        {"offerId", nullptr},
                      {"mediaSourceKind", nullptr},  {"characterUsage", nullptr},
                      {"characterPreview", nullptr}, {"workflowContext", nullptr},
                      {"originalPrompt", nullptr},   {"effectivePrompt", nullptr}};
  }
  const MediaRequestContext& c = *context;
  return bj::object{
      {"profileId", c.profile_id},
      {"offerId", text_or_null(c.offer_id)},
      {"mediaSourceKind", text_or_null(c.media_source_kind)},
      {"characterUsage", c.character_usage ? to_json_value(*c.character_usage) : nullptr},
      {"characterPreview", c.character_preview ? to_json_value(*c.character_preview) : nullptr},
      {"workflowContext", c.workflow_context ? to_json_value(*c.workflow_context) : nullptr},
      {"originalPrompt", c.original_prompt},
      {"effectivePrompt", nullptr}};
}

namespace {

// A request naming a saved board gets the board's production source; one that carries a
// source has it verified.
Status resolve_previs_production_source(GenerateMediaArtifactInput& request) {
  // Ordinary requests, with neither a reference nor a source, leave here untouched.
  if (!request.previs_source_ref && !request.previs_production_source) return ok();
  domain::design_boards::BoardProductionRequest production;
  production.project_id = request.project_id;
  production.capability_id = request.capability_id;
  production.production_source = request.previs_production_source;
  if (request.previs_source_ref) {
    production.previs_source_ref = *request.previs_source_ref;
  }
  // What counts as submitted input depends on the route: for ComfyUI video it is the paths of the
  // reference_video assets, for other requests the list of reference pictures.
  if (request.capability_id == "video.generate" && request.provider_id == "comfyui") {
    if (request.media_assets) {
      for (const auto& asset : *request.media_assets) {
        if (asset.kind == "video" && asset.role == "reference_video" && asset.path) {
          production.submitted_inputs.push_back(*asset.path);
        }
      }
    }
  } else if (request.reference_image_paths) {
    production.submitted_inputs = *request.reference_image_paths;
  }
  // Works on the local copy, which is moved back after success. On an error the request still has
  // its earlier source.
  NUVRA_TRY(domain::design_boards::resolve_board_production_source(production));
  request.previs_production_source = std::move(production.production_source);
  return ok();
}

}  // namespace

// Runs in three stages: check and complete the request, choose the routes and prepare the inputs,
// then write the job row and submit under a lease. No job row exists until the insert near the
// end, so an error before it leaves no job behind. Later stages rely on changes made by earlier
// ones, so the order of the steps matters.
Result<wc::MediaArtifactRecord> submit_media_generation_request(
    GenerateMediaArtifactInput request, std::optional<MediaRequestContext> context,
    std::optional<std::string> retry_of_job_id, bool allow_route_failover) {
  // Must come first. The steps below fill in the project and add pictures, and the snapshot has to
  // be compared with the request as it was handed in.
  if (request.board_context_ref) {
    if (!request.project_id) return fail("Context snapshot requires project");
    const BoardContextSnapshotRef& ref = *request.board_context_ref;
    // The run id must be the very submission the snapshot was taken for, which ties one snapshot
    // to one run.
    if (!request.run_id || *request.run_id != ref.submission_id) {
      return fail("Board context run mismatch");
    }
    NUVRA_TRY(board_context_snapshots().verify_board_context_submission(
        *request.project_id, ref, board_context_media_input(request, context)));
  }
  NUVRA_TRY_LET(config::MediaCapabilityKind capability,
                config::parse_media_capability_kind(request.capability_id));
  const MediaKind kind =
      capability == config::MediaCapabilityKind::kVideo ? MediaKind::kVideo : MediaKind::kImage;
  if (is_blank(request.prompt)) return fail("媒体生成提示词不能为空");
  // Sees the project id and the reference pictures as the caller gave them, because the resolved
  // project, the material sets and the character's pictures come in further down.
  NUVRA_TRY(resolve_previs_production_source(request));
  {
    // A view into request.project_id, which is overwritten two lines later. The resolved id is a
    // string of its own, so it doesn't depend on the old text.
    std::optional<std::string_view> given;
    if (request.project_id) given = *request.project_id;
    NUVRA_TRY_LET(std::string project, domain::company::resolve_request_project_id(given));
    request.project_id = std::move(project);
  }
  const bool has_usage = context && context->character_usage.has_value();
  const bool has_preview = context && context->character_preview.has_value();
  // From here on one flag stands for both parts, which is why the code below can dereference the
  // context, the usage and the preview on with_character alone.
  if (has_usage != has_preview) {
    return fail("Character generation requires both characterUsage and characterPreview");
  }
  const bool with_character = has_usage;
  if (with_character) {
    // A legacy selection that only repeats the pinned evidence is dropped.
    NUVRA_TRY_LET(bool repeats, config::check_legacy_material_selection(request.material_selection,
                                                                        *context->character_usage));
    if (repeats) request.material_selection.reset();
  }
  // Source pictures, earlier jobs and material sets, verified and applied in one step.
  NUVRA_TRY(config::apply_media_material_selection(request, media_source_check_services()));
  if (with_character) {
    // The character's pictures join the request here, before the routes are chosen: an image
    // request carrying them is one only a reference-capable route can serve.
    NUVRA_TRY(
        pin_character_submission(request, *context->character_usage, *context->character_preview));
    NUVRA_TRY(check_managed_character_offer(request, *context));
  }
  // The trimmed copy goes to the job and the provider context, while the request keeps the prompt
  // as it was given.
  const std::string prompt(trim(request.prompt));
  NUVRA_TRY_LET(request.output_directory,
                config::resolve_media_output_directory(request.output_directory));
  NUVRA_TRY_LET(bj::value app_config, config::load_app_config(true));

  // Requests from submit_media_generation carry no source kind, so for them the provider id is
  // what marks a managed request.
  const bool managed_requested =
      (context && context->media_source_kind == kManagedGatewaySourceKind) ||
      request.provider_id == kManagedGatewayProviderId;
  // A steady clock isn't moved by changes of the system time, so the difference can't be negative
  // and converts cleanly to the unsigned latency below.
  const auto resolving = std::chrono::steady_clock::now();
  auto resolved = config::managed_media_error(
      config::media_route_candidates(capability, app_config, request), managed_requested);
  if (!resolved) return fail(resolved.error());
  std::vector<MediaProviderRoute> candidates = std::move(*resolved);
  const auto resolution_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - resolving)
                                 .count();
  if (candidates.empty()) return fail("尚未配置可用于媒体生成的 provider");
  // Copied and not referenced, because the candidate list is shrunk and filtered below while this
  // route is still needed.
  const MediaProviderRoute selected = candidates.front();
  if (with_character)
    NUVRA_TRY(check_character_route_unchanged(selected, *context->character_preview));
  // Keeps the first route, which exists since an empty list was refused above. A character was
  // previewed against one route, so failover is off for it even when the caller allows it.
  if (!allow_route_failover || with_character) candidates.resize(1);

  MediaSubmissionContext ctx;
  ctx.kind = kind;
  ctx.failover_allowed = allow_route_failover && !with_character;
  ctx.managed_gateway = is_managed_gateway_route(selected);
  ctx.mode = config::normalize_media_generation_mode(capability, request);
  ctx.media_request_context = media_request_context_json(context);
  ctx.prompt = prompt;
  ctx.primary_route = selected;
  // Image requests only; the references of a video are prepared by the step that follows.
  if (kind == MediaKind::kImage && request.reference_image_paths) {
    for (const std::string& path : *request.reference_image_paths) {
      if (is_blank(path)) continue;
      config::MediaInputAsset asset{
          .kind = "image", .role = "reference_image", .path = std::string(trim(path))};
      NUVRA_TRY_LET(ProviderInputAsset prepared,
                    local_reference_image_asset(asset, asset.role, *asset.path));
      // The media type must be read before the prepared asset is moved into the list below.
      ctx.reference_images.push_back(
          {*asset.path, prepared.media_type.value_or("application/octet-stream")});
      ctx.input_assets.push_back(std::move(prepared));
    }
  }
  NUVRA_TRY_LET(std::vector<config::PreparedVideoReference> references,
                config::prepare_video_reference_inputs(kind == MediaKind::kVideo, request));
  for (config::PreparedVideoReference& reference : references) {
    ctx.input_assets.push_back(video_reference_input_asset(std::move(reference)));
  }
  // Points into the request, so it is valid only until the request is moved into the context
  // further down.
  const bj::value* previs =
      request.previs_production_source ? &*request.previs_production_source : nullptr;
  // A recorded board source on ComfyUI stays with the selected route, with no other route to fall
  // back on.
  if (previs && previs->is_object() && previs->as_object().contains("recording") &&
      selected.provider_id == "comfyui") {
    candidates.resize(1);
  }
  // A video reference goes only where an adapter forwards it; the user's route is never
  // swapped for another one behind their back.
  if (references_video(ctx.input_assets)) {
    // Filters the fallback routes as well, so a later failover can't reach one that would lose the
    // video.
    std::erase_if(candidates, [](const MediaProviderRoute& route) {
      return !forwards_video_references(route);
    });
    // Looks for the selected route among those left. If A was selected but can't forward videos
    // and B can, the list is now just B, and the request is refused instead of going to B.
    const bool kept =
        std::any_of(candidates.begin(), candidates.end(), [&](const MediaProviderRoute& route) {
          return route.route_id == selected.route_id && route.provider_id == selected.provider_id &&
                 route.model == selected.model;
        });
    if (!kept) {
      return fail(
          "The selected video adapter does not support video references. Select a supported H3 "
          "or native Seedance route.");
    }
  }
  // A copy, because the local list is used again for the failover metadata of the job.
  ctx.candidates = candidates;

  // Both ids are made before the row is written, since the telemetry, the metadata and the lease
  // all carry them.
  ctx.artifact_id = "media-" + new_uuid_v4();
  ctx.job_id = "media-job-" + new_uuid_v4();
  const std::string started_at = format_rfc3339_millis(now());
  // The request is empty after this move, and later code reads it through `r`. That reference
  // points into ctx and must not be used once ctx itself is moved at the end.
  ctx.request = std::move(request);
  const GenerateMediaArtifactInput& r = ctx.request;
  // Each route gets the inputs in the form its provider takes; the list itself stays as given
  // for the next candidate.
  ctx.project_inputs = [request = ctx.request, app_config](
                           const MediaProviderRoute& route,
                           const std::vector<ProviderInputAsset>& inputs) {
    // Uses the closure's own copies of the request and the configuration. It runs on the worker,
    // which may outlive this call after a failed renewal.
    return project_provider_input_assets(route, request, inputs, app_config);
  };
  // A managed gateway that refuses the credential: renewed once, then the same provider and
  // model looked up again in the configuration as it now stands.
  ctx.renew_managed_credentials = []() -> Status {
    NUVRA_TRY(cloud_account::renew_managed_model_credentials());
    return ok();
  };
  ctx.load_app_config = [] { return config::load_app_config(true); };
  ctx.resolve_candidates = [capability, request = ctx.request](const bj::value& reloaded) {
    // Searches the reloaded configuration with the same capability and request, so the new
    // candidates meet the same wishes as the first ones.
    return config::media_route_candidates(capability, reloaded, request);
  };
  ctx.route_latency_ms = static_cast<std::uint64_t>(resolution_ms);
  // Reads the ids, the context JSON and the latency, so these must be set by now.
  bj::object telemetry = media_routing_telemetry(kind, selected, r, ctx.media_request_context,
                                                 ctx.job_id, ctx.artifact_id, ctx.route_latency_ms);

  NUVRA_TRY_LET(workflow::RecoveryCheckpoint checkpoint,
                build_recovery_checkpoint(r, selected, kind == MediaKind::kVideo));
  bj::object media_request = media_request_metadata_json(ctx, selected, ctx.input_assets);
  wc::MediaJobRecord job;
  job.id = ctx.job_id;
  job.capability_id = kind == MediaKind::kVideo ? "video.generate" : "image.generate";
  job.kind = kind == MediaKind::kVideo ? "video" : "image";
  // The row says running before a provider has been contacted, so the job can be seen while it is
  // being submitted.
  job.status = "running";
  job.display_state = "running";
  job.prompt = prompt;
  job.provider_id = selected.provider_id;
  job.binding_id = selected.binding_id;
  job.execution_target_id = selected.execution_target_id;
  job.route_id = selected.route_id;
  job.run_id = r.run_id;
  job.role_id = r.role_id;
  job.project_id = r.project_id;
  job.artifact_id = ctx.artifact_id;
  job.preview = preview_of(kind, selected.duration_seconds);
  job.attempt = 1;
  job.started_at = started_at;
  // The job's own id serves as the client request id where a lost task can be found by it; for
  // other routes submissionRecovery is null. The same request description is stored under both
  // mediaRequest and request.
  job.metadata = bj::object{
      {"recoveryCheckpoint", to_json_value(checkpoint)},
      {"retryOfJobId", text_or_null(retry_of_job_id)},
      {"submissionRecovery",
       recovers_by_client_request(kind, selected)
           ? bj::value(bj::object{{"clientRequestId", ctx.job_id},
                                  {"observerInstance", media_process_instance_id()}})
           : bj::value(nullptr)},
      {"mediaRequest", media_request},
      {"request", media_request},
      {"routingTelemetry", std::move(telemetry)},
      {"mediaProviderFailover", media_provider_failover_json(candidates, bj::array{}, &selected)}};
  // A random token for this submission. The row is inserted with it and the lease carries the same
  // one, so renewing and releasing name the owner that was written.
  const std::string owner = new_uuid_v4();
  wc::MediaJobRecord inserted;
  {
    // The connection lives only in this block and is closed before the submission, which can take
    // long.
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_ASSIGN(inserted, wc::insert_media_job(db, std::move(job), owner));
  }
  ctx.created_at = inserted.created_at;
  const wc::MediaJobRecoveryLease lease{ctx.job_id, owner};
  // The submission gets its own copy of the lease, as it may go on after this function has
  // returned.
  ctx.lease = lease;
  return submit_under_lease(std::move(ctx), lease);
}

// Entry for requests without a profile. A context is built only for character requests, under the
// profile name "legacy". Failover is allowed here, though the shared function still turns it off
// for characters.
Result<wc::MediaArtifactRecord> submit_media_generation(GenerateMediaArtifactInput request) {
  const bool has_usage = request.character_usage.has_value();
  const bool has_preview = request.character_preview.has_value();
  // Repeated here because a preview without usage would build no context, and the check in the
  // shared function would then find nothing to refuse.
  if (has_usage != has_preview) {
    return fail("Character generation requires both characterUsage and characterPreview");
  }
  std::optional<MediaRequestContext> context;
  if (has_usage) {
    // Copies the prompt and the character data, because the request itself is moved away right
    // after.
    context = MediaRequestContext{.character_preview = request.character_preview,
                                  .profile_id = "legacy",
                                  .original_prompt = request.prompt,
                                  .character_usage = request.character_usage};
  }
  return submit_media_generation_request(std::move(request), std::move(context), std::nullopt,
                                         true);
}

// Fields that aren't named here, such as the board context, the material selection and the
// character data, stay absent, so a pipeline request takes none of those branches.
GenerateMediaArtifactRequestV2 media_request_of_pipeline(const wc::MediaGenerationRequest& r) {
  GenerateMediaArtifactRequestV2 v2{.capability_id = r.capability_id,
                                    .profile_id = r.profile_id,
                                    .offer_id = r.offer_id,
                                    .media_source_kind = r.media_source_kind,
                                    .prompt = r.prompt,
                                    .negative_prompt = r.negative_prompt,
                                    .role_id = r.role_id,
                                    .project_id = r.project_id,
                                    .cwd = r.working_directory,
                                    .output_directory = r.output_directory,
                                    .output_file_name = r.output_file_name};
  // The pipeline marks a missing run with an empty string, the record with an absent value.
  if (!r.run_id.empty()) v2.run_id = r.run_id;
  // A selection is made when at least one of the five ids is given. Otherwise it stays absent
  // instead of becoming an object without content.
  if (r.provider_id || r.binding_id || r.execution_target_id || r.route_id || r.model_id) {
    v2.selection = MediaExecutionSelection{r.provider_id, r.binding_id, r.execution_target_id,
                                           r.route_id, r.model_id};
  }
  v2.output = r.output;
  v2.references = r.references;
  v2.customizations = r.customization;
  return v2;
}

namespace {

// Lets the workflow pipeline submit through the same validation and submission as other callers.
// It has no state, so a single const instance can serve them all.
class AdmittedMediaPipeline : public wc::MediaPipeline {
 public:
  // The caller's connection is left unused: the submission opens its own for the insert and for
  // each lease call. Errors of both stages are passed on as plain text.
  std::expected<wc::MediaArtifactRecord, std::string> submit_media_generation(
      storage::Connection&, const wc::MediaGenerationRequest& request) const override {
    auto admitted =
        capability_runtime::validate_media_generation_request(media_request_of_pipeline(request));
    if (!admitted) return std::unexpected(admitted.error().text());
    auto record = submit_media_generation_request(std::move(admitted->first),
                                                  std::move(admitted->second), std::nullopt, true);
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
  }
};

}  // namespace

void install_media_generation_pipeline() {
  // Static, so the registered pointer stays valid after this function returns. Calling it again
  // registers the same object.
  static const AdmittedMediaPipeline kPipeline;
  wc::install_media_pipeline(&kPipeline);
}

}  // namespace nuvra::commands::capability_runtime
