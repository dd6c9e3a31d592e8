// Foreign-host actions: the review re-checks before the host is called, the bounds and schemas
// of input and output, the session lookup and the stable execution reference.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/foreign_host.h"
#include "domain/connectors/service/foreign_host_gate.h"
#include "domain/connectors/service/reviewed_schema.h"
#include "domain/connectors/service/service_test_support.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// The parse result is dereferenced without a check, so the text passed here has to be valid JSON.
// It is used for schemas, sample values and outputs that are easier to read as raw literals.
bj::value host_doc(std::string_view text) { return *json::parse(text); }

namespace ca = connection_actions;

const std::string kInstance(ca::kForeignHostInstanceId);
const std::string kAdapter(ca::kForeignHostAdapterId);
// Gives the shape of a SHA-256 digest, the prefix and 64 characters. A hex digit keeps it well
// formed, and a different digit gives a digest that is sure to differ: digest_of('9') stands
// against the catalog's digest_of('4') below.
std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

// The single baseline contract. The catalog and the stored copy beside it are both built from it,
// so they agree until a test alters one side.
ca::ForeignHostCapabilityContractV1 contract() {
  ca::ForeignHostCapabilityContractV1 c;
  c.capability_id = "read_issue";
  c.resource_id = "external-app:tracker";
  c.server_id = "srv";
  c.tool_id = "read_issue";
  c.title = "Read issue";
  // The maxLength of 70000 lies above the 16,384-character text bound, so an id between the two
  // lengths is refused by the bound and not by this schema. Closing additionalProperties is what
  // makes an unknown member an error.
  c.input_schema = host_doc(
      R"({"type":"object","required":["id"],"properties":{"id":{"type":"string","maxLength":70000}},"additionalProperties":false})");
  // Only title is required, so an output object that holds just a name fails here.
  c.output_schema = host_doc(
      R"({"type":"object","required":["title"],"properties":{"title":{"type":"string"}}})");
  c.effect = "read";
  c.operation_mode = "synchronous";
  c.approval_policy = "none";
  c.tool_schema_digest = digest_of('d');
  return c;
}

// Builds a catalog with one resource and one capability around the given contract, with a digest
// that matches its content.
ca::ForeignHostCatalogProjectionV1 catalog_of(const ca::ForeignHostCapabilityContractV1& c) {
  ca::ForeignHostCatalogProjectionV1 catalog;
  catalog.adapter_id = kAdapter;
  catalog.connection_instance_id = kInstance;
  catalog.credential_custody = "host_owned_session";
  catalog.host_identity = ca::expected_foreign_host_identity();
  catalog.package_digest = digest_of('4');
  catalog.resources = {{"external-app:tracker", "tracker", "external_app"}};
  catalog.capabilities = {c};
  // The digest is computed from the filled catalog, so it has to come last. A field changed
  // afterwards leaves it stale until it is computed again.
  catalog.catalog_digest = ca::foreign_host_catalog_digest(catalog);
  return catalog;
}

// Builds the baseline catalog anew on each call. Equal content gives an equal digest, which lets
// the route, the resource and the live host entry name the same catalog without sharing an object.
std::string catalog_digest() { return catalog_of(contract()).catalog_digest; }

// The connector's catalog entry: the catalog as reviewed, and the contracts stored beside it
// (`stored`, else the reviewed one).
catalog::ConnectorDefinition catalog_entry(
    std::optional<ca::ForeignHostCapabilityContractV1> stored = std::nullopt) {
  catalog::ConnectorDefinition entry;
  entry.id = "codex-apps";
  entry.source_kind = "foreign_host";
  entry.status = "configured";
  // A changed contract reaches only the second key. The catalog under the first key keeps a
  // matching digest, so such a case gets past the catalog parse and fails at the contract
  // comparison instead.
  entry.metadata_json = bj::object{
      {"foreignHostCatalog", ca::foreign_host_catalog_to_json(catalog_of(contract()))},
      {"foreignHostCapabilityContracts", bj::array{to_json_value(stored.value_or(contract()))}}};
  return entry;
}

