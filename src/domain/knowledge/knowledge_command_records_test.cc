// The argument records of the knowledge test and ingest commands as read from a
// JSON value: what is set, what stays unset, and the first error that refuses a record.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/vector_store_settings.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

// Gives the error text, or the word "read" when the record was accepted. An unexpected success
// then fails the prefix check with a readable message instead of asking a successful result for
// its error.
template <class R>
std::string refusal(std::string_view json) {
  auto read = from_json_value<R>(bj::parse(json));
  return read ? std::string("read") : read.error().text();
}

// Separates a field that is unset from one that holds an empty value. Absent and null both leave
// it unset, while 0, false and {} are values and must be kept.
TEST(KnowledgeTestQueryRecord, WhatIsSetAndWhatIsNot) {
  auto only_query = from_json_value<KnowledgeTestQueryInput>(bj::parse(R"({"query":"q"})"));
  ASSERT_TRUE(only_query) << only_query.error().text();
  EXPECT_EQ(only_query->query, "q");
  EXPECT_FALSE(only_query->persist_test_run || only_query->top_k || only_query->qdrant ||
               only_query->sources || only_query->retrieval_policy_json ||
               only_query->require_citations);

  auto nulls = from_json_value<KnowledgeTestQueryInput>(bj::parse(
      R"({"query":"q","topK":null,"qdrant":null,"retrievalPolicyJson":null,"persistTestRun":null})"));
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_FALSE(nulls->top_k || nulls->qdrant || nulls->retrieval_policy_json ||
               nulls->persist_test_run);

  // Comparing the optional itself with 0u or false fails if the field is unset, so these lines
  // tell zero from missing. The policy takes any JSON value, here a plain string.
  auto zero = from_json_value<KnowledgeTestQueryInput>(
      bj::parse(R"({"query":"q","topK":0,"retrievalPolicyJson":"as text","persistTestRun":false})"));
  ASSERT_TRUE(zero) << zero.error().text();
  EXPECT_EQ(zero->top_k, 0u);
  EXPECT_EQ(*zero->retrieval_policy_json, bj::value("as text"));
  EXPECT_EQ(zero->persist_test_run, false);

  // Keys match by exact spelling: "TopK" and "top_k" are unknown and skipped, even though their
  // values would be refused under "topK".
  auto empty_policy = from_json_value<KnowledgeTestQueryInput>(
      bj::parse(R"({"query":"q","retrievalPolicyJson":{},"TopK":"x","top_k":[1,"a",null]})"));
  ASSERT_TRUE(empty_policy) << empty_policy.error().text();
  EXPECT_EQ(*empty_policy->retrieval_policy_json, bj::value(bj::object()));
  EXPECT_FALSE(empty_policy->top_k);
}

TEST(KnowledgeTestQueryRecord, RefusalsNameTheFirstFault) {
  struct Case {
    std::string_view json;
    std::string_view starts;  // how the error text begins
  };
  // A number written as 5.0 or 1e3 is refused by type although it is whole, while -1 is an integer
  // and is refused by value. A wrong member is reported before a missing query, as {"topK":"five"}
  // shows. The empty array for qdrant is taken as the positional form, hence a complaint about
  // length rather than type.
  const Case cases[] = {
      {R"({})", "missing field `query`"},
      {R"({"query":null})", "invalid type: null"},
      {R"({"query":"q","topK":5.0})", "invalid type"},
      {R"({"query":"q","topK":-1})", "invalid value"},
      {R"({"query":"q","topK":1e3})", "invalid type"},
      {R"({"topK":"five"})", "invalid type: string"},
      // Keys are read in ascending byte order: maxSourceBytes is reached before topK.
      {R"({"topK":"five","maxSourceBytes":"six"})", "invalid type: string \"six\""},
      {R"({"query":"q","sources":[{"title":"t"}]})", "missing field `text`"},
      {R"({"query":"q","sources":[null]})", "invalid type: null"},
      {R"({"query":"q","sourceResourceRefs":["a",3]})", "invalid type: integer"},
      {R"({"query":"q","qdrant":[]})", "invalid length 0"},
      {R"({"query":"q","qdrant":{"limit":"x"}})", "invalid type: string"},
      {R"("q")", "invalid type: string"},
  };
  for (const Case& c : cases) {
    const std::string text = refusal<KnowledgeTestQueryInput>(c.json);
    EXPECT_TRUE(text.starts_with(c.starts)) << c.json << " -> " << text;
  }
}

