// The provider tool gate: tickets for admitted calls, every refusal of the context in its
// order, the approval policy, approvals of one exact call with their 600-second life, and the
// refusals of approval creation.
#include "domain/plugins/provider_contract/provider_tool_gate.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/plugins/provider_contract/provider_test_fixture.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
using Preflight = PluginProviderToolPreflightInput;

// Binds one enabled plugin to three providers: a connection with the tools search, write, publish,
// delete and send, a deterministic fixture, and an adapter executor. Tests build a valid call with
// call(), fixture_call() or adapter_call() and then spoil one thing, so a refusal can be put down
// to that one change.
class ProviderGateTest : public ProviderFixture {
 public:
  void SetUp() override {
    ProviderFixture::SetUp();
    PluginProviderBindingUpsertInput conn = connection_input();
    // Each row is tool name, digest letter, effect, approval policy and idempotency rule. A test
    // that calls one of these tools must pass the same letter, such as call("publish", 'f'), or
    // the gate answers provider_tool_schema_changed before it looks at approvals.
    const std::vector<std::tuple<std::string, char, std::string, std::string, std::string>> tools =
        {{"write", 'e', "write", "conditional", "none"},
         {"publish", 'f', "publish", "conditional", "none"},
         {"delete", '1', "destructive", "required", "required"},
         {"send", '2', "write", "required", "supported"}};
    for (const auto& [tool, c, effect, approval, idempotency] : tools) {
      // The schema digest is stored twice, in the catalog's digest map and in the tool's policy.
      // Both must start out equal; the drift case later alters the map entry alone and expects a
      // refusal.
      conn.tool_schema_digests[tool] = digest_of(c);
      conn.tool_policies[tool] = policy(digest_of(c), effect, approval, idempotency);
    }
    // The connection must be bound first: the refusal cases reach it as element 0 of
    // providerBindings.
    connection_id_ = bind(conn);
    fixture_id_ = bind(fixture_input());
    // Starts again from connection_input(), not from conn, so the adapter does not get the four
    // tools added above. Its search tool needs an approval, while search on the connection needs
    // none.
    PluginProviderBindingUpsertInput adapter = connection_input();
    adapter.provider_kind = "adapter_executor";
    adapter.tool_policies["search"].approval_policy = "required";
    adapter_id_ = bind(adapter);
    // Enabling comes last, once the three bindings exist. Without an enabled state the gate stops
    // at plugin_lifecycle_not_enabled and the later checks are never reached.
    change_plugin([](bj::object& r) { r["lifecycleState"] = "registered-enabled"; });
  }
  std::string bind(const PluginProviderBindingUpsertInput& in) {
    auto r = upsert_plugin_provider_binding(in);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return "";
    // Takes the last array element as the binding just made, so it relies on upsert appending new
    // bindings at the end.
    return std::string(r->at("providerBindings").as_array().back().at("bindingId").as_string());
  }
  // The default arguments describe the one tool that needs neither approval nor key, so an
  // unchanged call() yields a ticket. It reads connection_id_, so it has to be called after SetUp.
  Preflight call(std::string tool = "search", char schema = 'd') const {
    Preflight p;
    p.request_id = "req-1";
    p.run_id = "run-1";
    p.plugin_id = kPlugin;
    p.plugin_version = "1.0.0";
    p.package_digest = digest_of('b');
    p.capability_id = "docs.search";
    p.binding_id = connection_id_;
    p.catalog_digest = digest_of('c');
    p.tool_id = std::move(tool);
    p.tool_schema_digest = digest_of(schema);
    p.resource_grant_id = "grant-1";
    return p;
  }
  Preflight fixture_call() const {
    Preflight p = call();
    p.capability_id = "fixture.echo";
    p.binding_id = fixture_id_;
    p.resource_grant_id = "res-1";
    return p;
  }
  // Differs from call() in the binding id alone; tool, capability and grant stay the same. Any
  // difference in the gate's answer therefore comes from the adapter binding and its policy.
  Preflight adapter_call() const {
    Preflight p = call();
    p.binding_id = adapter_id_;
    return p;
  }
  // Folds success and failure into one string so that tables can compare outcomes directly:
  // "ticket" for an admitted call, otherwise the error code.
  static std::string preflight_error(const Preflight& p) {
    auto t = preflight_provider_tool(p);
    return t ? "ticket" : t.error().text();
  }
  static std::string approval_error(const PluginProviderToolApprovalInput& in) {
    auto a = create_provider_tool_approval(in);
    return a ? "approved" : a.error().text();
  }
  // The third value is the user's confirmation; with false the creation is refused. On failure the
  // test is marked failed but goes on with an empty result, which avoids reading a value that is
  // not there.
  static ProviderToolApprovalResult approve(const Preflight& p, std::string permission = "perm") {
    auto a = create_provider_tool_approval({p, std::move(permission), true});
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : ProviderToolApprovalResult{};
  }

