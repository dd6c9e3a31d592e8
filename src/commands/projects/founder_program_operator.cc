/*
 * Turns program catalog entries and a startup profile into application packets kept as live
 * artifacts, with a case per program that tracks its state. The seeding entry point checks the
 * project, imports the catalog, reuses or creates a profile, scores and sorts the programs, writes
 * a case for each, then publishes packets for the best candidates and links them to their cases.
 * Publishing rests on two derived values: an artifact id that stays the same for a project and
 * program, and an input digest stored in the artifact's metadata that tells whether a refresh is
 * needed. The first failing step ends the run with its error.
 */
#include "commands/projects/founder_program_operator.h"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "storage/app_database.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::projects {
namespace {

namespace bj = boost::json;
namespace co = domain::company;
namespace la = domain::live_artifacts;

constexpr std::string_view kSkillId = "startup-program-applications";

// Yields nothing when the path is absent or holds a non-string. The error code overload reports a
// missing path through a null pointer instead of throwing. The path must match the metadata that
// publish_founder_program_packet writes.
std::optional<std::string> digest_at(const bj::value& document) {
  boost::system::error_code ec;
  const bj::value* digest = document.find_pointer("/metadata/founderProgramPacket/inputDigest", ec);
  if (digest && digest->is_string()) return std::string(digest->get_string());
  return std::nullopt;
}

// The stored summary first; the summary this store writes leaves the metadata out, so the
// artifact's own manifest answers when the summary does not.
std::optional<std::string> stored_input_digest(const la::LiveArtifactRecord& record) {
  const bj::value& summary = record.manifest_summary_json;
  // The summary can arrive as JSON text or as an already parsed value. Text that fails to parse,
  // or a document without the digest, falls through to the manifest.
  if (summary.is_string()) {
    if (auto parsed = json::parse(summary.get_string())) {
      if (auto digest = digest_at(*parsed)) return digest;
    }
  } else if (auto digest = digest_at(summary)) {
    return digest;
  }
  if (!record.manifest_path) return std::nullopt;
  // A manifest that cannot be read counts as having no digest, so the caller refreshes the
  // artifact instead of failing.
  auto manifest = la::read_live_artifact_json_file(*record.manifest_path);
  if (!manifest) return std::nullopt;
  return digest_at(*manifest);
}

}  // namespace

// Builds a repeatable id from the first 12 characters of the project id's digest and the program
// slug. A digest starting 0123456789ab with slug "acme" gives
// "founder-program-packet-0123456789ab-acme". Changing this recipe, or a slug, makes the next
// publish miss the existing artifact and create another.
Result<std::string> founder_program_packet_artifact_id(std::string_view project_id,
                                                       const co::ProgramCatalogEntry& entry) {
  NUVRA_TRY_LET(std::string project_digest,
                co::founder_program_digest(bj::value(bj::string(project_id))));
  return "founder-program-packet-" + project_digest.substr(0, 12) + "-" + entry.slug;
}

