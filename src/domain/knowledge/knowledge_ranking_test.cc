// Local ranking against hand-computed scores, the tokenizer, the hash embedding and the
// embedding mismatch notice.
#include "domain/knowledge/knowledge_ranking.h"

#include <cmath>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

// Checks knowledge ranking from the bottom up: splitting text into tokens, hashing them into a
// vector, scoring one chunk, then ordering many. The helpers here build the three inputs of a
// score: a chunk labelled with the local embedding provider, a query holding just its local
// vector, and a plan for a named retrieval mode. Expected scores are written as sums of their
// parts, so a changed weight shows up as a wrong number. Chunk tokens come from the text alone,
// and the title is kept apart.
KnowledgeChunk chunk(std::string title, std::string text) {
  KnowledgeChunk c;
  c.source_id = "s";
  c.title = std::move(title);
  c.text = std::move(text);
  c.tokens = tokenize_knowledge_query_text(c.text);
  c.embedding_provider = std::string(kLocalEmbeddingProvider);
  c.embedding_model = std::string(kLocalEmbeddingModel);
  return c;
}

// Leaves the provider vector unset, so similarity has to come from the local hash vectors unless a
// test fills in the rest.
KnowledgeQueryVectors local_query(std::string_view question) {
  KnowledgeQueryVectors q;
  q.local = local_hash_embedding(question);
  return q;
}

RetrievalPlan plan(std::string mode, std::string question) {
  bj::value policy = bj::object{{"retrievalMode", mode}};
  return build_retrieval_plan(question, &policy);
}

TEST(KnowledgeTokenizer, WordsAndCjkPairs) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // A run of CJK characters becomes overlapping pairs, so four characters give three tokens, while
  // a lone one stands as its own token. A change between CJK and other letters ends a token even
  // without a space, as in "abc日本x". Lower-casing reaches beyond ASCII: Ä becomes ä and Ω becomes
  // ω.
  const Case cases[] = {
      {"Hello, 世界和平 2024!", {"hello", "世界", "界和", "和平", "2024"}},
      {"a 中 ÄBC", {"a", "中", "äbc"}},
      {"abc日本x", {"abc", "日本", "x"}},
      {"  ", {}},
      {"Straße-Ω", {"straße", "ω"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_knowledge_query_text(c.text), c.tokens) << c.text;
}

TEST(KnowledgeTokens, DistinctSignificantTokens) {
  // Single letters and single CJK characters are dropped as too weak to match on, but a single
  // digit stays. The expected order is both the sorted and the first-seen one.
  EXPECT_EQ(distinct_tokens({"a", "7", "中", "ab", "ab", "中文", "7"}),
            (std::vector<std::string>{"7", "ab", "中文"}));
}

TEST(KnowledgeEmbedding, UnitLengthAndZeroForNoTokens) {
  const auto v = local_hash_embedding("alpha beta gamma");
  ASSERT_EQ(v.size(), 128u);
  double norm = 0;
  // Sums the squares without taking a root, which is enough because a unit vector gives 1 either
  // way. The tolerance leaves room for float rounding.
  for (float x : v) norm += static_cast<double>(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-6);
  // Repeats and one-letter tokens add nothing.
  EXPECT_EQ(local_hash_embedding("alpha alpha x beta gamma"), v);
  // With no significant token there is nothing to scale to unit length, so the result must be all
  // zeros and not NaN from a division by zero.
  const auto none = local_hash_embedding("x y !");
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float f) { return f == 0.0f; }));
}

TEST(KnowledgeScore, LexicalSumsByHand) {
  // The length divisor is 1 + sqrt(tokens / 180). Two tokens give about 1.105, so a sum of 1.25
  // scores about 1.131.
  const double two = 1 + std::sqrt(2.0 / 180.0);
  struct Case {
    std::string name, question, title, text;
    double lexical;
  };
  // One "alpha" and 179 times "b" make exactly 180 tokens, so the divisor is 1 + sqrt(1) = 2. The
  // one-letter tokens earn no score but still count towards the length.
  std::string long_text = "alpha";
  for (int i = 0; i < 179; ++i) long_text += " b";
  // A matched token earns 1, plus 0.25 for being in the text and 0.75 for being in the title. The
  // 3 for the phrase needs the whole question in the text and at least three characters: "abc abc"
  // misses it because "abc cd" holds the word once.
  const Case cases[] = {
      // 180 tokens halve the sum: 1 (token) + 0.25 (in text) + 3 (phrase) = 4.25.
      {"long chunk", "alpha", "T", long_text, 4.25 / 2},
      {"two letters, no phrase bonus", "ab", "T", "ab cd", 1.25 / two},
      {"three letters, phrase bonus", "abc", "T", "abc cd", 4.25 / two},
      {"repeated token counts once", "abc abc", "T", "abc cd", 1.25 / two},
      {"single letter earns nothing, single digit does", "x 7", "T", "7 x", 1.25 / two},
      {"single CJK character earns nothing", "中", "T", "中 x", 0},
      {"title match", "beta", "Beta notes", "beta",
       (1 + 0.25 + 0.75 + 3) / (1 + std::sqrt(1 / 180.0))},
  };
  for (const Case& c : cases) {
    const KnowledgeChunk ch = chunk(c.title, c.text);
    auto r =
        score_knowledge_chunk(c.question, plan("lexical", c.question), local_query(c.question), ch);
    // A zero here means the chunk is dropped, not returned with score 0. The literal 0 in the
    // table makes the exact comparison sound.
    if (c.lexical == 0) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_NEAR(r->lexical_score, c.lexical, 1e-12) << c.name;
    EXPECT_NEAR(r->score, c.lexical, 1e-12) << c.name;  // lexical mode: vector adds nothing
  }
}

