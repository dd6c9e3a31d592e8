// Provider bindings: the input rules in their order, the plugin and connection preconditions,
// the stored binding with its id, replacement by identity, the freeze of an enabled plugin whose
// pins change, revocation, and the grant and resource checks the gate shares.
#include "domain/plugins/provider_contract/provider_bindings.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/plugins/provider_contract/provider_test_fixture.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
using Input = PluginProviderBindingUpsertInput;

// Turns the result into a plain text, so a table row can expect "ok" or an error code in the same
// way.
std::string validation(const Input& in) {
  Status s = validate_provider_binding_input(in);
  return s ? "ok" : s.error().text();
}

// Fills the two source digests with fixed non-blank texts, so that the contract id, entrypoint and
// output contract are what decides a row. Rows about the digests build the struct directly.
PluginProviderHostExecutionInput host(std::string contract, std::string entrypoint,
                                       std::string output = "nuvra_skill_v1") {
  return {std::move(contract), std::move(entrypoint), "sha256:e", "sha256:t", std::move(output)};
}

TEST(ProviderBindingInputTest, RulesApplyInTheirOrder) {
  // A fresh valid input for each row. Each change then breaks it in a known way, and the expected
  // code shows which rule answered.
  const auto base = [] {
    Input in;
    in.plugin_id = "p";
    in.capability_id = "c";
    in.provider_kind = "nuvra_connection";
    in.provider_id = "prov";
    in.connector_id = "conn";
    in.connection_instance_id = "inst";
    in.resource_grant_id = "g";
    in.catalog_digest = "cat";
    // "only-digest" has no policy on purpose: the unchanged input must pass, which shows that
    // digests may outnumber policies.
    in.tool_schema_digests = {{"t", "d"}, {"only-digest", "x"}};
    PluginProviderToolPolicyInput p{"d", "read", "synchronous", "none", "none", std::nullopt};
    in.tool_policies = {{"t", p}};
    return in;
  };
  // Routing without a cancel capability is well formed by itself, so the rows that use it fail
  // over the kind or the mode and not over the routing's content.
  const PluginProviderOperationRoutingRecord poll{"poll", std::nullopt};
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
    std::string expected;
  };
  // The expected codes depend on the order of the checks in validate_provider_binding_input.
  // Moving a check there can change the answer for rows that break more than one rule.
  const std::vector<Case> cases = {
      {"valid; a tool with a digest and no policy", [](Input&) {}, "ok"},
      {"blank plugin", [](Input& in) { in.plugin_id = " \t"; }, "plugin_id_required"},
      {"blank capability", [](Input& in) { in.capability_id = ""; },
       "plugin_capability_id_required"},
      {"blank provider", [](Input& in) { in.provider_id = "\u3000"; }, "provider_id_required"},
      {"blank connector", [](Input& in) { in.connector_id = ""; }, "connector_id_required"},
      {"blank instance", [](Input& in) { in.connection_instance_id = " "; },
       "connection_instance_id_required"},
      // Before the kind and the digests are looked at, also for an embedded host.
      {"blank grant first",
       [](Input& in) {
         in.resource_grant_id = "   ";
         in.provider_kind = "embedded_host";
         // Alone, this would give "provider_catalog_digest_required", and the missing host
         // execution would be refused as well; the grant check has to answer before both.
         in.catalog_digest = "";
       },
       "connection_grant_required"},
      {"kind in another case", [](Input& in) { in.provider_kind = "Embedded_host"; },
       "provider_kind_invalid"},
      {"kind with blanks", [](Input& in) { in.provider_kind = " mcp"; }, "provider_kind_invalid"},
      {"blank catalog", [](Input& in) { in.catalog_digest = " "; },
       "provider_catalog_digest_required"},
      {"no digests", [](Input& in) { in.tool_schema_digests.clear(); },
       "provider_tool_schema_digest_required"},
      {"blank digest", [](Input& in) { in.tool_schema_digests["t2"] = " "; },
       "provider_tool_schema_digest_required"},
      {"blank digest key", [](Input& in) { in.tool_schema_digests[" "] = "d"; },
       "provider_tool_schema_digest_required"},
      {"no policies", [](Input& in) { in.tool_policies.clear(); }, "provider_tool_policy_invalid"},
      {"policy without digest",
       [](Input& in) { in.tool_policies["ghost"] = in.tool_policies["t"]; },
       "provider_tool_policy_invalid"},
      {"digest in another case", [](Input& in) { in.tool_schema_digests["t"] = "D"; },
       "provider_tool_policy_invalid"},
      {"digest with blanks", [](Input& in) { in.tool_policies["t"].schema_digest = " d"; },
       "provider_tool_policy_invalid"},
      {"unknown effect", [](Input& in) { in.tool_policies["t"].effect = "Read"; },
       "provider_tool_policy_invalid"},
      {"unknown mode", [](Input& in) { in.tool_policies["t"].operation_mode = "async"; },
       "provider_tool_policy_invalid"},
      {"unknown idempotency", [](Input& in) { in.tool_policies["t"].idempotency = "always"; },
       "provider_tool_policy_invalid"},
      {"unknown approval", [](Input& in) { in.tool_policies["t"].approval_policy = "maybe"; },
       "provider_tool_policy_invalid"},
      {"connection tool with routing",
       [&](Input& in) { in.tool_policies["t"].operation_routing = poll; },
       "provider_tool_policy_invalid"},
      {"mcp pollable without routing",
       [](Input& in) {
         // Only adapter tools need routing to be pollable. For MCP the same mode passes without
         // it, and the next row shows the difference.
         in.provider_kind = "mcp";
         in.tool_policies["t"].operation_mode = "pollable";
       },
       "ok"},
      {"adapter pollable without routing",
       [](Input& in) {
         // The same change as for MCP but with the adapter kind, so the refusal comes from the
         // routing rule alone.
         in.provider_kind = "adapter_executor";
         in.tool_policies["t"].operation_mode = "pollable";
       },
       "provider_tool_policy_invalid"},
      {"adapter pollable with routing",
       [&](Input& in) {
         in.provider_kind = "adapter_executor";
         in.tool_policies["t"].operation_mode = "pollable";
         // Both capabilities are given, so this covers the accepting branch with a cancel
         // capability that is present and not blank.
         in.tool_policies["t"].operation_routing = PluginProviderOperationRoutingRecord{"p", "c"};
       },
       "ok"},
      {"adapter routing with a blank poll",
       [](Input& in) {
         in.provider_kind = "adapter_executor";
         in.tool_policies["t"].operation_mode = "pollable";
         // The cancel capability is absent, which is allowed, so the blank poll capability is the
         // only fault in the row.
         in.tool_policies["t"].operation_routing = PluginProviderOperationRoutingRecord{" ", {}};
       },
       "provider_tool_policy_invalid"},
      {"adapter routing with a blank cancel",
       [](Input& in) {
         in.provider_kind = "adapter_executor";
         in.tool_policies["t"].operation_mode = "pollable";
         // An empty cancel text is present and so is not the same as an absent one; only the
         // absent form is accepted.
         in.tool_policies["t"].operation_routing = PluginProviderOperationRoutingRecord{"p", ""};
       },
       "provider_tool_policy_invalid"},
      {"adapter synchronous with routing",
       [&](Input& in) {
         in.provider_kind = "adapter_executor";
         // The mode stays "synchronous" from the base input, where even well-formed routing is
         // refused for an adapter.
         in.tool_policies["t"].operation_routing = poll;
       },
       "provider_tool_policy_invalid"},
      {"embedded host without execution", [](Input& in) { in.provider_kind = "embedded_host"; },
       "provider_host_execution_required"},
      {"execution for another kind",
       [](Input& in) { in.host_execution = host("c", "skills/run/SKILL.md"); },
       "provider_host_execution_invalid"},
  };
  // Each row changes its own copy of the base, so rows do not affect each other and the name in
  // the message tells which one failed.
  for (const Case& c : cases) {
    Input in = base();
    c.change(in);
    EXPECT_EQ(validation(in), c.expected) << c.name;
  }

  // Apart from the first group, a table for the execution contract itself, where every refusal has
  // the same code and a flag is enough as the expectation.
  struct HostCase {
    PluginProviderHostExecutionInput host;
    bool accepted;
  };
  // Rows come in pairs around each limit: 128 characters pass and 129 fail, padded texts pass once
  // trimmed while an inner blank fails. The entrypoint rows cover a leading slash, a backslash, an
  // empty segment in the middle and at the end, and the two dot segments.
  const std::vector<HostCase> hosts = {
      {host("c", "skills/run/SKILL.md"), true},
      {host(" c ", " skills/run/SKILL.md "), true},
      {host(std::string(128, 'a'), "a"), true},
      {host(std::string(129, 'a'), "a"), false},
      {host("c.d_e-f", "a"), true},
      {host("c d", "a"), false},
      {host("c", "/skills/SKILL.md"), false},
      {host("c", "skills\\SKILL.md"), false},
      {host("c", "skills//SKILL.md"), false},
      {host("c", "skills/"), false},
      {host("c", "skills/./SKILL.md"), false},
      {host("c", "skills/../SKILL.md"), false},
      {host("c", " "), false},
      {host("c", "a", "nuvra_skill_v2"), false},
      {host("c", "a", "NUVRA_SKILL_V1"), false},
      {{"c", "a", " ", "t", "nuvra_skill_v1"}, false},
      {{"c", "a", "e", "", "nuvra_skill_v1"}, false},
  };
  // The kind is set to "embedded_host" because host execution on any other kind is refused before
  // its members are read.
  for (const HostCase& h : hosts) {
    Input in = base();
    in.provider_kind = "embedded_host";
    in.host_execution = h.host;
    // The message prints the length of the contract id and not its text, which keeps the rows with
    // 128 and 129 letters readable.
    EXPECT_EQ(validation(in), h.accepted ? "ok" : "provider_host_execution_invalid")
        << h.host.contract_id.size() << " " << h.host.entrypoint << " " << h.host.output_contract;
  }
}