  std::string connection_id_, fixture_id_, adapter_id_;
  ManualClock clock_{Timestamp(std::chrono::seconds(1767225600))};  // 2026-01-01T00:00:00Z
  // Declared after clock_ because members are built in this order and destroyed in reverse: the
  // manual clock exists before it is installed and outlives its use. Both exist before SetUp runs,
  // so SetUp already sees the fixed time.
  ScopedClockForTesting scoped_{clock_};
};

TEST_F(ProviderGateTest, ATicketPinsTheCallAndItsBinding) {
  auto ticket = preflight_provider_tool(call());
  ASSERT_TRUE(ticket) << ticket.error().text();
  // Fields not assigned below keep their defaults and are compared too, so an approval id or
  // idempotency key turning up in the ticket would fail the test.
  PluginProviderToolExecutionTicket expected;
  // No approval and no idempotency key: the last two hashed texts are empty.
  expected.ticket_id =
      "provider-ticket-" +
      sha256_hex_of_bytes("req-1\nrun-1\n" + connection_id_ + "\n" + digest_of('b') + "\n" +
                          digest_of('c') + "\nsearch\n" + digest_of('d') + "\n\n");
  expected.request_id = "req-1";
  expected.run_id = "run-1";
  expected.plugin_id = "acme.tools";
  expected.plugin_version = "1.0.0";
  // The call carries no manifest digest. The gate has to supply it, just as it supplies the
  // provider, the connector, the instance and the scope of the grant from stored state.
  expected.manifest_digest = digest_of('a');
  expected.package_digest = digest_of('b');
  expected.capability_id = "docs.search";
  expected.binding_id = connection_id_;
  expected.provider_kind = "nuvra_connection";
  expected.provider_id = "docs-provider";
  expected.connector_id = "docs";
  expected.connection_instance_id = "inst-1";
  expected.resource_grant_id = "grant-1";
  expected.connection_grant_resource_id = "res-docs";
  expected.connection_grant_capability_id = "docs.search";
  expected.connection_grant_scope_kind = "project";
  expected.connection_grant_scope_id = "p1";
  expected.catalog_digest = digest_of('c');
  expected.tool_id = "search";
  expected.tool_schema_digest = digest_of('d');
  expected.effect = "read";
  expected.operation_mode = "synchronous";
  EXPECT_EQ(*ticket, expected);
  // Repeatability matters beyond this test: recording an adapter receipt runs the preflight again
  // and refuses a ticket that differs from the fresh one.
  EXPECT_EQ(preflight_provider_tool(call()).value(), expected);  // the same call, the same ticket

  // A call with a key is another ticket.
  Preflight keyed = call();
  keyed.idempotency_key = "k1";
  auto other = preflight_provider_tool(keyed);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(other->ticket_id, expected.ticket_id);
  EXPECT_EQ(other->idempotency_key, "k1");

  // A fixture tool runs under the plugin's resource grant and pins no connection grant.
  auto fixture = preflight_provider_tool(fixture_call());
  ASSERT_TRUE(fixture) << fixture.error().text();
  EXPECT_EQ(fixture->provider_kind, "deterministic_fixture");
  // The grant's resource id is optional and must be absent, whereas the scope kind is a plain
  // string and so shows up as empty.
  EXPECT_FALSE(fixture->connection_grant_resource_id);
  EXPECT_EQ(fixture->connection_grant_scope_kind, "");
}

