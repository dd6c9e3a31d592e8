// The research report of a run's dossier: a self-contained HTML page, research notes and
// source notes in Markdown, with the references and hand-off that go with them, in English or
// Chinese. Refused when the dossier's gates are blocked or its findings lack web sources.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/research/research_records.h"
#include "utils/error.h"

namespace nuvra::domain::knowledge::research {

struct ResearchReport {
  std::string title;
  std::string primary_preview = "single_html";
  std::vector<std::string> export_formats{"html", "markdown", "source_notes"};
  std::string html;
  std::string markdown;
  std::string source_notes;
  std::string dossier_ref;
  std::vector<std::string> evidence_refs;
  std::vector<std::string> source_graph_refs;
  std::optional<boost::json::value> handoff;
  ResearchMode mode = ResearchMode::kDeep;
};

Result<ResearchReport> compose_research_brief(const boost::json::value& brief,
                                              const boost::json::value& dossier);

// The note of a conflict entry; Chinese reports translate the stock notes.
std::string research_conflict_summary(const boost::json::value& conflict, bool chinese);

}  // namespace nuvra::domain::knowledge::research
