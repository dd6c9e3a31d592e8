// Node parameters and the HTTP guards as tables of cases.
#include "domain/workflow_capabilities/node_inputs.h"

#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::capability_node;
using testing::js;

// Each case fills only the sources it is about, which shows the priority between them: code
// capabilities from any source, then capability id, metadata and dotted policy entries.
TEST(NodeInputsTest, CapabilityIdPrefersCodeCapabilities) {
  struct Case {
    const char* name;
    std::optional<std::string> capability, route;
    const char* metadata;
    std::vector<std::string> policy;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "image.generate", {}, "{}", {}, "image.generate"},
      {"code route wins", "image.generate", "code.run", "{}", {}, "code.run"},
      {"code in policy", "image.generate", {}, "{}", {"x", " data.transform "}, "data.transform"},
      {"metadata", {}, {}, R"({"capabilityId":" http.request "})", {}, "http.request"},
      {"policy dotted", {}, {}, "{}", {"nodots", " a.b "}, "a.b"},
      {"none", " ", {}, "{}", {"nodots"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto node = capability_node("n", "");
    node.capability_id = c.capability;
    node.route_id = c.route;
    node.metadata = js(c.metadata);
    node.policy.capabilities = c.policy;
    EXPECT_EQ(node_capability_id(node), c.expected) << c.name;
  }
  // The capability "x" is set on purpose: the delivery type must win over it.
  auto delivery = capability_node("d", "x");
  delivery.type = "delivery";
  EXPECT_EQ(node_capability_id(delivery), "project.delivery.create");
}

// Covers the cutting of entries as well as the wildcard boundary. In "badexample.com" the
// character before the suffix is "d", not a dot, so it is refused.
TEST(NodeInputsTest, AllowListMatching) {
  struct Case {
    std::string host;
    std::vector<std::string> list;
    bool allowed;
  };
  // The "[::1]" case is refused because the entry is cut at its first colon and only "[" is left.
  // The last case pins that the host is not lower-cased.
  const Case cases[] = {
      {"api.example.com", {}, false},
      {"api.example.com", {"api.example.com"}, true},
      {"example.com", {" https://*.example.com:8443/path "}, true},
      {"a.b.example.com", {"*.example.com"}, true},
      {"badexample.com", {"*.example.com"}, false},
      {"api.example.com", {"https://api.example.com:443/v1"}, true},
      {"[::1]", {"[::1]"}, false},
      {"API.example.com", {"api.example.com"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_matches_allowlist(c.host, c.list), c.allowed) << c.host;
}

// Mixes a comma-separated text with an array, and one key present in both sources.
TEST(NodeInputsTest, AllowListCollectedFromInputAndMetadata) {
  auto node = capability_node("n", "http.request");
  node.metadata = js(R"({"allowed_hosts":["c.test"," "],"allowedDomains":"a.test"})");
  // The input gives a.test and b.test, and its empty pieces vanish. The metadata's a.test is a
  // duplicate, and allowed_hosts comes last in the keys, so c.test ends the list.
  const auto list = collect_node_string_list(
      node, js(R"({"allowedDomains":" a.test , b.test,,"})"),
      {"allowedDomains", "allowed_domains", "allowedHosts", "allowed_hosts"});
  EXPECT_EQ(list, (std::vector<std::string>{"a.test", "b.test", "c.test"}));
}

// A case holds either the expected map or the exact refusal text; `headers` being empty marks a
// refusal.
TEST(NodeInputsTest, InlineHeaders) {
  struct Case {
    const char* input;
    std::optional<HttpHeaderMap> headers;
    const char* error;
  };
  // The first case combines lower-casing, the silent dropping of Host and Content-Length, and the
  // skipping of a value that is not text. The doubled spaces in the second case's message come
  // from the key being quoted untrimmed.
  const Case cases[] = {
      {R"({"headers":{"X-A":"1","Host":"h","Content-Length":"3","n":5}})",
       HttpHeaderMap{{"x-a", "1"}}, ""},
      {R"({"headers":{" Authorization ":"Bearer x"}})", std::nullopt,
       "header  Authorization  requires a credential route and cannot be passed inline"},
      {R"({"headers":{"cookie":"a=b"}})", std::nullopt,
       "header cookie requires a credential route and cannot be passed inline"},
      {R"({"headers":{"bad name":"v"}})", std::nullopt,
       "invalid HTTP header name bad name: invalid character in name"},
      {R"({"headers":{"x":"a\nb"}})", std::nullopt,
       "invalid HTTP header value for x: invalid character in value"},
      {R"({"headers":"x"})", HttpHeaderMap{}, ""},
  };
  for (const auto& c : cases) {
    auto r = http_request_headers_from_input(js(c.input));
    if (c.headers) {
      // Asserted rather than expected, because the next line reads the value and must not run on
      // an error.
      ASSERT_TRUE(r) << c.input << ": " << r.error().text();
      EXPECT_EQ(*r, *c.headers) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Text of exactly the limit comes back without the marker; only longer text is clipped.
TEST(NodeInputsTest, BodyClippingNeverSplitsACharacter) {
  EXPECT_EQ(truncate_http_body_text(std::string(16384, 'a')), std::string(16384, 'a'));
  std::string wide;
  while (wide.size() < 20000) wide += "\xe4\xb8\xad";  // three bytes each
  const std::string cut = truncate_http_body_text(wide);
  // 16384 is 3 * 5461 + 1, so the limit falls on the second byte of a character and the cut moves
  // back by one to 16383.
  EXPECT_EQ(cut, wide.substr(0, 16383) + "...[truncated]");
}

// Starts from a node that lacks one condition, completes it, and then breaks the others one at a
// time.
TEST(NodeInputsTest, EffectReceiptSchemaAndConfirmedRef) {
  auto node = capability_node("n", "http.request");
  node.policy.requires_approval = true;
  node.metadata = js(R"({"httpEffectReceiptSchema":"acme.receipt_v1"})");
  EXPECT_FALSE(http_effect_receipt_schema(node)) << "no externalEffect, no declared effect";
  node.metadata = js(R"({"httpEffectReceiptSchema":"acme.receipt_v1","externalEffect":true})");
  EXPECT_EQ(http_effect_receipt_schema(node), "acme.receipt_v1");
  // The reference may hold "/" and ":", which a schema name may not.
  EXPECT_EQ(
      confirmed_http_effect_receipt_ref(
          node, js(R"({"schema":"acme.receipt_v1","status":"confirmed","externalRef":"o/1:a"})")),
      "o/1:a");
  // In turn: a status in the wrong case, a space in the reference, a schema other than the
  // declared one, and a body that is no object.
  for (const char* body :
       {R"({"schema":"acme.receipt_v1","status":"Confirmed","externalRef":"x"})",
        R"({"schema":"acme.receipt_v1","status":"confirmed","externalRef":"a b"})",
        R"({"schema":"other","status":"confirmed","externalRef":"x"})", "[1]"})
    EXPECT_FALSE(confirmed_http_effect_receipt_ref(node, js(body))) << body;
  // A space is outside the allowed characters, so the name is treated as if none were declared.
  node.metadata = js(R"({"httpEffectReceiptSchema":"a b","externalEffect":true})");
  EXPECT_FALSE(http_effect_receipt_schema(node));
  node.metadata = js(R"({"httpEffectReceiptSchema":"ok","externalEffect":false})");
  EXPECT_FALSE(http_effect_receipt_schema(node));
  // The metadata is valid again here, so the missing approval requirement alone accounts for the
  // empty result.
  node.metadata = js(R"({"httpEffectReceiptSchema":"ok","externalEffect":true})");
  node.policy.requires_approval = false;
  EXPECT_FALSE(http_effect_receipt_schema(node));
}

// The keys vary in case and separators to show that matching uses the normalized form:
// "session_token" and "Set-Cookie" are dropped as "sessiontoken" and "setcookie".
TEST(NodeInputsTest, RedactionDropsSecretsAtEveryDepth) {
  const auto redacted = redact_action_value(js(
      R"({"apiKey":1,"X-Api-Key":2,"Authorization":3,"session_token":4,"Set-Cookie":5,
          "rawPayload":6,"raw":7,"doc_token":"d","documentId":"k","Cookie":"c",
          "list":[{"password":"p","ok":1}]})"));
  // The array element stays as an object and loses only its password.
  EXPECT_EQ(redacted, js(R"({"documentRef":"d","documentId":"k","Cookie":"c","list":[{"ok":1}]})"));
  EXPECT_EQ(redacted_action_result(js("[1]")), js("{}"));
  // "other" goes because it is not among the kept members, "token" because of its name.
  EXPECT_EQ(redacted_action_result(js(R"({"action":{"token":1,"a":2},"other":3})")),
            js(R"({"action":{"a":2}})"));
}

TEST(NodeInputsTest, ApprovedWriteIntentIsStampedOnlyForTheNewestApproval) {
  auto node = capability_node("n1", "http.request");
  using A = workflow::WorkflowApprovalRecord;
  // The rejection comes last in the list and so counts as the newest; the earlier approval must
  // not be found.
  const std::vector<A> approve_then_reject = {
      A{.run_id = "r", .node_id = "n1", .decision = "approve", .created_at = "t1"},
      A{.run_id = "r", .node_id = "n1", .decision = "reject", .created_at = "t2"}};
  // Uses the second spelling and has only a purpose, so the final check also covers the renaming
  // and the fallback from reason to purpose.
  const auto input = js(R"({"write_intent":{"purpose":" sync "},"k":1})");
  EXPECT_EQ(
      stamp_approved_write_intent(node, "r", approve_then_reject, "http.request", input, true),
      input);
  // The upper-case decision checks that case is ignored, and no comment is set, so the reason must
  // come from the input.
  const std::vector<A> approved = {A{.run_id = "r",
                                     .node_id = "n1",
                                     .decision = "APPROVE",
                                     .operator_name = "ann",
                                     .created_at = "t3"}};
  // Without the need for an intent the input stays as it is, even though an approval exists.
  EXPECT_EQ(stamp_approved_write_intent(node, "r", approved, "http.request", input, false), input);
  // The purpose keeps its spaces because it is copied, while the reason derived from it is trimmed
  // to "sync". The approval id joins run, node and creation time: "workflow:r:n1:t3". Object
  // comparison ignores member order.
  EXPECT_EQ(stamp_approved_write_intent(node, "r", approved, "http.request", input, true),
            js(R"({"k":1,"writeIntent":{"purpose":" sync ","confirmed":true,"riskAccepted":true,
                   "reason":"sync","source":"workflow-capability-node","confirmation":"workflow:r:n1",
                   "approval":{"status":"approved","approvalId":"workflow:r:n1:t3","operator":"ann",
                   "approvedAt":"t3","capabilityId":"http.request","workflowRunId":"r",
                   "nodeId":"n1"}}})"));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
