// Remote embeddings against a loopback provider: the configuration and where its key comes
// from, the request and the reading of its answer, batches and the fallback diagnostics, and a
// refresh and a query that use them.
#include "domain/knowledge/knowledge_embeddings.h"

#include <atomic>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_ranking.h"
#include "domain/knowledge/knowledge_store.h"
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

// An answer of the provider that gives input i the vector {i + 1, 0.5}.
FakeModelReply vectors_for_inputs(const testing::RecordedModelRequest& request) {
  // Counts the texts in the request so that the answer matches whatever batch size arrives. An
  // unparsable request gives n = 0 and an empty data array, which the code under test reports as
  // an error.
  auto body = json::parse(request.body);
  bj::array data;
  const std::size_t n = body ? body->at("input").as_array().size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Elements are emitted last input first. For n = 3 the indexes are 2, 1, 0 with first numbers
    // 3, 2, 1, so a reader that ignored index would hand the vectors out in reverse.
    data.push_back(bj::object{{"index", n - 1 - i},
                              {"embedding", bj::array{static_cast<double>(n - i), 0.5}}});
  }
  return json_model_reply(200, bj::serialize(bj::object{{"data", data}}));
}

// The provider is "openai" but the address is the fake server's, so requests stay on the loopback.
// Passing an empty key produces the missing-key case.
KnowledgeEmbeddingConfig remote(const FakeModelServer& server, std::string key = "sk-test") {
  return KnowledgeEmbeddingConfig{"openai", "emb-1", server.base_url(), std::move(key)};
}

// Chunks as they look before remote embedding. The single 0.25 differs in both length and value
// from the two-number vectors of vectors_for_inputs, so an untouched chunk is easy to tell from a
// replaced one.
std::vector<KnowledgeChunkWriteRecord> chunks(std::size_t n) {
  std::vector<KnowledgeChunkWriteRecord> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].text = fmt::format("chunk {}", i);
    out[i].embedding_provider = "nuvra_local";
    out[i].embedding_model = "nuvra-local-hash-v1";
    out[i].embedding_vector = bj::array{0.25};
  }
  return out;
}

// In the third case an empty vector, a vector with a non-number in it and the bare 7 are all
// skipped, so the element with index 2 ends up first. The index sets the order, not the slot.
TEST(EmbeddingResponse, VectorsComeInIndexOrderAndUnusableElementsAreSkipped) {
  struct Case {
    const char* body;
    const char* expected;  // the vectors as JSON, or the error text
  };
  // Bodies with at least one usable vector expect a JSON list. The others expect the exact error
  // text, and the loop picks the comparison by whether parsing succeeded.
  const Case cases[] = {
      {R"({"data":[{"index":2,"embedding":[3]},{"index":0,"embedding":[1]},{"index":1,"embedding":[2]}]})",
       "[[1.0],[2.0],[3.0]]"},
      // Missing, negative and fractional positions go last, in answer order.
      {R"({"data":[{"embedding":[9]},{"index":-1,"embedding":[8]},{"index":1.5,"embedding":[7]},{"index":0,"embedding":[1]}]})",
       "[[1.0],[9.0],[8.0],[7.0]]"},
      {R"({"data":[{"index":0,"embedding":[]},{"index":1,"embedding":[1,"x"]},7,{"index":2,"embedding":[0.5,2]}]})",
       "[[0.5,2.0]]"},
      {R"({"data":{}})", "embedding response missing data[]"},
      {R"([1])", "embedding response missing data[]"},
      {R"({"data":[{"index":0,"embedding":[]}]})",
       "embedding response contained no usable vectors"},
  };
  for (const Case& c : cases) {
    auto got = parse_embedding_response(*json::parse(c.body));
    if (got) {
      bj::array a;
      for (const auto& v : *got) {
        bj::array inner;
        // Widened to double because the expected text is written with fractions, such as 1.0, and
        // parses to doubles as well.
        for (float f : v) inner.emplace_back(static_cast<double>(f));
        a.emplace_back(std::move(inner));
      }
      EXPECT_EQ(bj::value(a), bj::parse(c.expected)) << c.body;
    } else {
      EXPECT_EQ(got.error().text(), c.expected) << c.body;
    }
  }
}

