// Outside vector stores against loopback fakes that speak each store's REST shape: the upsert
// and query requests, their auth headers, the outcome of each answer, and a refresh and a
// query of a base held in a store.
#include "domain/knowledge/knowledge_vector_stores.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"
#include "domain/knowledge/vector_store_settings.h"
#include "storage/app_database.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;
using testing::json_model_reply;

// The fake's base without "/v1": the stores' paths start at the root.
std::string root(const FakeModelServer& s) { return fmt::format("http://127.0.0.1:{}", s.port()); }

// Fills in names for several adapters at once, so a test picks a store by its id alone. The
// collection name holds a space and a slash to exercise path encoding. No limit, dimensions or
// namespace is set here; tests that depend on one set it themselves.
VectorStoreSettings store(std::string adapter, const FakeModelServer& server) {
  VectorStoreSettings s;
  s.adapter_id = std::move(adapter);
  s.base_url = root(server);
  s.api_key = "store-key";
  s.collection_name = "my docs/2024";
  s.index_name = "idx";
  s.table_name = "chunks";
  s.match_function = "match_chunks";
  s.tenant_id = "t1";
  return s;
}

// Makes n chunks of one source that differ in index and text. Chunk 0 has the fixed text "abc",
// and the pinned ids that start with "doc-1-0" belong to it, so changing its source, index or text
// can invalidate those literals.
std::vector<KnowledgeChunkWriteRecord> abc_chunks(std::size_t n) {
  std::vector<KnowledgeChunkWriteRecord> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].source_id = "doc-1";
    out[i].chunk_index = i;
    out[i].title = "Doc";
    out[i].text = i == 0 ? "abc" : fmt::format("text {}", i);
    // Two numbers, hence the "generated 2" of the dimension mismatch message. Both are exact in
    // binary, so they can be compared with parsed JSON without a tolerance.
    out[i].embedding_vector = bj::array{0.5, 0.25};
    out[i].embedding_provider = "nuvra_local";
    out[i].embedding_model = "nuvra-local-hash-v1";
    out[i].provenance = bj::object{{"sourceKind", "inline"}};
  }
  return out;
}

TEST(VectorStorePaths, SegmentsAreEncodedByteByByte) {
  // The slash must be encoded too: left as it is, it would split the collection name into two path
  // segments and address another resource.
  EXPECT_EQ(percent_encode_path_segment("my docs/2024"), "my%20docs%2F2024");
  EXPECT_EQ(percent_encode_path_segment("a-b.c_d~e"), "a-b.c_d~e");
  // One character becomes two escapes because its UTF-8 form has two bytes, C3 and A9. The check
  // relies on this source being read as UTF-8.
  EXPECT_EQ(percent_encode_path_segment("é"), "%C3%A9");
}

