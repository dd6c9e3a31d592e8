// Local JSON action rules: the loopback hosts, the execution check's order and texts, endpoint
// resolution against the base, the native local action lookup, and failure categories with
// their retry policies.
#include "domain/plugins/local_json_actions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// The text must be a complete JSON object, since anything else fails the test that built it. The
// object is returned by value, so a test can keep it and change it after the parse result is gone.
bj::object object_of_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().text();
  return v->as_object();
}

// The port, path and scheme play no part in these verdicts; the host alone decides, and its letter
// case does not matter.
TEST(LocalJsonActions, LoopbackHostsOnly) {
  struct Case {
    std::string_view url;
    bool local;
  };
  // The refused hosts each rule out a looser match: a prefix test would accept
  // localhost.example.test, a suffix test mylocalhost, and a range test 127.0.0.2. A relative path
  // or an empty text has no host and gives false rather than an error.
  for (const Case& c : std::vector<Case>{{"http://localhost:4000/api", true},
                                         {"https://127.0.0.1", true},
                                         {"http://[::1]:9/x", true},
                                         {"http://LOCALHOST/", true},
                                         {"http://127.0.0.2/", false},
                                         {"http://0.0.0.0/", false},
                                         {"http://localhost.example.test/", false},
                                         {"http://mylocalhost/", false},
                                         {"/api", false},
                                         {"", false}}) {
    EXPECT_EQ(is_loopback_url(c.url), c.local) << c.url;
  }
}

// One record, connector and action that pass together are the baseline. Each case then breaks it
// and expects the exact message of the first rule that fails, so both the order of the rules and
// their texts are fixed here.
TEST(LocalJsonActions, TheExecutionCheckInOrder) {
  // Both grants share the id "g" and differ only in connectorId, and the connector under test is
  // "c".
  const bj::object record = object_of_text(R"({"lifecycleState":"registered-enabled",
    "resourceGrants":[{"connectorId":"c","resourceGrantId":"g","granted":true},
                      {"connectorId":"other","resourceGrantId":"g","granted":true}]})");
  // The policy asks for approval and rates the risk high, yet the baseline passes: neither member
  // blocks an action by itself, while a flag such as fileAccess does.
  const bj::object connector = object_of_text(R"({"id":"c","transport":"http",
    "baseUrl":"http://127.0.0.1:4000/api/","readinessState":"ready",
    "approvalPolicy":{"approvalRequired":true,"riskLevel":"high"}})");
  const bj::object action =
      object_of_text(R"({"id":"a","method":"GET","path":"/items","effectType":"read"})");
  // Were the baseline refused, every case below could fail for the wrong reason, so the test stops
  // here.
  ASSERT_TRUE(check_local_json_action_executable(record, connector, action));
  struct Case {
    std::string name;
    std::function<void(bj::object&, bj::object&, bj::object&)> change;
    std::string error;
  };
  // Comparison is by exact case for the transport, method and effect: "HTTP", "get" and "Read" are
  // all refused, although a host name in upper case is accepted.
  const std::vector<Case> cases{
      {"disabled, and not local either",
       [](bj::object& r, bj::object& c, bj::object&) {
         // Two rules are broken at once. The expected text is that of the lifecycle rule, which
         // proves that it is tried before the localhost rule.
         r["lifecycleState"] = "disabled";
         c["baseUrl"] = "http://example.test";
       },
       "plugin must be registered-enabled"},
      {"not ready",
       [](bj::object&, bj::object& c, bj::object&) {
         c["readinessState"] = "needs_resource_grant";
       },
       "local connector c is not ready: needs_resource_grant"},
      {"remote", [](bj::object&, bj::object& c, bj::object&) { c["baseUrl"] = "http://127.0.0.2"; },
       "P3a local JSON action must target localhost"},
      {"upper-case transport",
       [](bj::object&, bj::object& c, bj::object&) { c["transport"] = "HTTP"; },
       "P3a local JSON action only supports HTTP local connectors"},
      {"writes",
       [](bj::object&, bj::object& c, bj::object&) {
         // The whole policy is replaced, so this one flag is all that can cause the refusal.
         c["approvalPolicy"] = bj::object{{"fileAccess", true}};
       },
       "P3a local JSON action blocks write, outbound, file, and desktop risk"},
      {"grant not granted",
       [](bj::object& r, bj::object&, bj::object&) {
         // An entry for the right connector is not enough: with granted false it counts as no
         // grant.
         r["resourceGrants"] = bj::array{bj::object{{"connectorId", "c"}, {"granted", false}}};
       },
       "local connector c requires an explicit resource grant"},
      {"lower-case method", [](bj::object&, bj::object&, bj::object& a) { a["method"] = "get"; },
       "P3a local JSON action only supports GET/POST"},
      {"Read", [](bj::object&, bj::object&, bj::object& a) { a["effectType"] = "Read"; },
       "P3a local JSON action only supports read/debug effects"},
      {"query", [](bj::object&, bj::object&, bj::object& a) { a["path"] = "/items?x=1"; },
       "P3a local JSON action path must be a local path"},
  };
  for (const Case& c : cases) {
    // Each case changes its own copies, so no change carries over into the next case.
    bj::object r = record, k = connector, a = action;
    c.change(r, k, a);
    Status s = check_local_json_action_executable(r, k, a);
    // The error can be read only from a failed status, so a case that passes by mistake must stop
    // the test before the next line.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
  }
  for (std::string_view path : {"/", "/items/recent"}) EXPECT_TRUE(is_local_action_path(path));
  // "//host/x" has to be refused because URL resolution reads what follows a double slash as a new
  // host, which would lead away from the base.
  for (std::string_view path : {"items/recent", "", "//host/x", "/a#b", "/x://y"}) {
    EXPECT_FALSE(is_local_action_path(path)) << path;
  }
}

