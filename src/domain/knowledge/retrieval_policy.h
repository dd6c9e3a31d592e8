// What a knowledge base's retrieval policy and a query's own switches mean for answering: the
// request completed from its base, the answer mode and no-answer policy, the retrieval trace a
// result reports, and the citation policy applied to every finished result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/knowledge/knowledge_answer.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::knowledge {

// The request with the base's index, backend, scope and retrieval policy filled in; fails when
// the base cannot be read, does not exist, is archived or revoked, or needs its sources again.
Result<KnowledgeTestQueryInput> complete_request_from_knowledge_base(
    storage::Connection& c, const KnowledgeTestQueryInput& request);

// "answer" or "search"; nothing is trimmed.
std::string normalize_answer_mode(const std::optional<std::string>& text);
// "empty", "passthrough" or "fail"; nothing is trimmed.
std::string normalize_no_answer_policy(const std::optional<std::string>& text);

// The plan a ranking followed, with the citation count and the coverage evaluator.
boost::json::value build_retrieval_trace(std::string_view query, std::size_t citation_count,
                                         const boost::json::value* policy);

// Search mode drops the answer; a result that needed citations and found none is then answered
// with the query, failed, or left without an answer, as the policy says.
void apply_no_citation_policy(KnowledgeTestQueryResult& result, std::string_view answer_mode,
                              bool citations_required, std::string_view no_answer_policy,
                              const std::string& query);

}  // namespace nuvra::domain::knowledge