class ProviderBindingTest : public ProviderFixture {
 protected:
  // For tables of refusals: gives the error's text, or "ok" when the binding was stored.
  static std::string upsert_error(const Input& in) {
    auto r = upsert_plugin_provider_binding(in);
    return r ? "ok" : r.error().text();
  }
  // For calls that must succeed. A failure is recorded with its error text and an empty object is
  // returned, so a later at() on it throws instead of reading past the failure.
  static bj::object upserted(const Input& in) {
    auto r = upsert_plugin_provider_binding(in);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : bj::object();
  }
  // The reference points into the given record. A named record must outlive it; a temporary such
  // as upserted(more) may be used only within the same expression.
  static const bj::object& binding_at(const bj::object& record, std::size_t i) {
    return record.at("providerBindings").as_array().at(i).as_object();
  }
  // A fixed start time makes every stored time predictable; tests move it forward by hand where a
  // rewritten time has to show.
  ManualClock clock_{Timestamp(std::chrono::seconds(1767225600))};  // 2026-01-01T00:00:00Z
  // Declared after the clock it refers to, so it is built later and destroyed earlier than that
  // clock.
  ScopedClockForTesting scoped_{clock_};
};

TEST_F(ProviderBindingTest, AStoredBindingPinsThePluginGrantAndCatalog) {
  const bj::object record = upserted(connection_input());
  // Compares the answer with a separate read of the stored plugin, so a difference between the
  // returned record and the saved one would show.
  EXPECT_EQ(record, stored_plugin());  // the answer is the record as stored
  ASSERT_EQ(record.at("providerBindings").as_array().size(), 1u);
  const bj::object& b = binding_at(record, 0);
  // The member order is checked on its own, because equality of Boost.JSON objects ignores order
  // and the comparison further down would not notice a change.
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion",
                                            "bindingId",
                                            "providerKind",
                                            "pluginId",
                                            "pluginVersion",
                                            "manifestDigest",
                                            "packageDigest",
                                            "capabilityId",
                                            "connectorId",
                                            "connectionInstanceId",
                                            "resourceGrantId",
                                            "connectionGrantResourceId",
                                            "connectionGrantCapabilityId",
                                            "connectionGrantScopeKind",
                                            "connectionGrantScopeId",
                                            "availability",
                                            "catalog",
                                            "hostExecution",
                                            "createdAt",
                                            "updatedAt",
                                            "revokedAt"}));
  // The stored form writes the UTC offset as "+00:00" and not as "Z".
  const std::string now = "2026-01-01T00:00:00+00:00";
  // The id over the fifteen pinned texts.
  const std::string pins =
      digest_of('a') + "\n" + digest_of('b') +
      "\ndocs.search\nnuvra_connection\ndocs-provider\ndocs\ninst-1\ngrant-1\nres-docs\n"
      "docs.search\nproject\np1\n" +
      digest_of('c') + "\n" + R"({"search":{"schemaDigest":")" + digest_of('d') +
      R"(","effect":"read","operationMode":"synchronous","idempotency":"none",)"
      R"("approvalPolicy":"none","operationRouting":null}})" +
      "\nnull";
  // The binding is compared as a whole, so a member added to or missing from the stored form fails
  // the test. The id is computed here from the written-out pins instead of through
  // provider_binding_id, so a change in the order, separator or policy text of the hashed form is
  // caught.
  const bj::value expected = bj::object{
      {"schemaVersion", 1},
      {"bindingId", "provider-binding-" + sha256_hex_of_bytes(pins)},
      {"providerKind", "nuvra_connection"},
      {"pluginId", "acme.tools"},
      {"pluginVersion", "1.0.0"},
      {"manifestDigest", digest_of('a')},
      {"packageDigest", digest_of('b')},
      {"capabilityId", "docs.search"},
      {"connectorId", "docs"},
      {"connectionInstanceId", "inst-1"},
      {"resourceGrantId", "grant-1"},
      {"connectionGrantResourceId", "res-docs"},
      {"connectionGrantCapabilityId", "docs.search"},
      {"connectionGrantScopeKind", "project"},
      {"connectionGrantScopeId", "p1"},
      {"availability", "ready"},
      {"catalog",
       bj::object{{"schemaVersion", 1},
                  {"providerId", "docs-provider"},
                  {"catalogDigest", digest_of('c')},
                  {"toolSchemaDigests", bj::object{{"search", digest_of('d')}}},
                  {"tools", bj::object{{"search", bj::object{{"schemaDigest", digest_of('d')},
                                                             {"effect", "read"},
                                                             {"operationMode", "synchronous"},
                                                             {"idempotency", "none"},
                                                             {"approvalPolicy", "none"},
                                                             {"operationRouting", nullptr}}}}},
                  {"discoveredAt", now}}},
      {"hostExecution", nullptr},
      {"createdAt", now},
      {"updatedAt", now},
      {"revokedAt", nullptr}};
  // The binding is wrapped in a value because the expected side is one as well.
  EXPECT_EQ(bj::value(b), expected);
  EXPECT_EQ(record.at("updatedAt"), bj::value(now));
  // Binding a disabled plugin does not enable it.
  EXPECT_EQ(record.at("lifecycleState"), "installed-disabled");

  // A fixture binding pins no grant: null resource and capability, empty scope.
  const bj::object both = upserted(fixture_input());
  // The fixture input has another identity, so it is appended and the first binding keeps its
  // place at index 0.
  ASSERT_EQ(both.at("providerBindings").as_array().size(), 2u);
  const bj::object& f = binding_at(both, 1);
  // Null for the two optional grant members and empty text for the two scope members: the stored
  // shape differs although none of them has a grant behind it.
  EXPECT_TRUE(f.at("connectionGrantResourceId").is_null());
  EXPECT_TRUE(f.at("connectionGrantCapabilityId").is_null());
  EXPECT_EQ(f.at("connectionGrantScopeKind"), "");
  EXPECT_EQ(f.at("connectionGrantScopeId"), "");
}

