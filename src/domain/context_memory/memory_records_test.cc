// The stored and exchanged memory records read and write one way: each accepted form written
// back in declared order (and read again to the same bytes), and each refused form with its text.
#include "domain/context_memory/memory_records.h"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/context_memory/memory_inputs.h"
#include "domain/context_memory/tidy.h"

namespace nuvra::domain::context_memory {
namespace {

// Reads `in` as T from text and from a free value; both must give `out` when written compactly,
// and `out` read again must write the same bytes. An `out` starting with "!" is the refusal
// text of a free-value read.
template <class T>
void expect_record(std::string_view in, std::string_view out) {
  // Throws on malformed JSON, so each `in` must be well formed even when a refusal is expected;
  // the refusals under test concern shape and type, not syntax.
  auto parsed = boost::json::parse(in);
  auto from_value = from_json_value<T>(parsed);
  if (out.starts_with("!")) {
    ASSERT_FALSE(from_value) << in;
    EXPECT_EQ(from_value.error().text(), out.substr(1)) << in;
    // The text read only has to fail here; its message is not compared. The return that follows
    // matters because an `out` starting with "!" is not JSON to read back.
    EXPECT_FALSE(from_json_text<T>(in)) << in;
    return;
  }
  // An assertion stops only this helper, so the caller's loop goes on to the next case. It also
  // guards the dereference below.
  ASSERT_TRUE(from_value) << in << ": " << from_value.error().text();
  // Comparing the whole text checks key order, filled-in defaults and omitted keys at once, not
  // just the values.
  EXPECT_EQ(to_json_text(*from_value), out) << in;
  auto from_text = from_json_text<T>(in);
  ASSERT_TRUE(from_text) << in << ": " << from_text.error().text();
  EXPECT_EQ(to_json_text(*from_text), out) << in;
  // Feeds the expected text back in, which shows that the written form is itself accepted and no
  // longer changes.
  auto again = from_json_text<T>(out);
  ASSERT_TRUE(again) << out << ": " << again.error().text();
  EXPECT_EQ(to_json_text(*again), out);
}

// Pointers suffice for cases made of string literals. Tables whose rows are built at run time use
// std::string pairs instead, so that the rows own their text.
struct Case {
  const char* in;
  const char* out;
};

// Already in written form, with maxAgeDays spelled out as null, so the same text serves as input
// and expected output. Both flags are the opposite of the struct's initial values, so a reader
// that skipped them would be noticed.
constexpr const char* kPolicy =
    R"({"maxAgeDays":null,"maxRecords":0,"clearable":false,"semanticRetrieval":true})";
constexpr const char* kReport = R"({"textRedactions":0,"blockedSecretHits":0})";

// `extra` lands just before the closing brace, so it must begin with a comma and should name only
// keys not given here. Doubled braces are fmt's escape for a literal brace. The keys with defaults
// are left out on purpose of the shared form: schemaVersion, namespaces, keywords, sourceRefs and
// metadata.
std::string minimal_record(std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"m1","primaryNamespace":"org:o","recordKind":"note","title":"T","summary":"S",)"
      R"("retentionPolicy":{},"searchable":false,"createdAt":"c","updatedAt":"u",)"
      R"("redactionReport":{}{}}})",
      kPolicy, kReport, extra);
}

// The same record as written: the five defaulted keys appear in their declared places, while
// expiresAt and lastUsedAt stay absent because they are omitted when empty.
const std::string kMinimalWritten =
    fmt::format(R"({{"schemaVersion":1,"id":"m1","primaryNamespace":"org:o","namespaces":[],)"
                R"("recordKind":"note","title":"T","summary":"S","keywords":[],"sourceRefs":{{}},)"
                R"("metadata":null,"retentionPolicy":{},"searchable":false,"createdAt":"c",)"
                R"("updatedAt":"u","redactionReport":{}}})",
                kPolicy, kReport);

