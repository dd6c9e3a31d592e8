// Baseline registrations checked against the company deliverable that carries them.
#include "domain/video_editor/project_delivery_evidence/baseline_registration.h"

#include <filesystem>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Decides whether a registered baseline render still agrees with the company deliverable that
// carries it. find_baseline_registration passes the platform gate, reads the registration file,
// loads the deliverable it refers to and hands both to check_baseline_deliverable_registration.
// That check compares identities first, then the deliverable's state and recorded provenance, and
// reads the output file last, so a plain mismatch ends before hashing starts. No state is kept
// between calls, and refusals travel back as error codes in a Result.
std::optional<std::string_view> text_of(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

}  // namespace

// Entries of other kinds are skipped, so they neither help nor hurt. A repeated entry fails even
// when it is identical: two "video_project" entries that both carry the wanted id give a count of
// 2 and false.
bool names_source_once(const std::vector<company::DeliverableSourceRef>& refs,
                       std::string_view kind, std::string_view id) {
  int count = 0;
  bool matches = false;
  for (const auto& ref : refs) {
    if (ref.source_kind != kind) continue;
    ++count;
    // Overwritten by later entries of the kind, which does no harm because the result is used only
    // when the count is 1.
    matches = ref.source_id == id;
  }
  return count == 1 && matches;
}

// Accepts two metadata shapes and refuses mixtures of them. One has schemaVersion and
// videoProjectRevision, the other has revision and renderStatus, and the keys of one shape must be
// absent from the other. if_contains finds a key whose value is JSON null too, so {"revision":
// null} beside a schemaVersion still counts as a mixture.
Result<bj::value> video_delivery_render_evidence(const bj::value& metadata,
                                                 std::string_view render_status) {
  const std::string invalid = "video_project_delivery_metadata_invalid";
  const bj::object* object = metadata.if_object();
  if (object == nullptr) return fail(invalid);
  const bj::value* schema = object->if_contains("schemaVersion");
  const bj::value* recorded = object->if_contains("videoProjectRevision");
  const bj::value* revision = object->if_contains("revision");
  const bj::value* status = object->if_contains("renderStatus");
  // This shape carries no renderStatus, so render_status plays no part here; it is compared in the
  // other shape below.
  if (schema != nullptr && schema->is_string() &&
      schema->get_string() == "nuvra.video_project_delivery.v1" && recorded != nullptr &&
      revision == nullptr && status == nullptr) {
    auto parsed = parse_revision_ref(*recorded);
    // The parser's own error is replaced, so callers see one code for every kind of bad metadata.
    if (!parsed) return fail(invalid);
    return parsed;
  }
  if (schema == nullptr && recorded == nullptr && revision != nullptr && status != nullptr &&
      status->is_string() && status->get_string() == render_status) {
    auto parsed = parse_revision_ref(*revision);
    if (!parsed) return fail(invalid);
    return parsed;
  }
  return fail(invalid);
}

