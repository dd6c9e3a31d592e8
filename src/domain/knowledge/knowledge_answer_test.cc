// The answer engine's pieces that need no store: the index scope check, the resource filter and
// the in-memory answer over collected documents.
#include "domain/knowledge/knowledge_answer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

using Opt = std::optional<std::string>;

// A returned value means refusal and an empty one means the query may go on, so has_value() is
// compared directly with the forbidden flag.
TEST(IndexScope, AgreementRules) {
  struct Case {
    Opt index_kind, index_id, kind, id, project;
    bool forbidden;
  };
  // An index with no kind or a blank id refuses nobody here. A project index accepts a matching
  // project id even when kind and id name a team, and accepts a matching kind and id without one.
  // Naming only the kind or only the id is refused, while naming no scope at all passes. Padding
  // is ignored, so " p1 " matches "p1". In the last row a project id does not open a team index,
  // although both texts are "t1".
  const Case cases[] = {
      {std::nullopt, "p1", "team", "x", std::nullopt, false},
      {"project", " ", "team", "x", std::nullopt, false},
      {"project", "p1", std::nullopt, std::nullopt, " p1 ", false},
      {"project", "p1", "team", "t1", "p1", false},
      {"project", "p1", " project ", " p1 ", std::nullopt, false},
      {"project", "p1", "project", std::nullopt, std::nullopt, true},
      {"project", "p1", std::nullopt, std::nullopt, std::nullopt, false},
      // A project id given but blank still counts as naming a scope.
      {"project", "p1", std::nullopt, std::nullopt, "  ", true},
      {"project", "p1", std::nullopt, "p1", std::nullopt, true},
      {"team", "t1", std::nullopt, std::nullopt, "t1", true},
  };
  for (const Case& c : cases) {
    KnowledgeIndexRecord index;
    index.id = "kb-index-1";
    index.scope_kind = c.index_kind;
    index.scope_id = c.index_id;
    KnowledgeTestQueryInput in;
    in.scope_kind = c.kind;
    in.scope_id = c.id;
    in.project_id = c.project;
    const auto r = check_index_scope("q", in, index);
    // The label holds the requested scope and the index's kind, enough to tell which row failed in
    // most cases.
    const std::string label = c.kind.value_or("-") + "/" + c.id.value_or("-") + "/" +
                              c.project.value_or("-") + " vs " + c.index_kind.value_or("-");
    EXPECT_EQ(r.has_value(), c.forbidden) << label;
  }
}

// Mixes a padded kind with a padded project id to show which values are trimmed in the report and
// which are repeated as given.
TEST(IndexScope, TheForbiddenResult) {
  KnowledgeIndexRecord index;
  index.id = "kb-index-1";
  index.scope_kind = " team ";
  index.scope_id = "t1";
  KnowledgeTestQueryInput in;
  in.scope_kind = " team ";
  in.project_id = " p9 ";
  const auto r = check_index_scope("refunds", in, index);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "forbidden");
  EXPECT_EQ(r->backend, "nuvra_local");
  EXPECT_EQ(r->query, "refunds");
  // Works on a copy so that the changing time can be replaced by a fixed "T" before the text is
  // compared; the key must exist first, or the assignment would add it and hide its absence.
  bj::object p = r->provenance_json.as_object();
  ASSERT_TRUE(p.contains("generatedAt"));
  p["generatedAt"] = "T";
  // The comparison is on serialised text, so the order of keys counts. The kind " team " is
  // reported as "team", the project id keeps its spaces, and the id that was not given appears as
  // null.
  EXPECT_EQ(bj::serialize(p),
            R"({"backend":"nuvra_local","failure":"scope_mismatch","generatedAt":"T",)"
            R"("indexId":"kb-index-1",)"
            R"("indexScope":{"id":"t1","kind":"team"},)"
            R"("requestedScope":{"id":null,"kind":"team","projectId":" p9 "}})");
  EXPECT_EQ(r->diagnostics, std::vector<std::string>{
                                "Knowledge Index scope does not match the requested query scope."});
}