TEST_F(ProviderGateTest, ThePolicyDecidesWhetherAnApprovalOrKeyIsNeeded) {
  EXPECT_EQ(preflight_error(call("write", 'e')), "ticket");  // conditional, write
  EXPECT_EQ(preflight_error(call("publish", 'f')), "approval_required");
  EXPECT_EQ(preflight_error(call("delete", '1')), "approval_required");
  // Two spaces count as no approval at all. The call also lacks the key that delete requires, yet
  // the answer is approval_required, so a missing approval is reported ahead of a missing key.
  Preflight blank = call("delete", '1');
  blank.approval_id = "  ";
  EXPECT_EQ(preflight_error(blank), "approval_required");
  // The key is asked for before the approval is read.
  Preflight unkeyed = call("delete", '1');
  // A non-blank id passes the first approval check, so the missing key is reported next. The id is
  // looked up once a key is present, and then the unknown approval gives approval_required again.
  unkeyed.approval_id = "no-such-approval";
  EXPECT_EQ(preflight_error(unkeyed), "idempotency_required");
  unkeyed.idempotency_key = " ";
  EXPECT_EQ(preflight_error(unkeyed), "idempotency_required");
  unkeyed.idempotency_key = "k";
  EXPECT_EQ(preflight_error(unkeyed), "approval_required");

  // Under the conditional policy the effect decides: read and write go through, publish and
  // destructive need an approval. One object is reused and its effect overwritten for each pair.
  bj::object conditional{{"approvalPolicy", "conditional"}};
  for (const auto& [effect, needed] : std::vector<std::pair<std::string, bool>>{
           {"read", false}, {"write", false}, {"publish", true}, {"destructive", true}}) {
    conditional["effect"] = effect;
    EXPECT_EQ(approval_required_by_policy(conditional), needed) << effect;
  }
  // The other two policies ignore the effect. Required asks for an approval even for a read, and
  // none waives it even for a destructive tool.
  EXPECT_TRUE(approval_required_by_policy({{"approvalPolicy", "required"}, {"effect", "read"}}));
  EXPECT_FALSE(
      approval_required_by_policy({{"approvalPolicy", "none"}, {"effect", "destructive"}}));
}

