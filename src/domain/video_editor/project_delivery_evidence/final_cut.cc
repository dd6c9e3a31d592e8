// Final-cut approval binding and final-cut evidence.
#include "domain/video_editor/project_delivery_evidence/final_cut.h"

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_delivery_evidence/final_cut_integrity.h"
#include "domain/video_editor/project_delivery_evidence/measurement_authority.h"
#include "domain/video_editor/project_delivery_evidence/revision_check.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The limit handed to read_all for an assembly bundle, 8,388,608 bytes.
constexpr std::size_t kBundleLimit = 8 * 1024 * 1024;

// Yields null for a value that is not an object as well as for an absent key, so malformed input
// needs no separate check. The pointer refers into the value and must not outlive it.
const bj::value* at(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Turns an absent member into JSON null. Two absent members therefore compare as equal, so a
// caller that needs the member must test for it separately.
bj::value copied(const bj::value* value) { return value ? *value : bj::value(nullptr); }

bool text_is(const bj::value& value, std::string_view key, std::string_view expected) {
  const bj::value* found = at(value, key);
  return found && found->is_string() && found->get_string() == expected;
}

// Keeps "absent or not a string" apart from an empty string, which comes back as a value.
std::optional<std::string> text_of(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Decides whether a stored approval covers exactly this final cut at the given moment. The record
// must be approved by a named person or party, be scoped to its own company, lie within its time
// limits and carry the expected binding in its payload. The caller has already matched tenant and
// company.
bool approval_holds(const bj::object& record, const bj::value& expected, Timestamp now) {
  const bj::value* company = record.if_contains("companyId");
  const bj::value* approved_by = record.if_contains("approvedBy");
  const auto decided = text_of(record.if_contains("decidedAt"));
  const bj::value* expires = record.if_contains("expiresAt");
  // The scope id has to equal the record's own companyId, so an approval scoped to something else
  // is refused. An approver made only of whitespace counts as none.
  if (!same_json(copied(record.if_contains("projectId")), expected.at("projectId")) ||
      !text_is(record, "scopeKind", "company") || company == nullptr || !company->is_string() ||
      !same_json(copied(record.if_contains("scopeId")), *company) ||
      !text_is(record, "status", "approved") || approved_by == nullptr ||
      !approved_by->is_string() || trim(approved_by->get_string()).empty() || !decided) {
    return false;
  }
  auto decided_at = parse_rfc3339(*decided);
  // A decision dated after the current moment does not count yet; one dated exactly now does.
  if (!decided_at || *decided_at > now) return false;
  // An absent or null expiry means no expiry. Anything else must be a readable time strictly after
  // now, so an approval expiring at 12:00:00 no longer holds at 12:00:00.
  if (expires != nullptr && !expires->is_null()) {
    if (!expires->is_string()) return false;
    auto expires_at = parse_rfc3339(expires->get_string());
    if (!expires_at || *expires_at <= now) return false;
  }
  const bj::value* payload = record.if_contains("payloadJson");
  const bj::value* final_cut = payload ? at(*payload, "finalCut") : nullptr;
  return final_cut != nullptr && same_json(*final_cut, expected);
}

}  // namespace

// Members missing from the document become null instead of raising an error, so the set of keys
// stays fixed. The result is compared with what an approval stored, so renaming a key would stop
// existing approvals from matching. "projectId" is the company project, "videoProjectId" the
// document's own id.
bj::value final_cut_binding(const company::Project& project, const bj::value& document,
                            std::string_view render_job_id, std::string_view output_digest) {
  const bj::value* revision = at(document, "revision");
  return bj::object{
      {"purpose", kFinalCutProfile},
      {"projectId", project.id},
      {"videoProjectId", copied(at(document, "projectId"))},
      {"revisionId", copied(revision ? at(*revision, "revisionId") : nullptr)},
      {"contentHash", copied(revision ? at(*revision, "contentHash") : nullptr)},
      {"renderJobId", render_job_id},
      {"outputDigest", output_digest}};
}

// Loads the record anew on each call, which lets the second call in produce_final_cut_evidence
// notice an approval that has changed or expired since the first.
Status check_final_cut_approval(const company::Project& project, const bj::value& document,
                                std::string_view render_job_id, std::string_view output_digest,
                                std::string_view approval_id) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  NUVRA_TRY_LET(company::ApprovalRecord record, company::get_approval_record(db, approval_id));
  // Taken once, so the decision time and the expiry are judged against the same instant.
  const Timestamp now = nuvra::now();
  const bj::value expected = final_cut_binding(project, document, render_job_id, output_digest);
  if (record.tenant_id != project.tenant_id || record.company_id != project.company_id ||
      !approval_holds(company::approval_record_json(record), expected, now)) {
    return fail(std::string("video_final_cut_approval_binding_invalid"));
  }
  return ok();
}

