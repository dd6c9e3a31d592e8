// The runtime error contract record: the compiled-in document as the runtime reads it, the
// reading faults a changed document would meet, and what a text rule holds for.
#include "runtime/nuvra_runtime/error_contract.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "runtime/nuvra_runtime/error_taxonomy.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Checks the contract document, the rules that read it and the stream summaries that travel inside
// failure texts. Some tests read the compiled-in document as it is; others change one thing in a
// fresh copy and expect either a named fault or a clean read. The summary tests set two record
// types side by side, one that drops unknown keys and one that refuses them, and show what happens
// to a key given twice. Results are mostly compared as text, so key order and error wording count.
TEST(ErrorContractTest, TheCompiledInDocumentReads) {
  const ErrorContract& c = runtime_error_contract();
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_EQ(c.failure_prefix, "nuvra_model_failure:");
  EXPECT_EQ(c.failure_stages,
            (std::vector<std::string>{"stream_read", "stream_decode", "provider_event",
                                      "response_validation", "request", "response_read"}));
  EXPECT_EQ(c.server_error_kind, "server");
  // The exact counts here and below make an added or dropped entry show up as a failure, so this
  // test has to be updated along with the document.
  EXPECT_EQ(c.errors.size(), 27u);
  const ErrorDefinition& auth = c.errors.at("authentication_expired");
  EXPECT_EQ(auth.category, "authentication");
  EXPECT_TRUE(auth.retryable);
  EXPECT_EQ(auth.ui_code, "nuvra_runtime_provider_auth_failed");
  EXPECT_EQ(c.prefix_errors, (std::map<std::string, std::string, std::less<>>{
                                 {"model_input_journal_failed:", "model_input_journal_failed"}}));
  EXPECT_EQ(c.safe_provider_error_codes.size(), 15u);
  // Every kind a table names is a kind the contract defines.
  for (const auto& [status, kind] : c.http_statuses) EXPECT_TRUE(c.errors.contains(kind)) << kind;
  for (const LegacyRule& r : c.legacy_rules) EXPECT_TRUE(c.errors.contains(r.kind)) << r.kind;
  EXPECT_TRUE(c.errors.contains(c.server_error_kind));
  // `model_error_spec` falls back to this kind for a name it does not know, so the contract must
  // define it.
  EXPECT_TRUE(c.errors.contains("unknown"));
  // The classifiers answer from the same document.
  EXPECT_EQ(model_error_spec("authentication_expired").ui_code, auth.ui_code);
}

// The compiled-in document with one change made to it.
std::string changed(const std::function<void(bj::object&)>& change) {
  // Parsed anew on each call, so the change made for one case does not reach the next.
  bj::value doc = bj::parse(runtime_error_contract_text());
  change(doc.as_object());
  return bj::serialize(doc);
}

