// Pieces of research work that the report and the planner share: distinct reference lists
// gathered from research records, finding cards for the report page, pending sub-task records
// for a wave of questions, and the search corpus references a research context names.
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

#include "utils/record.h"

namespace nuvra::domain::knowledge {

// A character from U+4E00 to U+9FFF.
bool contains_cjk(std::string_view text);

// The first of `names` that is a string member of the object decides: its trimmed text, none
// when blank. Members that are not strings are passed over.
std::optional<std::string> json_first_string_field(const boost::json::value& value,
                                                   std::initializer_list<std::string_view> names);
// The first of `names` that is a list member: its string elements trimmed, blank ones left out.
std::vector<std::string> json_first_array_field(const boost::json::value& value,
                                                std::initializer_list<std::string_view> names);
// A copy of the array member, or an empty array.
boost::json::array json_get_array(const boost::json::value& value, std::string_view name);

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

// One `<article class="finding-card">` per finding, in order.
std::vector<std::string> render_finding_cards(std::span<const boost::json::value> findings);

struct ResearchSubtaskRecord {
  std::uint32_t schema_version = 1;
  std::string task_id;
  std::string actor_id;
  std::string title;
  std::string question;
  std::string objective;
  std::uint32_t wave = 0;
  std::string status = "pending";
  std::vector<std::string> depends_on;
  std::vector<std::string> source_preferences;
  std::uint32_t expected_evidence_count = 0;
  std::optional<std::string> search_query;
};
NUVRA_RECORD(ResearchSubtaskRecord, "ResearchSubtaskRecord",
             field("schemaVersion", &T::schema_version), field("taskId", &T::task_id),
             field("actorId", &T::actor_id), field("title", &T::title),
             field("question", &T::question), field("objective", &T::objective),
             field("wave", &T::wave), field("status", &T::status),
             field("dependsOn", &T::depends_on),
             field("sourcePreferences", &T::source_preferences),
             field("expectedEvidenceCount", &T::expected_evidence_count),
             field("searchQuery", &T::search_query).omit_if_none())

// The task id's ASCII letters and digits in lower case, other runs as one "-".
std::string research_actor_slug(std::string_view task_id);

// The pending sub-task of the question at `position` (from 0) of a wave.
ResearchSubtaskRecord build_research_subtask(std::string_view research_id, std::size_t position,
                                             std::uint32_t wave, std::string_view question,
                                             std::optional<std::string> search_query,
                                             std::vector<std::string> source_preferences,
                                             std::uint32_t expected_evidence_count);

// `searchCorpus.corpusRefs` (texts) and then `searchCorpus.corpusRef`, trimmed, blank ones and
// repeats by lower case left out.
std::vector<std::string> collect_search_corpus_refs(const boost::json::value& context);

}  // namespace nuvra::domain::knowledge
