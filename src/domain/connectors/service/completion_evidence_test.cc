// Completion signals are accepted only whole; evidence picks the cautious state.
#include "domain/connectors/service/completion_evidence.h"

#include <gtest/gtest.h>

#include "domain/connection_actions/sensitive_text.h"
#include "domain/connectors/service/runner_test_support.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Pins down how an action's own completion signal is read and how the evidence for the action is
// built from it. Cases start from one accepted signal, change something in it or in the result
// around it, and check the outcome. The signal travels in the result's detail under
// nuvraCompletionSignal: read_completion_signal takes or refuses it, and
// build_action_completion_evidence weighs it with the status, the usage outcome and the output to
// choose a completion state. Other tests cover the JSON forms of the evidence's parts, its list of
// references, and the label checks.
bj::object good_signal() {
  return bj::object{{"schemaVersion", 1},
                    {"method", "provider_receipt"},
                    {"status", "confirmed"},
                    {"evidenceRefs", bj::array{"ref-1"}},
                    {"remoteRefs", bj::array()},
                    {"summary", "Sent."},
                    {"checkedAt", "2026-01-01T00:00:00+00:00"}};
}

ConnectorActionResult with_signal(const bj::value& signal, std::string status = "sent") {
  ConnectorActionResult r;
  r.capability_id = "message.send";
  r.route = test_route("message.send");
  r.status = std::move(status);
  r.output_json = bj::object{{"id", "m1"}};
  r.detail_json = bj::object{{"nuvraCompletionSignal", signal}};
  return r;
}

// The evidence's target and verification: every element of the array form is needed, and the
// target's none values are written as null.
TEST(CompletionEvidenceRecords, TargetAndVerificationForms) {
  struct Case {
    std::string record, in, out;  // out: written back, or the error
  };
  // The object form of a target may leave out keys, and each absent one comes back as null; the
  // array form must have exactly 4 elements, so three values fail with "invalid length 3". A
  // verification is stricter: evidenceRefs is required in its object form and only checkedAt may
  // be absent.
  const std::vector<Case> cases = {
      {"target", "{}",
       R"({"connectorId":null,"instanceId":null,"resourceId":null,"grantId":null})"},
      {"target", R"(["c",null,"r",null])",
       R"({"connectorId":"c","instanceId":null,"resourceId":"r","grantId":null})"},
      {"target", "[]",
       "invalid length 0, expected struct ActionCompletionTargetV1 with 4 elements"},
      {"target", R"(["c",null,"r"])",
       "invalid length 3, expected struct ActionCompletionTargetV1 with 4 elements"},
      {"verification", R"({"method":"m","status":"s","evidenceRefs":[]})",
       R"({"method":"m","status":"s","evidenceRefs":[],"checkedAt":null})"},
      {"verification", R"({"method":"m","status":"s"})", "missing field `evidenceRefs`"},
      {"verification", R"(["m","s",["e"],"t"])",
       R"({"method":"m","status":"s","evidenceRefs":["e"],"checkedAt":"t"})"},
      {"verification", R"(["m","s",["e"]])",
       "invalid length 3, expected struct ActionCompletionVerificationV1 with 4 elements"},
  };
  for (const Case& c : cases) {
    const boost::json::value in = boost::json::parse(c.in);
    std::string got;
    // The record name picks the type to read. Success and failure both end up as text in got, so
    // one comparison serves both kinds of case.
    if (c.record == "target") {
      auto r = from_json_value<ActionCompletionTargetV1>(in);
      got = r ? to_json_text(*r) : r.error().text();
    } else {
      auto r = from_json_value<ActionCompletionVerificationV1>(in);
      got = r ? to_json_text(*r) : r.error().text();
    }
    EXPECT_EQ(got, c.out) << c.record << " " << c.in;
  }
}