TEST(ErrorContractTest, ReadingFaultsNameWhatIsWrong) {
  struct Case {
    const char* what;
    std::string text;
    std::string error_start;  // empty: the document reads
  } cases[] = {
      {"missing table", changed([](bj::object& o) { o.erase("prefixErrors"); }),
       "missing field `prefixErrors`"},
      {"missing uiCode", changed([](bj::object& o) {
         // Indexing a JSON object inserts a null for a missing key, so this case depends on the
         // document having a `billing` kind.
         o["errors"].as_object()["billing"].as_object().erase("uiCode");
       }),
       "missing field `uiCode`"},
      {"schema 2", changed([](bj::object& o) { o["schemaVersion"] = 2; }),
       "unsupported runtime error contract schemaVersion 2"},
      {"negative schema", changed([](bj::object& o) { o["schemaVersion"] = -1; }),
       "invalid value: integer `-1`"},
      {"rule list of text", changed([](bj::object& o) { o["legacyRetryRules"] = "x"; }),
       "invalid type: string \"x\""},
      {"unknown keys skipped", changed([](bj::object& o) {
         // The contract record skips keys it does not know, so a document with an added top-level
         // key can still be read.
         o["later"] = bj::object{{"a", 1}};
       }),
       ""},
      {"null conditions are absent", changed([](bj::object& o) {
         // Null reads as if the key were absent, which leaves a rule without conditions. An empty
         // list would not do the same: for `any` it means that nothing matches.
         o["http400RetryRule"] = bj::object{{"prefix", nullptr}, {"any", nullptr}};
       }),
       ""},
      {"duplicate key", R"({"schemaVersion":1,"schemaVersion":1})",
       "duplicate field `schemaVersion`"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_error_contract(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(parsed) << c.what << ": " << parsed.error().text();
    } else {
      ASSERT_FALSE(parsed) << c.what;
      // Only the start is compared, because the reader's message may go on, for example with the
      // type it expected.
      EXPECT_TRUE(parsed.error().text().starts_with(c.error_start))
          << c.what << ": " << parsed.error().text();
    }
  }
}

TEST(ErrorContractTest, TextRules) {
  using Strings = std::vector<std::string>;
  // The rule's values stand in the order prefix, any, all. With `abc`, an empty `any` fails and an
  // empty `all` passes; `ab` with any `c` and all `b` holds, and changing that `any` to `z` is
  // enough to break it.
  struct Case {
    TextRule rule;
    const char* text;
    bool matches;
  } cases[] = {
      {{}, "anything", true},
      {{"abc", {}, {}}, "abcdef", true},
      {{"abc", {}, {}}, "xabc", false},
      {{{}, Strings{}, {}}, "abc", false},
      {{{}, {}, Strings{}}, "abc", true},
      {{{}, Strings{"x", "b"}, {}}, "abc", true},
      {{{}, {}, Strings{"a", "z"}}, "abc", false},
      {{"ab", Strings{"c"}, Strings{"b"}}, "abc", true},
      {{"ab", Strings{"z"}, Strings{"b"}}, "abc", false},
      {{{}, Strings{"ABC"}, {}}, "abc", false},
  };
  // Matching is case-sensitive, as the `ABC` row shows. The classifiers lower-case a message
  // before they try the contract's rules, so those rules must be written in lower case.
  for (const Case& c : cases) EXPECT_EQ(c.rule.matches(c.text), c.matches) << c.text;
}

TEST(ErrorContractTest, StreamSummariesReadByTheSharedRules) {
  struct Case {
    std::string_view text, outcome;  // the written summary, or the error
  };
  // A summary may come as an object or as an array in field order. Seven values are enough, and
  // the last two texts become `none`; six values are an error that names the full nine. Null is
  // not the same as missing for these texts. The number 4294967296 is one more than a 32-bit
  // unsigned field can hold.
  const Case cases[] = {
      {R"({"dataEvents":1,"textChars":2,"reasoningEvents":0,"toolDeltas":0,"messageEvents":1,)"
       R"("finishReason":"stop","completionSeen":true})",
       R"({"dataEvents":1,"textChars":2,"reasoningEvents":0,"toolDeltas":0,"messageEvents":1,)"
       R"("finishReason":"stop","completionSeen":true,"lastEvent":"none",)"
       R"("toolArguments":"none"})"},
      {R"([1,2,0,0,1,"stop",true])",
       R"({"dataEvents":1,"textChars":2,"reasoningEvents":0,"toolDeltas":0,"messageEvents":1,)"
       R"("finishReason":"stop","completionSeen":true,"lastEvent":"none",)"
       R"("toolArguments":"none"})"},
      {R"([1,2,0,0,1,"stop"])",
       "invalid length 6, expected struct ModelStreamCounters with 9 elements"},
      {R"({"dataEvents":1,"textChars":2,"reasoningEvents":0,"toolDeltas":0,"messageEvents":1,)"
       R"("finishReason":"stop","completionSeen":true,"lastEvent":null})",
       "invalid type: null, expected a string"},
      {R"({"dataEvents":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      // The diagnosis drops what it does not know.
      {R"({"dataEvents":1,"textChars":2,"reasoningEvents":0,"toolDeltas":0,"messageEvents":1,)"
       R"("finishReason":"stop","completionSeen":true,"extra":1})",
       R"({"dataEvents":1,"textChars":2,"reasoningEvents":0,"toolDeltas":0,"messageEvents":1,)"
       R"("finishReason":"stop","completionSeen":true,"lastEvent":"none",)"
       R"("toolArguments":"none"})"},
  };
  for (const Case& c : cases) {
    auto read = from_json_value<ModelStreamCounters>(bj::parse(c.text));
    // Written back through the function the runtime uses, so the defaults and the key order are
    // checked together with the reading.
    EXPECT_EQ(read ? bj::serialize(stream_counters_json(*read)) : read.error().text(), c.outcome)
        << c.text;
  }
}

// The summary embedded in a failure text is read from its own text: a key it names twice drops
// it, where a key the diagnostics name twice keeps its last value.
TEST(ErrorContractTest, EmbeddedStreamSummaryRefusesAKeyGivenTwice) {
  // The third case cuts the opening brace off this text and puts another `dataEvents` in front, so
  // the summary names that key twice, first with 9 and then with 1.
  const std::string summary =
      R"({"dataEvents":1,"textChars":2,"reasoningEvents":0,"toolDeltas":0,"messageEvents":1,)"
      R"("finishReason":"stop","completionSeen":true})";
  const struct {
    std::string diagnostics;
    bool kept;
  } cases[] = {
      {R"({"responseSummary":)" + summary + "}", true},
      {R"({"httpStatus":1,"httpStatus":502,"responseSummary":)" + summary + "}", true},
      {R"({"responseSummary":{"dataEvents":9,)" + summary.substr(1) + "}", false},
  };
  for (const auto& c : cases) {
    bj::object target;
    // Text stands on both sides of the embedded value, so the marker has to be found in the middle
    // and the reading has to stop where the JSON value ends.
    merge_provider_http_failure_fields(
        std::string("boom ") + std::string(kProviderHttpFailureMarker) + c.diagnostics + " tail",
        target);
    EXPECT_EQ(target.contains("responseSummary"), c.kept) << c.diagnostics;
    if (c.kept) {
      // The stored number is unsigned and the expected one signed; Boost.JSON compares the two by
      // value.
      EXPECT_EQ(target.at("responseSummary").at("dataEvents"), bj::value(1)) << c.diagnostics;
    }
  }
}

// A stream summary handed over whole: unknown keys refused, the two texts empty when missing.
TEST(ErrorContractTest, StreamSummaryRecordRefusesUnknownKeys) {
  // Held without braces so that a case can append fields to it. One case cuts it just before
  // `completionSeen`, which leaves six fields and makes that one the first missing.
  const std::string seven =
      R"("dataEvents":1,"textChars":2,"reasoningEvents":0,"toolDeltas":3,"messageEvents":1,)"
      R"("finishReason":"stop","completionSeen":true)";
  // In the last case most fields are missing too, yet the bad number is what gets reported: a
  // value is checked as it is read, and missing fields are looked for afterwards.
  const struct {
    std::string text, outcome;  // the summary written back compactly, or the error
  } cases[] = {
      {"{" + seven + "}", "{" + seven + R"(,"lastEvent":"","toolArguments":""})"},
      {"{" + seven + R"(,"lastEvent":"text","toolArguments":"complete"})",
       "{" + seven + R"(,"lastEvent":"text","toolArguments":"complete"})"},
      {"{" + seven + R"(,"extra":1})",
       "unknown field `extra`, expected one of `dataEvents`, `textChars`, `reasoningEvents`, "
       "`toolDeltas`, `messageEvents`, `finishReason`, `completionSeen`, `lastEvent`, "
       "`toolArguments`"},
      {"{" + seven.substr(0, seven.find(R"(,"completionSeen")")) + "}",
       "missing field `completionSeen`"},
      {"{" + seven + R"(,"lastEvent":null})", "invalid type: null, expected a string"},
      {R"({"finishReason":"stop","dataEvents":-1})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto read = from_json_value<StreamSummary>(bj::parse(c.text));
    // Missing texts are written back as empty strings here, where the counters record in the test
    // above fills in `none`.
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
