/*
 * Turns one finished run into an approved revision of its pack. The promotion loads the run and
 * its instance, checks that the run's manifest and the stored deliverable both point back at them,
 * and then insists on an approved review. A live approved revision of the same run is handed back
 * as it is. Otherwise an approval record is written first, because its id goes into the review
 * stored with the new revision. The pack in that revision is built from the snapshot in the run's
 * manifest, not from the instance.
 */
#include "commands/opc_templates/work_pack_reuse.h"

#include "commands/opc_templates/work_pack_flow_drafts.h"

#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_artifact_manifest.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/default_company.h"
#include "domain/company/deliverables.h"
#include "domain/company/work_pack_runs.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;

// Shared by two refusals, a review that is absent and one that is not approved, so the caller gets
// the same text for both.
constexpr std::string_view kExplicitReview =
    "Work Pack reusable promotion requires an explicit approved reuse review";
// One text for all the conditions joined in the deliverable comparison; it does not tell which of
// them failed.
constexpr std::string_view kDeliveryMismatch =
    "Work Pack reusable promotion Project Delivery source does not match the selected run";

// An absent key, a value that is not a string and a different string all fail alike, with the key
// named in the error. The comparison is exact, so an id with a trailing space does not match.
Status check_manifest_source_field(const bj::object& manifest, std::string_view key,
                                   std::string_view expected) {
  const bj::value* v = manifest.if_contains(key);
  if (!v || !v->is_string() || v->as_string() != expected) {
    return fail("Work Pack reusable promotion source {} is missing or does not match", key);
  }
  return ok();
}

// A blank or non-string id counts as no source revision, which lets the source check below pass
// without one. The text comes back untrimmed and has to equal the deliverable's reference as it
// stands.
std::optional<std::string> revision_source(const bj::object& manifest) {
  const bj::value* v = manifest.if_contains("sourceReusableRevisionId");
  if (!v || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(v->as_string());
}


// Proves the origin from two sides: first the ids in the manifest against the run and the
// instance, then the stored deliverable against the same two. The manifest comes first because it
// is already in memory, while the deliverable needs a query.
Status check_promotion_source(const company::WorkPackInstance& instance,
                              const company::WorkPackInstanceRun& run, const bj::object& manifest) {
  // Tested before anything else because the id is dereferenced both for the manifest check and for
  // the query.
  if (!run.deliverable_id) {
    return fail("Work Pack reusable promotion requires a completed Project Delivery");
  }
  NUVRA_TRY(check_manifest_source_field(manifest, "deliveryId", *run.deliverable_id));
  NUVRA_TRY(check_manifest_source_field(manifest, "instanceId", instance.id));
  NUVRA_TRY(check_manifest_source_field(manifest, "runId", run.id));
  NUVRA_TRY(check_manifest_source_field(manifest, "workflowRunId", run.workflow_run_id));
  // Project and role are optional on an instance, so the manifest is asked for them only when
  // there is a value to compare. The deliverable comparison further down covers both in either
  // case.
  if (instance.project_id) {
    NUVRA_TRY(check_manifest_source_field(manifest, "projectId", *instance.project_id));
  }
  if (instance.role_id) NUVRA_TRY(check_manifest_source_field(manifest, "roleId", *instance.role_id));
  NUVRA_TRY_LET(std::optional<company::Deliverable> deliverable,
                read_work_pack_deliverable(instance.tenant_id, *run.deliverable_id));
  // The query leaves out archived rows, other tenants and other kinds, so each of these ends here
  // as no deliverable. A failed query has already returned with its own error.
  if (!deliverable) return fail("Work Pack reusable promotion requires a real Project Delivery");
  auto has = [&](std::string_view kind, std::string_view id) {
    return company::has_deliverable_source(deliverable->source_refs, kind, id);
  };
  const std::optional<std::string> revision = revision_source(manifest);
  // The deliverable has to be completed, belong to the same company, project and role, and carry
  // references to the instance, the run and the workflow run. The revision is asked for only when
  // the manifest names one: with "rev-1" there, a work_pack_reusable_revision reference to "rev-1"
  // must exist too.
  const bool matches =
      deliverable->status == "completed" && deliverable->company_id == instance.company_id &&
      deliverable->project_id == instance.project_id && deliverable->role_id == instance.role_id &&
      has("work_pack_instance", instance.id) && has("work_pack_run", run.id) &&
      company::has_workflow_run_source(deliverable->source_refs, run.workflow_run_id) &&
      (!revision || has("work_pack_reusable_revision", *revision));
  if (!matches) return fail(std::string(kDeliveryMismatch));
  return ok();
}

// Starts from a copy of the pack snapshot and adds up to two summaries under its metadata. Both
// snapshots are required; there is no falling back to the instance's present pack or runtime.
Result<bj::object> build_reusable_pack_json(const company::WorkPackInstance& instance,
                                            const company::WorkPackInstanceRun& run,
                                            const bj::object& manifest) {
  const bj::value* pack = manifest.if_contains("sourceWorkPackSnapshot");
  if (!pack || !pack->is_object()) {
    return fail("Work Pack reusable promotion source snapshot is unavailable or unverifiable");
  }
  const bj::value* runtime = manifest.if_contains("sourceRuntimeSnapshot");
  if (!runtime || !runtime->is_object()) {
    return fail("Work Pack reusable promotion runtime snapshot is unavailable or unverifiable");
  }
  // The summaries read the pack and runtime the run started from, not today's.
  company::WorkPackInstance source = instance;
  source.work_pack = *pack;
  source.runtime_snapshot = *runtime;
  bj::object result = pack->as_object();
  // Missing metadata, or metadata of another kind, is replaced by an empty object, because
  // as_object() on the lines below throws for anything else.
  if (bj::value* metadata = result.if_contains("metadata"); !metadata || !metadata->is_object()) {
    result["metadata"] = bj::object();
  }
  // A summary is written only when one comes back; without it, a key of that name already in the
  // snapshot stays as it was.
  if (auto native =
          build_native_business_reusable_summary(source, run, bj::value(manifest), "approved")) {
    result["metadata"].as_object()["nativeBusinessReusable"] = std::move(*native);
  }
  // Reads the result with the native summary already in it, so swapping the two steps would change
  // what this one sees.
  if (auto transforms = data_transform_reusable_summary(source, run, bj::value(result))) {
    result["metadata"].as_object()["dataTransformReusable"] = std::move(*transforms);
  }
  return result;
}

}  // namespace