// Creates the artifact on first publish, returns early when the stored digest equals the new one,
// and otherwise saves a version and refreshes in place. Each successful path returns the same id,
// so callers can repeat the call.
Result<std::string> publish_founder_program_packet(std::string_view project_id,
                                                   const co::StartupProfileRevision& profile,
                                                   const co::ProgramCatalogEntry& entry,
                                                   const co::ProgramFitEvaluation& evaluation,
                                                   const co::ProgramApplicationPacket& packet) {
  NUVRA_TRY_LET(std::string artifact_id, founder_program_packet_artifact_id(project_id, entry));
  const bj::value packet_json = to_json_value(packet);
  // Only the fields picked here enter the evaluation digest. A new evaluation field that should
  // trigger a refresh has to be added to this object.
  const bj::object judged{{"eligibility", to_json_value(evaluation.eligibility)},
                          {"fitScore", evaluation.fit_score},
                          {"evidenceConfidence", evaluation.evidence_confidence},
                          {"urgency", to_json_value(evaluation.urgency)},
                          {"dimensions", to_json_value(evaluation.dimensions)},
                          {"gaps", to_json_value(evaluation.gaps)}};
  NUVRA_TRY_LET(std::string evaluation_digest, co::founder_program_digest(judged));
  // Covers the profile, program, evaluation and packet, but not the title or rendered markdown. A
  // change to the wording of the renderer alone therefore leaves already published artifacts as
  // they are.
  NUVRA_TRY_LET(std::string input_digest,
                co::founder_program_digest(bj::object{{"profileDigest", profile.digest},
                                                      {"programDigest", entry.snapshot_digest},
                                                      {"evaluationDigest", evaluation_digest},
                                                      {"packet", packet_json}}));
  const std::string title = entry.name + " Application Packet";
  const std::string markdown =
      co::render_founder_program_packet_markdown(packet, entry, evaluation);
  bj::array sources;
  for (const co::ProgramEvidence& e : entry.evidence) {
    sources.push_back(bj::object{{"id", e.id},
                                 {"title", e.title},
                                 {"url", e.url},
                                 {"publisher", e.publisher},
                                 {"accessedAt", e.accessed_at}});
  }
  const bj::value provenance =
      bj::object{{"skillId", kSkillId},
                 {"programSnapshotDigest", entry.snapshot_digest},
                 {"profileRevisionDigest", profile.digest},
                 {"evaluationDigest", evaluation_digest},
                 {"sourceRefs", to_json_value(packet.provenance.source_refs)}};
  // The inputDigest stored here is what the next publish compares against. Moving or renaming the
  // key without changing digest_at would make unchanged packets look stale and refresh them on
  // every run.
  const bj::value metadata = bj::object{
      {"deliveryContract",
       bj::object{{"primaryPreview", "markdown"}, {"exportDerivatives", bj::array{"markdown"}}}},
      {"founderProgramPacket", bj::object{{"inputDigest", input_digest},
                                          {"programEntryId", entry.id},
                                          {"profileRevisionId", profile.id},
                                          {"readiness", packet.readiness}}},
      {"skillId", kSkillId}};
  const bj::value data = bj::object{{"markdown", markdown}, {"packet", packet_json}};

  NUVRA_TRY_LET(auto existing, la::load_live_artifact_record(artifact_id));
  if (!existing) {
    la::LiveArtifactCreateInput create;
    create.artifact_id = artifact_id;
    create.workspace_id = std::string(project_id);
    create.project_id = std::string(project_id);
    create.kind = "live_document";
    create.title = title;
    create.document_format = "markdown";
    create.data_json = data;
    create.sources_json = bj::value(sources);
    create.provenance_json = provenance;
    create.metadata_json = metadata;
    NUVRA_TRY(la::create_live_artifact(create));
    return artifact_id;
  }
  // An empty optional never equals a string, so an artifact without a readable digest goes on to
  // the refresh.
  if (stored_input_digest(*existing) == input_digest) return artifact_id;

  // The version has to be taken before the refresh, while the artifact still holds the old
  // content. If it fails, the function returns and the refresh does not run. The metadata records
  // the digest of the content about to replace it.
  la::LiveArtifactCreateVersionInput version;
  version.artifact_id = artifact_id;
  version.label = "Before founder program packet refresh";
  version.metadata_json = bj::value(bj::object{{"nextInputDigest", input_digest}});
  NUVRA_TRY(la::create_live_artifact_version(version));

  la::LiveArtifactUpdateInput refresh;
  refresh.artifact_id = artifact_id;
  refresh.title = title;
  refresh.data_json = data;
  refresh.sources_json = bj::value(sources);
  refresh.provenance_json = provenance;
  refresh.metadata_json = metadata;
  NUVRA_TRY_LET(auto refreshed, la::refresh_live_artifact_revision(refresh));
  // The record was found earlier, so an empty result here is reported as an error and not answered
  // with a second create.
  if (!refreshed) return fail("founder_program_packet_artifact_missing");
  return artifact_id;
}

// Any status not listed, including an empty one, ends as "not_a_fit". founder_program_status_rank
// handles the same three statuses, so a new status needs a branch in both.
std::string founder_case_state(std::string_view eligibility_status) {
  if (eligibility_status == "eligible") return "shortlisted";
  if (eligibility_status == "needs_information") return "needs_information";
  if (eligibility_status == "stale_evidence") return "research_needed";
  return "not_a_fit";
}

// Lower ranks sort first; unlisted statuses share the last rank, 3.
int founder_program_status_rank(std::string_view eligibility_status) {
  if (eligibility_status == "eligible") return 0;
  if (eligibility_status == "needs_information") return 1;
  if (eligibility_status == "stale_evidence") return 2;
  return 3;
}