TEST(LocalJsonActions, EndpointsResolveBelowTheBase) {
  struct Case {
    std::string_view base, path, out;
  };
  // Resolution follows the usual rules for relative URLs. "/items" becomes "items", which lands
  // below "/api/" but replaces the last segment of "/api". The base's query and fragment go once
  // there is a path. "/" becomes an empty reference, which keeps the base's path and query and
  // drops only the fragment.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:4000/api/", "/items", "http://127.0.0.1:4000/api/items"},
           {"http://127.0.0.1:4000/api", "/items", "http://127.0.0.1:4000/items"},
           {"http://localhost/api/?q=1#f", "/items", "http://localhost/api/items"},
           {"http://localhost/api/?q=1#f", "/", "http://localhost/api/?q=1"},
       }) {
    auto endpoint = build_local_action_endpoint(c.base, c.path);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    EXPECT_EQ(*endpoint, c.out) << c.base << " " << c.path;
  }
  // Only the start of the message is fixed, so the detail after the colon may change without
  // breaking the test.
  EXPECT_TRUE(build_local_action_endpoint("not a url", "/x")
                  .error()
                  .text()
                  .starts_with("local action baseUrl is invalid: "));
  // This base parses well, so the refusal comes from its host. Building an endpoint thus applies
  // the localhost rule itself and does not rely on an earlier execution check.
  EXPECT_EQ(build_local_action_endpoint("http://example.test/", "/x").error().text(),
            "local action endpoint must target localhost");
  EXPECT_EQ(build_local_action_endpoint("http://localhost/", "x").error().text(),
            "local action path must be an absolute local path");
}