TEST(VectorUpsert, EachStoreGetsItsOwnRequestShape) {
  struct Case {
    std::string adapter, method, target, auth_header, auth_value, first_id;
  };
  // The ids are written as serialized JSON: Qdrant's is a bare number, while the string ids keep
  // their quotes. Weaviate's is empty because its objects are sent without an id.
  const Case cases[] = {
      {"qdrant", "PUT", "/collections/my%20docs%2F2024/points", "api-key", "store-key",
       "1971866938541854599"},
      {"pinecone", "POST", "/vectors/upsert", "api-key", "store-key",
       "\"doc-1-0-16654208175385433931\""},
      {"weaviate", "POST", "/v1/batch/objects", "authorization", "Bearer store-key", ""},
      {"chroma", "POST", "/api/v1/collections/my%20docs%2F2024/upsert", "authorization",
       "Bearer store-key", "\"doc-1-0-16654208175385433931\""},
      {"supabase", "POST", "/rest/v1/chunks?on_conflict=id", "apikey", "store-key",
       "\"doc-1-0-16654208175385433931\""},
  };
  for (const Case& c : cases) {
    // A new fake for each row, so the request at index 0 belongs to the row under test.
    FakeModelServer server;
    server.push(json_model_reply(200, "{}"));
    const VectorUpsertOutcome o = upsert_external_vectors(store(c.adapter, server), abc_chunks(2));
    EXPECT_EQ(o.status, "succeeded") << c.adapter;
    // The "{}" reply reports no count, so a successful answer is taken to cover both chunks that
    // were sent.
    EXPECT_EQ(o.upserted_count, 2u);
    // ASSERT rather than EXPECT, since the next line reads element 0 and must not run on an empty
    // list.
    ASSERT_EQ(server.requests().size(), 1u) << c.adapter;
    const auto r = server.requests()[0];
    EXPECT_EQ(r.method, c.method) << c.adapter;
    EXPECT_EQ(r.target, c.target) << c.adapter;
    EXPECT_EQ(r.header(c.auth_header), c.auth_value) << c.adapter;
    const bj::value body = *json::parse(r.body);
    std::string id;
    if (c.adapter == "qdrant") {
      id = bj::serialize(body.at("points").at(0).at("id"));
      // The source has no uri, yet the member is sent as null. A dropped member would make at()
      // throw instead of comparing equal.
      EXPECT_EQ(body.at("points").at(0).at("payload").at("uri"), nullptr);
      EXPECT_EQ(body.at("points").at(0).at("vector"), bj::parse("[0.5,0.25]"));
    } else if (c.adapter == "pinecone") {
      id = bj::serialize(body.at("vectors").at(0).at("id"));
      // No namespace is configured, so the member is left out altogether, not sent as null or an
      // empty string.
      EXPECT_FALSE(body.as_object().contains("namespace"));
    } else if (c.adapter == "weaviate") {
      // The class name travels in the JSON body, not in the path, so it stays unencoded.
      EXPECT_EQ(body.at("objects").at(0).at("class"), "my docs/2024");
      // Without an id here, the local id stays empty and matches the empty first_id of this row.
      EXPECT_FALSE(body.at("objects").at(0).as_object().contains("id"));
    } else if (c.adapter == "chroma") {
      id = bj::serialize(body.at("ids").at(0));
      // Chroma takes parallel arrays, where position i of ids, documents and metadatas describes
      // the same chunk. The text goes into documents and is not repeated in the metadata.
      EXPECT_EQ(body.at("documents"), bj::parse(R"(["abc","text 1"])"));
      EXPECT_FALSE(body.at("metadatas").at(0).as_object().contains("text"));
    } else {
      // PostgREST takes the rows as a bare array, so there is no wrapping member to step through.
      id = bj::serialize(body.at(0).at("id"));
      EXPECT_EQ(body.at(0).at("tenant_id"), "t1");
      EXPECT_EQ(body.at(0).at("content"), "abc");
      // Together with on_conflict=id in the target, this makes PostgREST update a row whose id
      // already exists, where a plain insert would fail on the duplicate key.
      EXPECT_EQ(r.header("prefer"), "resolution=merge-duplicates");
      // The same key goes out twice for this store, as apikey and as a bearer token.
      EXPECT_EQ(r.header("authorization"), "Bearer store-key");
    }
    EXPECT_EQ(id, c.first_id) << c.adapter;
  }
}