TEST(KnowledgeScore, ModesWeighTheVectorScore) {
  const KnowledgeChunk ch = chunk("T", "alpha beta");
  const auto q = local_query("alpha beta");
  // Chunk and question have the same words, so the similarity is 1 and the vector part of the
  // score is 4. The one-letter title "T" adds no significant token that could disturb this.
  auto vector = score_knowledge_chunk("alpha beta", plan("vector", "alpha beta"), q, ch);
  ASSERT_TRUE(vector);
  EXPECT_NEAR(vector->vector_score, 1.0, 1e-6);
  EXPECT_GT(vector->lexical_score, 0);  // reported, not added
  EXPECT_NEAR(vector->score, 4 * vector->vector_score, 1e-12);
  // An unknown mode name is scored as hybrid, the vector part plus the lexical part, and is not
  // refused.
  auto hybrid = score_knowledge_chunk("alpha beta", plan("anything", "alpha beta"), q, ch);
  EXPECT_NEAR(hybrid->score, 4 * hybrid->vector_score + hybrid->lexical_score, 1e-12);
  // Nothing in common and an orthogonal-or-worse vector: dropped.
  const KnowledgeChunk other = chunk("T", "");
  EXPECT_FALSE(score_knowledge_chunk("zeta", plan("hybrid", "zeta"), local_query("zeta"), other));
}

TEST(KnowledgeScore, RerankOnlyForExactlyLightweight) {
  const KnowledgeChunk ch = chunk("Alpha guide", "alpha");
  // The mode is compared with case, so "Lightweight" switches reranking off. The chunk is still
  // returned, since the other scores carry it.
  for (auto [mode, expected] : std::vector<std::pair<std::string, double>>{
           {"lightweight", 2 + 1.5 + 0.35}, {"Lightweight", 0}}) {
    bj::value policy = bj::object{{"rerank", bj::object{{"enabled", true}, {"mode", mode}}}};
    const auto p = build_retrieval_plan("alpha", &policy);
    auto r = score_knowledge_chunk("alpha", p, local_query("alpha"), ch);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->rerank_score, expected, 1e-12) << mode;
  }
}

// The rerank compares ASCII-lower-cased texts, so other letters must match in case; the
// lexical score lower-cases fully.
TEST(KnowledgeScore, RerankLowerCasesOnlyAsciiLetters) {
  struct Case {
    std::string query, title, text;
    double rerank;
  };
  // The title holding the query earns 2 and the text holding it earns 1.5, and each non-zero case
  // has 0.35 on top. "Beta" does not hold "alpha beta", so that row lacks the 2.
  const Case cases[] = {
      {"ALPHA", "Alpha guide", "see alpha", 2 + 1.5 + 0.35},
      {"älpha", "ÄLPHA guide", "ÄLPHA", 0},
      {"älpha", "älpha guide", "x", 2 + 0.35},
      {"alpha beta", "Beta", "alpha beta", 1.5 + 0.35},
  };
  for (const Case& c : cases) {
    const KnowledgeChunk ch = chunk(c.title, c.text);
    // No mode is given here, yet reranking runs: an enabled rerank without a mode acts as
    // "lightweight".
    bj::value policy = bj::object{{"rerank", bj::object{{"enabled", true}}}};
    const auto p = build_retrieval_plan(c.query, &policy);
    auto r = score_knowledge_chunk(c.query, p, local_query(c.query), ch);
    ASSERT_TRUE(r) << c.title;
    EXPECT_NEAR(r->rerank_score, c.rerank, 1e-12) << c.title;
  }
  const KnowledgeChunk upper = chunk("T", "ÄLPHA");
  const auto p = build_retrieval_plan("älpha", nullptr);
  EXPECT_GT(score_knowledge_chunk("älpha", p, local_query("älpha"), upper)->lexical_score, 0);
}

