/*
 * Registers the invoke commands through which the interface reaches media generation, video
 * planning, board context, local files and the capability catalog. The handlers are small
 * adapters: named JSON arguments are turned into typed parameters, a function from another module
 * does the work, and its result becomes the reply or the error. Commands registered as blocking do
 * that work off the caller's thread. The family at the end hands the invoke layer one function
 * that fills the table, with helpers here and in other modules adding their own groups. The
 * thumbnail command stands apart, as it answers through the resolver itself.
 */
#include "commands/capability_runtime/capability_runtime_commands.h"

#include <limits>
#include <string>
#include <utility>

#include <boost/json/serialize.hpp>

#include "commands/capability_runtime/board_context.h"
#include "commands/capability_runtime/capability_request_validation.h"
#include "commands/capability_runtime/capability_runtime_snapshot.h"
#include "commands/capability_runtime/character_candidate.h"
#include "commands/capability_runtime/character_preview.h"
#include "commands/capability_runtime/image_thumbnail.h"
#include "commands/capability_runtime/local_files.h"
#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/capability_runtime/media_job_curation.h"
#include "commands/capability_runtime/media_job_lifecycle_commands.h"
#include "commands/capability_runtime/media_job_poster.h"
#include "commands/capability_runtime/media_polish.h"
#include "commands/capability_runtime/media_provider/brand_direction.h"
#include "commands/capability_runtime/media_provider/product_profile.h"
#include "commands/capability_runtime/rvml_authoring_command.h"
#include "commands/capability_runtime/video_auto_edit/caption_translation.h"
#include "commands/capability_runtime/video_auto_edit/plan_jobs.h"
#include "commands/capability_runtime/video_auto_edit/planning_run.h"
#include "commands/capability_runtime/video_auto_edit/production_plan.h"
#include "commands/capability_runtime/video_auto_edit/rvml_authoring.h"
#include "commands/config/app_config.h"
#include "commands/delivery_media_readback/delivery_media_readback.h"
#include "commands/workflow/installed_capability_catalog.h"
#include "domain/execution/agent_executor_sources.h"
#include "domain/workflow_capabilities/capability_catalog.h"
#include "domain/workflow_capabilities/computer_use_catalog.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/blocking.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

namespace {

namespace ae = video_auto_edit;

// Turns an absent job into an error that names the id. The get command uses it directly as its
// handler and retry calls it first, so both report an unknown job in the same words.
Result<ae::VideoAutoEditPlanJobRecord> plan_job(const std::string& job_id) {
  if (auto job = ae::read_auto_edit_plan_job(job_id)) return std::move(*job);
  return fail("Video auto edit plan job not found: {}", job_id);
}

Status register_board_context_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "prepare_board_context_snapshot", "prepare_board_context_snapshot",
      [](const PrepareBoardContextSnapshotInput& input) -> Result<BoardContextSnapshotRef> {
        // Comes before the preparation, so that a read-only refusal ends the command with no work
        // begun.
        NUVRA_TRY(storage::guard_read_only_write("board_context.prepare"));
        return prepare_board_context_snapshot(input);
      },
      invoke::record_arg_keeping_doubled_member("input", "request",
                                                &PrepareBoardContextSnapshotInput::request_text)));
  // This read and the next go without the read-only guard that the preparation needs.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "read_board_context_snapshot", "read_board_context_snapshot",
      [](const std::string& project_id, const BoardContextSnapshotRef& reference) {
        return read_board_context_snapshot(project_id, reference);
      },
      json_arg<std::string>("projectId"), json_arg<BoardContextSnapshotRef>("reference")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_board_context_audio_receipt", "get_board_context_audio_receipt",
      [](const std::string& project_id, const BoardContextSnapshotRef& reference) {
        return get_board_context_audio_receipt(project_id, reference);
      },
      json_arg<std::string>("projectId"), json_arg<BoardContextSnapshotRef>("reference")));
  return ok();
}

