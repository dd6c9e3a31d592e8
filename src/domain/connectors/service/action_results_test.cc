// Result shaping: bounds, reason codes, the success test, terminal texts, the stored form and
// its transient rewrite, replay.
#include "domain/connectors/service/action_results.h"

#include <gtest/gtest.h>

#include "domain/connectors/service/completion_evidence.h"
#include "domain/connectors/service/runner_test_support.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// A text that does not parse records a failure without stopping the test, because gtest's fatal
// ASSERT macros need a void function. The caller then goes on with a null value, so one bad
// fixture can cause further failures below it.
bj::value parse_result_json(std::string_view text) {
  auto v = nuvra::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// A text of exactly max_bytes bytes comes back whole, so the limit is inclusive and the marker
// appears from one byte over.
TEST(TruncateText, CutsOnACharacterBoundary) {
  const std::string exact(1024, 'a');
  EXPECT_EQ(truncate_text(exact, 1024), exact);
  // "中" is three bytes; bytes 1022..1024 hold it, so byte 1024 lies inside it.
  const std::string text = std::string(1022, 'a') + "中";
  // Guards the fixture: 1022 + 3 = 1025 bytes, one over the limit. Were the literal encoded at
  // another length, the cut below would not fall inside a character.
  ASSERT_EQ(text.size(), 1025u);
  // Keeping 1024 bytes would leave two of the character's three, so the cut moves back to 1022.
  // The marker is added on top of the limit: its 14 bytes make this result 1036 bytes long, so
  // max_bytes does not cap the returned size.
  EXPECT_EQ(truncate_text(text, 1024), std::string(1022, 'a') + "...[truncated]");
}

TEST(BoundJsonValue, KeepsTheFirstItemsAndKeysInByteOrder) {
  bj::array many;
  for (int i = 0; i < 100; ++i) {
    bj::object o;
    // Three-digit suffixes make byte order the same as numeric order. With a limit of 40, k100 to
    // k139 stay and k140 is the first key dropped.
    for (int k = 0; k < 60; ++k) o["k" + std::to_string(100 + k)] = k;
    many.push_back(o);
  }
  bj::value bounded = bound_json_value(many, 40, 1024);
  ASSERT_EQ(bounded.as_array().size(), 40u);
  EXPECT_EQ(bounded.as_array()[0].as_object().size(), 40u);
  EXPECT_TRUE(bounded.as_array()[0].as_object().contains("k100"));
  EXPECT_FALSE(bounded.as_array()[0].as_object().contains("k140"));
  // The text limit counts the kept prefix alone: four bytes stay and the marker follows.
  EXPECT_EQ(bound_json_value(bj::value(std::string(10, 'x')), 40, 4),
            bj::value("xxxx...[truncated]"));
  // Numbers have no length to cut, so even limits of 1 leave them unchanged.
  EXPECT_EQ(bound_json_value(bj::value(3.5), 1, 1), bj::value(3.5));
}

TEST(BoundJsonArray, KeepsTheFirstElementsEachBounded) {
  struct Case {
    const char* array;  // JSON text
    std::size_t max_items;
    const char* expected;  // JSON text
  };
  // The same limit applies again at each level. With 2, the third row keeps its first two
  // elements, and the inner [1,2,3] becomes [1,2] while the object in third place is gone. The
  // last row keeps "a" and "b" although "b" was written first, because members are chosen in key
  // order. A limit of 0 gives an empty array.
  const Case cases[] = {
      {"[]", 2, "[]"},
      {"[1,2,3]", 0, "[]"},
      {R"(["abcdef",[1,2,3],{"b":1,"a":2,"c":3},null,true])", 2, R"(["abcd...[truncated]",[1,2]])"},
      {R"([{"b":1,"a":"abcdef","c":3},false])", 2, R"([{"a":"abcd...[truncated]","b":1},false])"},
  };
  for (const Case& c : cases) {
    const bj::value in = parse_result_json(c.array);
    // Boost.JSON compares objects without regard to member order, so this proves which members
    // were kept, not how they are arranged.
    EXPECT_EQ(bj::value(bound_json_array(in.as_array(), c.max_items, 4)),
              parse_result_json(c.expected))
        << c.array;
  }
}

TEST(RedactBoundedMember, SecretLookingNamesLoseTheirValue) {
  struct Case {
    const char* name;
    const char* value;     // JSON text
    const char* expected;  // JSON text
  };
  // The name match ignores case, as in "TOKENINCLUDED" and "Set-COOKIE". Under a matching name a
  // boolean survives, while a string, number, array or object is replaced whole: "tokenIncluded"
  // keeps true but loses "yes", and a "password" of 0 is still hidden. "provider_body" does not
  // match though "providerBody" does. Names that do not match get the ordinary bounds, with
  // redaction carried on into nested members.
  const Case cases[] = {
      {"accessToken", R"("abc")", R"("[redacted]")"},
      {"TOKENINCLUDED", "true", "true"},
      {"tokenIncluded", R"("yes")", R"("[redacted]")"},
      {"secretsIncluded", R"({"a":1})", R"("[redacted]")"},
      {"Set-COOKIE", "[1]", R"("[redacted]")"},
      {"Authorization", R"("Bearer x")", R"("[redacted]")"},
      {"clientPassword", "7", R"("[redacted]")"},
      {"providerBody", R"("raw")", R"("[redacted]")"},
      {"rawProviderPayloadStored", "false", "false"},
      {"rawProviderPayloadStored", "true", "true"},
      {"rawProviderPayload", R"({"a":1})", R"("[redacted]")"},
      {"tokenUsed", "false", "false"},
      {"password", "0", R"("[redacted]")"},
      {"provider_body", R"("kept")", R"("kept")"},
      {"title", R"("xxxxxxxxxx")", R"("xxxx...[truncated]")"},
      {"nested", R"({"idToken":"t","n":1})", R"({"idToken":"[redacted]","n":1})"},
  };
  for (const Case& c : cases) {
    // The text limit of 4 cuts the ten-byte title, yet "[redacted]" comes out whole: the
    // replacement is not itself bounded.
    EXPECT_EQ(redact_bounded_member(c.name, parse_result_json(c.value), 40, 4),
              parse_result_json(c.expected))
        << c.name;
  }
}

TEST(BoundStoredJsonValue, RedactsAtEveryDepthWithinTheSameBounds) {
  bj::object wide;
  for (int k = 0; k < 50; ++k) wide["k" + std::to_string(100 + k)] = k;
  // This key sorts before every "k..." key, so it is one of the two members that survive the
  // limit. Further back it would be dropped by the bound, and the redaction would go untested.
  wide["a_secret"] = "s";
  const bj::value doc = bj::array{bj::object{{"list", bj::array{wide}}}, 2, 3};
  // The limit of 2 acts on both levels: the outer array loses its 3, and the 51-member object
  // keeps a_secret and k100.
  bj::value stored = bound_stored_json_value(doc, 2, 1024);
  ASSERT_EQ(stored.as_array().size(), 2u);
  const bj::object& inner = stored.as_array()[0].at("list").as_array()[0].as_object();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner.at("a_secret"), bj::value("[redacted]"));
  EXPECT_EQ(inner.at("k100"), bj::value(0));
  // The flags of a stored result's redaction block read as written; a secret beside them not.
  const bj::value flags = bound_stored_json_value(
      bj::object{{"redaction", bj::object{{"rawProviderPayloadStored", false},
                                          {"previewContentStored", false},
                                          {"accessToken", "t"}}}},
      40, 1024);
  EXPECT_EQ(flags.at("redaction").at("rawProviderPayloadStored"), bj::value(false));
  EXPECT_EQ(flags.at("redaction").at("accessToken"), bj::value("[redacted]"));
  // The plain bound keeps every value as it is.
  EXPECT_EQ(bound_json_value(doc, 2, 1024).as_array()[0].at("list").as_array()[0].at("a_secret"),
            bj::value("s"));
}