namespace {

co::StartupProfileField default_profile_field(std::string key, bj::value value, std::string status,
                                              std::string sensitivity, bool required,
                                              std::vector<std::string> refs) {
  co::StartupProfileField f;
  f.key = std::move(key);
  f.value = std::move(value);
  // This test must come before status is moved into the field below. Only confirmed fields get a
  // confirmer and a time, and the fixed time keeps the input identical between runs.
  if (status == "confirmed") {
    f.confirmed_by = "nuvra-founder";
    f.confirmed_at = "2026-10-09T00:00:00Z";
  }
  f.status = std::move(status);
  f.sensitivity = std::move(sensitivity);
  f.required = required;
  f.source_refs = std::move(refs);
  return f;
}

// Starting profile for a project that has none. Only the company name is confirmed and required;
// unknown facts are listed as "missing" with a null value and no sources, so the gaps are
// explicit.
co::StartupProfileRevisionInput default_profile(std::string project_id) {
  co::StartupProfileRevisionInput input;
  input.project_id = std::move(project_id);
  input.status = "founder_review";
  input.created_by = "nuvra-dogfood";
  input.fields = {
      default_profile_field("company.name", "Nuvra", "confirmed", "internal", true,
                            {"organization:nuvra"}),
      default_profile_field(
          "company.description",
          "Nuvra helps teams organize roles, capabilities, flows, and artifact-first delivery.",
          "derived", "internal", false, {"project:nuvra-product-brief"}),
      default_profile_field("company.sector", "AI agent operations", "derived", "internal", false,
                            {"project:nuvra-product-brief"}),
      default_profile_field("company.stage", nullptr, "missing", "restricted", false, {}),
      default_profile_field("traction.monthlyRevenue", nullptr, "missing", "restricted", false, {}),
      default_profile_field("fundraising.amountRaised", nullptr, "missing", "restricted", false,
                            {}),
      default_profile_field("team.founderEquity", nullptr, "missing", "restricted", false, {}),
  };
  return input;
}

// Accepts exactly the statuses ranked 0 and 1, which the sort places ahead of the rest.
bool is_packet_candidate(const co::ProgramFitEvaluation& evaluation) {
  return evaluation.eligibility.status == "eligible" ||
         evaluation.eligibility.status == "needs_information";
}

// The entry pointer refers into the caller's catalog vector, which must outlive the rows and must
// not be resized while they are in use.
struct EvaluatedProgram {
  const co::ProgramCatalogEntry* entry;
  co::ProgramFitEvaluation evaluation;
};

}  // namespace

Result<co::FounderProgramWorkspace> initialize_founder_program_dogfood(
    std::string_view project_id) {
  const std::string id(trim(project_id));
  if (id.empty()) return fail("project_id_required");
  {
    // The scope read serves only as a check: its value is dropped, and a failure stops the run
    // before anything is imported or written. The block ends the handle's lifetime before the
    // later calls.
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    NUVRA_TRY(co::read_founder_project_scope(c, id));
  }
  NUVRA_TRY_LET(std::vector<co::ProgramCatalogEntry> entries,
                co::import_founder_program_benchmark());
  NUVRA_TRY_LET(co::FounderProgramWorkspace before, co::get_founder_program_workspace(id));
  co::StartupProfileRevision profile;
  // An existing profile is reused, so repeated runs add no revision and the profile digest feeding
  // the packets stays the same.
  if (before.profile) {
    profile = std::move(*before.profile);
  } else {
    NUVRA_TRY_ASSIGN(profile, co::create_startup_profile_revision(default_profile(id)));
  }

  std::vector<EvaluatedProgram> rows;
  rows.reserve(entries.size());
  for (const co::ProgramCatalogEntry& entry : entries) {
    rows.push_back({&entry, co::evaluate_program_fit(profile, entry)});
  }
  // Orders by status rank, then higher score, then slug, so status outweighs score: eligible 80,
  // eligible 60, needs_information 95 is the resulting order. The slug makes ties repeatable,
  // which matters because the packet limit cuts this list.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const EvaluatedProgram& a, const EvaluatedProgram& b) {
                     const int ra = founder_program_status_rank(a.evaluation.eligibility.status);
                     const int rb = founder_program_status_rank(b.evaluation.eligibility.status);
                     if (ra != rb) return ra < rb;
                     if (a.evaluation.fit_score != b.evaluation.fit_score) {
                       return a.evaluation.fit_score > b.evaluation.fit_score;
                     }
                     return a.entry->slug < b.entry->slug;
                   });

  // Every program gets a case here, including poor fits, with no artifact attached yet.
  for (const EvaluatedProgram& row : rows) {
    NUVRA_TRY_LET(
        co::FounderApplicationCaseInput input,
        co::build_application_case_input(id, *row.entry, profile,
                                         founder_case_state(row.evaluation.eligibility.status),
                                         row.evaluation, std::nullopt));
    NUVRA_TRY(co::upsert_founder_application_case(input));
  }

  constexpr std::size_t kPacketLimit = 5;
  std::size_t packets = 0;
  for (const EvaluatedProgram& row : rows) {
    if (packets == kPacketLimit) break;
    // Skipped rows do not count towards the limit. With three eligible programs and four needing
    // information, all three and the two best scored of the four get packets.
    if (!is_packet_candidate(row.evaluation)) continue;
    ++packets;
    const co::ProgramApplicationPacket packet =
        co::build_founder_program_packet(profile, *row.entry, row.evaluation);
    NUVRA_TRY_LET(std::string artifact_id,
                  publish_founder_program_packet(id, profile, *row.entry, row.evaluation, packet));
    // Writes the case a second time, now as "founder_review" with the packet attached. It has to
    // follow publishing, which supplies the id.
    NUVRA_TRY_LET(co::FounderApplicationCaseInput input,
                  co::build_application_case_input(id, *row.entry, profile, "founder_review",
                                                   row.evaluation, std::move(artifact_id)));
    NUVRA_TRY(co::upsert_founder_application_case(input));
  }
  // Reads the workspace again because the earlier copy predates these writes and may have had its
  // profile moved out.
  return co::get_founder_program_workspace(id);
}

}  // namespace nuvra::commands::projects
