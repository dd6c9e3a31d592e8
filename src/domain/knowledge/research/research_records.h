// The records a research run passes between its stages (the plan, its tasks, each task's
// outcome, the modes and task statuses) and the pieces the report and the planner share:
// distinct reference lists gathered from research records, finding cards for the report page
// and the search corpus references a search output names.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/knowledge/research/research_text.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::knowledge::research {

// Whether the text is new to the set by its ASCII lower-case form (inserted then); blank texts
// are refused.
bool insert_lowercase_unique(std::set<std::string>& seen, std::string_view text);

// Where a gathering stands in its inputs: the input, and the element of that input's list.
struct ResearchListCursor {
  std::span<const boost::json::value> inputs;
  std::size_t input = 0;
  std::size_t element = 0;
};
// Each gives the next trimmed text not yet seen (by ASCII lower case), or none at the end:
// the string elements at "/researchDossier/evidenceRefs", of `sourceGraphRefs`, of `evidenceRefs`.
std::optional<std::string> next_dossier_evidence_ref(ResearchListCursor& cursor,
                                                     std::set<std::string>& seen);
std::optional<std::string> next_research_entry_a(ResearchListCursor& cursor,
                                                 std::set<std::string>& seen);
std::optional<std::string> next_research_entry_b(ResearchListCursor& cursor,
                                                 std::set<std::string>& seen);
// The next conflict summary (`research_conflict_summary`, one per conflict record) not yet seen.
std::optional<std::string> next_conflict_summary(ResearchListCursor& cursor,
                                                 std::set<std::string>& seen, bool chinese);

// One `<article class="finding-card">` per finding, in order.
std::vector<std::string> render_finding_cards(std::span<const boost::json::value> findings);

enum class ResearchMode {
  kQuick,
  kDeep,
  kComparative,
  kMarketCompetitive,
  kTechnical,
  kFactCheck,
  kPresentation,
  kWorkPack,
};
NUVRA_STRING_ENUM(ResearchMode, "ResearchMode", value(ResearchMode::kQuick, "quick"),
                  value(ResearchMode::kDeep, "deep"),
                  value(ResearchMode::kComparative, "comparative"),
                  value(ResearchMode::kMarketCompetitive, "market_competitive"),
                  value(ResearchMode::kTechnical, "technical"),
                  value(ResearchMode::kFactCheck, "fact_check"),
                  value(ResearchMode::kPresentation, "presentation"),
                  value(ResearchMode::kWorkPack, "work_pack"))

enum class ResearchTaskStatus { kPending, kRunning, kCompleted, kBlocked, kFailed };
NUVRA_STRING_ENUM(ResearchTaskStatus, "ResearchTaskStatus",
                  value(ResearchTaskStatus::kPending, "pending"),
                  value(ResearchTaskStatus::kRunning, "running"),
                  value(ResearchTaskStatus::kCompleted, "completed"),
                  value(ResearchTaskStatus::kBlocked, "blocked"),
                  value(ResearchTaskStatus::kFailed, "failed"))

// An absent text is deep; otherwise the trimmed, lower-cased text must be one the mode accepts
// ("research_mode_invalid: " and that text).
Result<ResearchMode> parse_research_mode(const std::optional<std::string>& text);
std::string_view research_mode_wire_name(ResearchMode mode);
std::string_view research_mode_label(ResearchMode mode, bool chinese);
// Deep, comparative, market and technical plans are worth a review before they run.
bool research_mode_review_recommended(ResearchMode mode);

struct ResearchTask {
  std::uint32_t schema_version = 1;
  std::string task_id;
  std::string actor_id;
  std::string title;
  std::string question;
  std::string objective;
  std::uint32_t wave = 0;
  ResearchTaskStatus status = ResearchTaskStatus::kPending;
  std::vector<std::string> depends_on;
  std::vector<std::string> source_preferences;
  std::uint32_t expected_evidence_count = 0;
  std::optional<std::string> search_query;
};
NUVRA_RECORD(ResearchTask, "ResearchTask",
             field("schemaVersion", &T::schema_version), field("taskId", &T::task_id),
             field("actorId", &T::actor_id), field("title", &T::title),
             field("question", &T::question), field("objective", &T::objective),
             field("wave", &T::wave), field("status", &T::status),
             field("dependsOn", &T::depends_on),
             field("sourcePreferences", &T::source_preferences),
             field("expectedEvidenceCount", &T::expected_evidence_count),
             field("searchQuery", &T::search_query).omit_if_none())

