/*
 * Completes a knowledge query from the base it names and, once results exist, decides what may be
 * answered without citations. Completion checks that the base is usable, fills the gaps in a copy
 * of the request, and puts the base's policy JSON in it. The normalisers turn free text into the
 * fixed words that the citation step compares against. The trace derives its plan from the query
 * and policy it is handed, so both must be those the ranking used.
 */
#include "domain/knowledge/retrieval_policy.h"

#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ranking.h"
#include "domain/knowledge/knowledge_store.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

bool absent_or_blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

}  // namespace

Result<KnowledgeTestQueryInput> complete_request_from_knowledge_base(
    storage::Connection& c, const KnowledgeTestQueryInput& request) {
  if (absent_or_blank(request.knowledge_base_id)) return request;
  const std::string id(trim(*request.knowledge_base_id));
  NUVRA_TRY_LET(auto base, get_knowledge_base(c, id));
  if (!base) return fail("Knowledge Base {} 不存在", id);
  // Refusals come before any filling, so a request that brings its own index still fails on an
  // archived base.
  if (base->lifecycle_status == "revoked" || base->lifecycle_status == "archived") {
    return fail("Knowledge Base {} 当前为 {}，不能用于检索", base->title, base->lifecycle_status);
  }
  if (base->readiness_status == "needs_connection") {
    return fail("Knowledge Base {} 需要重新连接来源后才能检索", base->title);
  }
  KnowledgeTestQueryInput out = request;
  // Each member is filled on its own, so a request's scope id can end up beside the base's scope
  // kind.
  if (absent_or_blank(out.index_id)) out.index_id = base->index_id;
  if (absent_or_blank(out.backend)) out.backend = base->backend;
  if (absent_or_blank(out.scope_kind)) out.scope_kind = base->scope_kind;
  if (absent_or_blank(out.scope_id)) out.scope_id = base->scope_id;
  const bj::value* policy = base->metadata_json.is_object()
                                ? base->metadata_json.as_object().if_contains("retrievalPolicy")
                                : nullptr;
  if (policy && policy->is_object()) {
    const bj::object& p = policy->as_object();
    // The base's policy replaces the request's even when that was set; the members below merely
    // fill gaps.
    out.retrieval_policy_json = *policy;
    if (const bj::value* v = p.if_contains("answerMode");
        absent_or_blank(out.mode) && v && v->is_string()) {
      out.mode = normalize_answer_mode(std::string(v->as_string()));
    }
    // This tests whether the switch is set, not its value: an explicit false stays false against a
    // policy of true.
    if (const bj::value* v = p.if_contains("requireCitations");
        !out.require_citations && v && v->is_bool()) {
      out.require_citations = v->as_bool();
    }
    if (const bj::value* v = p.if_contains("noAnswerPolicy");
        absent_or_blank(out.no_answer_policy) && v && v->is_string()) {
      out.no_answer_policy = normalize_no_answer_policy(std::string(v->as_string()));
    }
    // Boost.JSON parses 8 as a signed integer and uses the unsigned kind for values beyond the
    // signed range, so both are read. A negative, fractional or text value leaves top_k absent.
    if (const bj::value* v = p.if_contains("maxCitations"); !out.top_k && v) {
      if (v->is_uint64()) out.top_k = v->as_uint64();
      if (v->is_int64() && v->as_int64() >= 0)
        out.top_k = static_cast<std::uint64_t>(v->as_int64());
    }
  }
  return out;
}

std::string normalize_answer_mode(const std::optional<std::string>& text) {
  return text && ascii_lowercase(*text) == "answer" ? "answer" : "search";
}

std::string normalize_no_answer_policy(const std::optional<std::string>& text) {
  if (!text) return "empty";
  const std::string p = ascii_lowercase(*text);
  return p == "fail" || p == "passthrough" ? p : "empty";
}

bj::value build_retrieval_trace(std::string_view query, std::size_t citation_count,
                                const bj::value* policy) {
  const RetrievalPlan plan = build_retrieval_plan(query, policy);
  // The time joins the query in the hash, so asking the same thing again later gives another trace
  // id.
  const std::int64_t nanos = now().time_since_epoch().count();
  bj::array queries;
  for (const std::string& q : plan.queries) queries.emplace_back(q);
  // Coverage is all or nothing: one citation gives 1.0 just as five do.
  const bool cited = citation_count > 0;
  return bj::object{
      {"citationCount", citation_count},
      {"citationCoverage", cited ? 1.0 : 0.0},
      {"evaluator", bj::object{{"name", "citation_coverage"}, {"passed", cited}}},
      {"generatedQueries", std::move(queries)},
      {"rerankMode", plan.rerank_mode ? bj::value(*plan.rerank_mode) : bj::value(nullptr)},
      {"retrievalMode", plan.mode},
      {"traceId", "knowledge-trace-" +
                      std::to_string(fnv1a64(std::string(query) + ":" + std::to_string(nanos)))},
  };
}

void apply_no_citation_policy(KnowledgeTestQueryResult& result, std::string_view answer_mode,
                              bool citations_required, std::string_view no_answer_policy,
                              const std::string& query) {
  // This precedes the status check, so a failed search loses its answer too. Passthrough below can
  // still put the query in its place.
  if (answer_mode == "search") result.answer.reset();
  // These results already report their own failure, so their status and diagnostics stay as they
  // are.
  if (result.status == "needs_connection" || result.status == "failed") return;
  if (!citations_required || !result.citations.empty()) return;
  if (no_answer_policy == "passthrough") {
    result.answer = query;
    result.diagnostics.push_back(
        "knowledge_no_citation_passthrough: returning original query as answer.");
  } else if (no_answer_policy == "fail") {
    result.status = "failed";
    result.answer.reset();
    result.diagnostics.push_back(
        "knowledge_no_citation: require_citations=true but no citation matched.");
  } else {
    // Any word other than the two above lands here, not just "empty".
    result.answer.reset();
    result.diagnostics.push_back("knowledge_no_citation_empty: omitting answer per policy.");
  }
}

}  // namespace nuvra::domain::knowledge
