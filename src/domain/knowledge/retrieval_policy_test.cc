// Retrieval policies and answer modes: the plan a policy gives, the trace, the citation policy
// and a request completed from its knowledge base.
#include "domain/knowledge/retrieval_policy.h"

#include <chrono>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_ranking.h"
#include "domain/knowledge/knowledge_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

using Texts = std::vector<std::string>;

// Each case feeds one policy text to the planner and checks the mode, the queries and the rerank
// mode together, so a policy that sets one of them also shows the defaults of the other two.
TEST(RetrievalPlan, PolicyMembers) {
  struct Case {
    const char* query;
    const char* policy;  // JSON text
    std::string mode;
    // The queries come out sorted in byte order, not in the order of the expansions: "gateway"
    // precedes "modem" although the policy lists modem first, and "reset the Router" precedes
    // "reset the modem" because upper-case letters sort before lower-case ones.
    Texts queries;
    // Reranking needs a boolean true: the text "yes" leaves it off even with a mode beside it.
    // Enabled without a mode it is "lightweight", and a given mode is trimmed.
    std::optional<std::string> rerank;
  };
  // The retrieval mode is trimmed but must match in case, so "Lexical" falls back to hybrid. A
  // retrievalMode that is present but not a text still hides "mode", which counts when the first
  // key is absent. Each expansion replaces one term of the original query: with a to x and b to y,
  // "a b" gives "x b" and "a y" but never "x y", and a key that is not in the query, such as zz,
  // adds nothing.
  const Case cases[] = {
      {"alpha", "null", "hybrid", {"alpha"}, std::nullopt},
      {"alpha", "[1]", "hybrid", {"alpha"}, std::nullopt},
      {"alpha", R"({"retrievalMode":"Lexical"})", "hybrid", {"alpha"}, std::nullopt},
      {"alpha", R"({"retrievalMode":" lexical "})", "lexical", {"alpha"}, std::nullopt},
      {"alpha", R"({"retrievalMode":3,"mode":"vector"})", "hybrid", {"alpha"}, std::nullopt},
      {"alpha", R"({"mode":"vector"})", "vector", {"alpha"}, std::nullopt},
      {"alpha", R"({"rerank":{"enabled":true}})", "hybrid", {"alpha"}, "lightweight"},
      {"alpha", R"({"rerank":{"enabled":true,"mode":" deep "}})", "hybrid", {"alpha"}, "deep"},
      {"alpha", R"({"rerank":{"enabled":"yes","mode":"deep"}})", "hybrid", {"alpha"}, std::nullopt},
      // The limit is checked after each append, so a limit of one still adds one expansion.
      {"reset the Router",
       R"({"queryRewrite":{"enabled":true,"maxQueries":1,"expansions":{"router":["modem","hub"]}}})",
       "hybrid",
       {"reset the Router", "reset the modem"},
       std::nullopt},
      {"how to reset a router",
       R"({"queryRewrite":{"enabled":true,"expansions":{"Router":["modem","gateway"]}}})",
       "hybrid",
       {"how to reset a gateway", "how to reset a modem", "how to reset a router"},
       std::nullopt},
      // Keys in ascending order; values that are blank or not strings are skipped; 0 means 1.
      {"a b",
       R"({"queryRewrite":{"enabled":true,"maxQueries":0,"expansions":{"b":"y","a":[" ",7,"X"]}}})",
       "hybrid",
       {"a b", "x b"},
       std::nullopt},
      {"a b",
       R"({"queryRewrite":{"enabled":true,"maxQueries":20,"expansions":{"b":"y","a":"x","zz":"q"}}})",
       "hybrid",
       {"a b", "a y", "x b"},
       std::nullopt},
      {"a b",
       R"({"queryRewrite":{"enabled":false,"expansions":{"a":"x"}}})",
       "hybrid",
       {"a b"},
       std::nullopt},
      {"#tag", R"({})", "hybrid", {"tag"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The text "null" parses to a JSON null, so the planner gets a valid pointer to a null value
    // here. The trace test below covers a null pointer.
    const bj::value policy = bj::parse(c.policy);
    const RetrievalPlan plan = build_retrieval_plan(c.query, &policy);
    EXPECT_EQ(plan.mode, c.mode) << c.policy;
    EXPECT_EQ(plan.queries, c.queries) << c.policy;
    EXPECT_EQ(plan.rerank_mode, c.rerank) << c.policy;
  }
}

TEST(RetrievalPlan, SortedUniqueTerms) {
  // Terms are trimmed and lose their leading # signs before they are compared, so "##a" and "a"
  // become one and a bare "#" vanishes. Case is kept, which leaves "B" and "b" as two terms with
  // the upper-case one first.
  EXPECT_EQ(sorted_unique_terms({" b ", "##a", "a", "#", "  ", "B", "b"}), (Texts{"B", "a", "b"}));
}

TEST(AnswerSwitches, ModesAndPolicies) {
  struct Case {
    std::optional<std::string> text;
    std::string mode;
    std::string policy;
  };
  // Each text goes through both normalisers, so a word known to one gives the default of the
  // other: "ANSWER" is no policy and yields "empty", "Fail" is no mode and yields "search". Case
  // is folded but a space on either side makes the word unknown.
  const Case cases[] = {
      {std::nullopt, "search", "empty"},        {"ANSWER", "answer", "empty"},
      {" answer", "search", "empty"},           {"Fail", "search", "fail"},
      {"PassThrough", "search", "passthrough"}, {"fail ", "search", "empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_answer_mode(c.text), c.mode) << c.text.value_or("<absent>");
    EXPECT_EQ(normalize_no_answer_policy(c.text), c.policy) << c.text.value_or("<absent>");
  }
}

TEST(RetrievalTrace, PlanCitationsAndTraceId) {
  // The trace id hashes the query together with the time, so the exact id expected below holds
  // just for this fixed instant. The clock is declared before the scope that uses it and is
  // therefore destroyed after it.
  ManualClock clock(Timestamp(std::chrono::nanoseconds(1700000000123456789)));
  ScopedClockForTesting scoped(clock);
  const bj::value policy = bj::parse(R"({"retrievalMode":"lexical","rerank":{"enabled":true}})");
  // Comparing the serialised text also pins the order of the members, which Boost.JSON keeps as
  // inserted. It writes the double 1.0 as 1E0.
  EXPECT_EQ(bj::serialize(build_retrieval_trace("refund", 2, &policy)),
            R"({"citationCount":2,"citationCoverage":1E0,"evaluator":{"name":"citation_coverage",)"
            R"("passed":true},"generatedQueries":["refund"],"rerankMode":"lightweight",)"
            R"("retrievalMode":"lexical","traceId":"knowledge-trace-6544399858540898234"})");
  // Without a policy the rerank mode is still reported, as null, and no citations means zero
  // coverage and a failed evaluator.
  const bj::value none = build_retrieval_trace("refund", 0, nullptr);
  EXPECT_EQ(none.at("citationCoverage").as_double(), 0.0);
  EXPECT_EQ(none.at("evaluator").at("passed").as_bool(), false);
  EXPECT_TRUE(none.at("rerankMode").is_null());
}

TEST(NoCitationPolicy, Outcomes) {
  struct Case {
    std::string status;
    // One default citation is enough, since the policy looks at whether the list is empty and not
    // at what it holds.
    bool cited;
    std::string mode;
    bool required;
    std::string policy;
    std::string status_after;
    std::optional<std::string> answer_after;
    Texts diagnostics;
  };
  // The outcomes follow the order of the steps. Search mode drops the answer first, which is why
  // the failed search ends without one although passthrough is asked for: its status returns
  // before the policy is reached. The no_match search under passthrough loses "kept" and then
  // receives the query. A forbidden result is not exempt like needs_connection, so the fail policy
  // turns it into failed.
  const Case cases[] = {
      {"answered", true, "search", true, "fail", "answered", std::nullopt, {}},
      {"answered", true, "answer", true, "fail", "answered", "kept", {}},
      {"no_match", false, "answer", false, "fail", "no_match", "kept", {}},
      {"no_match",
       false,
       "search",
       true,
       "passthrough",
       "no_match",
       " raw query ",
       {"knowledge_no_citation_passthrough: returning original query as answer."}},
      {"forbidden",
       false,
       "answer",
       true,
       "fail",
       "failed",
       std::nullopt,
       {"knowledge_no_citation: require_citations=true but no citation matched."}},
      {"no_match",
       false,
       "answer",
       true,
       "empty",
       "no_match",
       std::nullopt,
       {"knowledge_no_citation_empty: omitting answer per policy."}},
      {"needs_connection", false, "answer", true, "fail", "needs_connection", "kept", {}},
      {"failed", false, "search", true, "passthrough", "failed", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::vector<KnowledgeCitation> citations;
    if (c.cited) citations.push_back(KnowledgeCitation{});
    // The result stores "raw query" while the policy call gets it with spaces around it. The
    // expected passthrough answer has the spaces, so it comes from the argument, untrimmed, and
    // not from the result's own query.
    KnowledgeTestQueryResult r = new_knowledge_test_query_result(
        c.status, "nuvra_local", "raw query", "kept", citations, bj::object(), {});
    apply_no_citation_policy(r, c.mode, c.required, c.policy, " raw query ");
    const std::string label = c.status + "/" + c.mode + "/" + c.policy;
    EXPECT_EQ(r.status, c.status_after) << label;
    EXPECT_EQ(r.answer, c.answer_after) << label;
    EXPECT_EQ(r.diagnostics, c.diagnostics) << label;
  }
}

TEST(TestQueryResult, FixedMembersWhateverPathBuildsIt) {
  // An absent answer and a null provenance are both written as null rather than left out, so a
  // reader of the JSON finds the same members in each result.
  const KnowledgeTestQueryResult r =
      new_knowledge_test_query_result("no_match", "qdrant", "q", std::nullopt, {}, nullptr, {"d"});
  EXPECT_EQ(to_json_text(r),
            R"({"schemaVersion":1,"capabilityId":"knowledge.test_query","status":"no_match",)"
            R"("backend":"qdrant","query":"q","answer":null,"citations":[],"provenanceJson":null,)"
            R"("diagnostics":["d"]})");
}

// Gives each test an app database holding one index, and a helper that stores bases pointing at
// it. The tests then complete or answer requests through the same connection.
class CompleteRequestTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Registration comes before opening, because the insert below needs the tables to exist.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec(R"(
      INSERT INTO knowledge_indexes (id, schema_version, title, status, backend, scope_kind,
        scope_id, source_count, chunk_count, last_refreshed_at, last_error, metadata_json,
        created_at, updated_at) VALUES
      ('kb-index-1', 1, 'Refunds', 'ready', 'qdrant', 'project', 'p1', 0, 0, NULL, NULL, '{}',
       'c1', 'u1'))"));
  }
  // Index, backend and scope are the same for each base, so the tests vary just the two statuses
  // and the metadata. A failed assertion in here leaves the helper but not the calling test, which
  // would go on without the base.
  void base(std::string id, std::string lifecycle, std::string readiness, bj::value metadata) {
    KnowledgeBaseUpsertRequest r;
    r.id = std::move(id);
    r.title = "Refunds";
    r.lifecycle_status = std::move(lifecycle);
    r.readiness_status = std::move(readiness);
    r.index_id = "kb-index-1";
    r.backend = "qdrant";
    r.scope_kind = "project";
    r.scope_id = "p1";
    r.metadata = std::move(metadata);
    auto stored = upsert_knowledge_base(db_, r);
    ASSERT_TRUE(stored) << (stored ? "" : stored.error().text());
  }
  storage::Connection db_;
};

TEST_F(CompleteRequestTest, RefusalsOfTheBase) {
  base("kb-arch", "archived", "ready", bj::object());
  base("kb-rev", "revoked", "ready", bj::object());
  // A draft is not refused for its lifecycle, so this base fails on its readiness alone.
  base("kb-conn", "draft", "needs_connection", bj::object());
  struct Case {
    std::string id;
    std::string error;
  };
  // The padded id is trimmed before the lookup and appears trimmed in the message. A missing base
  // can be named by its id alone; one that was found is named by its title.
  const Case cases[] = {
      {" kb-missing ", "Knowledge Base kb-missing 不存在"},
      {"kb-arch", "Knowledge Base Refunds 当前为 archived，不能用于检索"},
      {"kb-rev", "Knowledge Base Refunds 当前为 revoked，不能用于检索"},
      {"kb-conn", "Knowledge Base Refunds 需要重新连接来源后才能检索"},
  };
  for (const Case& c : cases) {
    KnowledgeTestQueryInput in;
    in.query = "q";
    in.knowledge_base_id = c.id;
    // Naming an index directly does not get round the refusal of the base.
    in.index_id = "kb-index-own";
    const auto r = complete_request_from_knowledge_base(db_, in);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(CompleteRequestTest, BlankMembersAreFilledAndThePolicyReplacesTheRequests) {
  // The policy's words are in mixed case to show that they are normalised on the way into the
  // request: "ANSWER" arrives as "answer" and "Fail" as "fail".
  base("kb1", "published", "ready",
       bj::parse(R"({"retrievalPolicy":{"answerMode":"ANSWER","maxCitations":8,)"
                 R"("requireCitations":true,"noAnswerPolicy":"Fail","retrievalMode":"lexical"}})"));
  KnowledgeTestQueryInput in;
  in.query = "q";
  in.knowledge_base_id = " kb1 ";
  // A blank backend counts as missing and takes the base's, while the scope id set next keeps its
  // value beside a scope kind from the base.
  in.backend = " ";
  in.scope_id = "own";
  in.retrieval_policy_json = bj::parse(R"({"retrievalMode":"vector"})");
  auto r = complete_request_from_knowledge_base(db_, in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->index_id, "kb-index-1");
  EXPECT_EQ(r->backend, "qdrant");
  EXPECT_EQ(r->scope_kind, "project");
  EXPECT_EQ(r->scope_id, "own");
  EXPECT_EQ(r->mode, "answer");
  EXPECT_EQ(r->require_citations, true);
  EXPECT_EQ(r->no_answer_policy, "fail");
  EXPECT_EQ(r->top_k, 8u);
  // The request asked for vector; the base's policy object has taken its place as a whole.
  EXPECT_EQ(r->retrieval_policy_json->at("retrievalMode").as_string(), "lexical");

  // The first call worked on a copy, so this request still has its gaps and the three values set
  // here are its sole changes. Each wins over the policy, including the explicit false against a
  // required true.
  in.top_k = 3;
  in.mode = "search";
  in.require_citations = false;
  r = complete_request_from_knowledge_base(db_, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->top_k, 3u);
  EXPECT_EQ(r->mode, "search");
  EXPECT_EQ(r->require_citations, false);
}

TEST_F(CompleteRequestTest, WithoutABaseTheRequestIsUnchanged) {
  KnowledgeTestQueryInput in;
  in.query = "q";
  in.knowledge_base_id = "  ";
  in.backend = "chroma";
  const auto r = complete_request_from_knowledge_base(db_, in);
  ASSERT_TRUE(r);
  // Comparing the whole JSON shows that even the blank base id is left as it was, neither trimmed
  // nor removed.
  EXPECT_EQ(to_json_text(*r), to_json_text(in));
}

// Rows written before providers were recorded have no provider or model: they count as local
// hash vectors, so no mismatch is reported; a stored vector holding a non-number is not used.
TEST_F(CompleteRequestTest, StoredRowsWithoutProvidersAnswerAsLocalChunks) {
  // The index's scope is cleared to suit a query that names none. The chunk carries the odd values
  // checked below: a negative position, no provider or model, and a vector with a text among its
  // numbers.
  ASSERT_TRUE(db_.exec(R"(
    UPDATE knowledge_indexes SET scope_kind = NULL, scope_id = NULL WHERE id = 'kb-index-1';
    INSERT INTO knowledge_index_sources (id, schema_version, index_id, source_kind, title,
      content_hash, created_at, updated_at) VALUES
      ('s1', 1, 'kb-index-1', 'inline_text', 'Refunds', 'h', 'c', 'u');
    INSERT INTO knowledge_index_chunks (id, schema_version, index_id, source_id, chunk_index,
      title, text, created_at, embedding_provider, embedding_model, embedding_vector_json,
      provenance_json) VALUES
      ('c0', 1, 'kb-index-1', 's1', -3, 'Refunds', 'Refunds take five days.', 'c', NULL, NULL,
       '[0.5,"x"]', '{"sourceKind":"note"}'))"));
  KnowledgeTestQueryInput in;
  // The query and the index id are both padded; the result reports them trimmed.
  in.query = "  refunds ";
  in.index_id = " kb-index-1 ";
  in.mode = "answer";
  in.require_citations = true;
  auto r = answer_knowledge_query(db_, in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "answered");
  EXPECT_EQ(r->query, "refunds");
  ASSERT_EQ(r->citations.size(), 1u);
  // The stored position is -3, and the citation reports it as 0.
  EXPECT_EQ(r->citations[0].chunk_index, 0u);
  const bj::value& ranking = r->citations[0].provenance_json.at("ranking");
  // The columns are NULL in the row, yet the ranking names the local provider and model in their
  // place.
  EXPECT_EQ(ranking.at("embeddingProvider"), "nuvra_local");
  EXPECT_EQ(ranking.at("embeddingModel"), "nuvra-local-hash-v1");
  // Other diagnostics may be present; what must not appear is the message about chunks embedded by
  // something else.
  for (const std::string& d : r->diagnostics) {
    EXPECT_EQ(d.find("Chunks were embedded with"), std::string::npos) << d;
  }
  const bj::object& p = r->provenance_json.as_object();
  EXPECT_EQ(p.at("runner"), "persistent_sqlite_index");
  EXPECT_EQ(p.at("indexId"), "kb-index-1");
  EXPECT_EQ(p.at("chunkCount"), 1);
  EXPECT_EQ(p.at("note"),
            "Nuvra Local Test Query read persisted knowledge_index_chunks from app.db.");
  EXPECT_EQ(p.at("retrievalTrace").at("citationCount"), 1);
  // Refs naming nothing stored: the resources need connecting again.
  in.source_resource_refs = std::vector<std::string>{" drive:9 "};
  // The resource refs are the one change since the answered call, and the index still holds its
  // chunk, so the new status comes from them alone.
  r = answer_knowledge_query(db_, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "needs_connection");
  EXPECT_EQ(r->provenance_json.at("failure"), "resource_scope_no_match");
  // The refs are echoed as they were given, with their spaces.
  EXPECT_EQ(bj::serialize(r->provenance_json.at("requestedResourceRefs")), R"([" drive:9 "])");
}

}  // namespace
}  // namespace nuvra::domain::knowledge