// A known code counts when it opens the message, whether in brackets, followed by a colon or
// alone. The same code in the middle of a sentence is ignored, and the result falls back to
// tool_execution_failed.
TEST(FailedActionResult, ReasonCodesByLeadingCodeOnly) {
  struct Case {
    std::string message;
    std::string error;
  } cases[] = {
      {"[connection_provider_timeout] slow", "connection_provider_timeout"},
      {"connection_provider_timeout: slow", "connection_provider_timeout"},
      {"connection_provider_timeout", "connection_provider_timeout"},
      {"it failed: connection_provider_timeout", "tool_execution_failed"},
      {"connection_secret_vault_locked: x", "connection_secret_vault_locked"},
  };
  // The built-in web search route gets fixed wording made from the code, so the caller's own text,
  // such as "slow", does not reach the message. The plain route further down passes its text
  // through.
  auto search = test_route("web.search", "builtin");
  for (const auto& c : cases) {
    auto r = failed_action_result(search, c.message);
    EXPECT_EQ(r.message, c.error + ": web.search failed during provider execution");
    EXPECT_EQ(r.detail_json.at("reasonCode"), bj::value(c.error));
  }
  // An empty message is no special case: the prefix keeps its trailing space and the detail holds
  // an empty "error".
  auto plain = failed_action_result(test_route(), "");
  EXPECT_EQ(plain.message, "connection action failed: ");
  EXPECT_EQ(nuvra::json::write(plain.detail_json), R"({"error":""})");
  EXPECT_EQ(plain.status, "failed");
}

