// Founder programs a startup can apply to, scored against a startup profile: the catalog entry
// and profile fact records, the application-case readiness check and the fit evaluation (pure:
// no I/O, no clock, no randomness).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::company {

struct StartupProfileField {
  std::string key;
  std::string status;  // "confirmed", "derived", "stale", "missing", …
  std::vector<std::string> source_refs;
  boost::json::value value;  // a stored null is a value
  bool required = false;
  std::optional<std::string> confirmed_by;
  std::optional<std::string> confirmed_at;
  std::optional<std::string> measured_at;  // when a metric was taken
  std::string sensitivity;                 // "internal", "restricted", …
  friend bool operator==(const StartupProfileField&, const StartupProfileField&) = default;
};
// Key order is the stored column's order; who confirmed a restricted fact must survive a
// round trip through the revision text.
NUVRA_RECORD(StartupProfileField, "StartupProfileField", field("key", &T::key),
             field("value", &T::value), field("status", &T::status),
             field("sourceRefs", &T::source_refs).defaulted(),
             field("confirmedBy", &T::confirmed_by), field("confirmedAt", &T::confirmed_at),
             field("measuredAt", &T::measured_at), field("sensitivity", &T::sensitivity),
             field("required", &T::required).defaulted());

// One revision of a project's startup profile, as its stored row reads back.
struct StartupProfileRevision {
  std::string id;
  std::vector<StartupProfileField> fields;
  std::int64_t schema_version = 1;
  std::string tenant_id;
  std::string company_id;
  std::string project_id;
  std::int64_t revision = 0;
  std::string status;
  std::string digest;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
};
NUVRA_RECORD(StartupProfileRevision, "StartupProfileRevision", field("id", &T::id),
             field("schemaVersion", &T::schema_version).defaulted(),
             field("tenantId", &T::tenant_id).defaulted(),
             field("companyId", &T::company_id).defaulted(),
             field("projectId", &T::project_id).defaulted(),
             field("revision", &T::revision).defaulted(), field("status", &T::status).defaulted(),
             field("fields", &T::fields).defaulted(), field("digest", &T::digest).defaulted(),
             field("createdBy", &T::created_by).defaulted(),
             field("createdAt", &T::created_at).defaulted(),
             field("updatedAt", &T::updated_at).defaulted(),
             field("archivedAt", &T::archived_at).defaulted());

struct ProgramFieldValue {
  std::string status;  // "unknown" when the program's own information is missing
  boost::json::value value;
  std::vector<std::string> evidence_refs;
  friend bool operator==(const ProgramFieldValue&, const ProgramFieldValue&) = default;
};
// A stored null is a sourced value, so `value` has no default.
NUVRA_RECORD(ProgramFieldValue, "ProgramFieldValue", field("status", &T::status),
             field("value", &T::value), field("evidenceRefs", &T::evidence_refs).defaulted());

struct ProgramEvidence {
  std::string id;
  bool official = false;
  std::vector<std::string> covered_fields;
  std::string source_type;  // "official_program_page", "official_terms", …
  std::string title;
  std::string url;
  std::string publisher;
  std::string accessed_at;
  std::string summary;
  friend bool operator==(const ProgramEvidence&, const ProgramEvidence&) = default;
};
// A source that does not say it is the program's own is not taken for one: `official` left out
// reads false, which the evidence check then counts against the entry.
NUVRA_RECORD(ProgramEvidence, "ProgramEvidence", field("id", &T::id),
             field("sourceType", &T::source_type), field("title", &T::title), field("url", &T::url),
             field("publisher", &T::publisher), field("official", &T::official).defaulted(),
             field("accessedAt", &T::accessed_at),
             field("coveredFields", &T::covered_fields).defaulted(), field("summary", &T::summary));

struct ProgramCatalogEntry {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string slug;
  std::string lifecycle_status;
  std::optional<std::string> verified_at;
  ProgramFieldValue open_status;
  ProgramFieldValue deadline;
  ProgramFieldValue funding;
  ProgramFieldValue dilution;
  ProgramFieldValue residency;
  ProgramFieldValue eligibility;
  std::vector<ProgramEvidence> evidence;
  double confidence = 0;
  std::string name;
  std::string operator_name;
  std::string official_url;
  std::optional<std::string> application_url;
  std::optional<std::string> verifier;
  std::string snapshot_digest;
  std::optional<std::string> change_summary;
  friend bool operator==(const ProgramCatalogEntry&, const ProgramCatalogEntry&) = default;
};
// The stored `program_json` text: every key in this order, none written as null.
NUVRA_RECORD(ProgramCatalogEntry, "ProgramCatalogEntry", field("id", &T::id),
             field("schemaVersion", &T::schema_version), field("slug", &T::slug),
             field("name", &T::name), field("operator", &T::operator_name),
             field("lifecycleStatus", &T::lifecycle_status), field("officialUrl", &T::official_url),
             field("applicationUrl", &T::application_url), field("openStatus", &T::open_status),
             field("deadline", &T::deadline), field("funding", &T::funding),
             field("dilution", &T::dilution), field("residency", &T::residency),
             field("eligibility", &T::eligibility), field("evidence", &T::evidence).defaulted(),
             field("verifiedAt", &T::verified_at), field("verifier", &T::verifier),
             field("confidence", &T::confidence), field("snapshotDigest", &T::snapshot_digest),
             field("changeSummary", &T::change_summary))