Status register_plan_job_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "translate_video_caption_lines", "translate_video_caption_lines",
      [](const ae::VideoCaptionTranslateInput& input) -> Result<ae::VideoCaptionTranslateResult> {
        auto translated = ae::translate_video_caption_lines(input);
        // The error is passed as an argument, not as the format text, so braces inside it are kept
        // as they are.
        if (!translated) return fail("{}", translated.error());
        return std::move(*translated);
      },
      json_arg<ae::VideoCaptionTranslateInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plan_video_production", "plan_video_production",
      [](const ae::VideoProductionModelPlanInput& input)
          -> Result<ae::VideoProductionModelPlanResult> {
        auto planned = ae::plan_video_production(input);
        if (!planned) return fail("{}", planned.error());
        return std::move(*planned);
      },
      json_arg<ae::VideoProductionModelPlanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "author_video_rvml", "author_video_rvml",
      [](const ae::VideoRvmlAuthoringInput& input) {
        return author_video_rvml_with_refresh(input, default_rvml_authoring_services());
      },
      json_arg<ae::VideoRvmlAuthoringInput>("input")));
  // The same run a plan job does, answered at once; nothing is stored.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plan_video_auto_edit", "plan_video_auto_edit",
      [](const ae::VideoAutoEditModelPlanInput& input) -> Result<ae::VideoAutoEditModelPlanResult> {
        auto planned = ae::run_auto_edit_plan(input.request);
        if (!planned) return fail("{}", planned.error());
        return std::move(*planned);
      },
      json_arg<ae::VideoAutoEditModelPlanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "start_video_auto_edit_plan_job", "start_video_auto_edit_plan_job",
      [](ae::VideoAutoEditModelPlanInput input) {
        // The input is taken by value so that the request can be moved into the new job instead of
        // copied.
        return ae::create_auto_edit_plan_job(std::move(input.request));
      },
      json_arg<ae::VideoAutoEditModelPlanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_video_auto_edit_plan_jobs", "list_video_auto_edit_plan_jobs",
      [](const std::optional<ae::JobHistoryPage>& page) {
        // An absent page goes on as an empty optional; what that means is left to the listing
        // function.
        return ae::list_auto_edit_plan_jobs(page);
      },
      json_arg<std::optional<ae::JobHistoryPage>>("page")));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_video_auto_edit_plan_job",
                                         "get_video_auto_edit_plan_job", plan_job,
                                         json_arg<std::string>("jobId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "cancel_video_auto_edit_plan_job", "cancel_video_auto_edit_plan_job",
      [](const std::string& job_id) -> Result<ae::VideoAutoEditPlanJobRecord> {
        // An empty result means that no such job was found, and gives the same words as plan_job.
        if (auto job = ae::cancel_auto_edit_plan_job(job_id)) return std::move(*job);
        return fail("Video auto edit plan job not found: {}", job_id);
      },
      json_arg<std::string>("jobId")));
  // A retry is a new job; the retried one stays as it was.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "retry_video_auto_edit_plan_job", "retry_video_auto_edit_plan_job",
      [](const std::string& job_id) -> Result<ae::VideoAutoEditPlanJobRecord> {
        NUVRA_TRY_LET(ae::VideoAutoEditPlanJobRecord failed, plan_job(job_id));
        // Only a failed job may be retried, and the status is tested first: a job in another
        // status is refused for that, before its retryable flag is looked at.
        if (failed.status != "failed") {
          return fail("Video auto edit plan job is not retryable from status {}.", failed.status);
        }
        // A failure without an error code is reported as planner.non_retryable.
        if (!failed.retryable) {
          return fail("Video auto edit plan job is not retryable: {}.",
                      failed.error_code.value_or("planner.non_retryable"));
        }
        // Adding one to the largest 32-bit value, 4294967295, would wrap to 0, so the count stops
        // there.
        const std::uint32_t attempt = failed.attempt == std::numeric_limits<std::uint32_t>::max()
                                          ? failed.attempt
                                          : failed.attempt + 1;
        // The floor of 2 keeps a retry from looking like a first run: a stored 0 becomes 1 above
        // and 2 here, 1 becomes 2, and 3 becomes 4. The request is moved out of this handler's own
        // copy of the record, and the old job's id goes along as the second argument.
        return ae::create_auto_edit_plan_job(std::move(failed.request), job_id,
                                             std::max<std::uint32_t>(attempt, 2));
      },
      json_arg<std::string>("jobId")));
  return ok();
}