TEST(ClassifyDispatch, UnclassifiedFailuresBySubstring) {
  EXPECT_EQ(classify_dispatch({"Provider said no", DispatchClass::kUnclassified}),
            DispatchClass::kDispatched);
  EXPECT_EQ(classify_dispatch({"HTTP 500", DispatchClass::kUnclassified}),
            DispatchClass::kDispatched);
  EXPECT_EQ(classify_dispatch({"bad input", DispatchClass::kUnclassified}),
            DispatchClass::kNotDispatched);
  // The text would match, but a class already set by the executor wins; the wording is consulted
  // for kUnclassified failures.
  EXPECT_EQ(classify_dispatch({"provider", DispatchClass::kNotDispatched}),
            DispatchClass::kNotDispatched);
}

TEST(IsSuccessStatus, Table) {
  // An envelope whose own status is pending. Placed in the detail, it is what lets a pending
  // result count as a success in the table below.
  const bj::value pending_op = parse_result_json(
      R"({"nuvraOperation":{"schemaVersion":1,"operationRef":"op","status":"pending","effectState":"x","outputSummary":"s","outputRef":null,"artifactCandidates":[],"provenanceRefs":[],"errorCode":null,"retryable":false,"redaction":{"rawProviderPayloadIncluded":false,"secretsIncluded":false,"credentialValuesIncluded":false}}})");
  struct Case {
    std::string status;
    bj::value detail;
    bool success;
  } cases[] = {
      {" Succeeded ", bj::object(), true}, {"SENT", bj::object(), true},
      {"done", bj::object(), false},       {"pending", bj::object(), false},
      {"Pending", pending_op, true},       {" pending ", pending_op, false},
  };
  // Finished states are compared after trimming and without regard to case, so " Succeeded " and
  // "SENT" pass. Pending needs the envelope as well, and its comparison ignores case but not
  // spaces: "Pending" with the envelope passes, " pending " with the same envelope does not.
  for (const auto& c : cases) {
    ConnectorActionResult r;
    r.status = c.status;
    r.detail_json = c.detail;
    EXPECT_EQ(is_success_status(r), c.success) << c.status;
  }
}

TEST(TerminalErrorText, DefaultsAndUncertainPrefix) {
  ConnectorActionResult r;
  // A result with nothing filled in still gives a full text: the code ends in "failed" and a stock
  // sentence stands in for the message.
  EXPECT_EQ(terminal_error_text(r),
            "[connection_action_terminal_failed] connection action did not complete successfully");
  // The status is trimmed and lowercased before it becomes the end of the code, and the message is
  // trimmed too: " Pending " and " waiting " give the text below.
  r.status = " Pending ";
  r.message = " waiting ";
  EXPECT_EQ(terminal_error_text(r), "[connection_action_terminal_pending] waiting");
}

TEST(StoredForm, MovesEvidenceAndDropsInvalidOperationAndSignal) {
  ConnectorActionResult r;
  r.capability_id = "x.read";
  r.route = test_route();
  r.status = "succeeded";
  r.output_json = bj::object();
  r.detail_json =
      parse_result_json(R"({"nuvraOperation":{"bad":1},"nuvraCompletionSignal":{},"keep":1})");
  // An envelope that cannot be read does not fail the write. It is left out of "operation" and
  // also removed from detailJson, as is the signal, so just "keep" remains.
  auto stored = serialize_connector_action_result(r);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->as_object().contains("operation"));
  EXPECT_EQ(nuvra::json::write(stored->at("detailJson")), R"({"keep":1})");
  auto back = deserialize_connector_action_result(*stored);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->route, r.route);
}