TEST(VectorUpsert, OutcomesOfEachAnswer) {
  struct Case {
    std::string adapter;
    FakeModelReply reply;
    std::string status;
    std::uint64_t upserted, failed;
    std::optional<std::string> message;
  };
  // Each row sends 5 chunks. A reported 3 leaves 2 failed and makes the upsert partial. A reported
  // 9 is kept as it is, and the failed count stops at 0 instead of wrapping below zero. A count of
  // -1 is ignored, so all 5 count as written, as they do when a 200 answer isn't JSON at all. Both
  // spellings of the count member are read.
  const Case cases[] = {
      {"qdrant", json_model_reply(200, R"({"upserted_count":3})"), "partial_upsert_failed", 3, 2,
       std::nullopt},
      {"qdrant", json_model_reply(200, R"({"upsertedCount":9})"), "succeeded", 9, 0, std::nullopt},
      {"qdrant", json_model_reply(200, R"({"upsertedCount":-1})"), "succeeded", 5, 0, std::nullopt},
      {"weaviate", FakeModelReply{.status = 200, .content_type = "text/html", .pieces = {"<p>"}},
       "succeeded", 5, 0, std::nullopt},
      {"chroma", json_model_reply(422, "{}"), "dimension_mismatch", 0, 5,
       "Chroma upsert returned HTTP 422."},
      {"chroma", json_model_reply(500, "{}"), "request_failed", 0, 5,
       "Chroma upsert returned HTTP 500."},
      {"qdrant", json_model_reply(404, "{}"), "collection_missing", 0, 5,
       "Qdrant upsert returned HTTP 404."},
      {"supabase", json_model_reply(401, "{}"), "not_configured", 0, 5,
       "Supabase/PGVector upsert returned HTTP 401."},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    server.push(c.reply);
    const VectorUpsertOutcome o = upsert_external_vectors(store(c.adapter, server), abc_chunks(5));
    EXPECT_EQ(o.status, c.status) << c.adapter << " " << c.reply.status;
    EXPECT_EQ(o.upserted_count, c.upserted) << c.status;
    EXPECT_EQ(o.failed_count, c.failed) << c.status;
    // Comparing the whole list also catches an unexpected message: a partial upsert shows in its
    // status and counts but adds no diagnostic.
    EXPECT_EQ(o.diagnostics,
              c.message ? std::vector<std::string>{*c.message} : std::vector<std::string>{});
    EXPECT_EQ(o.status_document.at("status"), bj::value(c.status));
  }
  FakeModelServer server;
  server.push(FakeModelReply{.status = 200, .content_type = "text/html", .pieces = {"<p>"}});
  const VectorUpsertOutcome html =
      upsert_external_vectors(store("weaviate", server), abc_chunks(1));
  // The unreadable body doesn't turn the upsert into a failure; its parse error is kept in the
  // response member, where the body would otherwise be.
  EXPECT_EQ(html.status_document.at("adapterDiagnostics").at("response"),
            bj::parse(R"({"error":"Unable to parse Weaviate response JSON."})"));
}

TEST(VectorUpsert, WhatIsNeverSent) {
  // No reply is queued, and the first three upserts share this fake, so the single check for an
  // empty request list covers them all.
  FakeModelServer server;
  const VectorUpsertOutcome none = upsert_external_vectors(store("qdrant", server), {});
  // An empty chunk list ends before any request, with a status of its own and an empty diagnostics
  // object.
  EXPECT_EQ(none.status, "skipped");
  EXPECT_EQ(none.status_document.at("adapterDiagnostics"), bj::object());
  VectorStoreSettings milvus = store("milvus", server);
  const VectorUpsertOutcome other = upsert_external_vectors(milvus, abc_chunks(2));
  EXPECT_EQ(other.status, "adapter_not_ready");
  EXPECT_EQ(other.diagnostics.at(0),
            "External vector adapter is projected but does not have an upsert runtime yet.");
  EXPECT_EQ(other.status_document.at("adapterDiagnostics").at("readinessFailure"),
            "adapter_runtime_missing");
  VectorStoreSettings wide = store("qdrant", server);
  // The configured size is compared with the chunk vectors before sending: 1536 against 2 stops
  // the whole batch, and all 3 chunks count as failed.
  wide.dimensions = 1536;
  const VectorUpsertOutcome mismatch = upsert_external_vectors(wide, abc_chunks(3));
  EXPECT_EQ(mismatch.status, "adapter_not_ready");
  EXPECT_EQ(mismatch.failed_count, 3u);
  EXPECT_EQ(mismatch.diagnostics.at(0),
            "Qdrant vector dimension mismatch: configured 1536, generated 2.");
  EXPECT_TRUE(server.requests().empty());
  // No answer at all.
  VectorStoreSettings gone = store("pinecone", server);
  // A loopback port where no server is expected, so the connection itself fails and there is no
  // HTTP status to map.
  gone.base_url = "http://127.0.0.1:1";
  const VectorUpsertOutcome failed = upsert_external_vectors(gone, abc_chunks(1));
  EXPECT_EQ(failed.status, "request_failed");
  // Only the prefix is fixed; what follows depends on the error of the connection.
  EXPECT_TRUE(failed.diagnostics.at(0).starts_with("Pinecone upsert request failed: "));
  // The status document ends up in the summary of a refresh run, so the key must not appear in it,
  // even when the request fails.
  EXPECT_EQ(bj::serialize(failed.status_document).find("store-key"), std::string::npos);
}