Status register_local_file_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // The three functions share one signature, so one lambda shape serves them. The function pointer
  // is captured by value because the loop variable is gone by the time the command runs.
  for (auto [name, body] : {std::pair{"open_local_path", &open_local_path},
                            std::pair{"reveal_local_path", &reveal_local_path},
                            std::pair{"open_deliverable_file", &open_deliverable_file}}) {
    NUVRA_TRY(invoke::add_blocking_command(
        table, name, name, [body](const std::string& path) { return body(path); },
        json_arg<std::string>("path")));
  }
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_deliverable_open_apps", "list_deliverable_open_apps",
      [](const std::string& path) { return list_deliverable_open_apps(path); },
      json_arg<std::string>("path")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "open_deliverable_file_with", "open_deliverable_file_with",
      [](const std::string& path, const std::string& app_path) {
        return open_deliverable_file_with(path, app_path);
      },
      json_arg<std::string>("path"), json_arg<std::string>("appPath")));
  // Arguments are matched to parameters by position. Both paths are strings, so swapping the two
  // json_arg entries would still compile and would copy in the wrong direction.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "copy_local_file_to_path", "copy_local_file_to_path",
      [](const std::string& source, const std::string& destination) {
        return copy_local_file_to_path(source, destination);
      },
      json_arg<std::string>("sourcePath"), json_arg<std::string>("destinationPath")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "read_local_text_preview", "read_local_text_preview",
      [](const std::string& path) { return read_local_text_preview(path); },
      json_arg<std::string>("path")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "read_local_image_preview_data_url", "read_local_image_preview_data_url",
      [](const std::string& path, const std::optional<std::string>& mime_type) {
        return read_local_image_preview_data_url(path, mime_type);
      },
      json_arg<std::string>("path"), json_arg<std::optional<std::string>>("mimeType")));
  return ok();
}

// Failures reach the interface as {"code","message"}, never as a bare text.
void read_local_image_thumbnail_data_url(invoke::Invocation&& invocation) {
  // A bad path is answered here, while the invocation still holds the resolver; further down it is
  // moved into the completion callback.
  auto path = invoke::arg<std::string>(invocation, "path");
  if (!path) {
    invocation.resolver.reject(path.error().text());
    return;
  }
  std::filesystem::path cache;
  // Without a data directory the cache path stays empty and the thumbnail is still asked for.
  if (auto data = storage_plane::resolve_data_dir()) cache = *data / "cache" / "image-thumbnails";
  // The work owns its copies of path and cache, and the callback owns the resolver, so neither
  // leans on locals of this function, which may return first.
  run_blocking(
      "read_local_image_thumbnail_data_url",
      [path = std::move(*path), cache] { return image_thumbnail_data_uri(path, cache); },
      [resolver = std::move(invocation.resolver)](auto outcome) mutable {
        // Capturing by reference holds because the lambda is called only within this callback.
        auto reject = [&](std::string code, std::string message) {
          resolver.reject_json(boost::json::serialize(
              boost::json::object{{"code", std::move(code)}, {"message", std::move(message)}}));
        };
        // The outcome has three layers. The outer one is the blocking run itself, whose failure
        // gets the code "io"; the next is the thumbnail's own result, with its own code and
        // message; the innermost is an optional, and an empty one is answered with null, not as an
        // error.
        if (!outcome) {
          reject("io", outcome.error().text());
        } else if (!*outcome) {
          reject(outcome->error().code, outcome->error().message);
        } else if (!**outcome) {
          resolver.resolve("null");
        } else {
          resolver.resolve(boost::json::serialize(boost::json::value(***outcome)));
        }
      });
}

// The catalog with the agent executor sources as they stand now: the detection is read
// without waiting for it, so an unfinished one lists its sources as unknown. An error of the
// catalog is returned as it is.
Result<domain::workflow_capabilities::CapabilityCatalog>
build_capability_catalog_with_executor_sources() {
  NUVRA_TRY_LET(domain::workflow_capabilities::CapabilityCatalog catalog,
                workflow::build_capability_catalog());
  // The sources that the built catalog brings are dropped first; otherwise the fresh ones would be
  // added behind them.
  catalog.executor_sources.clear();
  for (domain::execution::ExecutorSourceDescriptor& source :
       domain::execution::describe_executor_sources(false)) {
    catalog.executor_sources.push_back(to_json_value(source));
  }
  return catalog;
}

}  // namespace