TEST(StoredForm, KeepsOnlyAValidOperationEnvelope) {
  ConnectorActionResult r;
  r.capability_id = "page.append";
  r.route = test_route();
  r.status = "succeeded";
  const std::string valid =
      R"({"schemaVersion":1,"operationRef":"op-1","status":"succeeded","effectState":"executed",)"
      R"("outputSummary":"Appended","outputRef":null,"artifactCandidates":[],"provenanceRefs":[],)"
      R"("errorCode":null,"retryable":false,"redaction":{"rawProviderPayloadIncluded":false,)"
      R"("secretsIncluded":false,"credentialValuesIncluded":false}})";
  r.detail_json = bj::object{{"nuvraOperation", parse_result_json(valid)}};
  auto stored = serialize_connector_action_result(r);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("operation").at("operationRef"), "op-1");
  auto back = deserialize_connector_action_result(*stored);
  ASSERT_TRUE(back);
  // Reading reverses the move: the top-level "operation" goes back into the detail under
  // "nuvraOperation", where code working on a ConnectorActionResult finds it.
  EXPECT_EQ(back->detail_json.at("nuvraOperation").at("effectState"), "executed");

  // Readable but invalid (a success that effected nothing): left out, no error.
  std::string pending = valid;
  // The quotes are part of the match, which makes it the 10 bytes replaced here. The status stays
  // "succeeded", so the envelope still parses and is refused for the contradiction alone.
  pending.replace(pending.find("\"executed\""), 10, "\"pending\"");
  r.detail_json = bj::object{{"nuvraOperation", parse_result_json(pending)}};
  stored = serialize_connector_action_result(r);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->as_object().contains("operation"));
}

TEST(StoredForm, KeepsOnlyValidCompletionEvidence) {
  ConnectorActionResult r;
  r.capability_id = "table.read";
  r.route = test_route();
  r.status = "completed";
  r.output_json = bj::object{{"rowCount", 0}};
  // The evidence is derived from the result itself, so capability, route, status and output must
  // be set before this call.
  const bj::value evidence = to_json_value(build_action_completion_evidence(r, "inv-1"));
  r.detail_json = bj::object{{"nuvraCompletionEvidence", evidence}};
  auto stored = serialize_connector_action_result(r);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("completionEvidence"), evidence);
  EXPECT_EQ(stored->at("completionEvidence").at("verification").at("method"), "response_contract");

  // Readable but refused by every reader (a confirmed state nobody verified): left out.
  bj::value refused = evidence;
  // Changing one field keeps the record readable, so the check that refuses it is the one on
  // meaning, not on shape.
  refused.at("verification").as_object()["status"] = "unverifiable";
  r.detail_json = bj::object{{"nuvraCompletionEvidence", refused}, {"keep", 1}};
  stored = serialize_connector_action_result(r);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->as_object().contains("completionEvidence"));
  EXPECT_EQ(nuvra::json::write(stored->at("detailJson")), R"({"keep":1})");
}

TEST(StoredForm, TheUnorderedFormWritesTheSameText) {
  // The completion step keeps the stored form as json::write puts it; both forms must give the
  // same text, whatever the result holds.
  ConnectorActionResult base;
  base.capability_id = "table.read";
  base.route = test_route();
  base.status = "completed";
  base.message = "Read.";
  // The output mixes cases where two writers could differ: unsorted keys at two depths, a negative
  // number, a fraction, the largest unsigned 64-bit integer, null and an escaped non-ASCII
  // character.
  base.output_json = parse_result_json(
      R"({"z":[3,-1,2.5,{"b":true,"a":null}],"rowCount":18446744073709551615,"a":"\u00e9"})");
  const bj::value evidence = to_json_value(build_action_completion_evidence(base, "inv-1"));
  const std::string operation =
      R"({"schemaVersion":1,"operationRef":"op-1","status":"succeeded","effectState":"executed",)"
      R"("outputSummary":"Appended","outputRef":null,"artifactCandidates":[],"provenanceRefs":[],)"
      R"("errorCode":null,"retryable":false,"redaction":{"rawProviderPayloadIncluded":false,)"
      R"("secretsIncluded":false,"credentialValuesIncluded":false}})";
  struct Case {
    const char* what;
    bj::value detail;
  } cases[] = {
      {"plain detail", parse_result_json(R"({"y":{"d":1,"c":[{"f":2,"e":1}]},"x":-7})")},
      {"evidence and envelope", bj::object{{"nuvraCompletionEvidence", evidence},
                                           {"nuvraOperation", parse_result_json(operation)},
                                           {"keep", 1}}},
      {"signal and a broken envelope",
       bj::object{{"nuvraCompletionSignal", bj::object{{"status", "ok"}}},
                  {"nuvraOperation", bj::object{{"bad", 1}}}}},
      {"detail not an object", bj::array{1, 2}},
  };
  for (const Case& c : cases) {
    ConnectorActionResult r = base;
    r.detail_json = c.detail;
    auto ordered = serialize_connector_action_result(r);
    ASSERT_TRUE(ordered) << c.what;
    // The comparison is between written texts because json::write sorts members, which removes the
    // one difference the two forms may have. The array detail checks that both cope when there are
    // no members to move out.
    EXPECT_EQ(nuvra::json::write(stored_connector_action_result(r)), nuvra::json::write(*ordered))
        << c.what;
  }
}