TEST(LocalJsonActions, NativeLocalActionResolution) {
  // The declaration lists cap.read only, while the connector below carries both cap.read and
  // cap.other. That gap is what separates a listed capability from an unlisted one.
  const std::string native =
      R"({"runtimeTarget":"structured_local_json_action","metadataJson":{"nativeContribution":true,
          "contributionId":"n","capabilityIds":["cap.read"]}})";
  const std::string connector =
      R"({"id":"c1","capabilities":[{"capabilityId":"cap.read","action":{"id":"a1"}},
                                     {"capabilityId":"cap.other","action":{"id":"a2"}}]})";
  auto one = resolve_native_local_action(
      object_of_text(R"({"runtimeCapabilities":[)" + native + R"(],"localConnectorProjections":[)" +
                     connector + "]}"),
      "cap.read");
  ASSERT_TRUE(one) << one.error().text();
  // The result has two layers: the outer one tells whether the record could be read, the inner one
  // whether an action was found. Both must hold before the pair is taken out.
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, (std::pair<std::string, std::string>{"c1", "a1"}));
  // Carried by a connector but listed by no declaration: nothing.
  auto unlisted = resolve_native_local_action(
      object_of_text(R"({"runtimeCapabilities":[)" + native + R"(],"localConnectorProjections":[)" +
                     connector + "]}"),
      "cap.other");
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(*unlisted);
  // The same connector stands twice, so both matches give the pair (c1, a1). It is still an error:
  // a second match is ambiguous even when it names the same ids.
  auto twice = resolve_native_local_action(
      object_of_text(R"({"runtimeCapabilities":[)" + native + R"(],"localConnectorProjections":[)" +
                     connector + "," + connector + "]}"),
      "cap.read");
  EXPECT_EQ(twice.error().text(), "native_local_action_ambiguous");
  // The first declaration is sound and lists cap.read, yet the malformed second one, whose
  // capabilityIds is a string instead of an array, fails the lookup. All declarations are read
  // before any match is returned.
  auto invalid = resolve_native_local_action(
      object_of_text(R"({"runtimeCapabilities":[)" + native +
                     R"(,{"runtimeTarget":"structured_local_json_action","metadataJson":{
                 "nativeContribution":true,"contributionId":"m","capabilityIds":"cap.x"}}]})"),
      "cap.read");
  EXPECT_EQ(invalid.error().text(), "native local action declaration is invalid");
  // A contribution id made of a single space counts as missing.
  auto unnamed = resolve_native_local_action(
      object_of_text(R"({"runtimeCapabilities":[{"runtimeTarget":"structured_local_json_action",
                 "metadataJson":{"nativeContribution":true,"contributionId":" ",
                                 "capabilityIds":["x"]}}]})"),
      "x");
  EXPECT_EQ(unnamed.error().text(), "native contribution id is missing");
}

TEST(LocalJsonActions, FirstNativeLocalActionDeclaration) {
  // The metadata is inserted as raw JSON, so a case can pass an object or the bare word null.
  // Doubled braces in the format text stand for literal ones.
  auto capability = [](std::string target, std::string metadata) {
    return fmt::format(R"({{"runtimeTarget":"{}","metadataJson":{}}})", target, metadata);
  };
  const std::string good =
      capability("structured_local_json_action",
                 R"({"nativeContribution":true,"contributionId":"n1","capabilityIds":["a","b"]})");
  const std::string second =
      capability("structured_local_json_action",
                 R"({"nativeContribution":true,"contributionId":"n2","capabilityIds":["c"]})");
  const std::string bad_ids =
      capability("structured_local_json_action",
                 R"({"nativeContribution":true,"contributionId":"n3","capabilityIds":{"a":1}})");
  struct Case {
    std::vector<std::string> capabilities;
    std::string expect;  // contribution id and ids, "none", or the error text
  };
  // A capability that is not a native declaration is skipped, even when nativeContribution is the
  // string "true". Once one qualifies, its content is judged strictly: ids that are not an array,
  // or an id that is not a string, fail it. An empty array is valid and gives "e:".
  const Case cases[] = {
      {{good, second}, "n1:a,b"},
      {{}, "none"},
      // Not marked native, marked with a non-boolean, aimed elsewhere, or without metadata.
      {{capability("structured_local_json_action",
                   R"({"nativeContribution":false,"contributionId":"x","capabilityIds":[]})"),
        capability("structured_local_json_action",
                   R"({"nativeContribution":"true","contributionId":"x","capabilityIds":[]})"),
        capability("http_action",
                   R"({"nativeContribution":true,"contributionId":"x","capabilityIds":[]})"),
        capability("structured_local_json_action", "null"), second},
       "n2:c"},
      // Only the first declaration is read: a malformed later one does not matter.
      {{good, bad_ids}, "n1:a,b"},
      {{bad_ids, good}, "native local action declaration is invalid"},
      {{capability("structured_local_json_action",
                   R"({"nativeContribution":true,"contributionId":"n","capabilityIds":[1]})")},
       "native local action declaration is invalid"},
      {{capability("structured_local_json_action",
                   R"({"nativeContribution":true,"contributionId":" ","capabilityIds":["a"]})")},
       "native contribution id is missing"},
      {{capability("structured_local_json_action",
                   R"({"nativeContribution":true,"capabilityIds":["a"]})")},
       "native contribution id is missing"},
      {{capability("structured_local_json_action",
                   R"({"nativeContribution":true,"contributionId":"e","capabilityIds":[]})")},
       "e:"},
  };
  for (const Case& c : cases) {
    // The capabilities are joined in the order of the case, and that order decides which
    // declaration is the first.
    const std::string record =
        fmt::format(R"({{"runtimeCapabilities":[{}]}})", fmt::join(c.capabilities, ","));
    // The parsed record is a temporary that is gone after this statement. The declaration owns its
    // strings, so it can be read below.
    auto found = find_native_local_action(object_of_text(record));
    std::string seen;
    // The three outcomes, an error, nothing declared and a declaration, are folded into one string
    // so that a single comparison covers them all.
    if (!found) {
      seen = found.error().text();
    } else if (!*found) {
      seen = "none";
    } else {
      seen =
          fmt::format("{}:{}", (*found)->contribution_id, fmt::join((*found)->capability_ids, ","));
    }
    EXPECT_EQ(seen, c.expect) << record;
  }
  // The full list still refuses the malformed later declaration.
  EXPECT_EQ(native_local_action_declarations(
                object_of_text(fmt::format(R"({{"runtimeCapabilities":[{},{}]}})", good, bad_ids)))
                .error()
                .text(),
            "native local action declaration is invalid");
}

