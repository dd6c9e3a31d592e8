// Delivery checks of live artifacts (manifest, preview page, expected file) and media files.
#include "commands/workflow/delivery_checks.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "commands/workflow/media_job_titles.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;

constexpr std::array<std::string_view, 2> kPrimaryPreviewKeys{"primaryPreview", "primary_preview"};
// For a live artifact the first hit becomes the delivered file. For media it must resolve to the
// artifact's own file.
constexpr std::array<std::string_view, 3> kExpectedFileKeys{"artifactPath", "sourcePath",
                                                            "originalPath"};

// The member at a pointer of plain object keys ("/a/b"); nothing when any step is missing.
const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  // For "/a/b" the first round takes key "a" and leaves "/b", the second takes "b" and leaves
  // nothing. An empty pointer returns the value itself.
  const bj::value* at = &value;
  while (!pointer.empty()) {
    // Drops the leading slash without looking at it, so every pointer has to start with one.
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    std::string_view key = pointer.substr(0, slash);
    const auto* o = at->if_object();
    if (!o) return nullptr;
    at = o->if_contains(key);
    if (!at) return nullptr;
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  return at;
}

// Only a literal false counts. A missing member, null or the text "false" does not, so eligibility
// is refused only when it is denied outright.
bool holds_false(const bj::value& value, std::string_view pointer) {
  const bj::value* v = at_pointer(value, pointer);
  return v && v->is_bool() && !v->get_bool();
}

// A value of another type reads as absent, so checks built on this pass over it instead of
// refusing.
std::optional<std::string> string_at(const bj::value& value, std::string_view pointer) {
  const bj::value* v = at_pointer(value, pointer);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// symlink_status looks at the link itself, where status would follow it. A path that can't be read
// counts as no link.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// A regular, non-empty file reached without a link; the code of the first check it fails.
Status check_source_file(const fs::path& given, std::string_view missing,
                         std::string_view invalid) {
  auto resolved = canonical_path(given);
  if (!resolved) return fail(std::string(missing));
  std::error_code ec;
  auto st = fs::status(*resolved, ec);
  if (ec) return fail(std::string(missing));
  // The link test needs the path as given, because the resolved one has its links already
  // followed.
  if (is_link(given) || !fs::is_regular_file(st)) return fail(std::string(invalid));
  auto size = fs::file_size(*resolved, ec);
  if (ec || size == 0) return fail(std::string(invalid));
  return ok();
}

// The first of the places that is present, whatever it holds.
const bj::value* first_present(const bj::value& artifact,
                               std::initializer_list<std::string_view> pointers) {
  // Presence ends the search even if the type is wrong: a "/mimeType" of 5 hides a good
  // "/storage/mimeType", and the caller then refuses the artifact.
  for (std::string_view p : pointers) {
    if (const bj::value* v = at_pointer(artifact, p)) return v;
  }
  return nullptr;
}

}  // namespace

// The exception works one way. Format "html_template_v1" satisfies preview "single_html", but
// format "single_html" does not satisfy "html_template_v1".
bool document_format_matches(std::string_view format, std::string_view primary_preview) {
  return format == primary_preview ||
         (format == "html_template_v1" && primary_preview == "single_html");
}