TEST(StoredForm, ReadingBackDropsWhatWritingWouldHaveRefused) {
  ConnectorActionResult r;
  r.capability_id = "table.read";
  r.route = test_route();
  r.status = "completed";
  r.output_json = bj::object{{"rowCount", 0}};
  r.detail_json = bj::object{{"keep", 1}};
  const bj::value evidence = to_json_value(build_action_completion_evidence(r, "inv-1"));
  // The detail holds no evidence here, so the stored form starts without either optional part.
  // Each case adds its own to a fresh copy, which lets it hold values the writer would have left
  // out.
  auto stored = serialize_connector_action_result(r);
  ASSERT_TRUE(stored);
  bj::value refused = evidence;
  refused.at("verification").as_object()["status"] = "pending";  // confirmed, yet pending
  struct Case {
    const char* what;
    bj::value operation;  // null: absent
    bj::value evidence;   // null: absent
    bool keeps_evidence;
  } cases[] = {
      {"valid evidence", nullptr, evidence, true},
      {"refused evidence", nullptr, refused, false},
      {"unreadable envelope beside valid evidence", bj::object{{"bad", 1}}, evidence, true},
  };
  for (const Case& c : cases) {
    bj::value edited = *stored;
    if (!c.operation.is_null()) edited.as_object()["operation"] = c.operation;
    if (!c.evidence.is_null()) edited.as_object()["completionEvidence"] = c.evidence;
    auto back = deserialize_connector_action_result(edited);
    ASSERT_TRUE(back) << c.what << ": " << back.error().text();
    const bj::object& detail = back->detail_json.as_object();
    EXPECT_FALSE(detail.contains("nuvraOperation")) << c.what;
    // The two parts are judged separately: a broken envelope is dropped while valid evidence
    // beside it stays, and neither failure costs the caller the rest of the result.
    EXPECT_EQ(detail.contains("nuvraCompletionEvidence"), c.keeps_evidence) << c.what;
    EXPECT_EQ(detail.at("keep"), 1) << c.what;
  }
}

// The stored record reads in both forms: the last two keys may be left out of an array, and
// keys it does not know are passed over.
TEST(StoredForm, WireResultReadsItsObjectAndArrayForms) {
  const std::string route = nuvra::json::write(to_json_value(test_route()));
  // The first seven of the nine elements, left without the closing bracket so that each case can
  // end the array its own way.
  const std::string head = R"([1,"table.read",)" + route + R"(,"completed","m",{"n":1},null)";
  struct Case {
    std::string in;
    std::string error;  // empty: reads
  } cases[] = {
      {head + "]", ""},
      {head + ",null]", ""},
      {head + ",null,null]", ""},
      {R"([1,"table.read",)" + route + R"(,"completed","m",{"n":1}])",
       "invalid length 6, expected struct WireResult with 9 elements"},
      {R"({"schemaVersion":1,"capabilityId":"table.read","route":)" + route +
           R"(,"status":"completed","message":"m","outputJson":null,"detailJson":null,"extra":1})",
       ""},
      {R"({"schemaVersion":1,"capabilityId":"table.read","route":)" + route +
           R"(,"status":"completed","message":"m","outputJson":null})",
       "missing field `detailJson`"},
  };
  for (const Case& c : cases) {
    // Seven elements are enough, and a null in either of the last two places reads as absent. With
    // six, detailJson is missing and the read fails, naming the full count of nine. In the object
    // form a null detailJson is accepted but a missing one is an error.
    auto read = from_json_value<WireResult>(parse_result_json(c.in));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.in << ": " << read.error().text();
      EXPECT_FALSE(read->operation) << c.in;
      EXPECT_FALSE(read->completion_evidence) << c.in;
    } else {
      ASSERT_FALSE(read) << c.in;
      EXPECT_EQ(read.error().text(), c.error) << c.in;
    }
  }
  // Written without the keys that hold nothing, and read back to the same text.
  auto read = from_json_value<WireResult>(parse_result_json(head + "]"));
  ASSERT_TRUE(read);
  const std::string text = to_json_text(*read);
  // Searching with the quotes included matches the key itself rather than the same word inside
  // some longer text.
  EXPECT_EQ(text.find("\"operation\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"completionEvidence\""), std::string::npos) << text;
  auto again = from_json_text<WireResult>(text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(to_json_text(*again), text);
}