TEST_F(ProviderGateTest, TheContextRefusesInItsOrder) {
  // arrange changes the stored state and change alters the call. Most rows use one of them, but
  // some faults show only when both move.
  struct Case {
    std::string name;
    std::function<void(ProviderGateTest&)> arrange;
    std::function<void(Preflight&)> change;
    std::string expected;
  };
  const auto none = [](ProviderGateTest&) {};
  const auto same = [](Preflight&) {};
  // The callback is captured by value because the returned function is stored in the table and
  // runs long after this helper has returned.
  const auto record = [](std::function<void(bj::object&)> change) {
    return [change](ProviderGateTest& t) { t.change_plugin(change); };
  };
  const auto first_binding = [](std::function<void(bj::object&)> change) {
    return [change](ProviderGateTest& t) {
      t.change_plugin(
          [&](bj::object& r) { change(r["providerBindings"].as_array()[0].as_object()); });
    };
  };
  // In "plugin updated" the record and the caller both say 1.1.0, and the call is still refused:
  // agreeing with the current record is not enough once the binding was made for 1.0.0. In
  // "caller's version differs" the record is untouched and the call alone is stale. Both end in
  // provider_catalog_changed, while a changed or missing manifest digest has its own code.
  const std::vector<Case> cases = {
      {"blank request", none, [](Preflight& p) { p.request_id = " "; }, "provider_unavailable"},
      {"blank grant", none, [](Preflight& p) { p.resource_grant_id = ""; }, "provider_unavailable"},
      {"unknown plugin", none, [](Preflight& p) { p.plugin_id = "nobody"; },
       "provider_unavailable"},
      {"disabled plugin", record([](bj::object& r) { r["lifecycleState"] = "disabled"; }), same,
       "plugin_lifecycle_not_enabled"},
      {"blocked plugin", record([](bj::object& r) { r["trustLevel"] = "blocked"; }), same,
       "plugin_trust_blocked"},
      {"review pending", record([](bj::object& r) {
         r["review"] = bj::object{{"status", "pending"}};
       }),
       same, "plugin_review_required"},
      {"unknown binding", none, [](Preflight& p) { p.binding_id = "provider-binding-x"; },
       "provider_unavailable"},
      {"binding of another capability", none,
       [](Preflight& p) { p.capability_id = "fixture.echo"; }, "provider_unavailable"},
      {"revoked binding", first_binding([](bj::object& b) { b["availability"] = "revoked"; }), same,
       "provider_unavailable"},
      {"frozen binding",
       first_binding([](bj::object& b) { b["availability"] = "frozen_pending_review"; }), same,
       "provider_unavailable"},
      {"manifest changed", record([](bj::object& r) { r["manifestDigest"] = digest_of('9'); }),
       same, "plugin_manifest_changed"},
      {"manifest gone", record([](bj::object& r) { r["manifestDigest"] = nullptr; }), same,
       "plugin_manifest_changed"},
      {"plugin updated", record([](bj::object& r) { r["version"] = "1.1.0"; }),
       [](Preflight& p) { p.plugin_version = "1.1.0"; }, "provider_catalog_changed"},
      {"caller's version differs", none, [](Preflight& p) { p.plugin_version = "0.9.0"; },
       "provider_catalog_changed"},
      {"package changed", record([](bj::object& r) { r["packageDigest"] = digest_of('8'); }), same,
       "provider_catalog_changed"},
      {"caller's catalog differs", none, [](Preflight& p) { p.catalog_digest = digest_of('7'); },
       "provider_catalog_changed"},
      {"another connection grant", none, [](Preflight& p) { p.resource_grant_id = "grant-2"; },
       "connection_grant_required"},
      {"unknown tool", none, [](Preflight& p) { p.tool_id = "erase"; },
       "provider_tool_schema_changed"},
      {"another schema", none, [](Preflight& p) { p.tool_schema_digest = digest_of('6'); },
       "provider_tool_schema_changed"},
      {"catalog digests drifted", first_binding([](bj::object& b) {
         // The call still carries the digest it was bound with, so the refusal comes from the
         // stored catalog map having moved away from it.
         b["catalog"].as_object()["toolSchemaDigests"].as_object()["search"] = digest_of('5');
       }),
       same, "provider_tool_schema_changed"},
      {"instance gone",
       [](ProviderGateTest& t) {
         // A missing instance row gives connection_required, while an instance that exists but is
         // paused gives connection_instance_unavailable, so a caller can tell connecting from
         // repairing.
         t.exec("DELETE FROM app_connection_instances WHERE id = 'inst-1'");
       },
       same, "connection_required"},
      {"instance not configured",
       [](ProviderGateTest& t) { t.instance("inst-1", "docs", "paused", R"(["docs.search"])"); },
       same, "connection_instance_unavailable"},
      {"grant revoked",
       [](ProviderGateTest& t) {
         // A revoked grant counts as no grant, hence connection_grant_required. An active grant
         // moved to another scope, as in the next case, gives connection_grant_changed instead.
         t.grant("grant-1", "inst-1", "docs.search", "res-docs", "revoked");
       },
       same, "connection_grant_required"},
      {"grant scope changed",
       [](ProviderGateTest& t) {
         // The binding was made while the grant covered project p1. The grant is still active
         // here, but it now covers p2.
         t.grant("grant-1", "inst-1", "docs.search", "res-docs", "active", "p2");
       },
       same, "connection_grant_changed"},
      {"grant resource archived",
       [](ProviderGateTest& t) { t.resource("res-docs", "inst-1", "[]", "archived"); }, same,
       "connection_grant_required"},
  };
  for (const Case& c : cases) {
    // Rebuilds the plugin and its bindings for each row, because arrange leaves lasting changes in
    // the stored state. The call must be built after this, since the binding ids are assigned
    // again.
    SetUp();
    c.arrange(*this);
    Preflight p = call();
    c.change(p);
    EXPECT_EQ(preflight_error(p), c.expected) << c.name;
  }

  // A fixture call needs its plugin resource grant still granted.
  SetUp();
  Preflight fixture = fixture_call();
  // Names a grant other than the res-1 that the fixture call normally uses. The second check goes
  // back to res-1 and withdraws the grant itself; both give the same code.
  fixture.resource_grant_id = "res-2";
  EXPECT_EQ(preflight_error(fixture), "resource_grant_required");
  change_plugin(
      [](bj::object& r) { r["resourceGrants"].as_array()[0].as_object()["granted"] = false; });
  EXPECT_EQ(preflight_error(fixture_call()), "resource_grant_required");
}