// The sources are ranked: a "succeeded" status ends the matter even with an error in the outcome,
// then comes the outcome's error if it is a string, then the code. With the error 5, which is no
// string, the code "timeout" decides.
TEST(LocalJsonActions, FailureCategories) {
  struct Case {
    std::string status;
    std::string outcome;
    std::optional<std::string> code;
    std::optional<std::string> category;
  };
  // Among the lower-case http_status_ codes, 429, 503 and +500 give "request_failed", which leaves
  // room for a later success. 404, 600, 99999 and a suffix that is empty or not a number give
  // "policy_blocked". A failure with no code at all is "request_failed".
  for (const Case& c : std::vector<Case>{
           {"succeeded", R"({"error":"timeout"})", std::nullopt, std::nullopt},
           {"failed", R"({"error":"invalid_json"})", "timeout", "invalid_json"},
           {"failed", R"({"error":5})", "timeout", "timeout"},
           {"failed", "null", "http_status_429", "request_failed"},
           {"failed", "null", "http_status_503", "request_failed"},
           {"failed", "null", "http_status_+500", "request_failed"},
           {"failed", "null", "http_status_404", "policy_blocked"},
           {"failed", "null", "http_status_600", "policy_blocked"},
           {"failed", "null", "http_status_", "policy_blocked"},
           {"failed", "null", "http_status_abc", "policy_blocked"},
           {"failed", "null", "http_status_99999", "policy_blocked"},
           {"failed", "null", "HTTP_STATUS_500", "request_failed"},
           {"failed", "null", "connection_refused", "request_failed"},
           {"blocked", "null", std::nullopt, "request_failed"},
           {"failed", "null", "redirect_blocked", "policy_blocked"},
           {"failed", "null", "response_too_large", "response_too_large"},
       }) {
    EXPECT_EQ(classify_local_action_failure(c.status, json::parse(c.outcome).value(), c.code),
              c.category)
        << c.code.value_or("-");
  }
  // The serialized text keeps the order in which members were inserted, so this comparison fixes
  // the member order as well as the values: two attempts, 1000 ms apart.
  EXPECT_EQ(bj::serialize(plugin_action_retry_policy_json(local_action_retry_policy("timeout"))),
            R"({"retryable":true,"maxAttempts":2,"retryAfterMs":1000,)"
            R"("reason":"Timeout can be transient for localhost services.",)"
            R"("nextAction":"Retry after confirming the local service is still running."})");
  const PluginActionRetryPolicy large = local_action_retry_policy("response_too_large");
  EXPECT_FALSE(large.retryable);
  EXPECT_EQ(large.retry_after_ms, std::nullopt);
  // Categories match by exact case, so "Timeout" falls through to the default policy rather than
  // the one for "timeout".
  EXPECT_EQ(local_action_retry_policy("Timeout").reason,
            "Failure category is not retryable by default.");
  // No category means that nothing failed, which has its own advice, distinct from that of a
  // failure that is not retryable.
  EXPECT_EQ(local_action_retry_policy(std::nullopt).next_action, "No retry needed.");
}