TEST(TransientForm, KeepsOnlyBookkeeping) {
  bj::value stored = parse_result_json(
      R"({"message":"m","outputJson":{"rows":[1]},"detailJson":{"rows":[1],"redaction":{"a":1},"usageEvent":{"id":"e"}},"operation":{},"route":{"resource":{"id":"r"},"detailJson":{"x":1},"routeId":"keep"},"completionEvidence":{"e":1}})");
  // Whatever could carry content goes: message and output are replaced by fixed ones, the
  // operation is removed, and the route loses its resource and details. Evidence, the usage event
  // and routeId stay. The redaction block is rebuilt, not merged, so its "a" disappears.
  bj::value t = make_transient_action_result(stored);
  EXPECT_EQ(
      nuvra::json::write(t),
      R"({"completionEvidence":{"e":1},"detailJson":{"dataPolicy":{"retention":"transient_only"},"redaction":{"previewContentStored":false,"rawProviderPayloadStored":false},"usageEvent":{"id":"e"}},"message":"Transient preview completed. Reload the source to view its content.","outputJson":{"contentRetained":false,"reloadRequired":true},"route":{"detailJson":{},"resource":null,"routeId":"keep"}})");
  // A null detail stays null; no policy or redaction block is made up for it.
  bj::value null_detail = make_transient_action_result(parse_result_json(R"({"detailJson":null})"));
  EXPECT_TRUE(null_detail.at("detailJson").is_null());
}

TEST(Replay, StoredFailureStaysAFailureWhateverItsStatus) {
  ConnectorActionResult r;
  r.capability_id = "x.read";
  // Stripping the route first imitates a stored row, so that the replay below has details to
  // restore.
  r.route = strip_route_instance_details(test_route());
  r.status = "succeeded";
  r.message = "fine";
  r.output_json = bj::object();
  r.detail_json = bj::object();
  ConnectorActionInvocation row;
  row.bounded_result = *serialize_connector_action_result(r);
  row.status = "failed";
  // The row's status decides between failure and success, while the code in the text comes from
  // the stored result's status. A failed row holding a "succeeded" result therefore gives an error
  // ending in terminal_succeeded.
  EXPECT_EQ(replay_terminal_result(row, test_route()).error().text(),
            "[connection_action_terminal_succeeded] fine");
  row.status = "succeeded";
  auto ok_replay = replay_terminal_result(row, test_route());
  ASSERT_TRUE(ok_replay);
  // The stored copy lost the instance's details; the current route gives them back.
  EXPECT_EQ(ok_replay->route.instance.config_summary, "host=example");
  // An empty object lacks the required fields, so the replay returns an error naming the route.
  // The check stops at the prefix because the reader's own reason follows it.
  row.bounded_result = bj::object();
  EXPECT_TRUE(replay_terminal_result(row, test_route())
                  .error()
                  .text()
                  .starts_with("[connection_action_replay_invalid] bounded terminal result for "
                               "route-c-1 is invalid: "));
}

TEST(QuotaRecord, UnmeteredHoldsOnlyTheDecision) {
  // Without an evaluation there is no policy or remaining count to report, so those keys are left
  // out rather than written as null.
  EXPECT_EQ(nuvra::json::write(quota_record_json("local_unmetered", std::nullopt, 0)),
            R"({"consumedUnits":0,"mode":"local_unmetered","verdict":{"decision":"unmetered"}})");
  // The enumerator kWarning is stored as "warn". The remaining 2 comes from the evaluation and the
  // consumed 1 from the separate argument; neither is computed from the other.
  EXPECT_EQ(
      nuvra::json::write(quota_record_json(
          "managed", ConnectorQuotaEvaluation{QuotaDecision::kWarning, "p", 2}, 1)),
      R"({"consumedUnits":1,"mode":"managed","verdict":{"decision":"warn","policyId":"p","remainingUnits":2}})");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