struct ResearchPlan {
  std::uint32_t schema_version = 1;
  std::string plan_id;
  std::string topic;
  ResearchMode mode = ResearchMode::kDeep;
  std::optional<std::string> audience;
  std::vector<std::string> source_preferences;
  std::uint32_t task_budget = 1;
  std::uint32_t concurrency_limit = 1;
  std::uint32_t max_replan_waves = 0;
  bool review_recommended = false;
  bool review_required = false;
  std::string review_status;
  std::vector<ResearchTask> tasks;
};
NUVRA_RECORD(ResearchPlan, "ResearchPlan", field("schemaVersion", &T::schema_version),
             field("planId", &T::plan_id), field("topic", &T::topic), field("mode", &T::mode),
             field("audience", &T::audience), field("sourcePreferences", &T::source_preferences),
             field("taskBudget", &T::task_budget), field("concurrencyLimit", &T::concurrency_limit),
             field("maxReplanWaves", &T::max_replan_waves),
             field("reviewRecommended", &T::review_recommended),
             field("reviewRequired", &T::review_required),
             field("reviewStatus", &T::review_status), field("tasks", &T::tasks))

struct ResearchTaskOutcome {
  std::uint32_t schema_version = 1;
  std::string task_id;
  std::string actor_id;
  std::string question;
  std::uint32_t wave = 0;
  ResearchTaskStatus status = ResearchTaskStatus::kPending;
  std::uint64_t source_count = 0;
  std::vector<std::string> source_refs;
  std::vector<std::string> evidence_refs;
  std::vector<std::string> source_graph_refs;
  std::vector<std::string> corpus_refs;
  std::uint64_t conflict_count = 0;
  std::string grounding_status;
  std::string verifier_status;
  std::optional<std::string> blocker_code;
  std::uint64_t duration_ms = 0;
  // The search output the outcome was made from; kept for the dossier, never written.
  boost::json::value search_output;
};
NUVRA_RECORD(ResearchTaskOutcome, "ResearchTaskOutcome",
             field("schemaVersion", &T::schema_version), field("taskId", &T::task_id),
             field("actorId", &T::actor_id), field("question", &T::question),
             field("wave", &T::wave), field("status", &T::status),
             field("sourceCount", &T::source_count), field("sourceRefs", &T::source_refs),
             field("evidenceRefs", &T::evidence_refs),
             field("sourceGraphRefs", &T::source_graph_refs),
             field("corpusRefs", &T::corpus_refs), field("conflictCount", &T::conflict_count),
             field("groundingStatus", &T::grounding_status),
             field("verifierStatus", &T::verifier_status),
             field("blockerCode", &T::blocker_code), field("durationMs", &T::duration_ms))

// Completed, or blocked with a passed grounding gate, sources and evidence refs.
bool is_usable_outcome(const ResearchTaskOutcome& outcome);
// {taskId, question, reasonCode} of each outcome of that wave that did not complete, in order.
boost::json::array unresolved_task_entries(const std::vector<ResearchTaskOutcome>& outcomes,
                                           std::uint32_t wave);

// The pending task of the question at `position` (from 0) of a wave.
ResearchTask build_research_task(std::string_view plan_id, std::size_t position,
                                 std::uint32_t wave, std::string_view question,
                                 std::optional<std::string> search_query,
                                 std::vector<std::string> source_preferences,
                                 std::uint32_t expected_evidence_count);

// `searchCorpus.corpusRefs` (texts) and then `searchCorpus.corpusRef`, trimmed, blank ones and
// repeats by ASCII lower case left out.
std::vector<std::string> collect_search_corpus_refs(const boost::json::value& context);

// One entry of a research answer's "keyFindings" as the research brief carries it.
struct ResearchKeyFinding {
  std::string claim;
  std::string summary;
  std::string impact;
  std::string risk;
  std::optional<std::string> observation;
  std::vector<std::string> evidence_refs;
  friend bool operator==(const ResearchKeyFinding&, const ResearchKeyFinding&) = default;
};
NUVRA_RECORD(ResearchKeyFinding, "ResearchKeyFinding", field("claim", &T::claim),
             field("summary", &T::summary), field("impact", &T::impact), field("risk", &T::risk),
             field("observation", &T::observation), field("evidenceRefs", &T::evidence_refs))

// Each text is the first string that is not blank (trimmed) at its pointers: claim at "/claim"
// or "/title" (none: the entry is dropped), summary at "/summary" or "/description" (else the
// claim), impact at "/impact" and risk at "/risk" (else empty), observation at "/observation"
// (else absent); the evidence refs are the string elements of the first of "/evidenceRefs" and
// "/evidence_refs" that holds an array.
std::optional<ResearchKeyFinding> read_research_key_finding(const boost::json::value& entry);

}  // namespace nuvra::domain::knowledge::research
