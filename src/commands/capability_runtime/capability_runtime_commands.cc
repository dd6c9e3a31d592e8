#include "commands/capability_runtime/capability_runtime_commands.h"

#include <boost/json/serialize.hpp>

#include "commands/capability_runtime/capability_request_validation.h"
#include "commands/capability_runtime/image_thumbnail.h"
#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/capability_runtime/media_job_curation.h"
#include "commands/capability_runtime/media_job_lifecycle_commands.h"
#include "domain/shared_helpers/video_auto_edit_plan_jobs.h"
#include "domain/workflow_capabilities/computer_use_catalog.h"
#include "invoke/handler_frame.h"
#include "storage_plane/data_dir.h"
#include "utils/blocking.h"

namespace nuvra::commands::capability_runtime {

namespace {

namespace sh = domain::shared_helpers;

// The argument of the plan job start: the auto-edit request as it came.
struct VideoAutoEditModelPlanInput {
  boost::json::value request;
};
NUVRA_RECORD(VideoAutoEditModelPlanInput, "VideoAutoEditModelPlanInput",
             field("request", &T::request))

Result<sh::VideoAutoEditPlanJobRecord> plan_job(const std::string& job_id) {
  if (auto job = sh::read_auto_edit_plan_job(job_id)) return std::move(*job);
  return fail("Video auto edit plan job not found: {}", job_id);
}

Status register_plan_job_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "start_video_auto_edit_plan_job", "start_video_auto_edit_plan_job",
      [](VideoAutoEditModelPlanInput input) {
        return sh::create_auto_edit_plan_job(std::move(input.request));
      },
      json_arg<VideoAutoEditModelPlanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_video_auto_edit_plan_jobs", "list_video_auto_edit_plan_jobs",
      [](const std::optional<sh::JobHistoryPage>& page) {
        return sh::list_auto_edit_plan_jobs(page);
      },
      json_arg<std::optional<sh::JobHistoryPage>>("page")));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_video_auto_edit_plan_job",
                                         "get_video_auto_edit_plan_job", plan_job,
                                         json_arg<std::string>("jobId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "cancel_video_auto_edit_plan_job", "cancel_video_auto_edit_plan_job",
      [](const std::string& job_id) -> Result<sh::VideoAutoEditPlanJobRecord> {
        if (auto job = sh::cancel_auto_edit_plan_job(job_id)) return std::move(*job);
        return fail("Video auto edit plan job not found: {}", job_id);
      },
      json_arg<std::string>("jobId")));
  // A retry is a new job; the retried one stays as it was.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "retry_video_auto_edit_plan_job", "retry_video_auto_edit_plan_job",
      [](const std::string& job_id) -> Result<sh::VideoAutoEditPlanJobRecord> {
        NUVRA_TRY_LET(sh::VideoAutoEditPlanJobRecord failed, plan_job(job_id));
        return sh::create_auto_edit_plan_job(std::move(failed.request.request), failed.job_id,
                                             std::max<std::uint32_t>(failed.attempt + 1, 2));
      },
      json_arg<std::string>("jobId")));
  return ok();
}

// Failures reach the interface as {"code","message"}, never as a bare text.
void read_local_image_thumbnail_data_url(invoke::Invocation&& invocation) {
  auto path = invoke::arg<std::string>(invocation, "path");
  if (!path) {
    invocation.resolver.reject(path.error().text());
    return;
  }
  std::filesystem::path cache;
  if (auto data = storage_plane::resolve_data_dir()) cache = *data / "cache" / "image-thumbnails";
  run_blocking(
      "read_local_image_thumbnail_data_url",
      [path = std::move(*path), cache] { return image_thumbnail_data_uri(path, cache); },
      [resolver = std::move(invocation.resolver)](auto outcome) mutable {
        auto reject = [&](std::string code, std::string message) {
          resolver.reject_json(boost::json::serialize(
              boost::json::object{{"code", std::move(code)}, {"message", std::move(message)}}));
        };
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

}  // namespace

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
      [](GenerateMediaArtifactRequestV2 input) -> Result<RawJson> {
        NUVRA_TRY_LET(auto admitted, validate_media_generation_request(std::move(input)));
        NUVRA_TRY_LET(auto record, submit_media_generation_request(std::move(admitted.first),
                                                                   std::move(admitted.second),
                                                                   std::nullopt, true));
        return RawJson{
            boost::json::serialize(domain::workflow_capabilities::media_artifact_to_json(record))};
      },
      json_arg<GenerateMediaArtifactRequestV2>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "generate_media_artifact", "generate_media_artifact",
      [](config::GenerateMediaArtifactInput input) -> Result<RawJson> {
        NUVRA_TRY_LET(auto record, submit_media_generation(std::move(input)));
        return RawJson{
            boost::json::serialize(domain::workflow_capabilities::media_artifact_to_json(record))};
      },
      json_arg<config::GenerateMediaArtifactInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "computer_use_get_catalog", [] {
    return domain::workflow_capabilities::ComputerUseCatalog{
        .capabilities = domain::workflow_capabilities::computer_use_capability_catalog()};
  }));
  // The catalog is built anew on every call; nothing of it is kept.
  NUVRA_TRY(invoke::add_blocking_command(table, "get_capability_catalog", "capability_catalog", [] {
    return domain::workflow_capabilities::build_builtin_capability_catalog();
  }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "validate_capability_request", "capability_catalog",
      [](const ValidateCapabilityRequestInput& input) {
        return validate_capability_request_against_catalog(
            domain::workflow_capabilities::build_builtin_capability_catalog(), input);
      },
      json_arg<ValidateCapabilityRequestInput>("input")));
  NUVRA_TRY(table.add("read_local_image_thumbnail_data_url", invoke::CommandMode::kAsync,
                      read_local_image_thumbnail_data_url));
  NUVRA_TRY(register_plan_job_commands(table));
  NUVRA_TRY(register_media_job_lifecycle_commands(table));
  return ok();
}

invoke::CommandFamily capability_runtime_command_family() {
  return invoke::CommandFamily{.name = "capability_runtime",
                               .register_commands = register_capability_runtime_commands,
                               .states = {}};
}

}  // namespace nuvra::commands::capability_runtime