// A record may also be given as an array with one element per field. All positions must be
// present; null stands for a field that is not set.
TEST(KnowledgeTestQueryRecord, ArrayFormHoldsEveryPosition) {
  bj::array full{"q"};
  // The query and 21 nulls make the 22 elements the record expects.
  for (int i = 0; i < 21; ++i) full.emplace_back(nullptr);
  auto read = from_json_value<KnowledgeTestQueryInput>(full);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->query, "q");
  EXPECT_FALSE(read->persist_test_run || read->mode || read->retrieval_policy_json);

  // One element too few gives an error that names the record and its size; one too many, further
  // down, gives a different message with the actual length of 23.
  bj::array short_one = full;
  short_one.pop_back();
  EXPECT_EQ(from_json_value<KnowledgeTestQueryInput>(short_one).error().text(),
            "invalid length 21, expected struct KnowledgeTestQueryInput with 22 elements");
  bj::array long_one = full;
  long_one.emplace_back(nullptr);
  EXPECT_TRUE(from_json_value<KnowledgeTestQueryInput>(long_one).error().text().starts_with(
      "invalid length 23, expected fewer elements in array"));
}

// Unlike the test query, this record has no required field, so an empty object is accepted.
TEST(KnowledgeIngestRecord, EverythingIsOptional) {
  auto empty = from_json_value<KnowledgeIndexIngestInput>(bj::parse("{}"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(empty->knowledge_base_id || empty->sources || empty->metadata_json ||
               empty->vector_store || empty->max_source_bytes);
  // The number is the largest unsigned 64-bit value, 2^64 - 1. It does not fit a signed integer
  // and would lose digits as a double, so it shows that the full range is read exactly.
  auto metadata = from_json_value<KnowledgeIndexIngestInput>(
      bj::parse(R"({"metadataJson":[1,"two"],"maxSourceBytes":18446744073709551615})"));
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_EQ(*metadata->metadata_json, bj::parse(R"([1,"two"])"));
  EXPECT_EQ(metadata->max_source_bytes, 18446744073709551615ull);
  // The error comes from the nested record: a fraction in its dimensions refuses the whole input.
  EXPECT_TRUE(refusal<KnowledgeIndexIngestInput>(R"({"vectorStore":{"dimensions":1536.5}})")
                  .starts_with("invalid type"));
}

TEST(VectorStoreRecords, SettingsAndTheirTypes) {
  auto none = from_json_value<VectorStoreRuntimeConfigInput>(bj::parse("{}"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->adapter_id || none->query_vector || none->dimensions);
  EXPECT_TRUE(from_json_value<QdrantTestQueryInput>(bj::parse("{}")));

  // An empty queryVector is set and empty, which differs from one that was not given. The integer
  // 0 is accepted for the threshold and read as 0.0.
  auto set = from_json_value<VectorStoreRuntimeConfigInput>(bj::parse(
      R"({"queryVector":[],"dimensions":1536,"scoreThreshold":0,"metadataFilter":[1],"namespace":"n"})"));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->query_vector && set->query_vector->empty());
  EXPECT_EQ(set->dimensions, 1536u);
  EXPECT_EQ(set->score_threshold, 0.0);
  EXPECT_EQ(*set->metadata_filter, bj::parse("[1]"));
  EXPECT_EQ(set->namespace_, "n");
  // The filter accepts any JSON value, as the array above shows, yet null still counts as not
  // given.
  auto filter_null =
      from_json_value<VectorStoreRuntimeConfigInput>(bj::parse(R"({"metadataFilter":null})"));
  ASSERT_TRUE(filter_null);
  EXPECT_FALSE(filter_null->metadata_filter);

  // Integers and fractions may be mixed in a vector. Both values are exact as floats, so plain
  // equality is enough. Numbers written as strings are refused on the line after.
  auto whole = from_json_value<QdrantTestQueryInput>(bj::parse(R"({"queryVector":[1,0.5]})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole->query_vector, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_TRUE(refusal<QdrantTestQueryInput>(R"({"queryVector":["1"]})").starts_with("invalid type"));
  EXPECT_TRUE(refusal<VectorStoreRuntimeConfigInput>(R"({"dimensions":-1})")
                  .starts_with("invalid value"));
  // Keys of the wider settings record are unknown to the Qdrant one and skipped there.
  EXPECT_TRUE(from_json_value<QdrantTestQueryInput>(
      bj::parse(R"({"adapterId":"qdrant","namespace":"n"})")));

  // The positional form of this record has nine elements, with the limit fifth and the uri field
  // last. A tenth element is refused even when it is null.
  auto positional = from_json_value<QdrantTestQueryInput>(
      bj::parse(R"(["http://q", "c", "k", [0.25], 3, 0.5, "text", "title", "uri"])"));
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->limit, 3u);
  EXPECT_EQ(positional->payload_uri_field, "uri");
  EXPECT_TRUE(refusal<QdrantTestQueryInput>(
                  R"(["http://q", "c", "k", [0.25], 3, 0.5, "text", "title", "uri", null])")
                  .starts_with("invalid length 10"));
}

}  // namespace
}  // namespace nuvra::domain::knowledge