// The six critical fields in their fixed order.
inline constexpr std::string_view kProgramCriticalFields[] = {
    "openStatus", "deadline", "funding", "dilution", "residency", "eligibility"};
const ProgramFieldValue& program_critical_field(const ProgramCatalogEntry& entry,
                                                std::string_view name);

// None when the entry can back an application case, else "program_entry_invalid",
// "program_verification_timestamp_required" or "program_official_evidence_required:<field>".
std::optional<std::string> check_application_case_ready(const ProgramCatalogEntry& entry);

struct ProgramEligibility {
  std::string status;
  std::vector<std::string> reasons;
  std::vector<std::string> evidence_refs;
};
NUVRA_RECORD(ProgramEligibility, "ProgramEligibility", field("status", &T::status),
             field("reasons", &T::reasons), field("evidenceRefs", &T::evidence_refs));

struct ProgramUrgency {
  std::string level;
  std::string reason;
};
NUVRA_RECORD(ProgramUrgency, "ProgramUrgency", field("level", &T::level),
             field("reason", &T::reason));

struct ProgramFitDimension {
  std::string id;
  std::int32_t score = 0;
  std::int32_t max_score = 0;
  std::vector<std::string> evidence_refs;
  friend bool operator==(const ProgramFitDimension&, const ProgramFitDimension&) = default;
};
NUVRA_RECORD(ProgramFitDimension, "ProgramFitDimension", field("id", &T::id),
             field("score", &T::score), field("maxScore", &T::max_score),
             field("evidenceRefs", &T::evidence_refs));

struct ProgramFitGap {
  std::string field;
  std::string reason;
  bool required = false;
  friend bool operator==(const ProgramFitGap&, const ProgramFitGap&) = default;
};
NUVRA_RECORD(ProgramFitGap, "ProgramFitGap", field("field", &T::field), field("reason", &T::reason),
             field("required", &T::required));
// The required gap of a startup fact: "Required startup fact is <label>."
ProgramFitGap required_startup_fact_gap(std::string_view key, std::string_view label);

struct ProgramFitEvaluation {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string profile_revision_id;
  std::string program_entry_id;
  ProgramEligibility eligibility;
  std::uint32_t fit_score = 0;
  std::string evidence_confidence;
  ProgramUrgency urgency;
  std::vector<ProgramFitDimension> dimensions;
  std::vector<ProgramFitGap> gaps;
};
NUVRA_RECORD(ProgramFitEvaluation, "ProgramFitEvaluation",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("profileRevisionId", &T::profile_revision_id),
             field("programEntryId", &T::program_entry_id), field("eligibility", &T::eligibility),
             field("fitScore", &T::fit_score), field("evidenceConfidence", &T::evidence_confidence),
             field("urgency", &T::urgency), field("dimensions", &T::dimensions),
             field("gaps", &T::gaps));

// The first fact, key by key, whose status is not "missing" and whose value is not null.
const StartupProfileField* find_profile_fact(const StartupProfileRevision& profile,
                                             std::span<const std::string_view> keys);
// confirmed: max; derived: 4/5; stale: 2/5 (rounded down); anything else or none: 0.
std::int32_t fact_score(const StartupProfileField* fact, std::int32_t max);
std::string profile_field_label(std::string_view key);

// A JSON value as packet text: null is empty, a string its own text, anything else compact JSON.
std::string json_value_text(const boost::json::value& value);
// "confirmed", "derived" or "stale" as they are; any other state is "missing".
std::string founder_fact_state_name(std::string_view state);

// One field of an application packet, in its parts' order.
struct FounderPacketField {
  std::string key;
  std::string label;
  std::string value;
  std::vector<std::string> source_refs;
  std::vector<std::string> states;  // the one state name
  friend bool operator==(const FounderPacketField&, const FounderPacketField&) = default;
};
// The facts that are present (state not "missing", value not null), in order, as packet fields.
std::vector<FounderPacketField> present_entries(const std::vector<StartupProfileField>& facts);

// What a new profile revision is made from.
struct StartupProfileRevisionInput {
  std::string project_id;
  std::string status;
  std::vector<StartupProfileField> fields;
  std::string created_by;
};
NUVRA_RECORD(StartupProfileRevisionInput, "StartupProfileRevisionInput",
             field("projectId", &T::project_id), field("status", &T::status),
             field("fields", &T::fields), field("createdBy", &T::created_by));