TEST_F(ProviderGateTest, AdapterCallsAreHeldToStrictForms) {
  // The control case: a well-formed adapter call can be approved. The adapter calls below carry no
  // approval, yet they fail with redaction or form errors, so those checks run before the approval
  // policy.
  PluginProviderToolApprovalInput approval{adapter_call(), "perm", true};
  EXPECT_EQ(approval_error(approval), "approved");
  Preflight secret = adapter_call();
  secret.request_id = "refreshToken=abc123";
  EXPECT_EQ(preflight_error(secret), "provider_redaction_failed");
  // The same request id on a connection call is only an id.
  Preflight plain = call();
  plain.request_id = "refreshToken=abc123";
  EXPECT_EQ(preflight_error(plain), "ticket");
  Preflight keyed = adapter_call();
  keyed.idempotency_key = "Authorization: Bearer x";
  EXPECT_EQ(preflight_error(keyed), "provider_redaction_failed");
  Preflight loose = adapter_call();
  // On a connection call a digest that merely differs gives provider_catalog_changed. Here the
  // text is no valid digest at all, and the adapter call is refused for its form before any
  // comparison.
  loose.package_digest = "sha256:B";
  EXPECT_EQ(preflight_error(loose), "provider_unavailable");
  Preflight spaced = adapter_call();
  spaced.resource_grant_id = "grant 1";
  EXPECT_EQ(preflight_error(spaced), "provider_unavailable");

  // The permission id is scanned like the call's own texts when the binding is an adapter. The
  // same text on a connection call is accepted below.
  approval.permission_id = "accessToken=abc";
  EXPECT_EQ(approval_error(approval), "provider_redaction_failed");
  PluginProviderToolApprovalInput connection{call("publish", 'f'), "accessToken=abc", true};
  EXPECT_EQ(approval_error(connection), "approved");
}

