/*
 * Answers a request path with the capsule list, one capsule, or the HTML of its preview.
 * handle_app_capsule_request builds the CORS headers once and gives them to answer, which returns
 * either a finished response or an ApiError; the error then becomes a text response with the same
 * headers. The list and the single read share one JSON builder, so a capsule has the same shape in
 * both. Nothing is kept between requests.
 */
#include "aux_bins/tavrel/app_capsule_routes.h"

#include <filesystem>

#include <boost/json.hpp>

#include "aux_bins/tavrel/http_responses.h"
#include "aux_bins/tavrel/live_artifact_routes.h"
#include "domain/app_capsules/capsule_store.h"
#include "utils/json_reader.h"
#include "utils/json_helpers.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ac = domain::app_capsules;

bj::array texts(const std::vector<std::string>& list) {
  bj::array out;
  for (const auto& t : list) out.emplace_back(t);
  return out;
}

// This object stands beside "items" or "capsule" in the answer. The "write" member inside each
// capsule is another one, with publish, revoke and delete as its keys.
bj::value write_off() {
  return bj::object{{"create", false}, {"publish", false}, {"revoke", false}};
}

// Returning std::unexpected instead of an ApiResult lets a function with any ApiResult<T> return
// type pass the error on directly.
std::unexpected<ApiError> api_error(int status, std::string message) {
  return std::unexpected(ApiError{status, std::move(message)});
}

ApiResult<std::string> answer(std::string_view path, const Headers& cors) {
  const std::string_view rest = trimmed_route_path(path);
  // The name is compared without a leading slash, so this depends on the trimming done just above.
  if (rest == "app-capsules") {
    auto listed = ac::list_app_capsules(ac::AppCapsuleListQuery{});
    if (!listed) return api_error(500, listed.error().text());
    bj::array items;
    for (const auto& c : *listed) items.push_back(app_capsule_json(c));
    return json_response(200, bj::object{{"items", std::move(items)}, {"write", write_off()}},
                         cors);
  }
  // Two segments mean one capsule, as in "app-capsules/c1", and three mean something below it, as
  // in "app-capsules/c1/local-preview". The size test must stay before seg[0], which would
  // otherwise be read from an empty vector.
  const std::vector<std::string_view> seg = route_segments(rest);
  if (seg.size() < 2 || seg.size() > 3 || seg[0] != "app-capsules") {
    return api_error(404, "app capsule route not found");
  }
  // The id is decoded after the split, so no character that decoding yields can change the number
  // of segments.
  auto id = decode_path_segment(seg[1]);
  if (!id) return std::unexpected(id.error());
  // The result has two layers: a failed lookup is a 500, while a lookup that worked but holds no
  // record is a 404. The record is reached by a double dereference, and `found` must outlive the
  // reference taken from it.
  auto found = ac::find_app_capsule(std::nullopt, *id);
  if (!found) return api_error(500, found.error().text());
  if (!*found) return api_error(404, "app capsule not found");
  const ac::AppCapsuleRecord& capsule = **found;
  if (seg.size() == 2) {
    return json_response(
        200, bj::object{{"capsule", app_capsule_json(capsule)}, {"write", write_off()}}, cors);
  }
  // The third segment is checked after the lookup, so an unknown capsule is reported as such even
  // when the segment is wrong too.
  if (seg[2] != "local-preview") return api_error(404, "app capsule route not found");
  // The request only chooses the capsule; the file to read comes from its manifest. A manifest
  // without a preview path gives a 404 before any file is touched.
  const auto& preview = capsule.manifest.local_preview_path;
  if (!preview) return api_error(404, "app capsule local preview not found");
  auto bytes = read_route_file(*preview, "app capsule local preview not found",
                               "read app capsule local preview failed: ");
  if (!bytes) return std::unexpected(bytes.error());
  return http_response(200, kHtmlContentType, *bytes, cors);
}

}  // namespace

// Missing optional texts become JSON null, so a client finds the same keys in each delivery. The
// repository reference is already JSON and is copied as it is.
bj::value app_capsule_delivery_json(const ac::DeliveryRecord& d) {
  return bj::object{{"deliveryId", d.delivery_id},
                    {"capsuleId", d.capsule_id},
                    {"providerId", d.provider_id},
                    {"executionTarget", d.execution_target},
                    {"capabilityId", d.capability_id},
                    {"sourceKind", d.source_kind},
                    {"sourceArtifactId", text_or_null(d.source_artifact_id)},
                    {"sourcePackageId", text_or_null(d.source_package_id)},
                    {"repositoryRef", d.repository_ref ? *d.repository_ref : bj::value(nullptr)},
                    {"url", text_or_null(d.url)},
                    {"status", d.status},
                    {"version", d.version},
                    {"workflowRunId", text_or_null(d.workflow_run_id)},
                    {"revokeSupported", d.revoke_supported},
                    {"createdAt", d.created_at},
                    {"updatedAt", d.updated_at}};
}

// Provenance and metadata go out only as redacted summaries. For the id "c1" the links are
// "/app-capsules/c1" and "/app-capsules/c1/local-preview"; the second is null when the manifest
// has no preview path, the case in which that route answers 404.
bj::value app_capsule_json(const ac::AppCapsuleRecord& c) {
  const ac::AppCapsuleManifest& m = c.manifest;
  const std::string self = "/app-capsules/" + m.capsule_id;
  bj::array deliveries;
  for (const auto& d : c.delivery_records) deliveries.push_back(app_capsule_delivery_json(d));
  return bj::object{
      {"schemaVersion", m.schema_version},
      {"capsuleId", m.capsule_id},
      {"workspaceId", m.workspace_id},
      {"projectId", text_or_null(m.project_id)},
      {"projectWorkspaceMode", text_or_null(m.project_workspace_mode)},
      {"capsuleProjectRoute", text_or_null(m.capsule_project_route)},
      {"sourceOwnership", text_or_null(m.source_ownership)},
      {"projectSignals", to_json_value(m.project_signals)},
      {"title", m.title},
      {"capsuleKind", m.capsule_kind},
      {"status", m.status},
      {"sourceKind", m.source_kind},
      {"sourceArtifactId", text_or_null(m.source_artifact_id)},
      {"serviceRequirements", to_json_value(m.service_requirements)},
      {"recommendedTargets", texts(m.recommended_targets)},
      {"recommendedExecutionTargets", texts(m.recommended_execution_targets)},
      {"readiness", to_json_value(m.readiness)},
      {"provenanceSummary", redacted_json_summary(m.provenance_json)},
      {"metadataSummary", redacted_json_summary(m.metadata_json)},
      {"createdAt", m.created_at},
      {"updatedAt", m.updated_at},
      {"deliveryRecords", std::move(deliveries)},
      {"links",
       bj::object{{"self", self},
                  {"localPreview", m.local_preview_path ? bj::value(self + "/local-preview")
                                                        : bj::value(nullptr)}}},
      {"write", bj::object{{"publish", false}, {"revoke", false}, {"delete", false}}}};
}

std::string handle_app_capsule_request(std::string_view path,
                                       const std::optional<std::string>& allowed_origin) {
  const Headers cors = cors_headers(allowed_origin);
  auto result = answer(path, cors);
  if (result) return std::move(*result);
  return text_response(result.error().status, result.error().message, cors);
}

}  // namespace nuvra::tavrel
