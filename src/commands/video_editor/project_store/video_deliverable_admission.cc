// The video deliverable admission installed into the company deliverable store.
#include "commands/video_editor/project_store/video_deliverable_admission.h"

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/local_tenant.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_delivery_evidence/baseline_registration.h"
#include "domain/video_editor/project_delivery_evidence/delivery_review.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_store/project_store.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::project_store {

namespace bj = boost::json;
namespace company = domain::company;
namespace evidence = domain::video_editor::project_delivery_evidence;
namespace store = domain::video_editor::project_store;

namespace {

// Decides whether a video deliverable may enter the company store and in what form. An input that
// is not a video project delivery passes through unchanged. Otherwise its project, company and
// render details are checked, the stored project document is loaded, the idempotency key is
// derived from the recorded render, and the evidence review has the last word on status, quality
// report and package. The caller's status is therefore only a request, read early and overwritten
// at the end.
const std::string kInvalid = "video_project_delivery_metadata_invalid";

// Gives null both for a missing key and for a value that is not an object, so callers can probe
// unchecked JSON. The pointer refers into the given value and lives no longer than it.
const bj::value* at(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// One marker is enough: the details key, the source event or a source reference. The key counts
// whatever its value, so a videoProjectId of 7 is still treated as a delivery and refused later
// for not being a text.
bool is_video_project_delivery(const company::OpcCreateDeliverableCommandInput& input) {
  if (input.details_json && at(*input.details_json, "videoProjectId")) return true;
  if (input.source_event &&
      (input.source_event->starts_with("video.export:") || *input.source_event == "video.production.run")) {
    return true;
  }
  if (input.source_refs) {
    for (const auto& ref : *input.source_refs) {
      if (ref.source_kind == "video_project") return true;
    }
  }
  return false;
}

// A video deliverable under that key for the same video project and render job, archived ones
// included.
Result<bool> video_deliverable_exists(const company::Project& project, std::string_view key,
                                      std::string_view video_project_id,
                                      std::string_view render_job_id) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  // The query has no condition on status or archiving, so an archived row also keeps its key in
  // use.
  auto s = db.prepare(
      "SELECT 1 FROM deliverables WHERE tenant_id = ?1 AND company_id = ?2 AND project_id = ?3 "
      "AND idempotency_key = ?4 AND kind = 'video' AND json_extract(details_json, "
      "'$.videoProjectId') = ?5 AND json_extract(details_json, '$.renderJobId') = ?6 LIMIT 1");
  if (!s) return fail("Failed to check existing video delivery: {}", s.error());
  // The order must match ?1 to ?6 in the query. SQLite numbers parameters from 1, hence the i + 1
  // when binding.
  const std::string_view values[] = {project.tenant_id, project.company_id, project.id, key,
                                     video_project_id, render_job_id};
  for (int i = 0; i < 6; ++i) {
    if (auto bound = s->bind_text(i + 1, values[i]); !bound) {
      return fail("Failed to check existing video delivery: {}", bound.error());
    }
  }
  auto row = s->step();
  if (!row) return fail("Failed to check existing video delivery: {}", row.error());
  // A row means a match; finishing without one is the normal "no", not an error.
  return *row == storage::StepResult::kRow;
}

// The revision's revisionId when it is a text.
const bj::value* revision_id_of(const bj::value& revision) {
  const bj::value* id = at(revision, "revisionId");
  return id != nullptr && id->is_string() ? id : nullptr;
}

}  // namespace

// A member missing on either side makes the identities differ, even when it is missing on both. A
// null current revision therefore matches nothing.
bool same_revision_identity(const std::optional<bj::value>& evidence_revision,
                            const bj::value& current_revision) {
  if (!evidence_revision) return false;
  for (std::string_view member : {"revisionId", "sequence", "contentHash"}) {
    const bj::value* recorded = at(*evidence_revision, member);
    const bj::value* current = at(current_revision, member);
    if (recorded == nullptr || current == nullptr || !evidence::same_json(*recorded, *current)) {
      return false;
    }
  }
  return true;
}