Result<BaselineRegistrationRecord> check_baseline_deliverable_registration(
    const company::Project& project, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id,
    const BaselineRegistration& registration,
    const std::vector<company::Deliverable>& deliverables) {
  // The ids come from the caller and are checked for form before they are compared with anything
  // in the registration.
  for (std::string_view id : {std::string_view(project.id), video_project_id, revision_id,
                              render_job_id}) {
    NUVRA_TRY(check_delivery_identifier(id, "registration identity"));
  }
  const std::string scope = "video_project_baseline_registration_scope_mismatch";
  if (registration.project_id != project.id || registration.video_project_id != video_project_id ||
      registration.revision_id != revision_id) {
    return fail(scope);
  }
  // The registration stores a prefixed reference while the caller holds a bare job id, so the
  // prefix is taken off before the two are compared.
  NUVRA_TRY_LET(std::string registered_job,
                parse_prefixed_ref(registration.render_ref, kRenderJobRefPrefix));
  if (registered_job != render_job_id || registration.status != "pass") return fail(scope);
  NUVRA_TRY_LET(std::string deliverable_id,
                parse_prefixed_ref(registration.deliverable_ref, kDeliverableRefPrefix));
  const company::Deliverable* deliverable = nullptr;
  int matches = 0;
  // The loop runs through the whole list instead of stopping at the first hit, because a second
  // deliverable with the same id must make the result ambiguous. With matches equal to 1, the
  // pointer refers to that single entry of the caller's vector.
  for (const auto& candidate : deliverables) {
    if (candidate.id != deliverable_id) continue;
    ++matches;
    deliverable = &candidate;
  }
  if (matches != 1) return fail(std::string("video_project_baseline_deliverable_missing_or_ambiguous"));
  // "pending_approval" counts as completed only when the registration itself carries the pending
  // mark; without the mark, the same deliverable is refused.
  const bool completed = deliverable->status == "completed" ||
                         (registration.pending_approval && deliverable->status == "pending_approval");
  if (deliverable->kind != "video" || !completed) {
    return fail(std::string("video_project_baseline_deliverable_not_completed"));
  }
  NUVRA_TRY_LET(bj::value revision, parse_revision_ref(registration.revision));
  const bj::object* details = deliverable->details_json.if_object();
  // Must come before the provenance test, which dereferences details.
  if (details == nullptr) return fail(std::string("video_project_baseline_deliverable_invalid"));
  // A failure here is not returned at once; it makes provenance false and so surfaces as the
  // provenance mismatch.
  auto recorded = video_delivery_render_evidence(deliverable->details_json, "succeeded");
  // The order matters: recorded is tested before it is dereferenced. text_of gives an empty
  // optional for a missing or non-string field, which never equals an id, so absent details fail
  // the comparison rather than pass it.
  const bool provenance =
      deliverable->project_id == project.id && deliverable->company_id == project.company_id &&
      text_of(*details, "videoProjectId") == video_project_id && recorded &&
      *recorded == revision && text_of(*details, "renderJobId") == render_job_id &&
      names_source_once(deliverable->source_refs, "video_project", video_project_id) &&
      names_source_once(deliverable->source_refs, "video_project_revision", revision_id) &&
      names_source_once(deliverable->source_refs, "video_render_job", render_job_id);
  if (!provenance) return fail(std::string("video_project_baseline_deliverable_provenance_mismatch"));
  if (!deliverable->source_path) return fail(std::string("video_project_baseline_output_missing"));
  const fs::path output(*deliverable->source_path);
  const std::string mismatch = "video_project_baseline_digest_mismatch";
  auto checked = verify_baseline_file(output);
  if (!checked) {
    // An unsupported platform says nothing about the file, so that error keeps its own text; other
    // failures are folded into the digest mismatch.
    if (checked.error().text() == kRegistrationPlatformUnsupported) return fail(checked.error());
    return fail(mismatch);
  }
  // With the pending mark the file may still be replaced before approval: read it twice.
  const int reads = registration.pending_approval ? 2 : 1;
  for (int i = 0; i < reads; ++i) {
    auto digest = registered_file_digest(output);
    if (!digest) {
      if (digest.error().text() == kRegistrationPlatformUnsupported) return fail(digest.error());
      return fail(mismatch);
    }
    // Each read is compared with the registered digest, not with the previous read, so a file
    // replaced between the two reads of a pending registration is refused.
    if (*digest != registration.output_digest) return fail(mismatch);
  }
  // revision can be moved out because its last comparison is already done.
  return BaselineRegistrationRecord{registration.deliverable_ref, registration.render_ref,
                                    std::move(revision), registration.output_digest};
}

Result<BaselineRegistrationRecord> find_baseline_registration(const company::Project& project,
                                                              std::string_view video_project_id,
                                                              std::string_view revision_id,
                                                              std::string_view render_job_id) {
  // The gate runs first, so an unsupported platform is reported before any path is built or looked
  // up.
  NUVRA_TRY(require_registration_platform());
  NUVRA_TRY_LET(fs::path path,
                registration_file_path(project, video_project_id, revision_id, render_job_id));
  std::error_code ec;
  // symlink_status does not follow a final link, so a dangling link counts as present and goes on
  // to the reader instead of being reported as missing.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return fail(std::string("video_project_baseline_registration_missing"));
  }
  NUVRA_TRY_LET(BaselineRegistration registration,
                read_baseline_registration(project, video_project_id, revision_id,
                                           render_job_ref(render_job_id)));
  // The id is needed here to load the deliverable; the check parses the same reference again for
  // itself and counts the matches in what was loaded.
  NUVRA_TRY_LET(std::string deliverable_id,
                parse_prefixed_ref(registration.deliverable_ref, kDeliverableRefPrefix));
  NUVRA_TRY_LET(auto deliverables, load_project_deliverable(project, deliverable_id));
  return check_baseline_deliverable_registration(project, video_project_id, revision_id,
                                                 render_job_id, registration, deliverables);
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
