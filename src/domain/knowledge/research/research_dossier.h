// The dossier of a research run: the usable task outcomes' search outputs cleaned, merged into
// one research output, and judged by the run's grounding gate and verifier.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/knowledge/research/research_records.h"
#include "utils/error.h"

namespace nuvra::domain::knowledge::research {

// "research_executor_no_verified_tasks" (with ":" and the first blocker code) when no outcome
// is usable.
Result<boost::json::value> build_research_dossier(const ResearchPlan& plan,
                                                  const std::vector<ResearchTaskOutcome>& outcomes);

// One usable outcome's search output with its results kept to the topic, their evidence refs
// made stable and its findings rebuilt on them.
boost::json::value prepare_research_search_output(std::string_view task_id, std::string_view topic,
                                                  const boost::json::value& output);

// A copy of one result item: an "evidenceRef" it carries is replaced by the stable id of its
// url, else its sourceRef, else the old ref (old -> new recorded in `ids`); with `clip` set its
// text "snippet" and "summary" are shortened to 240 characters.
boost::json::value normalize_research_result_item(const boost::json::value& item,
                                                  std::string_view scope,
                                                  std::map<std::string, std::string>& ids,
                                                  bool clip);

// Copies of the entries with stable evidence ids (former ref -> new id in `ids`); under review
// their snippets and summaries shortened.
boost::json::array rewrite_research_evidence_entries(const boost::json::array& entries,
                                                     std::string_view task_id,
                                                     std::map<std::string, std::string>& ids,
                                                     bool review);

// Whether a search result speaks of a Chinese topic: its title or text holds enough of the
// topic's terms. Verified results and non-Chinese topics always match.
bool result_matches_research_topic(bool verified, std::string_view topic,
                                   const boost::json::value& entry);

}  // namespace nuvra::domain::knowledge::research