TEST(CompletionSignal, AcceptedOnlyWhenEveryRuleHolds) {
  struct Case {
    std::string name;
    // Edits a fresh copy of the accepted signal in place, so that a refused case differs from the
    // accepted one by this change alone.
    std::function<void(bj::object&)> change;
    bool accepted;
  } cases[] = {
      {"as is", [](bj::object&) {}, true},
      {"version 2", [](bj::object& s) { s["schemaVersion"] = 2; }, false},
      {"method case", [](bj::object& s) { s["method"] = "Provider_receipt"; }, false},
      {"20 refs",
       [](bj::object& s) {
         // Twenty references is the largest list accepted; the next case has one more and loses
         // the whole signal, not just the extra reference.
         bj::array a;
         for (int i = 0; i < 20; ++i) a.push_back(bj::value("r" + std::to_string(i)));
         s["evidenceRefs"] = a;
       },
       true},
      {"21 refs",
       [](bj::object& s) {
         bj::array a;
         for (int i = 0; i < 21; ++i) a.push_back(bj::value("r" + std::to_string(i)));
         s["evidenceRefs"] = a;
       },
       false},
      {"marker in ref", [](bj::object& s) { s["remoteRefs"] = bj::array{"token:abc"}; }, false},
      {"slash in ref", [](bj::object& s) { s["remoteRefs"] = bj::array{"a/b"}; }, false},
      {"empty ref", [](bj::object& s) { s["remoteRefs"] = bj::array{""}; }, false},
      // A mail server's receipt: its code is a label, its whole reply line is not.
      {"reply code ref", [](bj::object& s) { s["evidenceRefs"] = bj::array{"smtp_reply:250"}; },
       true},
      {"space in ref",
       [](bj::object& s) { s["evidenceRefs"] = bj::array{"smtp_reply:250 2.0.0 Ok: queued"}; },
       false},
      {"1024 summary", [](bj::object& s) { s["summary"] = std::string(1024, 's'); }, true},
      {"1025 summary", [](bj::object& s) { s["summary"] = std::string(1025, 's'); }, false},
      {"blank summary", [](bj::object& s) { s["summary"] = " \n "; }, false},
      {"null checkedAt", [](bj::object& s) { s["checkedAt"] = nullptr; }, true},
      {"no checkedAt", [](bj::object& s) { s.erase("checkedAt"); }, true},
      {"65 checkedAt", [](bj::object& s) { s["checkedAt"] = std::string(65, '1'); }, false},
      {"extra key", [](bj::object& s) { s["summary2"] = "x"; }, false},
      {"missing key", [](bj::object& s) { s.erase("remoteRefs"); }, false},
  };
  for (const auto& c : cases) {
    // Rebuilt on each pass, since the change before it may have erased or replaced keys.
    bj::object s = good_signal();
    c.change(s);
    EXPECT_EQ(read_completion_signal(with_signal(s)).has_value(), c.accepted) << c.name;
  }
  // The same good signal goes unread when the detail is an array, because it is looked up as a key
  // of an object.
  ConnectorActionResult array_detail = with_signal(good_signal());
  array_detail.detail_json = bj::array{good_signal()};
  EXPECT_FALSE(read_completion_signal(array_detail));
}

// The rows are tried in order and the first match decides. A blocked status comes first, then an
// unknown usage outcome, then a status that is not recognised, then the signal, and last the
// output. So "done" gives failed even beside a confirmed signal, and output alone confirms
// message.read but leaves message.send uncertain, as output does not show that a message went out.
TEST(CompletionEvidence, StateByTheFirstMatchingRow) {
  struct Case {
    std::string name;
    std::string capability;
    std::string status;
    bj::value output;
    // With nullopt the detail carries no signal at all, which leaves the state to the status, the
    // usage outcome and the output.
    std::optional<std::string> signal_status;
    bool unknown;
    std::string state;
    // Names what the state rests on: the signal's own method, response_contract when the output
    // was enough, or none.
    std::string method;
  } cases[] = {
      {"blocked beats unknown", "message.send", " Blocked", bj::object(), std::nullopt, true,
       "blocked", "none"},
      {"unknown", "message.send", "failed", bj::object(), std::nullopt, true, "uncertain", "none"},
      {"odd status", "message.read", "done", bj::object{{"a", 1}}, "confirmed", false, "failed",
       "none"},
      {"signal confirmed", "message.send", "sent", bj::object(), "confirmed", false, "confirmed",
       "provider_receipt"},
      {"signal pending", "message.read", "pending", bj::object(), "pending", false,
       "accepted_pending", "provider_receipt"},
      {"signal mismatch", "message.send", "sent", bj::object(), "mismatch", false, "failed",
       "provider_receipt"},
      {"read with output", "message.read", "pending", bj::object{{"a", 1}}, std::nullopt, false,
       "confirmed", "response_contract"},
      {"send with output", "message.send", "sent", bj::object{{"a", 1}}, std::nullopt, false,
       "uncertain", "none"},
      {"blank chat text", "chat.generate", "completed", bj::object{{"text", "  "}}, std::nullopt,
       false, "uncertain", "none"},
      {"chat message", "chat.generate", "completed", bj::object{{"message", "hi"}}, std::nullopt,
       false, "confirmed", "response_contract"},
      {"rowCount 0", "table.read", "succeeded", bj::object{{"rowCount", 0}}, std::nullopt, false,
       "confirmed", "response_contract"},
      {"rowCount -1", "table.read", "succeeded", bj::object{{"rowCount", -1}}, std::nullopt, false,
       "uncertain", "none"},
      {"null output", "x.read", "succeeded", nullptr, std::nullopt, false, "uncertain", "none"},
      {"false output", "x.read", "succeeded", false, std::nullopt, false, "confirmed",
       "response_contract"},
      {"empty array", "x.read", "succeeded", bj::array(), std::nullopt, false, "uncertain", "none"},
  };
  for (const auto& c : cases) {
    // The status is passed on as written: " Blocked", with its space and capital, must still be
    // taken as blocked.
    ConnectorActionResult r;
    r.capability_id = c.capability;
    r.route = test_route(c.capability);
    r.status = c.status;
    r.output_json = c.output;
    bj::object detail;
    if (c.signal_status) {
      bj::object s = good_signal();
      // Only the status varies here, so the signal stays valid and its method is still
      // provider_receipt.
      s["status"] = *c.signal_status;
      detail["nuvraCompletionSignal"] = s;
    }
    // The unknown outcome is read from the detail's usageEvent, the same place where the
    // completion step writes it before it builds the evidence.
    if (c.unknown) detail["usageEvent"] = bj::object{{"outcome", "unknown_outcome"}};
    r.detail_json = detail;
    const auto e = build_action_completion_evidence(r, "inv-1");
    EXPECT_EQ(e.completion_state, c.state) << c.name;
    EXPECT_EQ(e.verification.method, c.method) << c.name;
    // Whatever row was chosen, the evidence must also pass its own validity check.
    EXPECT_TRUE(is_valid_completion_evidence(e)) << c.name;
  }
}

