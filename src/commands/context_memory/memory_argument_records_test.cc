// The argument and answer records of the context memory commands: arrays, duplicate and
// missing keys, nulls and ranges, and the exact forms answers are written in.
#include <gtest/gtest.h>

#include "domain/context_memory/memory_inputs.h"
#include "testing/record_cases.h"

namespace nuvra::domain::context_memory {
namespace {

using nuvra::testing::expect_record_cases;
using nuvra::testing::RecordCase;

// Pins how the memory commands' argument records are read from JSON and how records are written
// back. Tables of JSON texts go through expect_record_cases, paired with the exact error wording
// where a text must be refused; single values are then parsed or written directly to check what a
// table cannot show, such as an unset field against one set to zero or false. The wording is part
// of the contract, so a changed message fails here.
TEST(MemoryArgumentRecords, SourceRefsReadTheirRangesAndWriteOnlyWhatIsSet) {
  expect_record_cases<NuvraContextMemorySourceRefs>({
      {R"({})", ""},
      {R"({"projectId":"p1","unknown":{"deep":[1]}})", ""},
      {R"({"workflowVersion":4294967295})", ""},
      {R"({"workflowVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"workflowVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"runId":null})", ""},
  });
  // A parsed value cannot hold a key twice; the text reader refuses it.
  EXPECT_TRUE(from_json_text<NuvraContextMemorySourceRefs>(R"({"runId":"a","runId":"b"})")
                  .error()
                  .text()
                  .starts_with("duplicate field `runId`"));
  // Only project_id is set, so the written object has that one key; unset fields are left out
  // rather than written as null.
  NuvraContextMemorySourceRefs refs;
  refs.project_id = "p1";
  EXPECT_EQ(to_json_text(refs), R"({"projectId":"p1"})");
}

TEST(MemoryArgumentRecords, QueryDistinguishesAnUnsetLimitFromZero) {
  // Records can also be read from arrays by position. The first position holds the namespaces, so
  // ["n"] fails because "n" is a string where a list is expected, and a ninth element is one too
  // many.
  expect_record_cases<NuvraContextMemoryQuery>({
      {R"({})", ""},
      {R"({"limit":null,"offset":3})", ""},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"offset":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"namespaces":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"(["n"])", "invalid type: string \"n\", expected a sequence"},
      {R"([["a"],["user_fact"],"tea",null,true,false,5,2])", ""},
      {R"([[],[],null,null,false,false,null,0,9])",
       "invalid length 9, expected fewer elements in array", "trailing characters"},
      {R"({"sourceRefs":{"projectId":"p","extra":1},"nested":{"x":1}})", ""},
  });
  auto unset = from_json_text<NuvraContextMemoryQuery>(R"({"limit":null})");
  auto zero = from_json_text<NuvraContextMemoryQuery>(R"({"limit":0})");
  // Stops the test when either parse failed, since both results are dereferenced next.
  ASSERT_TRUE(unset && zero);
  // Null leaves the limit without a value, while 0 is kept as a real limit.
  EXPECT_FALSE(unset->limit);
  EXPECT_EQ(zero->limit, 0u);
}

TEST(MemoryArgumentRecords, PutInputNamesTheFirstMissingKey) {
  // When several keys are missing, the first in field order is named: the text with only
  // primaryNamespace and summary lacks recordKind and title, and recordKind is reported. In array
  // form six elements suffice, because summary, the last required field, is the sixth; the error
  // still names all ten.
  expect_record_cases<NuvraContextMemoryPutInput>({
      {R"({"primaryNamespace":"n","recordKind":"k","title":"t","summary":"s"})", ""},
      {R"({"recordKind":"k","title":"t","summary":"s"})", "missing field `primaryNamespace`"},
      {R"({"primaryNamespace":"n","summary":"s"})", "missing field `recordKind`"},
      {R"({"primaryNamespace":"n","recordKind":"k","title":"t"})", "missing field `summary`"},
      {R"({"primaryNamespace":"n","recordKind":"k","title":"t","summary":"s","searchable":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"([null,"n",[],"k","t","s"])", ""},
      {R"([null,"n",[],"k","t"])",
       "invalid length 5, expected struct NuvraContextMemoryPutInput with 10 elements"},
  });
  auto with = from_json_text<NuvraContextMemoryPutInput>(
      R"({"primaryNamespace":"n","recordKind":"k","title":"t","summary":"s","searchable":false})");
  auto without = from_json_text<NuvraContextMemoryPutInput>(
      R"({"primaryNamespace":"n","recordKind":"k","title":"t","summary":"s"})");
  ASSERT_TRUE(with && without);
  EXPECT_NE(*with, *without);
  EXPECT_EQ(with->searchable, false);
  // This checks that no value is held, whereas the line above checks for a held false; the
  // inequality of the two records rests on that difference.
  EXPECT_FALSE(without->searchable);
}

TEST(MemoryArgumentRecords, ChatPreparationNeedsBothParts) {
  // Both parts must be present but may be empty objects, and an unknown key inside a part is
  // ignored.
  expect_record_cases<NuvraContextMemoryChatPreparationInput>({
      {R"({"summaryQuery":{},"retrievalInput":{}})", ""},
      {R"({"summaryQuery":{}})", "missing field `retrievalInput`"},
      {R"({"retrievalInput":{}})", "missing field `summaryQuery`"},
      {R"({"summaryQuery":{},"retrievalInput":{"markUsed":true,"layered":true,"x":0}})", ""},
  });
  // An empty object names candidateId, which comes before action in field order.
  expect_record_cases<NuvraMemoryCandidateReviewInput>({
      {R"({"candidateId":"c","action":"confirm","targetScope":null})", ""},
      {R"({"action":"confirm"})", "missing field `candidateId`"},
      {R"({})", "missing field `candidateId`"},
      {R"({"candidateId":"c"})", "missing field `action`"},
  });
}

TEST(MemoryArgumentRecords, AnEntryWithoutProvenanceHasNineKeys) {
  MemoryRetrievalEntry e;
  e.id = "i";
  const std::string text = to_json_text(e);
  // Compares the whole text, so key order counts too. Empty strings, false and zero counts are
  // written, while the unset provenance adds no key.
  EXPECT_EQ(text, R"({"id":"i","recordKind":"","title":"","summary":"","sourceRefs":{},)"
                  R"("selectionReason":"","freshness":"","conflict":false,)"
                  R"("redactionReport":{"textRedactions":0,"blockedSecretHits":0}})");
}

}  // namespace
}  // namespace nuvra::domain::context_memory