// The two keys are the ones read_video_project_baseline_bundle looks up, so both places must
// change together.
bj::value to_json_value(const BaselineBundle& bundle) {
  return bj::object{{"registration", to_json_value(bundle.registration)},
                    {"projectDocument", bundle.project_document}};
}

// Picks the deliverable's row, opens the file named by its "assemblyBundlePath" and fills the
// registration from it. Problems with the row have their own codes; once the file is involved, a
// failed open, read or parse and a wrong shape all give the one invalid-bundle code.
Result<BaselineBundle> read_video_project_baseline_bundle(
    const company::Project& project, std::string_view deliverable_id,
    const std::vector<company::Deliverable>& deliverables) {
  (void)project;
  const company::Deliverable* row = nullptr;
  int matches = 0;
  for (const auto& candidate : deliverables) {
    if (candidate.id != deliverable_id) continue;
    // The scan goes on after a hit so that duplicates are counted: no match and two matches are
    // both refused.
    ++matches;
    row = &candidate;
  }
  if (matches != 1) return fail(std::string("video_project_baseline_deliverable_missing_or_ambiguous"));
  const auto bundle_path = text_of(at(row->details_json, "assemblyBundlePath"));
  if (!bundle_path || trim(*bundle_path).empty()) {
    return fail(std::string("video_project_baseline_bundle_missing"));
  }
  // Asked before opening the file, because the next step replaces an open error with the
  // invalid-bundle code and would hide an unsupported platform.
  NUVRA_TRY(require_registration_platform());
  const std::string invalid = "video_project_baseline_bundle_invalid";
  auto file = open_registered_file(fs::path(*bundle_path));
  if (!file) return fail(invalid);
  auto bytes = file->read_all(kBundleLimit);
  if (!bytes) return fail(invalid);
  auto value = json::parse(*bytes);
  if (!value) return fail(invalid);
  const bj::value* registration = at(*value, "registration");
  const bj::value* document = at(*value, "projectDocument");
  if (registration == nullptr || document == nullptr || !document->is_object()) return fail(invalid);
  BaselineBundle bundle;
  // Pairs each required text member with the field it fills. The pointers refer into the local
  // bundle, so it must stay in place until the loop is done.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"projectId", &bundle.registration.project_id},
      {"videoProjectId", &bundle.registration.video_project_id},
      {"revisionId", &bundle.registration.revision_id},
      {"renderRef", &bundle.registration.render_ref},
      {"deliverableRef", &bundle.registration.deliverable_ref},
      {"status", &bundle.registration.status},
      {"outputDigest", &bundle.registration.output_digest}};
  for (const auto& [key, target] : texts) {
    auto text = text_of(at(*registration, key));
    if (!text) return fail(invalid);
    *target = std::move(*text);
  }
  // These two members do not fail the read. A missing revision becomes null, and pendingApproval
  // is true only for a literal true.
  bundle.registration.revision = copied(at(*registration, "revision"));
  const bj::value* pending = at(*registration, "pendingApproval");
  bundle.registration.pending_approval = pending && pending->is_bool() && pending->get_bool();
  bundle.project_document = *document;
  return bundle;
}