// The replies are queued, so the order of the calls below has to follow the order of the pushes:
// 200, then 500, then 401.
TEST(EmbeddingRequest, SendsTheBearerKeyAndReadsTheBodyBeforeTheStatus) {
  FakeModelServer server;
  server.push(json_model_reply(200, R"({"data":[{"index":0,"embedding":[0.5,1]}]})"));
  // The body is not JSON, so the parse error is expected to hide the status 500.
  server.push(FakeModelReply{.status = 500, .content_type = "text/plain", .pieces = {"boom"}});
  // This body does parse, so the status is what gets reported. The provider's own message, "bad
  // key", does not appear in the error.
  server.push(json_model_reply(401, R"({"error":{"message":"bad key"}})"));
  auto client = make_embedding_client();
  ASSERT_TRUE(client);
  KnowledgeEmbeddingConfig config = remote(server);
  // Two extra slashes must not reach the request target, which is checked below to be exactly
  // /v1/embeddings.
  config.base_url += "//";
  auto good = request_embeddings(*client, config, "sk-test", {"a"});
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, (EmbeddingVectors{{0.5f, 1.0f}}));
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/embeddings");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-test");
  // An unparsable body turns into a JSON null here, so the comparison fails instead of the test
  // reading an absent value. The order of the object members does not matter.
  EXPECT_EQ(json::parse(sent.body).value_or(nullptr),
            bj::parse(R"({"input":["a"],"model":"emb-1"})"));

  auto plain = request_embeddings(*client, config, "sk-test", {"a"});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().text().starts_with("embedding response JSON parse failed: "))
      << plain.error().text();
  auto refused = request_embeddings(*client, config, "sk-test", {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "embedding provider returned HTTP 401");

  // Points at a local port where no server is expected to listen, which exercises the transport
  // failure, where there is no status or body to read.
  KnowledgeEmbeddingConfig nowhere = config;
  nowhere.base_url = "http://127.0.0.1:1";
  auto unreachable = request_embeddings(*client, nowhere, "sk-test", {"a"});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("embedding request failed: "));
}

// 130 chunks make batches of 64, 64 and 2. The third request fails, so chunks 0 to 127 should
// carry provider vectors and chunks 128 and 129 their local ones.
TEST(EmbedChunks, BatchesOfSixtyFourAndALaterFailureKeepsEarlierVectors) {
  FakeModelServer server;
  // Atomic because the handler need not run on the test's own thread.
  std::atomic<int> seen = 0;
  server.respond_with([&](const testing::RecordedModelRequest& r) {
    // The error body is valid JSON on purpose: that way the diagnostic carries the HTTP status and
    // not a parse failure.
    return ++seen == 3 ? json_model_reply(500, R"({"error":"down"})") : vectors_for_inputs(r);
  });
  auto all = chunks(130);
  auto notice = embed_knowledge_chunks(remote(server), all);
  EXPECT_EQ(notice,
            "Embedding provider openai was unavailable (embedding provider returned HTTP 500); "
            "Nuvra kept the local fallback vectors.");
  const auto sent = server.requests();
  // Asserted before the elements are accessed, since sent[2] would be out of range with fewer
  // requests.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[0].body)->at("input").as_array().size(), 64u);
  EXPECT_EQ(json::parse(sent[2].body)->at("input").as_array().size(), 2u);
  // The answer came in reverse index order: input 0 still gets the first vector.
  EXPECT_EQ(all[0].embedding_vector, bj::parse("[1.0,0.5]"));
  // The last text of the first batch: its position is 63, so its vector starts with 63 + 1 = 64.
  EXPECT_EQ(all[63].embedding_vector, bj::parse("[64.0,0.5]"));
  // Chunk 127 is the last one of the second batch and chunk 128 the first of the failed third, so
  // these checks sit on both sides of the boundary.
  EXPECT_EQ(all[127].embedding_provider, "openai");
  EXPECT_EQ(all[127].embedding_model, "emb-1");
  EXPECT_EQ(all[128].embedding_provider, "nuvra_local");
  EXPECT_EQ(all[129].embedding_vector, bj::parse("[0.25]"));
}