// Works from the manifest outwards: the file itself, what it says about artifact, run, project,
// eligibility and quality, then the preview page, and last the expected file. The first failure is
// returned, so moving a step changes which code a caller sees.
Result<DeliverySource> check_live_artifact_delivery(const bj::value& merged_input,
                                                    std::string_view artifact_id,
                                                    std::string_view project_id,
                                                    std::string_view run_id) {
  auto primary = json_object_first_string_of_keys(merged_input, kPrimaryPreviewKeys);
  if (!primary) return fail("project.delivery.create requires primaryPreview");
  std::optional<std::string> manifest_text =
      json_object_first_string_of_keys(merged_input, {"manifestPath"});
  // The nested path is a fallback; a usable top-level one wins. run_delivery_node looks in the
  // same two places when it picks this check.
  if (!manifest_text) manifest_text = string_at(merged_input, "/liveArtifact/manifestPath");
  if (!manifest_text) return fail("project_delivery_manifest_required");
  const fs::path given(*manifest_text);

  auto manifest = canonical_path(given);
  if (!manifest) return fail("project_delivery_manifest_missing");
  std::error_code ec;
  auto st = fs::status(*manifest, ec);
  if (ec || fs::is_directory(st) || is_link(given))
    return fail("project_delivery_manifest_missing");
  // The size is checked before anything is read, so an oversized file is never loaded.
  const auto size = fs::file_size(*manifest, ec);
  if (ec) return fail("project_delivery_manifest_missing");
  // The limit itself is allowed: 2097152 bytes are read, 2097153 are refused.
  if (size > kDeliveryManifestMaxBytes) return fail("project_delivery_manifest_too_large");
  std::ifstream in(*manifest, std::ios::binary);
  if (!in.is_open()) return fail("project_delivery_manifest_unreadable");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("project_delivery_manifest_unreadable");
  auto parsed = json::parse(text.str());
  if (!parsed) return fail("project_delivery_manifest_invalid");
  const bj::value& doc = *parsed;

  auto manifest_artifact = json_object_first_string_of_keys(doc, {"artifactId"});
  if (!manifest_artifact) return fail("project_delivery_manifest_artifact_missing");
  if (*manifest_artifact != trim(artifact_id)) return fail("project_delivery_artifact_mismatch");
  // The first place that holds a string decides and ends the search. A "/workflowRunId" of another
  // run is refused even if "/provenance/runId" is right, and a manifest that names no run passes.
  for (std::string_view p :
       {"/runId", "/workflowRunId", "/provenance/runId", "/provenance/workflowRunId"}) {
    if (auto named = string_at(doc, p)) {
      if (*named != run_id) return fail("project_delivery_run_mismatch");
      break;
    }
  }
  if (auto project = string_at(doc, "/projectId"); project && *project != project_id) {
    return fail("project_delivery_project_mismatch");
  }
  // The last of the four places is the node's input, which may carry "projectDelivery" over from
  // the upstream output.
  if (holds_false(doc, "/projectDelivery/eligible") ||
      holds_false(doc, "/metadata/projectDelivery/eligible") ||
      holds_false(doc, "/delivery/eligible") ||
      holds_false(merged_input, "/projectDelivery/eligible")) {
    return fail("project_delivery_not_eligible");
  }
  // Only these three statuses block. A missing or unknown status passes.
  for (std::string_view p : {"/quality/status", "/qualityGate/status"}) {
    auto status = string_at(doc, p);
    if (status && (*status == "blocked" || *status == "failed" || *status == "needs_review")) {
      return fail("project_delivery_quality_blocked");
    }
  }
  // Without a usable "/document/format" the format is the primary preview itself, so the match
  // below can't fail.
  std::string format = *primary;
  if (auto f = string_at(doc, "/document/format"); f && !is_blank(*f))
    format = std::string(trim(*f));
  if (!document_format_matches(format, *primary)) {
    return fail("project_delivery_primary_preview_mismatch");
  }

  const fs::path canonical_dir = manifest->parent_path();
  if (canonical_dir.empty()) return fail("project_delivery_manifest_invalid");
  const fs::path preview_join = canonical_dir / "preview.html";
  auto preview = canonical_path(preview_join);
  if (!preview) return fail("project_delivery_preview_missing");
  // A preview that resolves into another folder is not the page beside the manifest.
  if (preview->parent_path() != canonical_dir) return fail("project_delivery_preview_invalid");
  auto preview_status = fs::status(*preview, ec);
  if (ec) return fail("project_delivery_preview_missing");
  // The order matters: on an error file_size returns a huge value rather than 0, so the trailing
  // test of ec is what catches it.
  if (is_link(preview_join) || !fs::is_regular_file(preview_status) ||
      fs::file_size(*preview, ec) == 0 || ec) {
    return fail("project_delivery_preview_invalid");
  }
  // The preview is also looked up beside the path as given, because that spelling is what gets
  // returned. A bare file name has no parent and is refused.
  const fs::path given_dir = given.parent_path();
  if (given_dir.empty()) return fail("project_delivery_manifest_invalid");
  const fs::path given_preview = given_dir / "preview.html";
  auto given_resolved = canonical_path(given_preview);
  // Both routes must end at the same page, or the returned path would point to something other
  // than what was checked.
  if (!given_resolved || *given_resolved != *preview)
    return fail("project_delivery_preview_invalid");

  DeliverySource source;
  // Stored as the caller wrote it, not in resolved form.
  source.manifest_path = *manifest_text;
  source.preview_path = given_preview.string();
  source.document_format = format;
  // Optional here. Without it artifact_path stays empty, and the node neither looks for a
  // deliverable to reuse nor reports a file.
  if (auto expected = json_object_first_string_of_keys(merged_input, kExpectedFileKeys)) {
    NUVRA_TRY(check_source_file(*expected, "project_delivery_source_missing",
                                "project_delivery_source_invalid"));
    source.artifact_path = *expected;
  }
  return source;
}

// Compares ids exactly and returns a copy, so a caller can complete the artifact without changing
// the run. Entries that are no object, or whose id is no string, are skipped.
std::optional<bj::value> find_run_artifact(const domain::workflow::WorkflowRunDetail& run,
                                           std::string_view artifact_id) {
  for (const auto& node_run : run.node_runs) {
    if (node_run.status != "success") continue;
    for (const bj::value& artifact : node_run.artifacts) {
      const auto* o = artifact.if_object();
      if (!o) continue;
      const auto* id = o->if_contains("id");
      if (id && id->is_string() && id->get_string() == artifact_id) return artifact;
    }
  }
  return std::nullopt;
}

