/*
 * Scores how well a startup profile fits a catalogued program and turns the result into an
 * application packet that can be rendered as Markdown. Data flows one way: evaluate_program_fit
 * reads a profile revision and a catalog entry, build_founder_program_packet combines both with
 * that evaluation, and the renderer prints the packet. The check functions return an error code,
 * or nothing when the input passes, and the evaluation reuses the entry check before it trusts a
 * program's facts. No state is kept between calls, so equal inputs give equal results. Statuses
 * are plain strings compared exactly, including case.
 */
#include "domain/company/founder_programs.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

namespace {

// Only the exact text "unknown" counts. Any other status, even an empty one, is treated as known
// by the scoring and by the evidence check.
bool is_unknown(const ProgramFieldValue& field) { return field.status == "unknown"; }

// The status may be stored as a bare string or as an object such as {"value": "open"}. Any other
// shape gives nullopt, which compares unequal to every string, so callers fall through to their
// undetermined branch: timing scores 3 and urgency is "low".
std::optional<std::string> open_status_text(const ProgramCatalogEntry& entry) {
  const boost::json::value& v = entry.open_status.value;
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_object()) {
    if (const auto* inner = v.get_object().if_contains("value"); inner && inner->is_string()) {
      return std::string(inner->get_string());
    }
  }
  return std::nullopt;
}

// Sorting comes first because std::unique only drops neighbouring duplicates. The original order
// of the references is lost.
std::vector<std::string> sorted_unique(std::vector<std::string> refs) {
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

constexpr std::string_view kStaleReason = "Critical program evidence is not currently verified.";
// Used for both the eligibility reason and the urgency reason, so a closed program reads the same
// in both places.
constexpr std::string_view kClosedReason = "The reviewed application window is closed.";

}  // namespace

ProgramFitGap required_startup_fact_gap(std::string_view key, std::string_view label) {
  return {std::string(key), "Required startup fact is " + std::string(label) + ".", true};
}

// Returns a reference into the entry, so the entry must outlive it. A name that matches none of
// the tests yields eligibility; a new critical field therefore needs its own line here as well as
// a place in kProgramCriticalFields.
const ProgramFieldValue& program_critical_field(const ProgramCatalogEntry& entry,
                                                std::string_view name) {
  if (name == "openStatus") return entry.open_status;
  if (name == "deadline") return entry.deadline;
  if (name == "funding") return entry.funding;
  if (name == "dilution") return entry.dilution;
  if (name == "residency") return entry.residency;
  return entry.eligibility;
}