// One reply is queued for the first call. The calls after it must return without contacting the
// server, which the request count at the end confirms.
TEST(EmbedChunks, WhatEndsTheLoopAndWhatIsNotSent) {
  FakeModelServer server;
  // Three texts, one empty vector: a count mismatch leaves the batch as it was.
  server.push(json_model_reply(
      200,
      R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[]},{"index":2,"embedding":[3]}]})"));
  // The vectors for texts 0 and 2 survive parsing and the empty one is dropped, hence "expected 3,
  // got 2". Pairing them by position would give text 1 the vector meant for text 2.
  auto three = chunks(3);
  EXPECT_EQ(embed_knowledge_chunks(remote(server), three),
            "Embedding provider openai was unavailable (embedding response count mismatch: "
            "expected 3, got 2); Nuvra kept the local fallback vectors.");
  // Chunk 0 had a usable vector in the answer, yet it must stay local too: the count is checked
  // before anything in the batch is written.
  for (const auto& c : three) EXPECT_EQ(c.embedding_provider, "nuvra_local");

  auto some = chunks(2);
  EXPECT_EQ(embed_knowledge_chunks(remote(server, ""), some),
            "Embedding provider openai was unavailable (missing embedding API key); Nuvra kept "
            "the local fallback vectors.");
  std::vector<KnowledgeChunkWriteRecord> none;
  // With no chunks a remote provider still produces its success message, with a count of 0, and no
  // request.
  EXPECT_EQ(embed_knowledge_chunks(remote(server), none),
            "Embedding provider openai generated vectors for 0 chunk(s) with model emb-1.");
  // No configuration and the local provider are both silent: the result is nullopt, not an empty
  // or success message.
  EXPECT_EQ(embed_knowledge_chunks(std::nullopt, some), std::nullopt);
  EXPECT_EQ(
      embed_knowledge_chunks(
          KnowledgeEmbeddingConfig{"nuvra_local", "nuvra-local-hash-v1", "", std::nullopt}, some),
      std::nullopt);
  // The one request is from the count mismatch. The blank key, the empty list, the absent
  // configuration and the local provider added none.
  EXPECT_EQ(server.requests().size(), 1u);
}

class EmbeddingConfigTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Clears the variables key_from_environment can read, so keys set on the machine running the
    // tests cannot change the results.
    for (const char* name : {"NUVRA_OPENAI_EMBEDDINGS_API_KEY", "NUVRA_OPENAI_API_KEY",
                             "OPENAI_API_KEY", "NUVRA_VOYAGE_API_KEY", "VOYAGE_API_KEY"}) {
      env_.unset(name);
    }
  }
  // The reader is process-wide, so one installed by a test would otherwise supply its profiles to
  // later tests. A null reader uninstalls it.
  void TearDown() override { set_knowledge_config_reader(nullptr); }
  // The parsed metadata can be a local because the returned config owns copies of its strings. The
  // metadata must be valid JSON, since the parse result is dereferenced unchecked.
  std::optional<KnowledgeEmbeddingConfig> read(std::string_view metadata) {
    const bj::value v = *json::parse(metadata);
    return knowledge_retrieval_config(&v);
  }
};

// Covers both spellings of the members, the folding of provider names, the defaults per provider
// and the trimming of values. No reader is installed, so keys come from the metadata or the
// environment.
TEST_F(EmbeddingConfigTest, ProvidersDefaultsAndKeys) {
  // Second in the OpenAI list and ahead of OPENAI_API_KEY, so it is expected to win, with its
  // surrounding blanks removed.
  env_.set("NUVRA_OPENAI_API_KEY", " env-key ");
  env_.set("OPENAI_API_KEY", "later-key");
  env_.set("VOYAGE_API_KEY", "voyage-key");
  struct Case {
    const char* metadata;
    // An absent provider means that no configuration at all is expected, and the other fields of
    // that case are not compared.
    std::optional<std::string> provider, model, base_url, key;
  };
  // The "Nuvra-Local" case expects no key although its metadata has one, because the local branch
  // returns before keys are read. The "my-host" case shows the hyphen folded, the slashes cut from
  // the base URL and its own key preferred to the environment.
  const Case cases[] = {
      {R"({"other":1})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"embedding":"x"})", "nuvra_local", "nuvra-local-hash-v1", "", std::nullopt},
      {R"({"embedding":{"provider":"Nuvra-Local","apiKey":"k"}})", "nuvra_local",
       "nuvra-local-hash-v1", "", std::nullopt},
      {R"({"embedding":{"provider":"OpenAI"}})", "openai", "text-embedding-3-small",
       "https://api.openai.com/v1", "env-key"},
      {R"({"embeddingConfig":{"providerId":"voyage","modelId":" v-2 "}})", "voyage", "v-2",
       "https://api.voyageai.com/v1", "voyage-key"},
      {R"({"embedding":{"provider":"my-host","baseUrl":"http://h/v1//","apiKey":" own "}})",
       "my_host", "text-embedding-3-small", "http://h/v1", "own"},
  };
  for (const Case& c : cases) {
    auto got = read(c.metadata);
    // Stops the test on a mismatch, because the checks below dereference got and the expected
    // fields.
    ASSERT_EQ(got.has_value(), c.provider.has_value()) << c.metadata;
    if (!got) continue;
    EXPECT_EQ(got->provider, *c.provider) << c.metadata;
    EXPECT_EQ(got->model, *c.model) << c.metadata;
    EXPECT_EQ(got->base_url, *c.base_url) << c.metadata;
    EXPECT_EQ(got->api_key, c.key) << c.metadata;
  }
  // A blank first variable decides: no key, and the later ones are not read.
  env_.set("NUVRA_OPENAI_EMBEDDINGS_API_KEY", "  ");
  EXPECT_EQ(read(R"({"embedding":{"provider":"openai"}})")->api_key, std::nullopt);
}

