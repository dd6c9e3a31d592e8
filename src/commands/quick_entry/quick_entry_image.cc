// The quick-entry image request over the media pipeline.
#include "commands/quick_entry/quick_entry_image.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/quick_entry/run_target.h"
#include "domain/company/company_service.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace wc = domain::workflow_capabilities;

}  // namespace

std::optional<std::string> default_capture_project() {
  auto tenant = domain::company::resolve_local_tenant_context();
  if (!tenant) return std::nullopt;
  domain::company::ProjectListQuery query;
  query.status = "active";
  query.limit = 25;
  auto projects = domain::company::list_projects(tenant->tenant_id, query);
  if (!projects) return std::nullopt;
  std::ranges::stable_sort(
      *projects, [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  for (const auto& p : *projects) {
    if (!p.archived_at) return p.id;
  }
  return std::nullopt;
}

Result<QuickEntryActionResponse> quick_entry_generate_image(const QuickEntryGenerateImageInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("quick_entry.generate_image"));
  const std::string prompt(trim(input.prompt));
  if (prompt.empty()) return fail("prompt is required");
  const std::optional<std::string> project =
      input.project_id ? input.project_id : default_capture_project();
  wc::MediaGenerationRequest request;
  request.capability_id = "image.generate";
  request.profile_id = "text_to_image";
  request.prompt = prompt;
  request.project_id = project;
  request.provider_id = input.provider_id;
  request.binding_id = input.binding_id;
  request.execution_target_id = input.execution_target_id;
  request.route_id = input.route_id;
  request.model_id = input.model_id;
  request.output.aspect_ratio = input.aspect_ratio;
  request.output.size = input.size;
  request.output.quality = input.quality;
  wc::MediaGenerationCustomization customization;
  customization.mode = "text-to-image";
  customization.style_preset = input.style_preset;
  request.customization = std::move(customization);
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  auto submitted = wc::media_pipeline().submit_media_generation(db, request);
  if (!submitted) return fail(submitted.error());
  QuickEntryActionResponse r;
  r.status = "accepted";
  r.message = submitted->status == "ready" ? "image_generated" : "image_generation_queued";
  r.media_artifact = raw_record(*submitted);
  r.inline_result = image_asset_result(*submitted, prompt, project);
  return r;
}

}  // namespace nuvra::commands::quick_entry