TEST(VectorQuery, EachStoreIsAskedInItsShapeAndItsHitsBecomeCitations) {
  struct Case {
    std::string adapter, target, reply;
    std::vector<std::string> source_ids;
    std::vector<double> scores;
    std::uint64_t result_count;
  };
  // A hit needs text to be cited. Qdrant's hit 8 has none, yet it uses up one of the 2 places, so
  // hit 9 is not cited although it has text. A null Chroma document falls back to the text in its
  // metadata, and PostgREST rows may use content or text. The source id is the hit's sourceId if
  // present (s1), otherwise its own id, with the number 7 becoming "7".
  const Case cases[] = {
      {"qdrant",
       "/collections/my%20docs%2F2024/points/search",
       R"({"result":[{"id":7,"score":0.91234,"payload":{"text":"alpha","title":"A"}},
                     {"id":8,"score":0.5,"payload":{}},{"id":9,"score":0.4,"payload":{"text":"late"}}]})",
       {"7"},
       {0.912},
       3},
      {"pinecone",
       "/query",
       R"({"matches":[{"id":"m1","score":0.75,"metadata":{"text":"alpha","sourceId":"s1"}}]})",
       {"s1"},
       {0.75},
       1},
      {"weaviate",
       "/v1/graphql",
       R"({"data":{"Get":{"Docs":[{"text":"alpha","_additional":{"id":"w1","certainty":0.8123,"distance":0.4}},
                                          {"text":"beta","_additional":{"id":"w2","distance":0.2}}]}}})",
       {"w1", "w2"},
       {0.812, 0.8},
       2},
      {"chroma",
       "/api/v1/collections/my%20docs%2F2024/query",
       R"({"documents":[["a",null]],"metadatas":[[{"title":"A"},{"text":"b"}]],"ids":[["1","2"]],"distances":[[0.25]]})",
       {"1", "2"},
       {0.75, 1.0},
       2},
      {"pgvector",
       "/rest/v1/rpc/match_chunks",
       R"([{"id":"r1","content":"alpha","similarity":"high","score":0.9},{"id":"r2","text":"beta","similarity":0.66}])",
       {"r1", "r2"},
       {0.0, 0.66},
       2},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    server.push(json_model_reply(200, c.reply));
    VectorStoreSettings s = store(c.adapter, server);
    if (c.adapter == "weaviate") s.collection_name = "Docs";  // a class name has no "/"
    s.limit = 2;
    auto r = query_external_vector_store(s, "alpha", std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(server.requests().size(), 1u) << c.adapter;
    EXPECT_EQ(server.requests()[0].target, c.target) << c.adapter;
    EXPECT_EQ(r->status, "answered") << c.adapter;
    EXPECT_EQ(r->backend, c.adapter);
    std::vector<std::string> ids;
    std::vector<double> scores;
    for (const auto& cit : r->citations) {
      ids.push_back(cit.source_id);
      // A missing score becomes -1, which no row expects, so it shows up as a mismatch.
      scores.push_back(cit.score.value_or(-1));
    }
    EXPECT_EQ(ids, c.source_ids) << c.adapter;
    // Scores are rounded to three decimals: 0.91234 gives 0.912. Weaviate's certainty wins over
    // its distance (0.8123 gives 0.812); with only a distance of 0.2 the score is 1 - 0.2 = 0.8.
    // Chroma's 0.25 gives 0.75, and a missing distance gives 1.0. A similarity that isn't a
    // number, such as "high", gives 0.0 and still hides the row's score of 0.9.
    EXPECT_EQ(scores, c.scores) << c.adapter;
    // Counts the hits the store returned, not the citations made: Qdrant's row has 3 hits and 1
    // citation.
    EXPECT_EQ(r->provenance_json.at("resultCount"), c.result_count) << c.adapter;
    EXPECT_EQ(r->provenance_json.at("resultLimit"), 2);
    const bj::value body = *json::parse(server.requests()[0].body);
    if (c.adapter == "qdrant") {
      EXPECT_EQ(body.at("limit"), 2);
      // store() sets no query vector, so one of 128 numbers is made from the query text before the
      // search.
      EXPECT_EQ(body.at("vector").as_array().size(), 128u);
      EXPECT_EQ(server.requests()[0].header("api-key"), "store-key");
    } else if (c.adapter == "weaviate") {
      const std::string q(body.at("query").as_string());
      // Only the two ends of the GraphQL text are compared, because the numbers of the query
      // vector stand between them.
      EXPECT_TRUE(q.starts_with("{ Get { Docs(nearVector: { vector: [")) << q;
      EXPECT_TRUE(
          q.ends_with(" }, limit: 2) { sourceId title uri text chunkIndex connectorId "
                      "resourceId _additional { id distance certainty } } } }"))
          << q;
    } else if (c.adapter == "pgvector") {
      EXPECT_EQ(body.at("filter"), bj::parse(R"({"tenant_id":"t1"})"));
      EXPECT_EQ(body.at("match_count"), 2);
    }
  }
}