// Follows a deliverable back to its render: its row gives the recorded revision, the bundle gives
// the registration, and that registration is checked against the row before the stored
// registration is read as well.
Result<BaselineBinding> bind_final_cut_baseline_deliverable(const company::Project& project,
                                                            std::string_view video_project_id,
                                                            std::string_view render_job_id,
                                                            std::string_view deliverable_id) {
  NUVRA_TRY(require_registration_platform());
  // Checked before the ids are used for lookups.
  for (std::string_view id : {video_project_id, render_job_id, deliverable_id}) {
    NUVRA_TRY(check_delivery_identifier(id, "historical technical baseline identity"));
  }
  NUVRA_TRY_LET(auto rows, load_project_deliverable(project, deliverable_id));
  const std::string provenance = "video_project_baseline_deliverable_provenance_mismatch";
  if (rows.empty()) return fail(provenance);
  auto recorded = video_delivery_render_evidence(rows.front().details_json, "succeeded");
  if (!recorded) return fail(provenance);
  // The revision comes from the deliverable's own render evidence, not from the caller, and
  // selects the registration to check and read below.
  const auto revision_id = text_of(at(*recorded, "revisionId"));
  if (!revision_id) return fail(provenance);
  NUVRA_TRY_LET(BaselineBundle bundle,
                read_video_project_baseline_bundle(project, deliverable_id, rows));
  NUVRA_TRY_LET(BaselineRegistrationRecord record,
                check_baseline_deliverable_registration(project, video_project_id, *revision_id,
                                                        render_job_id, bundle.registration, rows));
  // The value is discarded; what counts is that a registration for this render and revision can be
  // read.
  NUVRA_TRY(read_baseline_registration(project, video_project_id, *revision_id,
                                       render_job_ref(render_job_id)));
  return BaselineBinding{std::move(record), fs::path(*rows.front().source_path),
                         std::move(bundle.project_document)};
}

// Reads <revision_dir>/<kind_folder>/<render_job_id>.json and accepts it only if it names this
// project, revision, render and output. Both evidence kinds go through here, so the folder and the
// schema must be passed as a matching pair.
Result<bj::value> read_final_cut_producer_evidence(const company::Project& project,
                                                   const fs::path& revision_dir,
                                                   std::string_view render_job_id,
                                                   std::string_view video_project_id,
                                                   const bj::value& document,
                                                   std::string_view output_digest,
                                                   std::string_view kind_folder,
                                                   std::string_view schema) {
  NUVRA_TRY_LET(bj::value evidence,
                read_producer_evidence(revision_dir / std::string(kind_folder) /
                                       (std::string(render_job_id) + ".json")));
  const std::string invalid = "video_final_cut_producer_binding_invalid";
  if (!evidence.is_object() || !text_is(evidence, "schemaVersion", schema) ||
      !text_is(evidence, "projectId", project.id) ||
      !text_is(evidence, "videoProjectId", video_project_id)) {
    return fail(invalid);
  }
  const bj::value* revision = at(document, "revision");
  // A revision that cannot be parsed returns its own error, while evidence for another revision
  // gives the binding code.
  NUVRA_TRY_LET(bj::value current, parse_revision_ref(revision ? *revision : bj::value()));
  const bj::value* given = at(evidence, "revision");
  if (given == nullptr || !same_json(*given, current)) return fail(invalid);
  // The digest ties the evidence to the bytes just hashed, so evidence from an earlier output of
  // the same job is refused once the bytes differ.
  if (!text_is(evidence, "renderRef", render_job_ref(render_job_id)) ||
      !text_is(evidence, "outputDigest", output_digest) || !text_is(evidence, "status", "pass") ||
      !text_is(evidence, "evidenceProfile", kFinalCutProfile)) {
    return fail(invalid);
  }
  NUVRA_TRY(verify_measurement_authority(project, evidence, output_digest));
  return evidence;
}