std::optional<std::string> check_application_case_ready(const ProgramCatalogEntry& entry) {
  if (entry.schema_version != 1 || is_blank(entry.id) || is_blank(entry.slug) ||
      is_blank(entry.name) || is_blank(entry.official_url) || is_blank(entry.snapshot_digest)) {
    return "program_entry_invalid";
  }
  // An entry in any other lifecycle state passes here without an evidence check. Callers that need
  // a verified entry must test lifecycle_status themselves, as check_ready_to_fill and
  // evaluate_program_fit do.
  if (entry.lifecycle_status != "verified") return std::nullopt;
  if (!entry.verified_at || is_blank(*entry.verified_at)) {
    return "program_verification_timestamp_required";
  }
  for (std::string_view name : kProgramCriticalFields) {
    const ProgramFieldValue& field = program_critical_field(entry, name);
    // An unknown field makes no claim, so it needs no evidence. It still costs points and raises a
    // gap in the evaluation.
    if (is_unknown(field)) continue;
    // One reference is enough, but a single evidence record must meet all three conditions: its id
    // matches, it is official, and it lists this field as covered. For example, a deadline that
    // cites an official page covering only "funding" is not backed.
    const bool backed = std::any_of(
        field.evidence_refs.begin(), field.evidence_refs.end(), [&](const std::string& ref) {
          return std::any_of(
              entry.evidence.begin(), entry.evidence.end(), [&](const ProgramEvidence& e) {
                return e.id == ref && e.official &&
                       std::find(e.covered_fields.begin(), e.covered_fields.end(), name) !=
                           e.covered_fields.end();
              });
        });
    if (!backed) return "program_official_evidence_required:" + std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> check_startup_profile_input(const StartupProfileRevisionInput& input) {
  if (is_blank(input.project_id) || is_blank(input.created_by) || input.fields.empty()) {
    return "profile_revision_invalid";
  }
  for (const StartupProfileField& f : input.fields) {
    if (is_blank(f.key)) return "profile_field_invalid";
    // Only facts that are both confirmed and restricted must say who confirmed them and when. Each
    // optional is tested before it is dereferenced, so the order of these conditions matters.
    if (f.status == "confirmed" && f.sensitivity == "restricted" &&
        (!f.confirmed_by || is_blank(*f.confirmed_by) || !f.confirmed_at ||
         is_blank(*f.confirmed_at))) {
      return "profile_confirmation_required:" + f.key;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_ready_to_fill(std::string_view state,
                                               const ProgramCatalogEntry& entry,
                                               const StartupProfileRevisionInput& profile) {
  if (state != "ready_to_fill") return std::nullopt;
  // all_of is true for a profile with no fields; that case is still refused because
  // check_startup_profile_input rejects an empty field list.
  const bool required_confirmed = std::all_of(
      profile.fields.begin(), profile.fields.end(),
      [](const StartupProfileField& f) { return !f.required || f.status == "confirmed"; });
  // The specific codes of the two inner checks are folded into one. A caller that wants the cause
  // has to run those checks itself.
  if (entry.lifecycle_status != "verified" || check_application_case_ready(entry) ||
      !required_confirmed || check_startup_profile_input(profile)) {
    return "application_case_not_ready_to_fill";
  }
  return std::nullopt;
}

const StartupProfileField* find_profile_fact(const StartupProfileRevision& profile,
                                             std::span<const std::string_view> keys) {
  // Key order outranks fact quality: a stale fact under the first key is chosen over a confirmed
  // one under the second. The returned pointer refers into profile.fields and is valid only while
  // that vector is unchanged.
  for (std::string_view key : keys) {
    for (const StartupProfileField& fact : profile.fields) {
      if (fact.key == key && fact.status != "missing" && !fact.value.is_null()) return &fact;
    }
  }
  return nullptr;
}

std::int32_t fact_score(const StartupProfileField* fact, std::int32_t max) {
  if (!fact) return 0;
  if (fact->status == "confirmed") return max;
  // Multiplying before dividing keeps the integer arithmetic from collapsing to zero. With max 25,
  // a derived fact gives 100 / 5 = 20 and a stale one 50 / 5 = 10.
  if (fact->status == "derived") return max * 4 / 5;
  if (fact->status == "stale") return max * 2 / 5;
  return 0;
}

std::string profile_field_label(std::string_view key) {
  if (key == "company.name") return "Company name";
  if (key == "company.description") return "Describe the company";
  if (key == "company.stage") return "Current company stage";
  // Keys without a fixed label are made readable by replacing separators, so "team.head_count"
  // becomes "team head count".
  std::string label(key);
  std::replace(label.begin(), label.end(), '.', ' ');
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

std::string json_value_text(const bj::value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(value.get_string());
  return json::write(value);
}

std::string founder_fact_state_name(std::string_view state) {
  if (state == "confirmed" || state == "derived" || state == "stale") return std::string(state);
  return "missing";
}

std::vector<FounderPacketField> present_entries(const std::vector<StartupProfileField>& facts) {
  std::vector<FounderPacketField> out;
  for (const StartupProfileField& fact : facts) {
    if (fact.status == "missing" || fact.value.is_null()) continue;
    out.push_back({fact.key,
                   profile_field_label(fact.key),
                   json_value_text(fact.value),
                   fact.source_refs,
                   {founder_fact_state_name(fact.status)}});
  }
  return out;
}

ProgramFitEvaluation evaluate_program_fit(const StartupProfileRevision& profile,
                                          const ProgramCatalogEntry& entry) {
  ProgramFitEvaluation out;
  out.id = "evaluation:" + profile.id + ":" + entry.id;
  out.profile_revision_id = profile.id;
  out.program_entry_id = entry.id;

  std::vector<std::string> official;
  for (const ProgramEvidence& e : entry.evidence) {
    if (e.official) official.push_back(e.id);
  }
  const std::optional<std::string> open = open_status_text(entry);
  const bool unconfirmed_required = std::any_of(
      profile.fields.begin(), profile.fields.end(),
      [](const StartupProfileField& f) { return f.required && f.status != "confirmed"; });

  // Eligibility, first matching rule.
  const std::string conflict_key = "programEligibility." + entry.slug;
  // A program is ruled out by a fact keyed with its slug: for slug "demo", a confirmed boolean
  // false under "programEligibility.demo". True, a non-boolean value or an unconfirmed status is
  // no conflict.
  const bool fact_conflict =
      std::any_of(profile.fields.begin(), profile.fields.end(), [&](const StartupProfileField& f) {
        return f.key == conflict_key && f.status == "confirmed" && f.value.is_bool() &&
               !f.value.get_bool();
      });
  std::string status;
  std::string reason;
  // This rule comes first so that an unverified or poorly backed entry is never called ineligible
  // or eligible. The lifecycle test is needed because the readiness check passes unverified
  // entries.
  if (entry.lifecycle_status != "verified" || check_application_case_ready(entry)) {
    status = "stale_evidence";
    reason = kStaleReason;
  } else if (fact_conflict || open == "closed") {
    status = "ineligible";
    // When the window is closed and a fact also conflicts, the closed window is the reason given.
    reason = open == "closed" ? std::string(kClosedReason)
                              : "A confirmed startup fact conflicts with the program requirements.";
  } else if (is_unknown(entry.open_status) || is_unknown(entry.eligibility) ||
             unconfirmed_required) {
    status = "needs_information";
    reason = "One or more required startup or program facts need confirmation.";
  } else {
    status = "eligible";
    reason = "Current evidence does not show a hard eligibility conflict.";
  }
  out.eligibility = {std::move(status), {std::move(reason)}, official};

  // Dimensions.
  static constexpr std::string_view kSectorKeys[] = {"company.sector", "company.industry",
                                                     "company.description", "company.name"};
  static constexpr std::string_view kStageKeys[] = {"company.stage", "fundraising.stage"};
  const StartupProfileField* sector = find_profile_fact(profile, kSectorKeys);
  const StartupProfileField* stage = find_profile_fact(profile, kStageKeys);
  // Each dimension cites the official evidence, plus the sources of the startup fact it was scored
  // from. A null fact adds nothing, which is how the purely program-side dimensions call it.
  const auto refs = [&](const StartupProfileField* fact) {
    std::vector<std::string> r = official;
    if (fact) r.insert(r.end(), fact->source_refs.begin(), fact->source_refs.end());
    return sorted_unique(std::move(r));
  };
  const int terms_known =
      (is_unknown(entry.funding) ? 0 : 1) + (is_unknown(entry.dilution) ? 0 : 1);
  int known = 0;
  for (std::string_view name : kProgramCriticalFields) {
    known += is_unknown(program_critical_field(entry, name)) ? 0 : 1;
  }
  // An undetermined status earns 3, between the 10 for an open or rolling program and the 0 for a
  // closed one.
  const std::int32_t timing = open == "open" || open == "rolling" ? 10 : open == "closed" ? 0 : 3;
  // The seven maximum scores, 25 + 20 + 15 + 15 + 10 + 10 + 5, add up to 100, and the renderer
  // prints the total as "/100". Changing one maximum means rebalancing the others.
  out.dimensions = {
      {"sector_thesis", fact_score(sector, 25), 25, refs(sector)},
      {"stage", fact_score(stage, 20), 20, refs(stage)},
      {"capital_terms",
       terms_known == 2   ? 15
       : terms_known == 1 ? 10
                          : 0,
       15, refs(nullptr)},
      {"strategic_value", is_unknown(entry.eligibility) ? 0 : 15, 15, refs(nullptr)},
      {"geography", is_unknown(entry.residency) ? 0 : 10, 10, refs(nullptr)},
      {"effort_timing", timing, 10, refs(nullptr)},
      {"evidence", (5 * known + 3) / 6, 5, refs(nullptr)},
  };
  for (const ProgramFitDimension& d : out.dimensions) {
    out.fit_score += static_cast<std::uint32_t>(d.score);
  }

  const double c = entry.confidence;
  // Bounds are inclusive, so 0.9 is "high" and 0.7 is "medium". Zero, the default of an entry,
  // reads "unknown".
  out.evidence_confidence = c >= 0.9 ? "high" : c >= 0.7 ? "medium" : c > 0 ? "low" : "unknown";

  if (open == "open" && !is_unknown(entry.deadline)) {
    out.urgency = {"high", "The program is open with a verified deadline."};
  } else if (open == "open" || open == "rolling") {
    out.urgency = {"medium",
                   "The program is accepting applications; preparation can proceed after founder "
                   "review."};
  } else if (open == "closed") {
    out.urgency = {"none", std::string(kClosedReason)};
  } else {
    out.urgency = {"low", "Application timing still needs verification."};
  }

  for (const StartupProfileField& f : profile.fields) {
    if (f.required && f.status != "confirmed") {
      out.gaps.push_back(required_startup_fact_gap(f.key, f.status));
    }
  }
  // This gap is optional, so it lowers the score but does not enter the packet, which takes over
  // required gaps only.
  if (!stage) {
    out.gaps.push_back(
        {"company.stage", "Stage fit cannot be scored from the current profile.", false});
  }
  // Only unknown eligibility and openStatus are required gaps, matching the two program fields
  // that lead to "needs_information" above. The "program." prefix keeps these ids apart from the
  // bare keys used for startup facts.
  for (std::string_view name : kProgramCriticalFields) {
    if (is_unknown(program_critical_field(entry, name))) {
      out.gaps.push_back({"program." + std::string(name),
                          "Official program information remains unknown.",
                          name == "eligibility" || name == "openStatus"});
    }
  }
  return out;
}

std::vector<FlaggedFact> distinct_flagged_facts(const std::vector<FlaggedFact>& facts) {
  std::vector<FlaggedFact> out;
  std::set<std::string_view> seen;
  for (const FlaggedFact& f : facts) {
    // The flag is tested first, so an unflagged fact does not use up its key: an unflagged "a"
    // followed by a flagged "a" still yields the flagged one. The set holds views into the input,
    // which stays alive for the whole call.
    if (!f.flagged || !seen.insert(f.key).second) continue;
    out.push_back({f.key, f.value, true});
  }
  return out;
}

void startup_fact_review_items(const std::vector<StartupProfileField>& fields,
                               std::vector<ProgramUnresolvedItem>& items) {
  for (const StartupProfileField& f : fields) {
    if (f.status == "confirmed") continue;
    items.push_back(
        {f.key, "Startup fact is " + f.status + " and requires founder review.", f.required});
  }
}

ProgramApplicationPacket build_founder_program_packet(const StartupProfileRevision& profile,
                                                      const ProgramCatalogEntry& entry,
                                                      const ProgramFitEvaluation& evaluation) {
  ProgramApplicationPacket out;
  out.id = "application-packet:" + profile.id + ":" + entry.id;
  out.profile_revision_id = profile.id;
  out.profile_digest = profile.digest;
  out.program_entry_id = entry.id;
  out.program_digest = entry.snapshot_digest;
  // present_entries builds its own copies, so moving out of them leaves the profile untouched.
  for (FounderPacketField& f : present_entries(profile.fields)) {
    out.answers.push_back({std::move(f.key), std::move(f.label), std::move(f.value), std::nullopt,
                           std::move(f.source_refs), std::move(f.states)});
  }
  // Must run before the gap loop below, which skips ids already listed. A required unconfirmed
  // fact is both a review item and a gap, and this order keeps the review wording and avoids a
  // second entry.
  startup_fact_review_items(profile.fields, out.unresolved_items);
  for (const ProgramFitGap& gap : evaluation.gaps) {
    if (!gap.required) continue;
    const bool listed =
        std::any_of(out.unresolved_items.begin(), out.unresolved_items.end(),
                    [&](const ProgramUnresolvedItem& item) { return item.id == gap.field; });
    if (!listed) out.unresolved_items.push_back({gap.field, gap.reason, true});
  }
  const bool blocking =
      std::any_of(out.unresolved_items.begin(), out.unresolved_items.end(),
                  [](const ProgramUnresolvedItem& item) { return item.required; });
  // Any required item blocks, whatever the eligibility. Without one, a single optional item, such
  // as an unrequired derived fact, still holds an eligible packet at "founder_review"; only an
  // eligible result with an empty list is "ready_to_fill".
  if (blocking) {
    out.readiness = "needs_information";
  } else if (evaluation.eligibility.status != "eligible" || !out.unresolved_items.empty()) {
    out.readiness = "founder_review";
  } else {
    out.readiness = "ready_to_fill";
  }
  out.risks = {"Founder review is required before any external use or browser action.",
               "This packet does not authorize submission or acceptance of financing terms."};
  std::vector<std::string> refs = {profile.id, entry.id};
  for (const ProgramEvidence& e : entry.evidence) refs.push_back(e.id);
  // The generation time is the profile's update time rather than a clock reading, which keeps the
  // packet reproducible.
  out.provenance = {profile.updated_at, "nuvra-founder-program-operator",
                    sorted_unique(std::move(refs))};
  return out;
}

// Readiness comes from the packet but eligibility and score from the evaluation, so pass the same
// entry and evaluation the packet was built from, or the header will mix two results.
std::string render_founder_program_packet_markdown(const ProgramApplicationPacket& packet,
                                                   const ProgramCatalogEntry& entry,
                                                   const ProgramFitEvaluation& evaluation) {
  std::vector<std::string> lines = {
      "# " + entry.name + " Application Packet",
      "",
      "Readiness: **" + packet.readiness + "**",
      "Eligibility: **" + evaluation.eligibility.status + "**",
      "Fit score: **" + std::to_string(evaluation.fit_score) + "/100**",
      "",
      "## Draft Answers"};
  if (packet.answers.empty()) lines.emplace_back("No supported draft answers are available yet.");
  for (const ProgramPacketAnswer& a : packet.answers) {
    std::string statuses;
    for (const std::string& s : a.fact_statuses) {
      if (!statuses.empty()) statuses += ", ";
      statuses += s;
    }
    lines.push_back("### " + a.prompt);
    lines.push_back(a.answer);
    lines.push_back("Fact status: " + statuses);
    // An empty element becomes a blank line when the lines are joined, separating this answer from
    // the next heading.
    lines.emplace_back();
  }
  lines.emplace_back("## Unresolved Items");
  if (packet.unresolved_items.empty()) lines.emplace_back("- None.");
  for (const ProgramUnresolvedItem& item : packet.unresolved_items) {
    lines.push_back("- **" + item.id + "**: " + item.reason);
  }
  lines.emplace_back();
  lines.emplace_back("## Risks");
  for (const std::string& risk : packet.risks) lines.push_back("- " + risk);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before each line but the first, so the text has no trailing line feed.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace nuvra::domain::company