TEST(VectorQuery, FailuresLimitsAndFilters) {
  struct Case {
    std::string adapter;
    FakeModelReply reply;
    std::string failure, message;
  };
  // For Weaviate, an errors member is looked at before the HTTP status: it makes a 200 fail, and
  // turns a 401 into request_failed even when the list is empty. Without it, 401 means
  // not_configured as for the other stores. Codes with no meaning of their own, such as 402 and
  // 500, end as request_failed.
  const Case cases[] = {
      {"qdrant", json_model_reply(404, "{}"), "collection_missing", "Qdrant returned HTTP 404."},
      {"pinecone", json_model_reply(402, "{}"), "request_failed", "Pinecone returned HTTP 402."},
      {"pinecone", json_model_reply(403, "{}"), "not_configured", "Pinecone returned HTTP 403."},
      {"pinecone", json_model_reply(422, "{}"), "dimension_mismatch",
       "Pinecone returned HTTP 422."},
      {"weaviate", json_model_reply(200, R"({"errors":[{}],"data":{}})"), "request_failed",
       "Weaviate returned HTTP 200."},
      {"weaviate", json_model_reply(401, R"({"errors":[]})"), "request_failed",
       "Weaviate returned HTTP 401."},
      {"weaviate", json_model_reply(401, "{}"), "not_configured", "Weaviate returned HTTP 401."},
      {"supabase", json_model_reply(500, "{}"), "request_failed",
       "Supabase/PGVector returned HTTP 500."},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    server.push(c.reply);
    auto r = query_external_vector_store(store(c.adapter, server), "q", std::nullopt);
    // A refusal by the store is still a successful Result; the failure is in its status and
    // provenance.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "failed") << c.message;
    EXPECT_EQ(r->provenance_json.at("failure"), bj::value(c.failure)) << c.message;
    EXPECT_EQ(r->provenance_json.at("detail").at("httpStatus"), c.reply.status);
    EXPECT_EQ(r->diagnostics, std::vector<std::string>{c.message});
  }
  // An HTML page under 200 is no match, with the parse error kept as the response.
  FakeModelServer html;
  html.push(FakeModelReply{.status = 200, .content_type = "text/html", .pieces = {"<p>"}});
  auto page = query_external_vector_store(store("chroma", html), "q", std::nullopt);
  EXPECT_EQ(page->status, "no_match");
  // The answer is Chinese text for the user: the Chroma query finished but returned no text
  // fragment that can be cited.
  EXPECT_EQ(page->answer, "Chroma 查询已完成，但没有返回可引用的文本片段。");
  EXPECT_EQ(page->provenance_json.at("response"),
            bj::parse(R"({"error":"Unable to parse Chroma response JSON."})"));
  EXPECT_EQ(page->provenance_json.at("resultCount"), 0);

  // Limits: the store's own, else the request's topK, else 5; always 1..12.
  struct Limit {
    std::optional<std::uint64_t> limit, top_k;
    std::uint64_t sent;
  };
  // A limit of 0 counts as given, so it beats the topK of 9 and is then raised to 1; 40 is lowered
  // to 12.
  for (const Limit& l : {Limit{0, 9, 1}, Limit{40, std::nullopt, 12}, Limit{std::nullopt, 7, 7},
                         Limit{std::nullopt, std::nullopt, 5}}) {
    FakeModelServer server;
    server.push(json_model_reply(200, R"({"matches":[]})"));
    VectorStoreSettings s = store("pinecone", server);
    s.limit = l.limit;
    s.namespace_ = "n1";
    auto r = query_external_vector_store(s, "q", l.top_k);
    const bj::value body = *json::parse(server.requests().at(0).body);
    EXPECT_EQ(body.at("topK"), l.sent);
    EXPECT_EQ(body.at("namespace"), "n1");
    EXPECT_EQ(r->status, "no_match");
  }
  FakeModelServer pg;
  pg.push(json_model_reply(200, "[]"));
  VectorStoreSettings s = store("pgvector", pg);
  s.namespace_ = "a";
  // The namespace from the settings wins over the filter's own "b", while lang, which has no
  // counterpart there, passes through. Member order doesn't matter to the comparison.
  s.metadata_filter = bj::parse(R"({"namespace":"b","lang":"en"})");
  (void)query_external_vector_store(s, "q", std::nullopt);
  EXPECT_EQ(json::parse(pg.requests().at(0).body)->at("filter"),
            bj::parse(R"({"namespace":"a","tenant_id":"t1","lang":"en"})"));

  // Not ready: nothing is sent.
  FakeModelServer quiet;
  // Adapter ids are case-sensitive: "Qdrant" is not "qdrant", so it counts as an adapter without a
  // runtime, and the backend repeats the id as given.
  VectorStoreSettings other = store("Qdrant", quiet);
  auto projected = query_external_vector_store(other, "q", std::nullopt);
  EXPECT_EQ(projected->status, "adapter_not_ready");
  EXPECT_EQ(projected->backend, "Qdrant");
  EXPECT_EQ(projected->diagnostics.at(0),
            "External vector adapter is projected but does not have a runtime implementation yet.");
  VectorStoreSettings wide = store("qdrant", quiet);
  wide.dimensions = 1536;
  // An empty query vector counts as none, so the generated one of 128 numbers is what gets checked
  // against 1536.
  wide.query_vector = {};
  auto mismatch = query_external_vector_store(wide, "q", std::nullopt);
  EXPECT_EQ(mismatch->diagnostics.at(0),
            "Qdrant vector dimension mismatch: configured 1536, generated 128.");
  EXPECT_TRUE(quiet.requests().empty());
}