TEST(LocalJsonActions, RetryPoliciesReadByTheSharedRules) {
  // An unknown member is ignored and a missing retryAfterMs is accepted, but any other missing
  // member is an error. The array form is positional and needs all five elements: the optional
  // delay must be held by null, so four elements are refused.
  struct Case {
    const char* json;
    const char* outcome;  // "ok" or the error
  } cases[] = {
      {R"({"retryable":true,"maxAttempts":3,"retryAfterMs":1500,"reason":"r","nextAction":"n",
           "extra":1})",
       "ok"},
      {R"({"retryable":false,"maxAttempts":0,"reason":"r","nextAction":"n"})", "ok"},
      {R"({"retryable":true,"maxAttempts":3,"reason":"r"})", "missing field `nextAction`"},
      {R"({"retryable":"yes","maxAttempts":3,"reason":"r","nextAction":"n"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"retryable":true,"maxAttempts":-1,"reason":"r","nextAction":"n"})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"retryable":true,"maxAttempts":256,"reason":"r","nextAction":"n"})",
       "invalid value: integer `256`, expected u8"},
      {R"([true,2,null,"r"])",
       "invalid length 4, expected struct PluginActionRetryPolicy with 5 elements"},
      {R"([true,2,null,"r","n"])", "ok"},
  };
  for (const Case& c : cases) {
    auto policy = from_json_value<PluginActionRetryPolicy>(bj::parse(c.json));
    EXPECT_EQ(policy ? std::string("ok") : policy.error().text(), c.outcome) << c.json;
  }
  // The cases are picked by position: the first has a delay and the second has none, so both must
  // keep their places in the table.
  auto with_delay = from_json_value<PluginActionRetryPolicy>(bj::parse(cases[0].json));
  ASSERT_TRUE(with_delay);
  EXPECT_EQ(with_delay->retry_after_ms, 1500u);
  EXPECT_EQ(with_delay->max_attempts, 3u);
  auto without_delay = from_json_value<PluginActionRetryPolicy>(bj::parse(cases[1].json));
  ASSERT_TRUE(without_delay);
  EXPECT_EQ(without_delay->retry_after_ms, std::nullopt);
  // This writer puts the members in alphabetical order, unlike the serializer used for the timeout
  // policy, and an absent delay is written as null instead of being left out.
  EXPECT_EQ(json::write(plugin_action_retry_policy_json(*without_delay), json::Style::kCompact),
            R"({"maxAttempts":0,"nextAction":"n","reason":"r","retryAfterMs":null,)"
            R"("retryable":false})");
}