TEST_F(ProviderBindingTest, TheSameIdentityReplacesAndAnotherAppends) {
  const bj::object first = upserted(connection_input());
  const std::string first_id(binding_at(first, 0).at("bindingId").as_string());
  // Moved by 30 seconds so that a kept time and a renewed one can be told apart below.
  clock_.set(clock_.now() + std::chrono::seconds(30));
  Input more = connection_input();
  // The new tool needs both a digest and a policy repeating it, or the input would be refused with
  // "provider_tool_policy_invalid".
  more.tool_schema_digests["list"] = digest_of('e');
  more.tool_policies["list"] = policy(digest_of('e'), "read", "none", "none");
  const bj::object second = upserted(more);
  ASSERT_EQ(second.at("providerBindings").as_array().size(), 1u);
  const bj::object& b = binding_at(second, 0);
  EXPECT_NE(b.at("bindingId").as_string(), first_id);  // the pins changed
  // The creation time is carried over from the replaced binding while the other two times are
  // those of the second upsert.
  EXPECT_EQ(b.at("createdAt"), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(b.at("updatedAt"), "2026-01-01T00:00:30+00:00");
  EXPECT_EQ(b.at("catalog").at("discoveredAt"), "2026-01-01T00:00:30+00:00");
  EXPECT_EQ(b.at("availability"), "ready");
  // The same input again gives the same id.
  EXPECT_EQ(binding_at(upserted(more), 0).at("bindingId"), b.at("bindingId"));

  // The provider id is part of the identity although it is stored inside the catalog, so this
  // makes a second binding instead of replacing the first.
  Input other = connection_input();
  other.provider_id = "docs-provider-2";
  EXPECT_EQ(upserted(other).at("providerBindings").as_array().size(), 2u);
}

TEST_F(ProviderBindingTest, PreconditionsRefuseAndLeaveTheLockfileUnchanged) {
  // A row first arranges the stored state, then changes the input, so it can break either side or
  // both.
  struct Case {
    std::string name;
    std::function<void(ProviderBindingTest&)> arrange;
    std::function<void(Input&)> change;
    std::string expected;
  };
  // Copies the changes into the returned function, because that function runs later, when the
  // row's temporary object is gone.
  const auto plugin = [](bj::object changes) {
    return [changes](ProviderBindingTest& t) { t.install_plugin(changes); };
  };
  const auto none = [](ProviderBindingTest&) {};
  const auto same = [](Input&) {};
  // Marks the plugin's first capability as a native contribution with the given texts. Varying one
  // text at a time shows which of the three comparisons refuses.
  const auto native = [](std::string kind, std::string grant, std::string connector) {
    return [=](ProviderBindingTest& t) {
      t.change_plugin([&](bj::object& r) {
        r["runtimeCapabilities"].as_array()[0].as_object()["metadataJson"] =
            bj::object{{"nativeContribution", true},
                       {"providerKind", kind},
                       {"resourceGrantId", grant},
                       {"connectorId", connector}};
      });
    };
  };
  // The rows follow the order of the checks: record lookup, plugin preconditions, connection
  // instance, grant and resource, and last the plugin's digests. The padded " adapter_executor "
  // is refused for being another kind; stored metadata texts are trimmed before they are compared.
  const std::vector<Case> cases = {
      {"unknown plugin", none, [](Input& in) { in.plugin_id = "nobody"; },
       "plugin not installed: nobody"},
      {"plugin id is not trimmed", none, [](Input& in) { in.plugin_id = " acme.tools"; },
       "plugin not installed:  acme.tools"},
      {"new binding on an enabled plugin", plugin({{"lifecycleState", "registered-enabled"}}), same,
       "plugin_lifecycle_must_be_disabled"},
      {"plugin needing review", plugin({{"lifecycleState", "needs-review"}}), same,
       "plugin_lifecycle_must_be_disabled"},
      {"blocked trust", plugin({{"trustLevel", "blocked"}}), same, "plugin_trust_blocked"},
      {"review pending", plugin({{"review", bj::object{{"status", "pending"}}}}), same,
       "plugin_review_required"},
      {"undeclared capability", none, [](Input& in) { in.capability_id = "docs.write"; },
       "plugin_capability_not_declared"},
      {"native capability of another kind", native(" adapter_executor ", "grant-1", "docs"), same,
       "plugin_capability_provider_mismatch"},
      {"native capability under another grant", native("nuvra_connection", "grant-2", "docs"), same,
       "plugin_capability_grant_mismatch"},
      {"native capability without a grant", native("nuvra_connection", " ", "docs"), same,
       "plugin_capability_grant_mismatch"},
      {"native capability of another connector", native("nuvra_connection", "grant-1", "mail"),
       same, "plugin_capability_connector_mismatch"},
      {"capability naming another connector",
       [](ProviderBindingTest& t) {
         // The instance really belongs to "mail" and is configured, so the input agrees with the
         // connection side and only the capability's own connector stands against it.
         t.instance("inst-2", "mail", "configured", R"(["docs.search"])");
       },
       [](Input& in) {
         in.connector_id = "mail";
         in.connection_instance_id = "inst-2";
       },
       "plugin_capability_connector_mismatch"},
      {"fixture without a granted resource grant",
       plugin({{"resourceGrants",
                bj::array{bj::object{
                    {"connectorId", "host"}, {"resourceGrantId", "res-1"}, {"granted", false}}}}}),
       [](Input& in) { in = fixture_input(); }, "resource_grant_required"},
      {"missing instance", none, [](Input& in) { in.connection_instance_id = "inst-9"; },
       "connection_instance_not_found"},
      {"instance of another connector",
       [](ProviderBindingTest& t) {
         // The instance changes its connector while the input still says "docs", which is refused
         // before the status or the grant is looked at.
         t.instance("inst-1", "mail", "configured", R"(["docs.search"])");
       },
       same, "connection_connector_mismatch"},
      {"instance not configured",
       [](ProviderBindingTest& t) {
         // Same connector, other status: the upsert's own instance check answers with its precise
         // code, not with the code of the grant lookup.
         t.instance("inst-1", "docs", "pending", R"(["docs.search"])");
       },
       same, "connection_instance_unavailable"},
      {"instance without the capability",
       [](ProviderBindingTest& t) {
         // The binding is not an MCP one, so "docs.search" is the only capability that would do
         // and the instance does not list it.
         t.instance("inst-1", "docs", "configured", R"(["docs.read"])");
       },
       same, "connection_grant_required"},
      {"no such grant", none, [](Input& in) { in.resource_grant_id = "grant-9"; },
       "connection_grant_required"},
      {"grant revoked",
       [](ProviderBindingTest& t) {
         // A grant that is not active is missing from the queried list, so it gives the same code
         // as a grant that does not exist.
         t.grant("grant-1", "inst-1", "docs.search", "res-docs", "revoked");
       },
       same, "connection_grant_required"},
      {"grant for another capability",
       [](ProviderBindingTest& t) { t.grant("grant-1", "inst-1", "docs.write", "res-docs"); }, same,
       "connection_grant_required"},
      {"grant resource no longer configured",
       [](ProviderBindingTest& t) { t.resource("res-docs", "inst-1", "[]", "archived"); }, same,
       "connection_grant_required"},
      {"no manifest digest", plugin({{"manifestDigest", " "}}), same,
       "plugin_manifest_digest_required"},
      {"no package digest", plugin({{"packageDigest", nullptr}}), same,
       "plugin_package_digest_required"},
  };
  for (const Case& c : cases) {
    // GoogleTest calls this once before the test body; the loop calls it again so that each row
    // starts from the fixture's state and not from what the row before arranged.
    SetUp();
    c.arrange(*this);
    // Read after the arrangement, so the comparison covers the effect of the refused upsert alone.
    const bj::object before = stored_plugin();
    Input in = connection_input();
    c.change(in);
    EXPECT_EQ(upsert_error(in), c.expected) << c.name;
    // Compares serialized text, which is stricter than comparing objects: a change in member order
    // would fail too.
    EXPECT_EQ(bj::serialize(stored_plugin()), bj::serialize(before)) << c.name;
  }
}

TEST_F(ProviderBindingTest, GrantAndResourceChecks) {
  // An MCP binding counts "tool.invoke" beside its own capability.
  instance("inst-m", "docs", "configured", R"(["tool.invoke"])");
  // The grant names no resource, so only the instance's and the grant's capability are in question
  // for it.
  grant("grant-m", "inst-m", "tool.invoke", "");
  // A resource that lists no capabilities serves any.
  resource("res-any", "inst-1", "[]");
  // Lists a capability that none of the lookups asks for. The grant that uses it matches in every
  // other way, so its refusal comes from the resource check.
  resource("res-mail", "inst-1", R"(["mail.read"])");
  grant("grant-any", "inst-1", "docs.search", "res-any");
  grant("grant-mail", "inst-1", "docs.search", "res-mail");
  // Names neither a capability nor a resource, which leaves nothing to compare beyond the instance
  // and the status.
  grant("grant-open", "inst-1", "", "");
  struct Case {
    std::string instance, grant;
    std::vector<std::string> capabilities;
    std::string expected;
  };
  // The first two rows differ only in "tool.invoke": the instance lists nothing else, so asking
  // for "docs.search" alone fails at the instance. The last row names an instance that does not
  // exist and gets the same code as a missing grant.
  const std::vector<Case> cases = {
      {"inst-m", "grant-m", {"docs.search", "tool.invoke"}, "grant-m"},
      {"inst-m", "grant-m", {"docs.search"}, "connection_grant_required"},
      {"inst-1", "grant-any", {"docs.search"}, "grant-any"},
      {"inst-1", "grant-mail", {"docs.search"}, "connection_grant_required"},
      {"inst-1", "grant-open", {"docs.search"}, "grant-open"},  // no capability, no resource
      {"inst-1", "grant-m", {"docs.search"}, "connection_grant_required"},  // another instance's
      {"inst-x", "grant-1", {"docs.search"}, "connection_grant_required"},
  };
  for (const Case& c : cases) {
    // Called with the full check, since the rows about the grant's capability and resource would
    // be accepted without it.
    auto found = find_active_connection_grant(c.instance, c.grant, c.capabilities, true);
    EXPECT_EQ(found ? found->id : found.error().text(), c.expected) << c.grant;
  }
  // The same instance and grant through a whole upsert: the plugin's capability is still
  // "docs.search", so this passes only because the upsert adds "tool.invoke" for the MCP kind.
  Input mcp = connection_input();
  mcp.provider_kind = "mcp";
  mcp.connection_instance_id = "inst-m";
  mcp.resource_grant_id = "grant-m";
  EXPECT_EQ(upsert_error(mcp), "ok");
}

TEST_F(ProviderBindingTest, ChangedPinsFreezeAnEnabledPlugin) {
  const bj::object disabled = upserted(connection_input());
  // Enabled directly in the stored record, after the binding exists, because a first binding is
  // refused on an enabled plugin.
  change_plugin([](bj::object& r) { r["lifecycleState"] = "registered-enabled"; });
  const bj::object enabled = stored_plugin();
  // Unchanged pins on an enabled plugin change nothing, not even the times.
  clock_.set(clock_.now() + std::chrono::seconds(60));
  // The clock has moved by 60 seconds, so any rewritten time would make the records differ.
  EXPECT_EQ(upserted(connection_input()), enabled);

  Input more = connection_input();
  // One tool more changes both the digests and the policies while the identity stays the same,
  // which is what turns the upsert into a freeze and not into a second binding.
  more.tool_schema_digests["list"] = digest_of('e');
  more.tool_policies["list"] = policy(digest_of('e'), "read", "none", "none");
  const bj::object frozen = upserted(more);
  EXPECT_EQ(frozen, stored_plugin());
  const bj::object& b = binding_at(frozen, 0);
  EXPECT_EQ(b.at("availability"), "frozen_pending_review");
  // The new pins are already stored under their new id while the review is pending; the old ones
  // are found in the snapshot.
  EXPECT_NE(b.at("bindingId"), binding_at(enabled, 0).at("bindingId"));
  EXPECT_EQ(b.at("createdAt"), binding_at(enabled, 0).at("createdAt"));
  EXPECT_EQ(frozen.at("lifecycleState"), "frozen-during-update");
  EXPECT_EQ(
      frozen.at("review"),
      (bj::object{{"status", "pending"},
                  {"reviewedAt", nullptr},
                  {"reviewerId", nullptr},
                  {"notes", "Provider catalog or tool policy changed and requires review."}}));
  // 60 seconds after the start: the freeze does renew the record's time, unlike the unchanged
  // upsert above.
  EXPECT_EQ(frozen.at("updatedAt"), "2026-01-01T00:01:00+00:00");
  // The record as it was, for a rollback, without a chain of earlier ones.
  bj::object previous = frozen.at("previousRecord").as_object();
  EXPECT_TRUE(previous.at("previousRecord").is_null());
  EXPECT_TRUE(previous.at("updateDeltaReview").is_null());
  EXPECT_EQ(previous.at("lifecycleState"), "registered-enabled");
  // Shows that the snapshot was taken before the binding was replaced, so it holds the old pins
  // and the old id.
  EXPECT_EQ(previous.at("providerBindings"), enabled.at("providerBindings"));
  // Frozen, the plugin takes no further binding change until it is disabled.
  EXPECT_EQ(upsert_error(more), "plugin_lifecycle_must_be_disabled");
  EXPECT_EQ(disabled.at("lifecycleState"), "installed-disabled");
}

TEST_F(ProviderBindingTest, RevokedOnceAndKeptRevoked) {
  change_plugin([](bj::object&) {});
  const bj::object bound = upserted(connection_input());
  const std::string id(binding_at(bound, 0).at("bindingId").as_string());
  // Revocation is tried on an enabled plugin, where an upsert with other pins would freeze it, to
  // show that it has no such effect.
  change_plugin([](bj::object& r) { r["lifecycleState"] = "registered-enabled"; });
  clock_.set(clock_.now() + std::chrono::seconds(5));
  auto revoked = revoke_plugin_provider_binding({std::string(kPlugin), id});
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(*revoked, stored_plugin());
  const bj::object& b = binding_at(*revoked, 0);
  EXPECT_EQ(b.at("availability"), "revoked");
  EXPECT_EQ(b.at("revokedAt"), "2026-01-01T00:00:05+00:00");
  EXPECT_EQ(b.at("updatedAt"), "2026-01-01T00:00:05+00:00");
  EXPECT_EQ(revoked->at("updatedAt"), "2026-01-01T00:00:05+00:00");
  EXPECT_EQ(revoked->at("lifecycleState"), "registered-enabled");  // no freeze

  clock_.set(clock_.now() + std::chrono::seconds(5));
  auto again = revoke_plugin_provider_binding({std::string(kPlugin), id});
  ASSERT_TRUE(again);
  // Another five seconds have passed, so a second write would have moved the times from 00:00:05
  // to 00:00:10.
  EXPECT_EQ(*again, *revoked);
  // A revoked binding of an enabled plugin stays revoked through an unchanged upsert.
  EXPECT_EQ(binding_at(upserted(connection_input()), 0).at("availability"), "revoked");

  // The plugin exists and the id is off by one letter, so this reaches the search through the
  // bindings; the next call already fails at the plugin.
  auto missing = revoke_plugin_provider_binding({std::string(kPlugin), id + "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "provider_binding_not_found");
  auto nobody = revoke_plugin_provider_binding({"nobody", id});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "plugin not installed: nobody");

  // Upserted again once disabled, the binding is ready again with its first creation time.
  change_plugin([](bj::object& r) { r["lifecycleState"] = "disabled"; });
  // The pins are the same as before, yet the binding is replaced, because a disabled plugin does
  // not take the path that skips unchanged pins.
  const bj::object ready = upserted(connection_input());
  EXPECT_EQ(binding_at(ready, 0).at("availability"), "ready");
  EXPECT_TRUE(binding_at(ready, 0).at("revokedAt").is_null());
  EXPECT_EQ(binding_at(ready, 0).at("createdAt"), "2026-01-01T00:00:00+00:00");
}

TEST(ToolPolicyMapsTest, EqualOnlyWithTheSamePoliciesAndRouting) {
  // Takes the routing as a raw JSON value, so rows can build stored forms such as an object of
  // nulls.
  const auto policy = [](bj::value routing) {
    return bj::object{{"schemaDigest", "sha256:s"}, {"effect", "read"},
                      {"operationMode", "pollable"}, {"idempotency", "none"},
                      {"approvalPolicy", "none"},    {"operationRouting", std::move(routing)}};
  };
  const bj::object base{{"search", policy(nullptr)}};
  struct Case {
    std::string name;
    bj::object a, b;
    bool equal;
  };
  // Copies of the base with one text changed each, so a row differs in exactly that text.
  bj::object other_effect = base;
  other_effect["search"].as_object()["effect"] = "write";
  bj::object upper_digest = base;
  upper_digest["search"].as_object()["schemaDigest"] = "SHA256:s";
  // Equality is asked for on stored maps, not on input, so no policy rule applies here: a routing
  // of nulls and a poll capability without a cancel one are compared as they are.
  const std::vector<Case> cases = {
      {"both empty", {}, {}, true},
      {"same", base, base, true},
      {"routing with only poll against none",
       {{"search", policy(bj::object{{"pollCapabilityId", "p"}})}}, base, false},
      {"routing of nulls is no routing",
       {{"search", policy(bj::object{{"pollCapabilityId", nullptr},
                                     {"cancelCapabilityId", nullptr}})}},
       base, true},
      {"another cancel",
       {{"search", policy(bj::object{{"pollCapabilityId", "p"}, {"cancelCapabilityId", "c"}})}},
       {{"search", policy(bj::object{{"pollCapabilityId", "p"}, {"cancelCapabilityId", "d"}})}},
       false},
      {"another effect", base, other_effect, false},
      {"digest in another case", base, upper_digest, false},
      {"another tool", base, {{"find", policy(nullptr)}}, false},
      {"one tool more", base, {{"search", policy(nullptr)}, {"find", policy(nullptr)}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_policy_maps_equal(c.a, c.b), c.equal) << c.name;
    // The function walks the first map and looks tools up in the second, so each row is run both
    // ways round; the result must not depend on which map is larger or comes first.
    EXPECT_EQ(tool_policy_maps_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace nuvra::domain::plugins