TEST(KnowledgeScore, ProviderVectorsAreUsedOnlyWhenTheyMatch) {
  KnowledgeChunk ch = chunk("T", "alpha");
  ch.embedding_provider = "openai";
  ch.embedding_model = "m1";
  // 0.6 and 0.8 form a unit vector (0.36 + 0.64 = 1), so comparing it with itself gives 1. The
  // texts share nothing, so a fallback to local vectors shows up as 0.
  ch.vector = {0.6f, 0.8f};
  KnowledgeQueryVectors q = local_query("zzz");
  q.provider = "openai";
  q.model = "m1";
  q.provider_vector = {0.6f, 0.8f};
  EXPECT_NEAR(chunk_vector_similarity(ch, q), 1.0, 1e-6);
  q.model = "m2";
  EXPECT_NEAR(chunk_vector_similarity(ch, q), 0.0, 1e-6);  // local vectors of unrelated texts
  q.model = "m1";
  // Provider and model agree again but the lengths are 2 and 1, which must also lead to the local
  // vectors.
  q.provider_vector = {1.0f};
  EXPECT_NEAR(chunk_vector_similarity(ch, q), 0.0, 1e-6);

  // The local provider's own vectors are never compared, even against a local query.
  KnowledgeChunk local = chunk("T", "alpha");
  local.embedding_provider = std::string(kLocalEmbeddingProvider);
  local.embedding_model = std::string(kLocalEmbeddingModel);
  local.vector = local_hash_embedding("alpha");
  // Flipping the sign makes the two paths differ: the stored vector would give -1, while a local
  // vector of the chunk's content gives 1.
  for (float& x : local.vector) x = -x;
  KnowledgeQueryVectors lq = local_query("alpha");
  lq.provider_vector = local_hash_embedding("alpha");
  EXPECT_NEAR(chunk_vector_similarity(local, lq), 1.0, 1e-6);
}

TEST(KnowledgeMismatch, NoticeNamesTheFirstForeignChunk) {
  std::vector<KnowledgeChunk> chunks{chunk("a", "x"), chunk("b", "y")};
  EXPECT_FALSE(embedding_mismatch_warning(chunks, "nuvra_local", "nuvra-local-hash-v1"));
  chunks[1].embedding_provider = "voyage";
  chunks[1].embedding_model = "v3";
  EXPECT_EQ(embedding_mismatch_warning(chunks, "nuvra_local", "nuvra-local-hash-v1"),
            "Chunks were embedded with voyage / v3 but this query used nuvra_local / "
            "nuvra-local-hash-v1; Nuvra compared them with local approximate vectors, so ranking "
            "leaned on keywords. Check the embedding provider in AI Provider settings.");
  // The first chunk is local and differs from this query's provider, yet no notice appears: local
  // chunks do not count as foreign.
  EXPECT_FALSE(embedding_mismatch_warning(chunks, "voyage", "v3"));
}

TEST(KnowledgeRank, OrderTiesAndTopK) {
  std::vector<KnowledgeChunk> chunks;
  // The same text gives the same score, so the title alone decides the order: a, b, c.
  for (const char* title : {"b", "a", "c"}) chunks.push_back(chunk(title, "alpha"));
  chunks.push_back(chunk("z", "nothing here"));
  const auto p = plan("lexical", "alpha");
  const auto ranked = rank_knowledge_chunks("alpha", p, local_query("alpha"), chunks, 0);
  ASSERT_EQ(ranked.size(), 1u);  // 0 counts as 1
  EXPECT_EQ(ranked[0].chunk->title, "a");
  const auto all = rank_knowledge_chunks("alpha", p, local_query("alpha"), chunks, 40);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].chunk->title, "c");
  const KnowledgeCitation c = ranked_chunk_citation(all[0], p, local_query("alpha"));
  EXPECT_EQ(c.score, round_score(all[0].score));
  EXPECT_EQ(c.provenance_json.at("ranking").at("retrievalMode"), "lexical");
  // Stays "vector+lexical" even for a lexical plan; the mode in force is under "retrievalMode".
  EXPECT_EQ(c.provenance_json.at("ranking").at("mode"), "vector+lexical");
  // Free-form objects serialise with their keys in byte order.
  auto keys = [](const bj::value& v) {
    // Boost.JSON objects iterate in insertion order and do not sort, so this checks the order in
    // which the citation's keys were added.
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
  };
  EXPECT_EQ(keys(c.provenance_json),
            (std::vector<std::string>{"backend", "chunkIndex", "ranking", "source"}));
  EXPECT_EQ(keys(c.provenance_json.at("ranking")),
            (std::vector<std::string>{"embeddingModel", "embeddingProvider", "generatedQueries",
                                      "lexicalScore", "matchedQuery", "mode", "queryEmbeddingModel",
                                      "queryEmbeddingProvider", "rerankMode", "rerankScore",
                                      "retrievalMode", "vectorScore"}));
}

}  // namespace
}  // namespace nuvra::domain::knowledge