// The execution check stops at the first broken rule, whereas the preflight goes on. Each case
// therefore lists all the codes it expects, in the order they are reported.
TEST(LocalJsonActions, PreflightCollectsEveryReason) {
  // These two grants belong to the connector itself and are separate from the record's own list,
  // which says what has been granted.
  const bj::object connector = object_of_text(R"({"id":"c","displayName":"C","transport":"http",
    "baseUrl":"http://127.0.0.1:4000/","readinessState":"ready",
    "resourceGrants":[{"id":"g1"},{"id":"g2"}],
    "approvalPolicy":{"riskLevel":"low","approvalRequired":false}})");
  const bj::object capability = object_of_text(R"({"capabilityId":"cap","displayName":"Cap"})");
  const bj::object action = object_of_text(
      R"({"id":"a","method":"GET","path":"/status","effectType":"read","timeoutMs":500})");
  // The plugin declares the action as its native local action, as a plugin of this product's
  // own format must for it to run.
  bj::object record = object_of_text(R"({"pluginId":"p","version":"1",
    "lifecycleState":"registered-enabled",
    "resourceGrants":[{"connectorId":"c","resourceGrantId":"g","granted":true}],
    "runtimeCapabilities":[{"capabilityId":"native.local-action.n","runtimeTarget":
      "structured_local_json_action","metadataJson":{"nativeContribution":true,
      "contributionId":"n","capabilityIds":["cap"]}}]})");
  // The record needs its own copy of the connector with the action inside the capability, because
  // the native lookup searches the record's connectors. Changes a case makes to the connector
  // argument do not reach this copy.
  bj::object served = connector;
  bj::object with_action = capability;
  with_action["action"] = action;
  served["capabilities"] = bj::array{with_action};
  record["localConnectorProjections"] = bj::array{served};
  struct Case {
    std::string name;
    std::function<void(bj::object&, bj::object&, bj::object&)> change;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases{
      {"runs", [](bj::object&, bj::object&, bj::object&) {}, {}},
      {"disabled",
       [](bj::object& r, bj::object&, bj::object&) { r["lifecycleState"] = "disabled"; },
       {"lifecycle_not_enabled"}},
      {"needs a grant",
       [](bj::object& r, bj::object& c, bj::object&) {
         // Readiness and the grant are separate rules, so both are broken here to see two reasons,
         // the connector's first.
         c["readinessState"] = "needs_resource_grant";
         r["resourceGrants"] = bj::array();
       },
       {"connector_not_ready", "missing_resource_grant"}},
      {"writes with PUT",
       [](bj::object&, bj::object& c, bj::object& a) {
         // One connector change and two action changes give three codes, which shows that a failed
         // policy rule does not hide the later rules on the method and effect.
         c["approvalPolicy"] = bj::object{{"writeOperations", true}};
         a["method"] = "PUT";
         a["effectType"] = "write";
       },
       {"approval_policy_high_risk", "unsupported_method", "unsupported_effect"}},
      {"query in the path",
       [](bj::object&, bj::object&, bj::object& a) { a["path"] = "/s?x=1"; },
       {"invalid_action_endpoint"}},
      {"remote",
       [](bj::object&, bj::object& c, bj::object&) { c["baseUrl"] = "http://example.test/"; },
       {"non_localhost_endpoint", "invalid_action_endpoint"}},
      {"not declared as the native local action",
       [](bj::object& r, bj::object&, bj::object&) { r["runtimeCapabilities"] = bj::array(); },
       {"native_local_action_not_declared"}},
      {"of a plugin converted from another format",
       [](bj::object& r, bj::object&, bj::object&) {
         // With no declaration left, the case above is blocked. The compatibility projection added
         // next is the only difference, and it lifts the requirement.
         r["runtimeCapabilities"] = bj::array();
         r["compatibilityProjection"] = bj::object{{"sourceDialect", "agent_plugins"}};
       },
       {}},
      {"the local-dev-api reference plugin",
       [](bj::object& r, bj::object&, bj::object&) {
         r["runtimeCapabilities"] = bj::array();
         // This plugin id is exempt by itself, without a compatibility projection.
         r["pluginId"] = "nuvra.reference.local-dev-api";
       },
       {}},
      {"served by two connectors",
       [](bj::object& r, bj::object&, bj::object&) {
         bj::array& connectors = r["localConnectorProjections"].as_array();
         // This is a copy, so giving it the id "d" leaves the first connector as it was, and
         // growing the array cannot disturb it.
         bj::object other = connectors[0].as_object();
         other["id"] = "d";
         connectors.push_back(other);
       },
       {"native_local_action_ambiguous"}},
  };
  for (const Case& c : cases) {
    bj::object r = record, k = connector, a = action;
    c.change(r, k, a);
    // The capability is passed without an action inside; the action under test is the separate
    // argument, which the case may have changed.
    const PluginLocalActionCatalogEntry e = preflight_local_action(r, k, capability, a);
    std::vector<std::string> codes;
    for (const auto& reason : e.blocking_reasons) codes.push_back(reason.code);
    // The lists are compared as a whole, so an extra code, a missing one or a different order
    // fails the case.
    EXPECT_EQ(codes, c.codes) << c.name;
    // An action is executable exactly when no reason is left, and the dry-run status must agree
    // with that.
    EXPECT_EQ(e.executable_now, c.codes.empty()) << c.name;
    EXPECT_EQ(e.dry_run_status, c.codes.empty() ? "would-route" : "blocked") << c.name;
    // These extra checks are chosen by the case's name, so a renamed case needs the same change
    // here or they no longer run.
    if (c.name == "runs") {
      EXPECT_EQ(e.endpoint_preview, "http://127.0.0.1:4000/status");
      EXPECT_EQ(e.timeout_ms, 500u);
    }
    if (c.name == "needs a grant") {
      // The record has no grants left in this case, so the id comes from the connector's own list:
      // the first of g1 and g2.
      EXPECT_EQ(e.blocking_reasons[1].resource_grant_id, "g1");
      EXPECT_EQ(e.blocking_reasons[0].message,
                "Local connector c is not ready: needs_resource_grant.");
      EXPECT_FALSE(e.has_resource_grant);
    }
    if (c.name == "query in the path") {
      // No preview is given for a path that is refused, so the entry never shows an endpoint that
      // could not be built.
      EXPECT_EQ(e.endpoint_preview, std::nullopt);
    }
  }
}