TEST_F(EmbeddingConfigTest, AProviderProfileOfTheConfigurationWinsOverTheEnvironment) {
  env_.set("OPENAI_API_KEY", "env-key");
  // The id "team/a" contains the JSON Pointer separator, so this lookup works only when the id is
  // escaped. The blank "openai" key serves the second half of the test.
  set_knowledge_config_reader([] {
    return json::parse(
        R"({"models":{"providers":{"team/a":{"apiKey":" profile-key ","baseUrl":"http://p/v1/"},
            "openai":{"apiKey":"  "}}}})");
  });
  // aiProviderId selects the profile, while provider still decides the name and the defaults. Key
  // and base URL are both cleaned: blanks are trimmed and the final slash is removed.
  auto profiled = read(R"({"embedding":{"provider":"openai","aiProviderId":"team/a"}})");
  EXPECT_EQ(profiled->api_key, "profile-key");
  EXPECT_EQ(profiled->base_url, "http://p/v1");
  // A profile without a usable key does not count.
  auto blank = read(R"({"embedding":{"provider":"openai"}})");
  EXPECT_EQ(blank->api_key, "env-key");
  EXPECT_EQ(blank->base_url, "https://api.openai.com/v1");
}

// Each embedding member uses a different key spelling, and both must go. The apiKey under "x"
// stays, because redaction is limited to the two embedding members and does not search the whole
// document.
TEST(EmbeddingSecret, KeysLeaveBothEmbeddingMembers) {
  const bj::value metadata = bj::parse(
      R"({"embedding":{"apiKey":"a","model":"m"},"embeddingConfig":{"api_key":"b"},"x":{"apiKey":"c"}})");
  EXPECT_EQ(*redact_embedding_secret(&metadata),
            bj::parse(R"({"embedding":{"model":"m","secretStored":false},
                "embeddingConfig":{"secretStored":false},"x":{"apiKey":"c"}})"));
  EXPECT_EQ(redact_embedding_secret(nullptr), std::nullopt);
}

class EmbeddedIndexTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Registration comes first so that the migrations are known when the database is opened.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  // Runs a whole index refresh with two short sources, which become one chunk each. The key is
  // passed inside the metadata, so the tests can check both that it is used and that it is not
  // kept.
  Result<KnowledgeIndexIngestResult> refresh(const std::string& base_url) {
    KnowledgeIndexIngestInput in;
    in.knowledge_base_id = "kb1";
    in.sources = std::vector<KnowledgeInlineSourceInput>{
        {.source_id = "s1", .text = "Refunds take five days."},
        {.source_id = "s2", .text = "Shipping takes two days."}};
    in.metadata_json = bj::object{{"embedding", bj::object{{"provider", "openai"},
                                                           {"model", "emb-1"},
                                                           {"baseUrl", base_url},
                                                           {"apiKey", "sk-secret"}}}};
    return refresh_knowledge_index(db_, in);
  }
  storage::Connection db_;
};