TEST(VectorStoreSettingsInEffect, MembersFallThroughAndScopesFillTheTenant) {
  VectorStoreRuntimeConfigInput in;
  in.index_host = " ";
  in.base_url = "http://h/";
  in.table_name = " chunks ";
  in.namespace_ = "n";
  const VectorStoreSettings s =
      vector_store_settings_in_effect(in, std::nullopt, "pgvector", std::nullopt, std::nullopt);
  EXPECT_EQ(s.base_url, std::nullopt);  // the blank indexHost hides the baseUrl
  // Neither a collection nor an index name is given, so both take the trimmed table name.
  EXPECT_EQ(s.collection_name, "chunks");
  EXPECT_EQ(s.index_name, "chunks");
  EXPECT_EQ(s.table_name, "chunks");
  EXPECT_EQ(s.tenant_id, "n");
  const VectorStoreSettings scoped =
      vector_store_settings_in_effect(in, std::nullopt, "pgvector", " project ", "s1");
  EXPECT_EQ(scoped.scope_kind, "project");
  // The scope id outranks the namespace: "n" filled the tenant above only because there was no
  // scope id.
  EXPECT_EQ(scoped.tenant_id, "s1");

  // A blank tenant reads as absent for the scope defaults, yet stays given when none fills it.
  struct Case {
    const char* name;
    std::optional<std::string> tenant, namespace_, scope_id;
    std::optional<std::string> expected;
  } cases[] = {
      {"blank, nothing to fill it", "  ", std::nullopt, std::nullopt, ""},
      {"blank, the scope fills it", "  ", std::nullopt, "s1", "s1"},
      {"blank, the namespace fills it", "", "n", std::nullopt, "n"},
      {"absent stays absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"given is trimmed", " t1 ", "n", "s1", "t1"},
  };
  for (const Case& c : cases) {
    VectorStoreRuntimeConfigInput blank;
    blank.base_url = "http://h";
    blank.tenant_id = c.tenant;
    blank.namespace_ = c.namespace_;
    const VectorStoreSettings got =
        vector_store_settings_in_effect(blank, std::nullopt, "pgvector", std::nullopt, c.scope_id);
    // Comparing optionals keeps an empty string apart from an absent value, which is the
    // difference between the first row and the fourth.
    EXPECT_EQ(got.tenant_id, c.expected) << c.name;
  }
  VectorStoreRuntimeConfigInput given_blank;
  given_blank.base_url = "http://h";
  given_blank.tenant_id = " ";
  // The missing table name is what gets reported here; the blank tenant draws no message ahead of
  // it.
  EXPECT_EQ(check_vector_store_settings(vector_store_settings_in_effect(
                given_blank, std::nullopt, "pgvector", std::nullopt, std::nullopt)),
            "PGVector tableName is required before Nuvra can upsert vectors through PostgREST.");
}

class StoredInAStoreTest : public testing::TestEnvironment {
 protected:
  // Migrations are registered before the database is opened. A failed ASSERT in SetUp keeps the
  // test body from running, so db_ isn't used without a connection.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  storage::Connection db_;
};

TEST_F(StoredInAStoreTest, ARefreshUpsertsAndAQueryAsksTheStore) {
  FakeModelServer qdrant;
  // One handler serves both calls and tells them apart by method: the upsert is a PUT, and
  // anything else gets the search reply.
  qdrant.respond_with([](const testing::RecordedModelRequest& r) {
    if (r.method == "PUT") return json_model_reply(200, R"({"result":{"status":"acknowledged"}})");
    return json_model_reply(
        200,
        R"({"result":[{"id":1,"score":0.9,"payload":{"text":"Refunds take five days.","title":"FAQ"}}]})");
  });
  VectorStoreRuntimeConfigInput vs;
  vs.base_url = root(qdrant);
  vs.collection_name = "kb";
  vs.api_key = "qdrant-secret";
  KnowledgeIndexIngestInput in;
  in.knowledge_base_id = "kb1";
  in.backend = "qdrant";
  in.vector_store = vs;
  in.sources = std::vector<KnowledgeInlineSourceInput>{{.text = "Refunds take five days."}};
  auto indexed = refresh_knowledge_index(db_, in);
  ASSERT_TRUE(indexed) << indexed.error().text();
  EXPECT_EQ(indexed->knowledge_base->readiness_status, "ready");
  EXPECT_EQ(indexed->refresh_run.summary_json.at("externalVectorUpsert").at("status"), "succeeded");
  // The summary is stored with the run, so the key used for the upsert must not be written into
  // it.
  EXPECT_EQ(bj::serialize(indexed->refresh_run.summary_json).find("qdrant-secret"),
            std::string::npos);

  KnowledgeTestQueryInput q;
  q.query = "refunds";
  q.knowledge_base_id = "kb1";
  q.vector_store = vs;
  auto answered = answer_knowledge_query(db_, q);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->status, "answered");
  // Neither the query nor its store settings name a backend, so this value comes from the base
  // that the refresh recorded.
  EXPECT_EQ(answered->backend, "qdrant");
  ASSERT_EQ(answered->citations.size(), 1u);
  EXPECT_EQ(answered->citations[0].title, "FAQ");
  const auto sent = qdrant.requests();
  // Exactly one upsert and one search, in that order; the indexes below rely on it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/collections/kb/points");
  EXPECT_EQ(sent[1].target, "/collections/kb/points/search");

  // A store that refuses leaves the base not configured, and the local index still written.
  qdrant.respond_with(
      [](const testing::RecordedModelRequest&) { return json_model_reply(401, "{}"); });
  auto refused = refresh_knowledge_index(db_, in);
  ASSERT_TRUE(refused);
  // The refresh itself succeeds. The store's 401 reaches the base as its readiness, replacing the
  // "ready" of the first run, and its message comes last in the diagnostics.
  EXPECT_EQ(refused->knowledge_base->readiness_status, "not_configured");
  EXPECT_EQ(refused->diagnostics.back(), "Qdrant upsert returned HTTP 401.");
  EXPECT_EQ(refused->index.chunk_count, 1);
}

}  // namespace
}  // namespace nuvra::domain::knowledge