TEST(CompletionEvidence, ReferencesRouteKindAndTargets) {
  bj::object s = good_signal();
  // The invocation's own reference and a repeated ref-a are put in on purpose, to show that
  // duplicates are dropped.
  bj::array refs{"connector_action_invocation:inv-1", "ref-a", "ref-a"};
  // 3 + 17 makes 20 references, the most a signal may hold, so the signal is still accepted.
  for (int i = 0; i < 17; ++i) refs.push_back(bj::value("more-" + std::to_string(i)));
  s["evidenceRefs"] = refs;
  ConnectorActionResult r = with_signal(s);
  // An id with a space does not qualify as a label, so the route reference is put together from
  // other parts of the route instead.
  r.route.route_id = "has space";
  r.route.resource = records::ResourceHandle{};
  // This id does not qualify either; the target must then leave the resource out while it keeps
  // the grant.
  r.route.resource->id = "res password";
  const auto e = build_action_completion_evidence(r, "inv-1");
  // Of the 20 given, one repeats ref-a, which leaves 19: the invocation's reference, ref-a and the
  // 17 others.
  ASSERT_EQ(e.verification.evidence_refs.size(), 19u);
  EXPECT_EQ(e.verification.evidence_refs[0], "connector_action_invocation:inv-1");
  EXPECT_EQ(e.verification.evidence_refs[1], "ref-a");
  bj::array distinct;
  // Twenty distinct references and the invocation's own make 21, one over the cap of 20. The
  // invocation's comes first, so new-0 to new-18 fit and new-19 is dropped.
  for (int i = 0; i < 20; ++i) distinct.push_back(bj::value("new-" + std::to_string(i)));
  bj::object full = good_signal();
  full["evidenceRefs"] = distinct;
  const auto capped = build_action_completion_evidence(with_signal(full), "inv-1");
  ASSERT_EQ(capped.verification.evidence_refs.size(), 20u);
  EXPECT_EQ(capped.verification.evidence_refs.back(), "new-18");
  EXPECT_EQ(e.verification.checked_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(e.route_ref, "connection:c:message.send");
  EXPECT_EQ(e.route_kind, "api");
  EXPECT_FALSE(e.target.resource_id);
  EXPECT_EQ(e.target.grant_id, "grant-1");
  // The evidence must be readable again from its JSON form, even with its resource left out.
  EXPECT_TRUE(read_completion_evidence(to_json_value(e)));

  ConnectorActionResult web;
  web.capability_id = "web.read";
  web.route = test_route("web.read");
  EXPECT_EQ(build_action_completion_evidence(web, "i").route_kind, "browser");
  // The same route gives another kind once the capability is web.search, so the kind does not
  // depend on the route alone.
  web.capability_id = "web.search";
  EXPECT_EQ(build_action_completion_evidence(web, "i").route_kind, "api");
  // The local_app source is stronger than the capability: web.search, api a moment ago, is now
  // local.
  web.route.instance.source_kind = "local_app";
  EXPECT_EQ(build_action_completion_evidence(web, "i").route_kind, "local");
}

TEST(SafeLabels, TokensReferencesAndOutcomePairs) {
  using namespace connection_actions;
  EXPECT_TRUE(is_safe_token("a-b.c:d_9"));
  // A token may not be empty or hold a space, a slash or a letter outside ASCII.
  for (std::string_view bad : {"", "a b", "a/b", "é"}) EXPECT_FALSE(is_safe_token(bad)) << bad;
  EXPECT_FALSE(is_safe_token(std::string(257, 'a')));
  // Refused although the text is short and has no space; the marker case in the signal test is
  // refused in the same way.
  EXPECT_FALSE(is_safe_reference("nuvra-token=abc"));
  EXPECT_TRUE(is_safe_reference("connection-operation:123"));
  // 6 + 507 makes 513 characters, which is too long for a reference.
  EXPECT_FALSE(is_safe_reference("nuvra-" + std::string(507, 'a')));
  // The two words are judged as a pair: failed goes with blocked, but not with a second failed.
  EXPECT_TRUE(is_consistent_outcome_pair("failed", "blocked"));
  EXPECT_FALSE(is_consistent_outcome_pair("failed", "failed"));
  EXPECT_TRUE(is_consistent_outcome_pair("succeeded", "executed"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