Result<std::optional<company::Deliverable>> read_work_pack_deliverable(std::string_view tenant_id,
                                                                       std::string_view id) {
  // The lambda collects the early returns of the whole query, so that one place below can put the
  // same prefix before any cause.
  auto found = [&]() -> Result<std::optional<company::Deliverable>> {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT * FROM deliverables WHERE tenant_id = ?1 AND id = ?2 AND kind "
                            "= 'work_pack' AND archived_at IS NULL"));
    NUVRA_TRY(st.bind_text(1, tenant_id));
    NUVRA_TRY(st.bind_text(2, id));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    // No row is a successful answer holding nothing, which callers can tell apart from a failed
    // query.
    if (step != storage::StepResult::kRow) return std::optional<company::Deliverable>();
    NUVRA_TRY_LET(company::Deliverable row, company::read_deliverable_row(st));
    NUVRA_TRY_LET(company::Deliverable with_refs,
                  company::list_deliverable_source_refs(c, std::move(row)));
    return std::optional<company::Deliverable>(std::move(with_refs));
  }();
  if (!found) return fail("Failed to query Work Pack deliverable: {}", found.error());
  return found;
}

// Works in a fixed order: run and instance, manifest, origin, review, existing revision, and only
// then the writes. A repeat call therefore has to pass the same checks, the approved review
// included, before it gets the existing revision back.
Result<company::WorkPackReusableRevision> promote_work_pack_reusable(
    const OpcWorkPackPromoteReusableCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("opc.work_pack.promote_reusable"));
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  NUVRA_TRY_LET(std::optional<company::WorkPackInstanceRun> found,
                company::get_work_pack_run(input.run_id));
  if (!found) return fail("Work Pack instance run not found: {}", input.run_id);
  // A reference into the optional, as the manifest below is a reference into the run; neither is a
  // copy, so the loaded value must stay in place until the end.
  const company::WorkPackInstanceRun& run = *found;
  if (run.status != "completed") {
    return fail("Work Pack reusable promotion requires a completed run");
  }
  NUVRA_TRY_LET(company::WorkPackInstance instance,
                company::get_work_pack_instance(run.instance_id));
  // Has to precede the next check, which dereferences the manifest.
  if (!run.artifact_manifest) return fail("Work Pack run has no artifact manifest to promote");
  if (!manifest_has_artifacts(*run.artifact_manifest)) {
    return fail("Work Pack reusable promotion requires a non-empty artifact manifest");
  }
  const bj::object& manifest = run.artifact_manifest->as_object();
  NUVRA_TRY(check_promotion_source(instance, run, manifest));
  if (!input.review_status || !input.review_json) return fail(std::string(kExplicitReview));
  // A review that is not an object gives a null pointer here and is refused by the next test.
  const bj::value* review_status = input.review_json->is_object()
                                       ? input.review_json->as_object().if_contains("status")
                                       : nullptr;
  // The approval is asked for twice, in the separate status and inside the review itself. A status
  // of "approved" beside a review of {"status": "pending"} is refused.
  if (*input.review_status != "approved" || !review_status || !review_status->is_string() ||
      review_status->as_string() != "approved") {
    return fail(std::string(kExplicitReview));
  }
  NUVRA_TRY_LET(std::vector<company::WorkPackReusableRevision> revisions,
                company::list_reusable_work_pack_revisions(instance.work_pack_id));
  for (const company::WorkPackReusableRevision& r : revisions) {
    // Archived revisions do not count, so promoting a run again after its revision was archived
    // makes a new one. An empty archive time is read as not archived.
    if (r.source_run_id == run.id && r.review_status == "approved" && r.status != "archived" &&
        (!r.archived_at || r.archived_at->empty())) {
      return r;
    }
  }
  // The approval record is filed under a company, so an instance without one borrows the tenant's
  // default. The instance itself is not changed.
  std::optional<std::string> company_id = instance.company_id;
  if (!company_id) {
    NUVRA_TRY_LET(company::Company made,
                  company::ensure_default_company(context.tenant_id, context.owner_user_id));
    company_id = made.id;
  }
  // Taken once, so that the request, the decision, the review and the revision all carry the same
  // time.
  const std::string now = now_rfc3339();
  company::NewApprovalRecord approval;
  approval.tenant_id = context.tenant_id;
  approval.company_id = company_id;
  approval.project_id = instance.project_id;
  approval.scope_kind = "work_pack_reusable_revision";
  // The scope names a revision but holds the run's id, since the revision does not exist yet at
  // this point.
  approval.scope_id = run.id;
  approval.trigger_kind = "work_pack_reuse_promotion";
  approval.status = "approved";
  approval.requested_by = context.owner_user_id;
  approval.approved_by = context.owner_user_id;
  approval.requested_at = now;
  approval.decided_at = now;
  approval.payload =
      bj::object{{"instanceId", instance.id}, {"runId", run.id}, {"clientReview", *input.review_json}};
  // Declared outside the block because the review needs its id after the connection is gone.
  company::ApprovalRecord record;
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_ASSIGN(record, company::create_approval_record(c, approval));
  }
  // The user's own review is nested under clientReview, so none of its members can replace the
  // status, approver or record id set here.
  bj::object review{{"status", "approved"},
                    {"approvalRecordId", record.id},
                    {"approvedBy", context.owner_user_id},
                    {"approvedAt", now},
                    {"approvalSource", "desktop_user_action"},
                    {"clientReview", *input.review_json}};
  NUVRA_TRY_LET(bj::object pack, build_reusable_pack_json(instance, run, manifest));
  company::WorkPackReusableRevisionCreate create;
  create.source_instance_id = instance.id;
  create.source_run_id = run.id;
  create.parent_pack_id = instance.work_pack_id;
  // An instance titled "Weekly report" gives "Weekly report reusable".
  create.title = instance.title + " reusable";
  create.pack_json = std::move(pack);
  create.artifact_manifest_json = *run.artifact_manifest;
  create.review_json = bj::value(std::move(review));
  // Can only be "approved" here; the search for an existing revision looks for this status
  // together with the source run id.
  create.review_status = *input.review_status;
  create.acting_user_id = context.owner_user_id;
  create.now = now;
  return company::create_work_pack_reusable_revision(create);
}

Status register_work_pack_reuse_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "opc_work_pack_promote_reusable", "opc_work_pack_promote_reusable",
      promote_work_pack_reusable,
      invoke::json_arg<OpcWorkPackPromoteReusableCommandInput>("input"));
}

}  // namespace nuvra::commands::opc_templates