// Turns the generic test route into one that passes the review checks. The grant id is not set
// here: it comes from route_of and has to be the "g1" that live_host names.
records::ResolvedConnectionRoute host_route() {
  auto r = test_support::route_of("codex-apps", "read_issue", kInstance);
  r.instance.source_kind = "foreign_host";
  r.instance.status = "configured";
  r.instance.metadata_json =
      bj::object{{"adapterId", kAdapter}, {"catalogDigest", catalog_digest()}};
  records::ResourceHandle res;
  res.id = "external-app:tracker";
  res.instance_id = kInstance;
  res.connector_id = "codex-apps";
  res.status = "configured";
  res.capability_ids = {"read_issue"};
  // The resource carries the catalog digest as well as the instance. A test that moves to another
  // catalog has to update both, and the live entry too.
  res.metadata_json = bj::object{{"catalogDigest", catalog_digest()}};
  r.resource = res;
  r.grant.status = "active";
  // These grant fields have to agree with the entry in live_host, which repeats the resource, the
  // capability and the scope.
  r.grant.resource_id = "external-app:tracker";
  r.grant.capability_id = "read_issue";
  r.grant.scope_kind = "capability";
  r.grant.scope_id = "read_issue";
  return r;
}

// Stands in for the host. It gives a canned answer and records that it was reached, so a test can
// tell a refusal before the call from one after it.
class FakeSession : public ForeignHostSession {
 public:
  explicit FakeSession(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string adapter_id() const override { return adapter_; }
  // The input is ignored and the answer returned as it stands, so whatever a test puts in the
  // answer reaches the output checks unchanged.
  std::expected<ForeignHostCallOutput, ExecutorFailure> execute(
      const records::ResolvedConnectionRoute&, const ForeignHostCapabilityContract& tool,
      const bj::value& input) const override {
    ++calls;
    last_tool = tool.tool_id;
    (void)input;
    return answer;
  }
  // Mutable because execute is const. A count of zero after a series of refusals proves that none
  // of them got as far as the host.
  mutable int calls = 0;
  mutable std::string last_tool;
  // The default answer has the accepted status and fits the output schema, so an untouched session
  // lets a run succeed.
  ForeignHostCallOutput answer{"success", bj::object{{"title", "Broken build"}}};

 private:
  std::string adapter_;
};

class SessionList : public ForeignHostSessions {
 public:
  // The pointers are borrowed. A session put in this list has to outlive the runs that use it.
  std::vector<const ForeignHostSession*> list;
  std::vector<const ForeignHostSession*> sessions() const override { return list; }
};

// Wires the executor to state held in the fixture. The callbacks capture the fixture and read its
// members when they are called, so a test changes the world by assigning to current_, entry_,
// stored_grant_ or live_ and running again, with no rewiring.
class ForeignHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_.list = {&session_};
    env_ = test_support::env_with_config();
    env_.foreign_host_sessions = &sessions_;
    // Answers the executor's second look at the route. The first look is pinned_, which run passes
    // in, so editing current_ alone plays a change made between the two.
    env_.resolve_route = [this](const ExecuteConnectionCapabilityInput&)
        -> Result<records::ResolvedConnectionRoute> { return current_; };
    env_.foreign_host_gate = &gate_;
    env_.find_connector_catalog_entry =
        [this](std::string_view id) -> Result<std::optional<catalog::ConnectorDefinition>> {
      // An unknown id is a successful lookup with nothing found, not a store error. Renaming
      // entry_ is enough to make the connector's entry disappear.
      if (id != entry_.id) return std::optional<catalog::ConnectorDefinition>();
      return std::optional<catalog::ConnectorDefinition>(entry_);
    };
  }
  // Sends the pinned route and the input through the same entry point for each case. The request
  // names the capability only; the rest comes from the environment and the pinned route.
  ExecutorOutcome run(const bj::value& input) {
    ExecuteConnectionCapabilityInput request;
    request.capability_id = "read_issue";
    return execute_connection_action(env_, request, pinned_, input);
  }
  // Folds both outcomes into one text, so a single comparison covers the code, the wording and the
  // success case.
  std::string error_of(const bj::value& input) {
    auto out = run(input);
    return out ? std::string("ok") : out.error().message;
  }

  // The host's live route as the session connect left it.
  static ForeignHostLiveSession live_host() {
    ForeignHostRouteEntry e;
    e.state = "ready";
    e.session_ref = "ref-1";
    e.endpoint_identity_digest = digest_of('e');
    e.capability_id = "read_issue";
    e.adapter_id = "codex-apps";
    e.host_id = kInstance;
    e.grant_id = "g1";
    e.grant_scope_kind = "capability";
    e.grant_scope_id = "read_issue";
    e.catalog_digest = catalog_digest();
    e.resource_id = "external-app:tracker";
    e.capability_binding = "read_issue";
    // Both lists get the same pair, so what the host offers is what was reviewed.
    e.reviewed_tools = e.offered_tools = {{"read_issue", "read_issue"}};
    e.items = {"tracker"};
    ForeignHostLiveSession live;
    live.ready = true;
    // The session reference and the endpoint digest stand on the session and again on its entry. A
    // test that changes the reference has to change both places to keep the session consistent.
    live.session_ref = e.session_ref;
    live.endpoint_identity_digest = e.endpoint_identity_digest;
    live.entries = {e};
    return live;
  }
  // The gate reads the store as the current route and catalog stand.
  ForeignHostGate make_gate() {
    ForeignHostGateStore store;
    store.get_connection_instance =
        [this](std::string_view) -> Result<std::optional<records::ConnectionInstance>> {
      return std::optional(current_.instance);
    };
    // The host's connection carries the reviewed catalog as the connector's entry does.
    store.find_connector_instance =
        [this](std::string_view) -> Result<std::optional<records::ConnectionInstance>> {
      // Works on a copy, so swapping in the connector's metadata does not disturb the instance
      // that the route lookup returns.
      records::ConnectionInstance host = current_.instance;
      host.metadata_json = entry_.metadata_json;
      return std::optional(host);
    };
    store.list_connection_resources =
        [this](std::string_view) -> Result<std::vector<records::ResourceHandle>> {
      // The resource is dereferenced without a check, so current_ needs one whenever the gate
      // lists resources.
      return std::vector{*current_.resource};
    };
    store.list_connection_grants =
        [this](std::string_view) -> Result<std::vector<records::ConnectionGrant>> {
      // Normally the store holds the same grant as the route. Setting stored_grant_ makes the two
      // disagree, which is something the comparison of routes alone cannot notice.
      return std::vector{stored_grant_.value_or(current_.grant)};
    };
    return ForeignHostGate(std::move(store),
                           [this]() -> Result<std::optional<std::vector<ForeignHostLiveSession>>> {
                             return std::optional(live_);
                           });
  }

  FakeSession session_{kAdapter};
  SessionList sessions_;
  ConnectionActionEnv env_;
  // The route as it was when the action was admitted. It starts equal to current_, and most cases
  // leave it alone so that a change in current_ shows up as a difference.
  records::ResolvedConnectionRoute pinned_ = host_route();
  records::ResolvedConnectionRoute current_ = host_route();
  catalog::ConnectorDefinition entry_ = catalog_entry();
  // Empty means that the store's grant is the one in current_.
  std::optional<records::ConnectionGrant> stored_grant_;
  std::vector<ForeignHostLiveSession> live_ = {live_host()};
  ForeignHostGate gate_ = make_gate();
};