Result<company::OpcCreateDeliverableCommandInput> admit_video_deliverable(
    company::OpcCreateDeliverableCommandInput input) {
  // The kind is trimmed only for this comparison, and case matters: " video " is examined, "Video"
  // is passed through.
  if (trim(input.kind) != "video" || !is_video_project_delivery(input)) return input;
  if (!input.project_id) return fail(kInvalid);
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  auto active = company::get_active_project(db, *input.project_id);
  if (!active) return fail("Failed to read project: {}", active.error());
  company::Project project = std::move(*active);
  // A company named by the caller must own the project. An absent one is filled in from the
  // project on the next line.
  if (input.company_id && *input.company_id != project.company_id) return fail(kInvalid);
  input.company_id = project.company_id;
  NUVRA_TRY_LET(auto root, company::project_workspace_dir(db, project.id));
  // The review gets this project and the document is loaded from its workspace, so both use the
  // resolved directory.
  project.workspace_root = root.string();

  // Missing details become JSON null, in which both lookups below find nothing, so they are
  // refused like incomplete details.
  const bj::value details = input.details_json ? *input.details_json : bj::value(nullptr);
  const bj::value* video_value = at(details, "videoProjectId");
  const bj::value* job_value = at(details, "renderJobId");
  if (video_value == nullptr || !video_value->is_string() || job_value == nullptr ||
      !job_value->is_string()) {
    return fail(kInvalid);
  }
  const std::string video_project_id(video_value->get_string());
  const std::string render_job_id(job_value->get_string());

  const bool completed = input.status == company::DeliverableStatus::kCompleted;
  std::string requested = "needs_review";
  // Only a completion must prove its render up front: any failure in this block refuses the input.
  // Other statuses go on without evidence.
  if (completed) {
    NUVRA_TRY_LET(bj::value revision,
                  evidence::video_delivery_render_evidence(details, "succeeded"));
    const bj::value* revision_id = revision_id_of(revision);
    if (revision_id == nullptr) return fail(kInvalid);
    // The conditional yields a temporary copy in both cases, and binding it to a const reference
    // keeps it alive to the end of the block.
    const auto& refs = input.source_refs ? *input.source_refs
                                         : std::vector<company::DeliverableSourceRef>();
    // The references must agree with the details: the project, the revision and the render job are
    // each named once. A second reference to the same job is refused as well.
    if (!evidence::names_source_once(refs, "video_project", video_project_id) ||
        !evidence::names_source_once(refs, "video_project_revision", revision_id->get_string()) ||
        !evidence::names_source_once(refs, "video_render_job", render_job_id)) {
      return fail(kInvalid);
    }
    requested = "pass";
  } else if (input.status == company::DeliverableStatus::kBlocked) {
    requested = "blocked";
  }

  NUVRA_TRY_LET(auto stored,
                store::load_video_project_document(
                    store::ProjectWorkspace{project.id, project.workspace_root}, video_project_id));
  // A missing document leaves the current revision null. No recorded revision equals that, so a
  // completion then drops to needs_review.
  const bj::value* current = stored.document ? at(*stored.document, "revision") : nullptr;
  const bj::value current_revision = current != nullptr ? *current : bj::value(nullptr);

  // The evidence is read again for all statuses, but here its absence is no error: a blocked or
  // active delivery without it keeps the caller's key.
  if (auto recorded = evidence::video_delivery_render_evidence(details, "succeeded")) {
    const bj::value* recorded_id = revision_id_of(*recorded);
    if (recorded_id == nullptr) return fail("video_project_revision_invalid");
    const std::string revision_id(recorded_id->get_string());
    std::string key;
    // The presence of schemaVersion picks the key form. For project p, video vp, revision r2 and
    // job-1 the keys are "video-production:p:vp:r2:job-1" with it and "video-export:p:vp:r2:job-1"
    // without.
    if (at(details, "schemaVersion")) {
      const std::string base = "video-production:" + project.id + ":" + video_project_id + ":" +
                               revision_id;
      NUVRA_TRY_LET(bool exists,
                    video_deliverable_exists(project, base, video_project_id, render_job_id));
      // When this same render is already stored under the shorter key, that key is used again, so
      // a repeat still meets the existing deliverable. Otherwise the job is appended, which keeps
      // two renders of one revision apart.
      key = exists ? base : base + ":" + render_job_id;
    } else {
      key = "video-export:" + project.id + ":" + video_project_id + ":" + revision_id + ":" +
            render_job_id;
    }
    // Replaces whatever key the caller sent, so repeated requests for one render agree on it.
    input.idempotency_key = key;
    // A render of an older revision than the project's current one needs a person's look.
    if (completed && !same_revision_identity(*recorded, current_revision)) {
      requested = "needs_review";
    }
  }

  evidence::DeliveryReviewInput review_input;
  review_input.project = project;
  review_input.video_project_id = video_project_id;
  review_input.document = stored.document ? *stored.document : bj::value(nullptr);
  review_input.render_job_id = render_job_id;
  review_input.output_path = input.source_path;
  review_input.requested_status = requested;
  // The caller's report and package go in as claims for the review to judge, with null standing
  // for an absent one.
  const bj::value* report = at(details, "qualityReport");
  const bj::value* package = at(details, "deliveryPackage");
  review_input.quality_report = report ? *report : bj::value(nullptr);
  review_input.delivery_package = package ? *package : bj::value(nullptr);
  const evidence::DeliveryReview review = evidence::review_project_delivery(review_input);

  if (!input.details_json || !input.details_json->is_object()) return fail(kInvalid);
  bj::object& out = input.details_json->as_object();
  // The reviewed versions replace the caller's, so the stored details match the status set below.
  out["qualityReport"] = review.quality_report;
  out["deliveryPackage"] = review.delivery_package;
  // The review's state alone sets the final status. A requested completion becomes pending
  // approval or blocked unless the review passes it.
  switch (review.state) {
    case evidence::DeliveryState::kPass:
      input.status = company::DeliverableStatus::kCompleted;
      break;
    case evidence::DeliveryState::kBlocked:
      input.status = company::DeliverableStatus::kBlocked;
      break;
    case evidence::DeliveryState::kNeedsReview:
      input.status = company::DeliverableStatus::kPendingApproval;
      break;
  }
  return input;
}

}  // namespace nuvra::commands::video_editor::project_store