TEST_F(ProviderGateTest, AnApprovalAdmitsOneExactCallForSixHundredSeconds) {
  const Preflight publish = call("publish", 'f');
  // The surrounding spaces are dropped before the permission is stored, so the result and the
  // record both hold "perm.publish".
  const ProviderToolApprovalResult approval = approve(publish, "  perm.publish  ");
  EXPECT_EQ(approval.permission_id, "perm.publish");
  EXPECT_EQ(approval.expires_at, "2026-01-01T00:10:00+00:00");

  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto record = company::get_approval_record(*db, approval.approval_id);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->scope_kind, "plugin_provider_tool");
  EXPECT_EQ(record->scope_id, connection_id_);
  EXPECT_EQ(record->trigger_kind, "plugin_provider_tool");
  EXPECT_EQ(record->status, "approved");
  EXPECT_FALSE(record->project_id);
  EXPECT_TRUE(record->company_id);
  // The confirmation both asks for and grants the approval, so the record is written as already
  // decided: same person, same instant, status approved.
  EXPECT_EQ(record->approved_by, record->requested_by);
  EXPECT_EQ(record->decision_comment, "Confirmed by Nuvra permission gate.");
  EXPECT_EQ(record->requested_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(record->decided_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(record->expires_at, "2026-01-01T00:10:00+00:00");
  // Compares serialised text, so the order of the members is fixed as well as their values. The
  // absent idempotency key must be written as null and not left out.
  EXPECT_EQ(bj::serialize(record->payload),
            bj::serialize(bj::object{
                {"permissionId", "perm.publish"},
                {"pluginProviderToolV1", bj::object{{"bindingId", connection_id_},
                                                    {"capabilityId", "docs.search"},
                                                    {"catalogDigest", digest_of('c')},
                                                    {"connectionInstanceId", "inst-1"},
                                                    {"connectorId", "docs"},
                                                    {"idempotencyKey", nullptr},
                                                    {"packageDigest", digest_of('b')},
                                                    {"pluginId", "acme.tools"},
                                                    {"pluginVersion", "1.0.0"},
                                                    {"providerId", "docs-provider"},
                                                    {"providerKind", "nuvra_connection"},
                                                    {"requestId", "req-1"},
                                                    {"resourceGrantId", "grant-1"},
                                                    {"runId", "run-1"},
                                                    {"toolId", "publish"},
                                                    {"toolSchemaDigest", digest_of('f')}}},
                {"source", "nuvra-runtime-permission-gate"}}));

  Preflight approved = publish;
  approved.approval_id = approval.approval_id;
  // 599 seconds in, the clock reads 00:09:59, one second before expires_at, and the approval still
  // admits the call.
  clock_.set(clock_.now() + std::chrono::seconds(599));
  auto ticket = preflight_provider_tool(approved);
  ASSERT_TRUE(ticket) << ticket.error().text();
  EXPECT_EQ(ticket->approval_id, approval.approval_id);
  EXPECT_EQ(ticket->effect, "publish");
  // Bound to the call: another run or a key the approval did not name.
  Preflight other_run = approved;
  other_run.run_id = "run-2";
  EXPECT_EQ(preflight_error(other_run), "approval_required");
  Preflight keyed = approved;
  // The approval was given for a call without a key. An empty key is a different value from no
  // key, so the call no longer matches.
  keyed.idempotency_key = "";
  EXPECT_EQ(preflight_error(keyed), "approval_required");
  Preflight other_request = approved;
  other_request.request_id = "req-2";
  EXPECT_EQ(preflight_error(other_request), "approval_required");
  // Now exactly 600 seconds have passed and the clock equals expires_at. The limit is exclusive:
  // at that instant the approval is already spent.
  clock_.set(clock_.now() + std::chrono::seconds(1));
  EXPECT_EQ(preflight_error(approved), "approval_required");

  // An empty key is a key: approved as such, admitted with the same empty key only.
  Preflight empty_key = publish;
  empty_key.idempotency_key = "";
  // The approval is requested before its id is put on the call, because creation refuses a call
  // that already holds one. Issued at 00:10:00, it lasts until 00:20:00, so expiry plays no part
  // in the checks that follow.
  empty_key.approval_id = approve(empty_key).approval_id;
  EXPECT_EQ(preflight_error(empty_key), "ticket");
  Preflight no_key = empty_key;
  no_key.idempotency_key.reset();
  EXPECT_EQ(preflight_error(no_key), "approval_required");

  // A cancelled approval admits nothing; an unknown one neither.
  Preflight cancelled = publish;
  cancelled.approval_id = approve(publish).approval_id;
  // Cancelled one second after it was issued and well within its life, so the refusal below rests
  // on the status and not on the time.
  ASSERT_TRUE(company::decide_approval_record(*db, *cancelled.approval_id, "cancelled", "me",
                                              std::nullopt, "2026-01-01T00:10:01+00:00"));
  EXPECT_EQ(preflight_error(cancelled), "approval_required");
  cancelled.approval_id = "approval-nobody";
  EXPECT_EQ(preflight_error(cancelled), "approval_required");

  // A revoked binding admits nothing more, approved or not.
  ASSERT_TRUE(revoke_plugin_provider_binding({std::string(kPlugin), connection_id_}));
  // This call was admitted a few lines above with the same unexpired approval. The plain search
  // call, which needs no approval, is refused as well, so the revoked binding is what decides.
  EXPECT_EQ(preflight_error(empty_key), "provider_unavailable");
  EXPECT_EQ(preflight_error(call()), "provider_unavailable");
}

TEST_F(ProviderGateTest, ApprovalCreationRefusals) {
  Preflight broken = call("publish", 'f');
  broken.plugin_id = "nobody";
  struct Case {
    std::string name;
    PluginProviderToolApprovalInput input;
    std::string expected;
  };
  Preflight bound = call("publish", 'f');
  // An empty approval id still counts as bound when an approval is created, although preflight
  // treats a blank one as missing.
  bound.approval_id = "";
  // The first row breaks three things at once and must report the missing confirmation. The
  // permission limit is 256 bytes after trimming: 258 bytes with a space at each end pass, 257
  // letters do not. The C1 control takes two bytes in UTF-8, so looking for bytes below 0x20 would
  // miss it.
  const std::vector<Case> cases = {
      {"not confirmed, before anything else", {broken, "", false}, "approval_not_confirmed"},
      {"blank permission", {call("publish", 'f'), "   ", true}, "approval_permission_invalid"},
      {"257-byte permission",
       {call("publish", 'f'), std::string(257, 'p'), true},
       "approval_permission_invalid"},
      {"256-byte permission",
       {call("publish", 'f'), " " + std::string(256, 'p') + " ", true},
       "approved"},
      {"line feed inside", {call("publish", 'f'), "perm\nx", true}, "approval_permission_invalid"},
      {"C1 control inside",
       {call("publish", 'f'), "perm\u0085x", true},
       "approval_permission_invalid"},
      {"already bound", {bound, "perm", true}, "approval_already_bound"},
      {"context refused", {broken, "perm", true}, "provider_unavailable"},
      {"no approval needed", {call("write", 'e'), "perm", true}, "approval_not_required"},
      {"key required", {call("delete", '1'), "perm", true}, "idempotency_required"},
  };
  for (const Case& c : cases) EXPECT_EQ(approval_error(c.input), c.expected) << c.name;

  // The binding's connection instance must still be there when the approval is written.
  Preflight keyed = call("send", '2');
  // The row stays, but under another connector, and that counts as no connection. The send tool
  // merely supports a key, so the call without one is not stopped by idempotency_required first.
  exec("UPDATE app_connection_instances SET connector_id = 'mail' WHERE id = 'inst-1'");
  EXPECT_EQ(approval_error({keyed, "perm", true}), "connection_required");
}

TEST(ExecutionTicketsTest, AnyFieldMakesTicketsDiffer) {
  // The fields not set here keep their defaults; idempotency_key in particular is absent, which
  // the "absent against empty" row depends on.
  PluginProviderToolExecutionTicket base;
  base.ticket_id = "provider-ticket-1";
  base.tool_id = "search";
  base.connection_grant_resource_id = "res-1";
  struct Case {
    std::string name;
    std::function<void(PluginProviderToolExecutionTicket&)> change;
    bool differ;
  };
  // Texts are compared exactly, so "Search" is not "search". Optional fields have three ways to
  // differ: absent against empty, present against absent, and two different values.
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, false},
      {"schema version", [](auto& t) { t.schema_version = 2; }, true},
      {"a text", [](auto& t) { t.tool_id = "Search"; }, true},
      {"a last text", [](auto& t) { t.operation_mode = "pollable"; }, true},
      {"absent against empty", [](auto& t) { t.idempotency_key = ""; }, true},
      {"present against absent", [](auto& t) { t.connection_grant_resource_id.reset(); }, true},
      {"another optional value", [](auto& t) { t.connection_grant_resource_id = "res-2"; }, true},
  };
  for (const Case& c : cases) {
    PluginProviderToolExecutionTicket changed = base;
    c.change(changed);
    EXPECT_EQ(execution_tickets_differ(base, changed), c.differ) << c.name;
    // Compared in both directions because an optional field can be absent on either side, and the
    // answer must not depend on the order of the arguments.
    EXPECT_EQ(execution_tickets_differ(changed, base), c.differ) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::plugins