// None when the input may be stored, else "profile_revision_invalid", "profile_field_invalid"
// or "profile_confirmation_required:<key>" (a restricted fact confirmed by nobody).
std::optional<std::string> check_startup_profile_input(const StartupProfileRevisionInput& input);

// Only "ready_to_fill" is gated: a verified entry that passes its check and a valid profile whose
// required facts are all confirmed; else "application_case_not_ready_to_fill".
std::optional<std::string> check_ready_to_fill(std::string_view state,
                                               const ProgramCatalogEntry& entry,
                                               const StartupProfileRevisionInput& profile);

struct ProgramPacketAnswer {
  std::string field_id;
  std::string prompt;
  std::string answer;
  std::optional<std::uint32_t> max_length;
  std::vector<std::string> source_refs;
  std::vector<std::string> fact_statuses;
};
NUVRA_RECORD(ProgramPacketAnswer, "ProgramPacketAnswer", field("fieldId", &T::field_id),
             field("prompt", &T::prompt), field("answer", &T::answer),
             field("maxLength", &T::max_length), field("sourceRefs", &T::source_refs),
             field("factStatuses", &T::fact_statuses));

// An attachment the program asks for and the artifact that provides it, if any.
struct ProgramPacketAttachment {
  std::string name;
  bool required = false;
  std::string status;
  std::optional<std::string> artifact_ref;
  friend bool operator==(const ProgramPacketAttachment&, const ProgramPacketAttachment&) = default;
};
NUVRA_RECORD(ProgramPacketAttachment, "ProgramPacketAttachment", field("name", &T::name),
             field("required", &T::required), field("status", &T::status),
             field("artifactRef", &T::artifact_ref));

struct ProgramUnresolvedItem {
  std::string id;
  std::string reason;
  bool required = false;
};
NUVRA_RECORD(ProgramUnresolvedItem, "ProgramUnresolvedItem", field("id", &T::id),
             field("reason", &T::reason), field("required", &T::required));

// A fact of a startup profile with the flag that marks it for a founder's attention.
struct FlaggedFact {
  std::string key;
  std::string value;
  bool flagged = false;
  friend bool operator==(const FlaggedFact&, const FlaggedFact&) = default;
};
// The flagged facts, the first of each key (byte comparison) only, in their first order.
std::vector<FlaggedFact> distinct_flagged_facts(const std::vector<FlaggedFact>& facts);

// One review item per field whose status is not exactly "confirmed", under the field's key:
// "Startup fact is <status> and requires founder review." with the field's required flag.
void startup_fact_review_items(const std::vector<StartupProfileField>& fields,
                               std::vector<ProgramUnresolvedItem>& items);

struct ProgramPacketProvenance {
  std::string generated_at;
  std::string executor;
  std::vector<std::string> source_refs;
};
NUVRA_RECORD(ProgramPacketProvenance, "ProgramPacketProvenance",
             field("generatedAt", &T::generated_at), field("executor", &T::executor),
             field("sourceRefs", &T::source_refs));

// The application packet a founder reviews before applying.
struct ProgramApplicationPacket {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string profile_revision_id;
  std::string profile_digest;
  std::string program_entry_id;
  std::string program_digest;
  std::string readiness;
  std::vector<ProgramPacketAnswer> answers;
  std::vector<ProgramPacketAttachment> attachments;
  std::vector<ProgramUnresolvedItem> unresolved_items;
  std::vector<std::string> risks;
  ProgramPacketProvenance provenance;
};
NUVRA_RECORD(ProgramApplicationPacket, "ProgramApplicationPacket",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("profileRevisionId", &T::profile_revision_id),
             field("profileDigest", &T::profile_digest),
             field("programEntryId", &T::program_entry_id),
             field("programDigest", &T::program_digest), field("readiness", &T::readiness),
             field("answers", &T::answers), field("attachments", &T::attachments),
             field("unresolvedItems", &T::unresolved_items), field("risks", &T::risks),
             field("provenance", &T::provenance));

ProgramFitEvaluation evaluate_program_fit(const StartupProfileRevision& profile,
                                          const ProgramCatalogEntry& entry);

// The packet of one profile revision and entry; the same pair always gets the same id.
ProgramApplicationPacket build_founder_program_packet(const StartupProfileRevision& profile,
                                                      const ProgramCatalogEntry& entry,
                                                      const ProgramFitEvaluation& evaluation);
// The packet as Markdown, lines joined by a line feed, none at the end.
std::string render_founder_program_packet_markdown(const ProgramApplicationPacket& packet,
                                                   const ProgramCatalogEntry& entry,
                                                   const ProgramFitEvaluation& evaluation);

}  // namespace nuvra::domain::company