TEST(ResourceRefs, FilterByResourceSourceOrUri) {
  auto row = [](std::string source, Opt resource, Opt uri) {
    KnowledgeIndexChunkRecord r;
    r.source_id = std::move(source);
    r.resource_id = std::move(resource);
    r.uri = std::move(uri);
    return r;
  };
  // The last row's source id equals the first row's resource id, so the single reference "r1" has
  // to match through two different fields.
  const std::vector<KnowledgeIndexChunkRecord> rows = {
      row("s1", "r1", std::nullopt), row("s2", std::nullopt, "file:///b"),
      row("s3", "r3", "file:///c"), row("r1", std::nullopt, std::nullopt)};
  struct Case {
    std::optional<std::vector<std::string>> refs;
    std::vector<std::string> kept;
  };
  // No list and a list of blanks both keep every row. References are trimmed before matching, and
  // matching is case-sensitive, so "R1" keeps nothing.
  const Case cases[] = {
      {std::nullopt, {"s1", "s2", "s3", "r1"}},
      {std::vector<std::string>{" ", ""}, {"s1", "s2", "s3", "r1"}},
      {std::vector<std::string>{" r1 "}, {"s1", "r1"}},
      {std::vector<std::string>{"file:///b", "s3"}, {"s2", "s3"}},
      {std::vector<std::string>{"R1"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> kept;
    for (const auto& r : filter_chunks_by_resource_refs(rows, c.refs)) kept.push_back(r.source_id);
    EXPECT_EQ(kept, c.kept);
  }
}

// Passes source a twice to separate the counts: sources and chunks count the repeat, citations do
// not.
TEST(SourceAnswer, ProvenanceOfTheInMemoryPath) {
  LoadedKnowledgeSource a;
  a.id = "a";
  a.source_kind = "inline_text";
  a.title = "Refunds";
  a.text = "Refunds take five days.";
  a.connector_id = "zeta";
  // Copied from a so that only the fields changed below tell the two sources apart.
  LoadedKnowledgeSource b = a;
  b.id = "b";
  b.title = "Shipping";
  b.text = "Parcels ship on Monday.";
  b.connector_id = "alpha";
  KnowledgeTestQueryInput in;
  in.source_resource_refs = std::vector<std::string>{" r1 "};
  const auto r = answer_test_query_from_sources("refunds", in, {a, b, a}, {"earlier"});
  EXPECT_EQ(r.status, "answered");
  ASSERT_EQ(r.citations.size(), 2u);
  EXPECT_EQ(r.citations[0].title, "Refunds");
  // The summary names the title of the first citation, gives the number of citations, 2, and ends
  // with that citation's text.
  EXPECT_EQ(r.answer,
            "根据当前知识来源的 Test Query 检索，最相关内容来自「Refunds」等 2 个引用："
            "Refunds take five days.");
  EXPECT_EQ(r.diagnostics, std::vector<std::string>{"earlier"});
  const bj::object& p = r.provenance_json.as_object();
  EXPECT_EQ(p.at("runner").as_string(), "ephemeral_vector_retrieval");
  EXPECT_EQ(p.at("sourceCount").to_number<int>(), 3);
  EXPECT_EQ(p.at("chunkCount").to_number<int>(), 3);
  EXPECT_EQ(p.at("embeddingDims").to_number<int>(), 128);
  // Connector ids come out sorted and without repeats, although "zeta" is met first and twice. The
  // requested reference on the next line keeps its spaces.
  EXPECT_EQ(bj::serialize(p.at("sourceConnectorIds")), R"(["alpha","zeta"])");
  EXPECT_EQ(bj::serialize(p.at("requestedResourceRefs")), R"([" r1 "])");
  EXPECT_EQ(p.at("retrievalTrace").at("citationCount").to_number<int>(), 2);
}

// With no documents the requested references decide the status. Without any the query failed and a
// message is added after the loader's own; with one, a connection is needed and only the loader's
// diagnostic remains. Neither case gives an answer.
TEST(SourceAnswer, NoDocuments) {
  struct Case {
    std::optional<std::vector<std::string>> refs;
    std::string status;
    std::vector<std::string> diagnostics;
  };
  const Case cases[] = {
      {std::nullopt,
       "failed",
       {"loader", "No inline sources or Google Drive resources were provided."}},
      {std::vector<std::string>{"drive:1"}, "needs_connection", {"loader"}},
  };
  for (const Case& c : cases) {
    KnowledgeTestQueryInput in;
    in.source_resource_refs = c.refs;
    const auto r = answer_test_query_from_sources("q", in, {}, {"loader"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.diagnostics, c.diagnostics);
    EXPECT_FALSE(r.answer);
    bj::object p = r.provenance_json.as_object();
    ASSERT_TRUE(p.contains("generatedAt"));
    p["generatedAt"] = "T";
    // A query without references is expected to report an empty array, not null.
    bj::array refs;
    for (const auto& ref : c.refs.value_or(std::vector<std::string>{})) refs.emplace_back(ref);
    // The full text also fixes which members are present: with nothing to search there is no
    // runner, embedding or trace entry.
    EXPECT_EQ(
        bj::serialize(p),
        R"({"backend":"nuvra_local","chunkCount":0,"generatedAt":"T","requestedResourceRefs":)" +
            bj::serialize(refs) + R"(,"sourceCount":0})");
  }
}

}  // namespace
}  // namespace nuvra::domain::knowledge