TEST(MemoryRecordsTest, ContextMemoryRecordsKeepTheirDefaultsAndOmissions) {
  // Serves as input and as expected output, so its keys must stay in declared order. The version
  // is the largest 32-bit unsigned value, and the last member shows that sourceUrl is taken as
  // plain text without a URL check.
  const std::string full_refs =
      R"({"runId":"r","workflowId":"w","workflowVersion":4294967295,"nodeId":"n",)"
      R"("artifactId":"a","scheduledTaskId":"t","scheduledTaskRunId":"tr","companyId":"c",)"
      R"("projectId":"p","roleId":"ro","connectionInstanceId":"ci","grantId":"g",)"
      R"("sourceUrl":"not a url"})";
  // An array is read by position: [null,"w",7] leaves runId absent and sets workflowId and
  // workflowVersion, and the rest may be missing. For the record itself "[]" is refused at length
  // 1, since schemaVersion in position 0 has a default but id in position 1 has none. A default
  // covers a missing key only, so an explicit null for namespaces or keywords is refused, while
  // metadata accepts null as a value.
  const std::string cases[][2] = {
      {minimal_record(), kMinimalWritten},
      // An extra key from a newer writer is dropped; null expiry and last use are left out.
      {minimal_record(R"(,"future":{"x":1},"expiresAt":null,"lastUsedAt":null)"), kMinimalWritten},
      {minimal_record(R"(,"sourceRefs":{},"metadata":null)"), kMinimalWritten},
      {minimal_record(R"(,"sourceRefs":[])"), kMinimalWritten},
      {minimal_record(R"(,"sourceRefs":[null,"w",7])"),
       fmt::format(R"({}"sourceRefs":{{"workflowId":"w","workflowVersion":7}}{})",
                   kMinimalWritten.substr(0, kMinimalWritten.find("\"sourceRefs\"")),
                   kMinimalWritten.substr(kMinimalWritten.find(",\"metadata\"")))},
      {minimal_record(",\"sourceRefs\":" + full_refs),
       fmt::format(R"({}"sourceRefs":{}{})",
                   kMinimalWritten.substr(0, kMinimalWritten.find("\"sourceRefs\"")), full_refs,
                   kMinimalWritten.substr(kMinimalWritten.find(",\"metadata\"")))},
      {minimal_record(R"(,"schemaVersion":2,"namespaces":["a"],"keywords":["k"],)"
                      R"("metadata":[1,{"z":null}],"expiresAt":"e","lastUsedAt":"l")"),
       fmt::format(
           R"({{"schemaVersion":2,"id":"m1","primaryNamespace":"org:o","namespaces":["a"],)"
           R"("recordKind":"note","title":"T","summary":"S","keywords":["k"],"sourceRefs":{{}},)"
           R"("metadata":[1,{{"z":null}}],"retentionPolicy":{},"searchable":false,)"
           R"("createdAt":"c","updatedAt":"u","expiresAt":"e","redactionReport":{},)"
           R"("lastUsedAt":"l"}})",
           kPolicy, kReport)},
      {minimal_record(R"(,"namespaces":null)"), "!invalid type: null, expected a sequence"},
      {minimal_record(R"(,"keywords":null)"), "!invalid type: null, expected a sequence"},
      {R"({"id":"m1","primaryNamespace":"o","recordKind":"k","title":"t","summary":"s",)"
       R"("retentionPolicy":{"maxRecords":1,"clearable":true,"semanticRetrieval":true},)"
       R"("searchable":true,"createdAt":"c","updatedAt":"u","redactionReport":null})",
       "!invalid type: null, expected struct ToolOutputRedactionReport"},
      {R"({"updatedAt":"u","id":"m1","primaryNamespace":"o","recordKind":"k","title":"t",)"
       R"("summary":"s","retentionPolicy":{"maxRecords":1,"clearable":true,)"
       R"("semanticRetrieval":true},"searchable":true,"createdAt":"c"})",
       "!missing field `redactionReport`"},
      {R"({"searchable":true})", "!missing field `id`"},
      {"[]", "!invalid length 1, expected struct NuvraContextMemoryRecord with 17 elements"},
      {minimal_record(R"(,"sourceRefs":{"workflowVersion":-1})"),
       "!invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) expect_record<NuvraContextMemoryRecord>(c[0], c[1]);
}

TEST(MemoryRecordsTest, RetentionPoliciesReportsAndTheStoreFile) {
  // The limits are tried on both sides: 18446744073709551615 is the largest u64 and is kept, while
  // 9223372036854775808 is one past the largest i64 and is refused. A maxAgeDays of -3 survives
  // because that field is signed; a maxRecords of -1 does not. A missing maxAgeDays is written as
  // null rather than left out.
  const Case policies[] = {
      {R"({"maxRecords":0,"clearable":true,"semanticRetrieval":false})",
       R"({"maxAgeDays":null,"maxRecords":0,"clearable":true,"semanticRetrieval":false})"},
      {R"({"maxAgeDays":-3,"maxRecords":18446744073709551615,"clearable":false,)"
       R"("semanticRetrieval":true})",
       R"({"maxAgeDays":-3,"maxRecords":18446744073709551615,"clearable":false,)"
       R"("semanticRetrieval":true})"},
      {"[0,5,true,true]",
       R"({"maxAgeDays":0,"maxRecords":5,"clearable":true,"semanticRetrieval":true})"},
      {R"({"maxRecords":-1,"clearable":true,"semanticRetrieval":false})",
       "!invalid value: integer `-1`, expected u64"},
      {R"({"maxAgeDays":9223372036854775808,"maxRecords":1,"clearable":true,)"
       R"("semanticRetrieval":false})",
       "!invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"maxAgeDays":1.5,"maxRecords":1,"clearable":true,"semanticRetrieval":false})",
       "!invalid type: floating point `1.5`, expected i64"},
      {R"({"maxAgeDays":1,"clearable":true,"semanticRetrieval":false})",
       "!missing field `maxRecords`"},
  };
  for (const Case& c : policies) expect_record<NuvraContextMemoryRetentionPolicy>(c.in, c.out);

  // The first input gives its keys in reverse, and the output returns to declared order. Neither
  // count has a default when read.
  const Case reports[] = {
      {R"({"blockedSecretHits":2,"textRedactions":1})",
       R"({"textRedactions":1,"blockedSecretHits":2})"},
      {"{}", "!missing field `textRedactions`"},
      {R"({"textRedactions":1})", "!missing field `blockedSecretHits`"},
  };
  for (const Case& c : reports) expect_record<ToolOutputRedactionReport>(c.in, c.out);

  // The version must be in the text even though the struct starts at 3, whereas records may be
  // missing. A file of version 1 is written back as 1: reading does not raise it to the current
  // version.
  const std::string stores[][2] = {
      {R"({"version":3})", R"({"version":3,"records":[]})"},
      {R"({"records":[]})", "!missing field `version`"},
      {fmt::format(R"({{"version":1,"records":[{}]}})", minimal_record()),
       fmt::format(R"({{"version":1,"records":[{}]}})", kMinimalWritten)},
  };
  for (const auto& c : stores) expect_record<ContextMemoryStoreFile>(c[0], c[1]);

  // Store files are pretty: two spaces a level, ": " between key and value.
  ContextMemoryStoreFile file;
  // Differs from the initial value, so the expected text proves that the member is written and not
  // the constant.
  file.version = 2;
  // An empty list stays on one line as "[]", and no newline follows the last brace.
  EXPECT_EQ(to_json_text(file, json::Style::kPretty), "{\n  \"version\": 2,\n  \"records\": []\n}");
}

TEST(MemoryRecordsTest, TidyProposalsInlineSourcesAndGrounds) {
  const std::string record = minimal_record();
  // The first row nests the short record and expects the full one, so defaults apply inside a
  // proposal's items too. A null keepId is dropped and "k" is kept. Status and action are plain
  // text to the reader, which accepts "s" and "a"; items and each item's records are required.
  const std::string proposals[][2] = {
      {fmt::format(R"({{"proposalId":"p","namespace":"org:o","generatedAt":"g","status":"open",)"
                   R"("items":[{{"itemId":"i","action":"merge","reason":"r","keepId":null,)"
                   R"("records":[{}]}}]}})",
                   record),
       fmt::format(R"({{"proposalId":"p","namespace":"org:o","generatedAt":"g","status":"open",)"
                   R"("items":[{{"itemId":"i","action":"merge","reason":"r","records":[{}]}}]}})",
                   kMinimalWritten)},
      {R"({"proposalId":"p","namespace":"n","generatedAt":"g","status":"s","items":[)"
       R"({"itemId":"i","action":"a","reason":"r","keepId":"k","records":[]}]})",
       R"({"proposalId":"p","namespace":"n","generatedAt":"g","status":"s","items":[)"
       R"({"itemId":"i","action":"a","reason":"r","keepId":"k","records":[]}]})"},
      {R"({"proposalId":"p","namespace":"n","generatedAt":"g","status":"s"})",
       "!missing field `items`"},
      {R"({"proposalId":"p","namespace":"n","generatedAt":"g","status":"s","items":[)"
       R"({"itemId":"i","action":"a","reason":"r"}]})",
       "!missing field `records`"},
  };
  for (const auto& c : proposals) expect_record<NuvraMemoryTidyProposal>(c[0], c[1]);

  // Covers an unknown key being dropped, keys put back in declared order, and the array form read
  // as quote, messageId, day. A numeric day is refused rather than turned into text.
  const Case grounds[] = {
      {R"({"day":"d","quote":"q","messageId":"m","x":1})",
       R"({"quote":"q","messageId":"m","day":"d"})"},
      {R"(["q","m","d"])", R"({"quote":"q","messageId":"m","day":"d"})"},
      {R"({"quote":"q","day":"d"})", "!missing field `messageId`"},
      {R"({"quote":"q","messageId":"m","day":20261201})",
       "!invalid type: integer `20261201`, expected a string"},
  };
  for (const Case& c : grounds) expect_record<ReadingGround>(c.in, c.out);
}

}  // namespace
}  // namespace nuvra::domain::context_memory