// Finds the artifact in the run, completes it if pending, then checks project, eligibility,
// quality, media type and file in that order. Everything after the pending step works on the
// completed artifact.
Result<DeliverySource> check_media_artifact_delivery(const domain::workflow::WorkflowRunDetail& run,
                                                     const bj::value& merged_input,
                                                     std::string_view artifact_id,
                                                     std::string_view project_id) {
  auto found = find_run_artifact(run, artifact_id);
  if (!found) return fail("project_delivery_artifact_not_in_run");
  bj::value artifact = std::move(*found);

  // Only this exact status needs the job; an artifact with another status, or none, is checked as
  // it stands.
  if (auto status = string_at(artifact, "/status"); status && *status == "pending") {
    auto job_id = string_at(artifact, "/metadata/mediaJobId");
    if (!job_id) return fail("project_delivery_media_job_missing");
    NUVRA_TRY_LET(auto job, delivery_media_job_with_title(*job_id));
    // The lookup can succeed without finding a job, which is a refusal of its own and not an error
    // of the store.
    if (!job) return fail("project_delivery_media_job_missing");
    auto record = caps::read_media_artifact(artifact);
    if (!record) return fail("project_delivery_media_record_invalid");
    // Completed in memory for this delivery only; the node run keeps its stored artifact.
    if (auto completed = caps::apply_media_job_to_artifact_record(*record, *job); !completed)
      return fail(std::move(completed.error()));
    if (record->status != "ready") {
      return fail("project_delivery_media_pending: 媒体任务仍在生成，请稍后重试交付");
    }
    // Replaces the local copy, since a pending artifact may have no storage yet and the checks
    // below read its file and type.
    artifact = caps::media_artifact_to_json(*record);
    if (!artifact.is_object()) return fail("project_delivery_media_record_invalid");
  }

  if (auto project = string_at(artifact, "/provenance/projectId");
      project && *project != project_id) {
    return fail("project_delivery_project_mismatch");
  }
  if (holds_false(artifact, "/projectDelivery/eligible") ||
      holds_false(merged_input, "/projectDelivery/eligible")) {
    return fail("project_delivery_not_eligible");
  }
  // Every listed check must be the text "passed"; one other value blocks. An absent or empty list
  // blocks nothing.
  if (const auto* checks = at_pointer(artifact, "/deliveryChecks"); checks && checks->is_object()) {
    for (const auto& check : checks->get_object()) {
      if (!check.value().is_string() || check.value().get_string() != "passed") {
        return fail("project_delivery_quality_blocked");
      }
    }
  }
  const bj::value* mime =
      first_present(artifact, {"/mimeType", "/storage/mimeType", "/preview/mediaType"});
  if (!mime || !mime->is_string()) return fail("project_delivery_media_type_required");
  const std::string mime_text(mime->get_string());
  // "video/mp4" gives "video". Without a slash find returns npos and the whole text is kept, so a
  // bare "audio" works. The comparison is case-sensitive, so "Video/mp4" is refused.
  const std::string media_type = mime_text.substr(0, mime_text.find('/'));
  if (media_type != "image" && media_type != "video" && media_type != "audio") {
    // Other types, such as "text/html", can be delivered only as a live artifact, hence the code
    // that asks for a manifest.
    return fail("project_delivery_manifest_required");
  }
  // Compared with the part before the slash, so the input has to say "video" and not "video/mp4".
  if (auto primary = json_object_first_string_of_keys(merged_input, kPrimaryPreviewKeys);
      primary && *primary != media_type) {
    return fail("project_delivery_primary_preview_mismatch");
  }
  const bj::value* local =
      first_present(artifact, {"/localPath", "/storage/absolutePath", "/preview/absolutePath"});
  if (!local || !local->is_string()) return fail("project_delivery_source_required");
  const std::string source_text(local->get_string());
  NUVRA_TRY(check_source_file(source_text, "project_delivery_source_missing",
                              "project_delivery_source_invalid"));
  // Resolved so that another spelling of the same file still matches the expected path below.
  const fs::path source_canonical = *canonical_path(source_text);
  if (auto expected = json_object_first_string_of_keys(merged_input, kExpectedFileKeys)) {
    auto resolved = canonical_path(*expected);
    if (!resolved || *resolved != source_canonical) return fail("project_delivery_source_mismatch");
  }
  if (const bj::value* size = at_pointer(artifact, "/storage/sizeBytes")) {
    std::error_code ec;
    const auto actual = fs::file_size(source_canonical, ec);
    // A negative number or a size given as text is not compared at all, instead of being refused.
    const bool comparable = size->is_uint64() || (size->is_int64() && size->get_int64() >= 0);
    if (comparable) {
      // Boost.JSON keeps an integer as signed or unsigned depending on how it was made, so both
      // forms are brought to one type. A recorded 11 against a 10-byte file means the file has
      // changed.
      const std::uint64_t want =
          size->is_uint64() ? size->get_uint64() : static_cast<std::uint64_t>(size->get_int64());
      if (ec || want != actual) return fail("project_delivery_source_changed");
    }
  }
  // For media the file is its own preview. manifest_path stays empty, which makes the stored
  // "liveArtifact" null.
  DeliverySource source;
  source.preview_path = source_text;
  source.artifact_path = source_text;
  source.document_format = media_type;
  source.mime_type = mime_text;
  return source;
}

}  // namespace nuvra::commands::workflow