// The retry advice as outside evidence carries it back: required members, the optional delay,
// types and the 8-bit attempt bound.
TEST(PluginActionRetryPolicyRecord, ReadsWithItsRules) {
  const auto read_plugin_action_retry_policy = [](const boost::json::value& v) {
    return from_json_value<PluginActionRetryPolicy>(v);
  };
  // 255 is the largest attempt count that fits in eight bits and is read; 256 and -1 fall just
  // outside the range on either side and are refused.
  struct Case {
    const char* json;
    bool read;
    const char* named;  // what a refusal names: the missing member, or the wrong value's type
  } cases[] = {
      {R"({"retryable":true,"maxAttempts":3,"retryAfterMs":1500,"reason":"r","nextAction":"n",
           "extra":1})",
       true, ""},
      {R"({"retryable":false,"maxAttempts":0,"reason":"r","nextAction":"n"})", true, ""},
      {R"({"retryable":true,"maxAttempts":3,"reason":"r"})", false, "nextAction"},
      {R"({"retryable":"yes","maxAttempts":3,"reason":"r","nextAction":"n"})", false, "boolean"},
      {R"({"retryable":true,"maxAttempts":255,"reason":"r","nextAction":"n"})", true, ""},
      {R"({"retryable":true,"maxAttempts":-1,"reason":"r","nextAction":"n"})", false, "u8"},
      {R"({"retryable":true,"maxAttempts":256,"reason":"r","nextAction":"n"})", false, "u8"},
  };
  for (const Case& c : cases) {
    auto policy = read_plugin_action_retry_policy(boost::json::parse(c.json));
    // Whether the read succeeded is settled first, because the error below exists only for a
    // refusal.
    ASSERT_EQ(policy.has_value(), c.read) << c.json;
    if (!c.read) {
      // Only a fragment of the message is required here, so its wording may change as long as it
      // still names the member or type.
      EXPECT_NE(policy.error().text().find(c.named), std::string::npos) << policy.error().text();
    }
  }
  auto without_delay = read_plugin_action_retry_policy(boost::json::parse(cases[1].json));
  ASSERT_TRUE(without_delay);
  EXPECT_EQ(without_delay->retry_after_ms, std::nullopt);
  auto with_delay = read_plugin_action_retry_policy(boost::json::parse(cases[0].json));
  ASSERT_TRUE(with_delay);
  EXPECT_EQ(with_delay->retry_after_ms, 1500u);
  EXPECT_EQ(with_delay->max_attempts, 3u);
}

}  // namespace
}  // namespace nuvra::domain::plugins