// The untouched fixture passes the checks from end to end. This is the baseline that the refusal
// cases depart from.
TEST_F(ForeignHostTest, RunsTheReviewedToolAndNamesItsIdentity) {
  auto out = run(bj::object{{"id", "42"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, "success");
  EXPECT_EQ(out->message, "Reviewed foreign-host capability completed.");
  EXPECT_EQ(out->output_json.at("title"), "Broken build");
  // The array comparison fixes the order as well as the content: catalog digest, tool schema
  // digest, then grant.
  EXPECT_EQ(out->detail_json.at("provenanceRefs"),
            (bj::array{bj::value("foreign-host-catalog:" + catalog_digest()),
                       bj::value("foreign-host-tool-schema:" + digest_of('d')),
                       bj::value("connection-grant:g1")}));
  const std::string ref(out->detail_json.at("outputRef").as_string());
  EXPECT_TRUE(ref.starts_with("nuvra-connection-execution:sha256:")) << ref;
  // A SHA-256 digest in hex is 64 characters, so the length check leaves no room for anything
  // after it.
  EXPECT_EQ(ref.size(), std::string("nuvra-connection-execution:sha256:").size() + 64);
  EXPECT_EQ(session_.last_tool, "read_issue");
  // The same call with the same output gives the same reference.
  EXPECT_EQ(run(bj::object{{"id", "42"}})->detail_json.at("outputRef"), ref.c_str());
}

// Each case spoils one thing and restores it before the next, so that the expected message can
// only come from that one change. The call count at the end covers the whole series.
TEST_F(ForeignHostTest, ChangesSinceReviewAreRefusedBeforeTheHostIsCalled) {
  const bj::value input = bj::object{{"id", "1"}};
  // Only the re-resolved route is revoked; the pinned one still says active. The refusal shows
  // that the fresh state is consulted.
  current_.grant.status = "revoked";
  EXPECT_EQ(error_of(input),
            "[connection_grant_changed] The foreign-host connection grant has changed.");
  current_ = host_route();
  current_.instance.metadata_json.as_object()["adapterId"] = "adapter-y";
  EXPECT_EQ(error_of(input),
            "[foreign_host_identity_mismatch] The foreign-host execution identity no longer "
            "matches review.");
  current_ = host_route();
  entry_ = catalog_entry();
  // The id no longer matches the one asked for, so the catalog lookup finds nothing.
  entry_.id = "other";
  EXPECT_EQ(error_of(input),
            "[foreign_host_catalog_unavailable] The reviewed foreign-host catalog is unavailable.");
  // A stored contract that differs from the reviewed catalog (now a write, asynchronous, or
  // renamed) is a changed tool schema.
  for (auto change :
       {+[](ca::ForeignHostCapabilityContractV1& c) { c.effect = "write"; },
        +[](ca::ForeignHostCapabilityContractV1& c) { c.operation_mode = "asynchronous"; },
        +[](ca::ForeignHostCapabilityContractV1& c) { c.title = "Renamed"; }}) {
    // The unary plus in the list above turns each captureless lambda into a plain function
    // pointer. Without it the three lambdas have three different types and the braced list has no
    // common element type.
    auto c = contract();
    change(c);
    entry_ = catalog_entry(c);
    EXPECT_EQ(
        error_of(input),
        "[foreign_host_tool_schema_changed] The reviewed foreign-host tool schema has changed.");
  }
  // A catalog whose digest no longer matches its content does not parse.
  entry_ = catalog_entry();
  // The package digest is edited in the JSON, after the catalog digest was computed over '4'. The
  // catalog still has its full shape but contradicts its own digest.
  entry_.metadata_json.as_object()["foreignHostCatalog"].as_object()["packageDigest"] =
      digest_of('9');
  EXPECT_EQ(error_of(input),
            "[foreign_host_catalog_unavailable] The reviewed foreign-host catalog is unavailable.");
  // Counts across the cases above, so one call slipping through anywhere would show here.
  EXPECT_EQ(session_.calls, 0);
}

TEST_F(ForeignHostTest, InputBoundsAndSchema) {
  // {"id":"..."} is 9 bytes around the text.
  const std::string fits(kForeignHostJsonLimit - 9, 'a');
  // One byte past the limit: the 9 bytes around the text plus limit - 8 letters make limit + 1.
  // The shorter text makes exactly the limit.
  const std::string over(kForeignHostJsonLimit - 8, 'a');
  // The size, text and schema failures share this message, so the cases below tell refused from
  // admitted but not which check refused.
  const std::string refused =
      "[foreign_host_input_schema_invalid] The foreign-host input did not match the reviewed "
      "schema.";
  // The text bound (16,384 characters) refuses the long id too; a short one passes the size
  // check and then meets the schema.
  EXPECT_EQ(error_of(bj::object{{"id", over}}), refused);
  // The whole document is now exactly at the size limit, which is allowed. The id itself is still
  // longer than the text bound, and that refuses it.
  EXPECT_EQ(error_of(bj::object{{"id", fits}}), refused);
  // Small enough for the bounds, so the schema decides: a number where a string is required, then
  // a member that the schema does not list.
  EXPECT_EQ(error_of(bj::object{{"id", 5}}), refused);
  EXPECT_EQ(error_of(bj::object{{"id", "1"}, {"extra", true}}), refused);
  EXPECT_EQ(session_.calls, 0);
  // Exactly 16,384 characters is still admitted, so the text bound includes its limit. This is the
  // first input here that reaches the host.
  EXPECT_EQ(error_of(bj::object{{"id", std::string(16'384, 'b')}}), "ok");

  bj::value deep = bj::object{{"id", "x"}};
  bj::value* at = &deep;
  // Puts 17 objects one inside the other below the root, 18 levels of objects in total, which is
  // past the depth allowed.
  for (int i = 0; i < 17; ++i) {
    at->as_object()["n"] = bj::object();
    // Later insertions go into the new child and not into its parent, so the pointer stays valid
    // while the document grows.
    at = &at->as_object()["n"];
  }
  EXPECT_FALSE(check_foreign_host_value_bounds(deep));
  // The literal is 2^53 + 1, which a double cannot hold, so it rounds to 2^53. That lies one above
  // the largest integer a double holds without ambiguity, 2^53 - 1, which the next line accepts.
  EXPECT_FALSE(check_foreign_host_value_bounds(bj::value(9007199254740993.0)));
  EXPECT_TRUE(check_foreign_host_value_bounds(bj::value(9007199254740991)));
}

// These failures come after the call, so they differ from the earlier ones in more than wording:
// the host may already have acted.
TEST_F(ForeignHostTest, OutputIsCheckedAfterTheHostRan) {
  const std::string rejected =
      "[provider_output_schema_invalid] The foreign-host provider output did not match the "
      "reviewed schema.";
  const bj::value input = bj::object{{"id", "1"}};
  // The content fits the schema, so it is the status word that is refused: "ok" is not "success".
  session_.answer = {"ok", bj::object{{"title", "x"}}};
  auto status = run(input);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, rejected);
  // The failure has to be reported as dispatched. A caller that took it for an unsent request
  // could repeat an action the host has already carried out.
  EXPECT_EQ(status.error().dispatch_class, DispatchClass::kDispatched);
  // The title alone satisfies the schema, so the cause of this refusal lies in the items member.
  session_.answer = {"success", host_doc(R"({"title":"x","items":[{"content":[1]}]})")};
  EXPECT_EQ(error_of(input), rejected);
  // The required title is missing.
  session_.answer = {"success", bj::object{{"name", "x"}}};
  EXPECT_EQ(error_of(input), rejected);
}

TEST_F(ForeignHostTest, SessionsByAdapter) {
  const bj::value input = bj::object{{"id", "1"}};
  FakeSession twin(kAdapter);
  // Two sessions answer to the same adapter. The executor refuses instead of picking one, since it
  // cannot tell which of them was reviewed.
  sessions_.list = {&session_, &twin};
  auto two = run(input);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().message.starts_with("[foreign_host_identity_mismatch]"));
  // The choice of session fails before the call, so the failure is marked as not dispatched, in
  // contrast to a bad output.
  EXPECT_EQ(two.error().dispatch_class, DispatchClass::kNotDispatched);
  // An empty list and, further down, no list at all end in the same failure, so the executor has
  // to accept a null pointer here.
  sessions_.list = {};
  EXPECT_TRUE(error_of(input).starts_with("[foreign_host_session_unavailable]"));
  // The probe carries no sessions at all.
  env_.foreign_host_sessions = nullptr;
  EXPECT_TRUE(error_of(input).starts_with("[foreign_host_session_unavailable]"));
}

// The route, the contract and the session are in order in these cases, so the gate is what stands
// between the input and the host.
TEST_F(ForeignHostTest, TheGateAdmitsEachHostCallFirst) {
  const bj::value input = bj::object{{"id", "1"}};
  // The grant was edited in the store after the route was pinned: the re-resolved route still
  // agrees with the pinned one, but not with what the user approved.
  records::ConnectionGrant edited = current_.grant;
  // A label is enough. The grant's id, status and scope still match, and the gate refuses it all
  // the same.
  edited.grantee_label = "someone else";
  stored_grant_ = edited;
  EXPECT_EQ(error_of(input),
            "[connection_grant_changed] The foreign-host connection grant has changed.");
  stored_grant_.reset();
  // No live route for the grant on the host, or two of them.
  live_.clear();
  EXPECT_TRUE(error_of(input).starts_with("[foreign_host_identity_mismatch]"));
  live_ = {live_host(), live_host()};
  // The second session gets its own reference, on the session and on its entry, so both are
  // consistent and distinct. What is wrong is that two of them match one grant.
  live_[1].session_ref = live_[1].entries[0].session_ref = "ref-2";
  EXPECT_TRUE(error_of(input).starts_with("[foreign_host_identity_mismatch]"));
  live_ = {live_host()};
  // A host whose reviewed method manifest is not this build's.
  auto catalog = catalog_of(contract());
  catalog.host_identity.method_manifest_digest = digest_of('3');
  // Computed again after the edit. With the old digest the catalog would not parse, and the
  // manifest comparison would never be reached.
  catalog.catalog_digest = ca::foreign_host_catalog_digest(catalog);
  // The new digest goes to the places that repeat it: the instance, the resource and the live
  // entry. The manifest is then the only thing out of line.
  entry_.metadata_json.as_object()["foreignHostCatalog"] = ca::foreign_host_catalog_to_json(catalog);
  current_.instance.metadata_json.as_object()["catalogDigest"] = catalog.catalog_digest;
  current_.resource->metadata_json.as_object()["catalogDigest"] = catalog.catalog_digest;
  live_[0].entries[0].catalog_digest = catalog.catalog_digest;
  // The pinned route has to move along, or the changed digests would look like a change since
  // review.
  pinned_ = current_;
  EXPECT_TRUE(error_of(input).starts_with("[foreign_host_identity_mismatch]"));
  live_ = {live_host()};
  // Both routes go back to the baseline together, so the next case differs from a good run only in
  // its missing gate.
  pinned_ = current_ = host_route();
  entry_ = catalog_entry();
  // Without a gate nothing is sent.
  env_.foreign_host_gate = nullptr;
  EXPECT_TRUE(error_of(input).starts_with("[foreign_host_session_unavailable]"));
  EXPECT_EQ(session_.calls, 0);
  env_.foreign_host_gate = &gate_;
  // With the gate back, the same input succeeds. The fixture was sound, and the earlier refusals
  // came from the edits.
  EXPECT_EQ(error_of(input), "ok");
  EXPECT_EQ(session_.calls, 1);
}

// The adapter name is compared byte for byte. A capital letter or a trailing space makes another
// adapter, and an empty name does not match a named session.
TEST(ForeignHostSessionAdapter, ExactBytesOnly) {
  EXPECT_TRUE(foreign_host_session_has_adapter("codex", FakeSession("codex")));
  EXPECT_FALSE(foreign_host_session_has_adapter("codex", FakeSession("Codex")));
  EXPECT_FALSE(foreign_host_session_has_adapter("codex", FakeSession("codex ")));
  EXPECT_FALSE(foreign_host_session_has_adapter("", FakeSession("codex")));
}

// Golden keys computed apart from this code (Python's json with sorted keys and SHA-256).
TEST(ForeignHostExecutionKey, GoldenKeysOfTheTwelveKeyDocument) {
  records::ResolvedConnectionRoute route;
  route.connector_id = "foreign-host:codex";
  route.capability_id = "read_issue";
  route.instance.id = "app:codex";
  route.instance.metadata_json = bj::object{{"adapterId", "codex-app-server"}};
  records::ResourceHandle resource;
  resource.id = "external-app:tracker";
  route.resource = resource;
  route.grant.id = "grant-7";
  ForeignHostCapabilityContract tool;
  tool.server_id = "srv";
  tool.tool_id = "read_issue";
  std::string catalog = "sha256:";
  // Thirty-two pairs make the 64 hex digits of a digest.
  for (int i = 0; i < 32; ++i) catalog += "ab";
  tool.tool_schema_digest = "sha256:";
  for (int i = 0; i < 32; ++i) tool.tool_schema_digest += "cd";
  // The value is picked for what serializers disagree on: a letter outside ASCII, a control
  // character, a newline, a quote, a whole number written as 1.0 and a fraction.
  const bj::value output =
      host_doc(R"({"title":"\u00dc\u0001\n\"","n":1.0,"list":[1,0.125,true,null]})");
  // The same members in another order. The key has to stay the same, so the members are sorted
  // before hashing.
  const bj::value reordered =
      host_doc(R"({"list":[1,0.125,true,null],"n":1.0,"title":"\u00dc\u0001\n\""})");
  EXPECT_EQ(*foreign_host_execution_key(route, tool, catalog, output),
            "nuvra-connection-execution:sha256:"
            "e0dd6eda43a25aec020180edff9f5f0940ff0a9c7e7c0bf13847adfdf5160b49");
  EXPECT_EQ(*foreign_host_execution_key(route, tool, catalog, reordered),
            "nuvra-connection-execution:sha256:"
            "e0dd6eda43a25aec020180edff9f5f0940ff0a9c7e7c0bf13847adfdf5160b49");
  auto integer = output;
  // The integer 1 and the double 1.0 are equal as numbers but are written differently, so the key
  // changes. The number's kind has to survive parsing and storage for a key to be reproduced.
  integer.as_object()["n"] = 1;
  EXPECT_EQ(*foreign_host_execution_key(route, tool, catalog, integer),
            "nuvra-connection-execution:sha256:"
            "b355b20a6848848631ca2afc90c6d901a72c4c7c6def90e93be8cda9ad6c73a6");
  auto no_resource = route;
  // A route without a resource still gets a key, and a different one, so the absence itself is
  // part of what is hashed.
  no_resource.resource.reset();
  EXPECT_EQ(*foreign_host_execution_key(no_resource, tool, catalog, output),
            "nuvra-connection-execution:sha256:"
            "bf94aef8d0f4469a24fad0ff8759e5d2f026ae3fe562ded237b9cf7b1f3f61f8");
  auto no_adapter = route;
  // Metadata that is not an object has no adapter id to read. This too gives a key of its own and
  // not a failure.
  no_adapter.instance.metadata_json = bj::array();
  EXPECT_EQ(*foreign_host_execution_key(no_adapter, tool, catalog, output),
            "nuvra-connection-execution:sha256:"
            "5c3a5c37100081e92f618c733ee88c08cc118240cdf4fc646e5126b2da62d299");
}

TEST(ForeignHostSchemas, ValidatorKeywords) {
  // Each row holds a schema, a value and whether the value passes. Several sit right at a bound: 3
  // fails an exclusive maximum of 3, and two items fail a maximum of one.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {R"({"type":"integer","minimum":1,"maximum":3})", "2", true},
      {R"({"type":"integer","exclusiveMaximum":3})", "3", false},
      {R"({"type":"array","items":{"type":"string"},"minItems":1,"uniqueItems":true})",
       R"(["a","a"])", false},
      {R"({"type":"array","items":{"type":"number"},"maxItems":1})", "[1,2]", false},
      {R"({"type":"string","enum":["a","b"]})", R"("b")", true},
      {R"({"type":"integer","const":3})", "4", false},
      {R"({"type":"object","properties":{},"minProperties":1})", "{}", false},
      {R"({"type":"object","properties":{"a":{"type":"number"}},"additionalProperties":false})",
       R"({"a":1,"b":"x"})", false},
  };
  for (const auto& [schema, value, good] : cases) {
    SCOPED_TRACE(schema + " / " + value);
    // The schema has to pass review first. Otherwise a row that expects a refusal could pass
    // because of an unsupported schema and not because of its value.
    ASSERT_TRUE(review_json_schema_node(host_doc(schema)));
    EXPECT_EQ(validate_json_schema_node(host_doc(value), host_doc(schema)).has_value(), good);
  }
  // Type lists, schema-valued additional properties and references are outside the subset.
  for (std::string_view schema :
       {R"({"type":"date"})", R"({"type":["string","null"]})",
        R"({"type":"object","properties":{"a":{"$ref":"#"}}})",
        R"({"type":"object","properties":{},"additionalProperties":{"type":"number"}})"}) {
    // Review refuses these schemas before a value is involved, so the validator does not have to
    // cope with them.
    EXPECT_FALSE(review_json_schema_node(host_doc(std::string(schema)))) << schema;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