// Follows one knowledge base through three steps: a refresh with the key in its metadata, a query
// with the key in the environment, and a query with no key.
TEST_F(EmbeddedIndexTest, ARefreshStoresProviderVectorsAndTheQueryIsEmbeddedToo) {
  FakeModelServer server;
  server.respond_with(vectors_for_inputs);
  auto indexed = refresh(server.base_url());
  ASSERT_TRUE(indexed) << indexed.error().text();
  EXPECT_EQ(indexed->diagnostics,
            (std::vector<std::string>{
                "Embedding provider openai generated vectors for 2 chunk(s) with model emb-1."}));
  // Searches the serialized metadata as text, so the key would be found under whatever member it
  // was left.
  EXPECT_EQ(bj::serialize(indexed->index.metadata_json).find("sk-secret"), std::string::npos);
  auto stored = list_knowledge_index_chunks(db_, "kb1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  for (const auto& c : *stored) {
    EXPECT_EQ(c.embedding_provider, "openai");
    // Two numbers per vector identify the fake provider's answer; the local vectors in the failure
    // test below have 128.
    EXPECT_EQ(c.embedding_vector_json.as_array().size(), 2u);
  }

  // The stored metadata has no key: the question's embedding finds it in the environment.
  env_.set("NUVRA_OPENAI_EMBEDDINGS_API_KEY", "sk-env");
  KnowledgeTestQueryInput q;
  q.query = "refunds";
  q.knowledge_base_id = "kb1";
  auto answered = answer_knowledge_query(db_, q);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->status, "answered");
  EXPECT_TRUE(answered->diagnostics.empty())
      << (answered->diagnostics.empty() ? "" : answered->diagnostics[0]);
  const auto sent = server.requests();
  // Both chunks fit in one batch, so the refresh made one request and the query made the second.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer sk-env");
  EXPECT_EQ(json::parse(sent[1].body)->at("input"), bj::parse(R"(["refunds"])"));

  // Without a key the query keeps the local vector and says why.
  env_.unset("NUVRA_OPENAI_EMBEDDINGS_API_KEY");
  // The other two names are cleared as well, since the lookup would move on to them once the first
  // is unset.
  env_.unset("NUVRA_OPENAI_API_KEY");
  env_.unset("OPENAI_API_KEY");
  // The query itself still succeeds: the missing key shows up as a diagnostic, not as an error.
  auto local = answer_knowledge_query(db_, q);
  ASSERT_TRUE(local);
  ASSERT_FALSE(local->diagnostics.empty());
  EXPECT_EQ(local->diagnostics[0],
            "Query embedding provider openai was unavailable (missing embedding API key); Nuvra "
            "used the local fallback query vector.");
}

// Checks the fallback through the real refresh: the build succeeds, the diagnostic names the HTTP
// status, and the stored chunks keep their local labels and vectors.
TEST_F(EmbeddedIndexTest, AFailingProviderNeverFailsTheBuildAndChunksKeepLocalVectors) {
  FakeModelServer server;
  server.push(json_model_reply(500, R"({"error":"down"})"));
  auto indexed = refresh(server.base_url());
  ASSERT_TRUE(indexed) << indexed.error().text();
  EXPECT_EQ(indexed->diagnostics,
            (std::vector<std::string>{
                "Embedding provider openai was unavailable (embedding provider returned HTTP "
                "500); Nuvra kept the local fallback vectors."}));
  auto stored = list_knowledge_index_chunks(db_, "kb1");
  ASSERT_TRUE(stored);
  for (const auto& c : *stored) {
    EXPECT_EQ(c.embedding_provider, "nuvra_local");
    EXPECT_EQ(c.embedding_vector_json.as_array().size(), 128u);
  }
  // The next refresh cuts them again, since their vectors are not the provider's.
  server.respond_with(vectors_for_inputs);
  // Same sources and same metadata as before, so unchanged text alone must not be enough for a
  // chunk to be reused.
  auto again = refresh(server.base_url());
  ASSERT_TRUE(again);
  // Zero reuse is what gives the provider a second chance: a reused chunk would have kept its
  // local vector, and the check below would not see "openai".
  EXPECT_EQ(again->refresh_run.summary_json.at("reusedChunkCount"), 0);
  EXPECT_EQ(list_knowledge_index_chunks(db_, "kb1")->at(0).embedding_provider, "openai");
}

}  // namespace
}  // namespace nuvra::domain::knowledge
