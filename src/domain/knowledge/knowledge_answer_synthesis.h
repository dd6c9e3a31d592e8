// Answers written by the configured text model from a query's citations alone; every failure
// keeps the extractive answer and says why in the diagnostics and the provenance.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/knowledge/knowledge_answer.h"

namespace nuvra::domain::knowledge {

struct AnswerRoute {
  std::string provider;
  std::string model;
  std::string base_url;  // no trailing "/"
  std::string api;
  std::string api_key;
};

// Never fails; the result's answer, provenance and diagnostics change.
void synthesize_knowledge_answer(KnowledgeTestQueryResult& result);

std::optional<AnswerRoute> resolve_answer_route(const boost::json::value& config,
                                                std::string_view provider_id,
                                                std::string_view model_id);
std::vector<AnswerRoute> answer_model_candidates(const boost::json::value& config);
void push_provider_model_ref(std::string_view text,
                             std::vector<std::pair<std::string, std::string>>& list);
std::string build_answer_prompt(std::string_view query,
                                const std::vector<KnowledgeCitation>& citations);
std::string join_provider_endpoint(std::string_view base, std::string_view path);
std::optional<std::string> extract_response_text(const boost::json::value& value);
void merge_into_provenance(KnowledgeTestQueryResult& result, const boost::json::object& members);

}  // namespace nuvra::domain::knowledge