// Registrations run in the order written, and the first one refused ends the function with its
// error, leaving those after it unmade. Command and argument names are the contract with the
// interface, so renaming one here breaks its callers.
Status register_capability_runtime_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // The interface's curation holds no recovery lease: a job under another live lease refuses.
  NUVRA_TRY(invoke::add_sync_command(
      table, "update_media_job_curation",
      [](const MediaJobCurationInput& input) {
        return update_media_job_curation(std::nullopt, input);
      },
      json_arg<MediaJobCurationInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "generate_media_artifact_v2", "generate_media_artifact_v2",
      [](GenerateMediaArtifactRequestV2 input)
          -> Result<domain::workflow_capabilities::MediaArtifactRecord> {
        // Validation takes the request over and gives back a pair, whose halves are both moved
        // into the submission. An invalid request returns here, before anything is submitted.
        NUVRA_TRY_LET(auto admitted, validate_media_generation_request(std::move(input)));
        return submit_media_generation_request(std::move(admitted.first),
                                               std::move(admitted.second), std::nullopt, true);
      },
      json_arg<GenerateMediaArtifactRequestV2>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "generate_media_artifact", "generate_media_artifact",
      [](config::GenerateMediaArtifactInput input) {
        return submit_media_generation(std::move(input));
      },
      json_arg<config::GenerateMediaArtifactInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "computer_use_get_catalog", [] {
    return domain::workflow_capabilities::ComputerUseCatalog{
        .capabilities = domain::workflow_capabilities::computer_use_capability_catalog()};
  }));
  // The catalog is built anew on every call; nothing of it is kept.
  NUVRA_TRY(invoke::add_blocking_command(table, "get_capability_catalog", "capability_catalog", [] {
    return build_capability_catalog_with_executor_sources();
  }));
  // An invalid request is a successful reply whose issues say what is wrong; the handler itself
  // fails only if the catalog cannot be built.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "validate_capability_request", "capability_catalog",
      [](const ValidateCapabilityRequestInput& input) -> Result<CapabilityRequestValidation> {
        // The executor sources are not refreshed as they are for get_capability_catalog, since
        // validation looks up only capabilities and target constraints.
        NUVRA_TRY_LET(domain::workflow_capabilities::CapabilityCatalog catalog,
                      workflow::build_capability_catalog());
        return validate_capability_request_against_catalog(catalog, input);
      },
      json_arg<ValidateCapabilityRequestInput>("input")));
  // Rebuilt on every call; a configuration that cannot be read counts as none.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_capability_runtime_snapshot", "capability_snapshot", [] {
        // A null configuration has no providers, so the snapshot then has its built-in and catalog
        // rows but no configured gateway routes.
        Result<boost::json::value> configuration = config::load_app_config(true);
        return build_capability_runtime_snapshot(configuration ? *configuration
                                                               : boost::json::value(nullptr));
      }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "polish_media_prompt", "polish_media_prompt",
      [](const PolishMediaPromptInput& input) {
        // The list of models is asked for on each request, not once at registration.
        return polish_media_prompt(input, media_polish_models());
      },
      json_arg<PolishMediaPromptInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "read_media_job_video_poster", "read_media_job_video_poster",
      [](const std::string& job_id) { return read_media_job_video_poster(job_id); },
      json_arg<std::string>("jobId")));
  // It reads the pinned revisions and digests every local picture: not on the caller's thread.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "preview_character_media_input", "preview_character_media_input",
      [](const PreviewCharacterMediaInput& input) -> Result<OrderedJson> {
        // The plan's value, written in the plan's order.
        NUVRA_TRY_LET(boost::json::value preview, preview_character_media_input(input));
        return OrderedJson(std::move(preview));
      },
      json_arg<PreviewCharacterMediaInput>("input")));
  // File problems are fields of the record, never a failure.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "delivery_media_readback", "delivery_media_readback",
      [](const std::string& path) {
        return delivery_media_readback::read_back_delivery_media(path);
      },
      json_arg<std::string>("path")));
  // Added to the table directly because the handler takes the whole invocation and answers through
  // the resolver itself, which lets it send null and JSON rejections.
  NUVRA_TRY(table.add("read_local_image_thumbnail_data_url", invoke::CommandMode::kAsync,
                      read_local_image_thumbnail_data_url));
  // The helpers hold their own registrations, so a command added to one of these groups needs no
  // change here.
  NUVRA_TRY(register_plan_job_commands(table));
  NUVRA_TRY(register_local_file_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "suggest_brand_direction", "suggest_brand_direction",
      [](const media_provider::SuggestBrandDirectionInput& input) {
        return media_provider::suggest_brand_direction(input);
      },
      json_arg<media_provider::SuggestBrandDirectionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "suggest_product_profile", "suggest_product_profile",
      [](const media_provider::SuggestProductProfileInput& input) {
        return media_provider::suggest_product_profile(input);
      },
      json_arg<media_provider::SuggestProductProfileInput>("input")));
  NUVRA_TRY(register_board_context_commands(table));
  NUVRA_TRY(register_media_job_lifecycle_commands(table));
  NUVRA_TRY(register_character_candidate_commands(table));
  return ok();
}

// Building the family registers nothing: it only carries the function that fills a table once the
// invoke layer calls it. The states stay empty, so a handler that comes to need shared state has
// to have it declared here.
invoke::CommandFamily capability_runtime_command_family() {
  return invoke::CommandFamily{.name = "capability_runtime",
                               .register_commands = register_capability_runtime_commands,
                               .states = {}};
}

}  // namespace nuvra::commands::capability_runtime