// Hashes the output, reads the speech and integrity evidence for that digest, checks the approval
// they name, then the integrity report, then the baseline deliverable. The file, the revision and
// the approval are checked once more at the end, and the references are returned only if every
// step passed.
Result<std::vector<std::string>> produce_final_cut_evidence(
    const company::Project& project, std::string_view video_project_id, const bj::value& document,
    std::string_view render_job_id, const std::optional<std::string>& output_path) {
  NUVRA_TRY_LET(fs::path revision_dir, resolve_delivery_revision_dir(project, document));
  // The id becomes a file name when the evidence is read, so it is checked before that.
  NUVRA_TRY(check_delivery_identifier(render_job_id, "render job id"));
  if (!text_is(document, "projectId", video_project_id)) {
    return fail(std::string("video_final_cut_project_mismatch"));
  }
  // A final cut is a file; without its path there is nothing to bind.
  if (!output_path) return fail(std::string("video_project_baseline_output_read_failed"));
  const fs::path output(*output_path);
  // This digest is the thread through the whole function: both evidence files, the approval
  // binding and the baseline record must carry it.
  NUVRA_TRY_LET(std::string digest, registered_file_digest(output));
  NUVRA_TRY_LET(bj::value asr,
                read_final_cut_producer_evidence(project, revision_dir, render_job_id,
                                                 video_project_id, document, digest,
                                                 "final-cut-asr",
                                                 "nuvra.video.project_asr_evidence.v1"));
  NUVRA_TRY_LET(bj::value integrity,
                read_final_cut_producer_evidence(project, revision_dir, render_job_id,
                                                 video_project_id, document, digest,
                                                 "final-cut-integrity",
                                                 "nuvra.video.project_visual_integrity_evidence.v1"));
  // Compared with plain equality, so the integrity evidence must list exactly these two entries in
  // this order.
  const bj::value runtime_refs = bj::array{"runtime-artifact:python-venv", "runtime-artifact:sidecar"};
  const bj::value* asr_report = at(asr, "report");
  const bj::value* runtime = at(integrity, "runtimeRefs");
  // Both evidence files must name the same approval and deliverable. If both lack one, the two
  // nulls compare as equal here, and the missing id is caught further down.
  if (!same_json(copied(at(asr, "approvalId")), copied(at(integrity, "approvalId"))) ||
      !same_json(copied(at(asr, "deliverableId")), copied(at(integrity, "deliverableId"))) ||
      asr_report == nullptr || !text_is(*asr_report, "productionGate", kFinalCutProfile) ||
      runtime == nullptr || *runtime != runtime_refs) {
    return fail(std::string("video_final_cut_producer_binding_invalid"));
  }
  auto approval_id = text_of(at(integrity, "approvalId"));
  if (!approval_id) return fail(std::string("video_final_cut_approval_missing"));
  NUVRA_TRY(check_final_cut_approval(project, document, render_job_id, digest, *approval_id));
  const bj::value* checks = at(*asr_report, "checks");
  if (checks == nullptr || !checks->is_array()) return fail(std::string("video_final_cut_asr_missing"));
  const bj::value* integrity_report = at(integrity, "report");
  // A missing report is passed on as null, which the integrity check refuses.
  NUVRA_TRY(check_final_cut_integrity(document, copied(integrity_report), *checks));
  const auto deliverable_id = text_of(at(integrity, "deliverableId"));
  if (!deliverable_id) return fail(std::string("video_final_cut_delivery_missing"));
  NUVRA_TRY_LET(BaselineBinding binding,
                bind_final_cut_baseline_deliverable(project, video_project_id, render_job_id,
                                                    *deliverable_id));
  const std::string render_binding = "video_final_cut_render_binding_invalid";
  // Paths are compared as written, not resolved: "/w/./out.mp4" does not equal "/w/out.mp4" even
  // though both name one file.
  if (!same_json(binding.project_document, document) || binding.output_path != output ||
      binding.record.output_digest != digest) {
    return fail(render_binding);
  }
  // Read again: a file replaced while the evidence was checked must not pass.
  NUVRA_TRY_LET(std::string again, registered_file_digest(output));
  if (again != digest) return fail(render_binding);
  // The revision and the approval are checked again as well, since either may have changed while
  // the evidence was read. The approval is judged against a fresh current time.
  NUVRA_TRY(resolve_delivery_revision_dir(project, document));
  approval_id = text_of(at(integrity, "approvalId"));
  if (!approval_id) return fail(std::string("video_final_cut_approval_missing"));
  NUVRA_TRY(check_final_cut_approval(project, document, render_job_id, digest, *approval_id));
  const auto asr_ref = text_of(at(asr, "ref"));
  if (!asr_ref) return fail(std::string("video_final_cut_asr_ref_missing"));
  const auto visual_ref = text_of(at(integrity, "ref"));
  if (!visual_ref) return fail(std::string("video_final_cut_visual_ref_missing"));
  // The first two references come from the checked registration record, the next two from the
  // evidence files.
  return std::vector<std::string>{binding.record.render_ref, binding.record.deliverable_ref,
                                  *asr_ref, *visual_ref, "approval-record:" + *approval_id};
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
