// The foreign host gate over a world of one approved call: each case changes one thing in the
// store, the catalog or the live sessions and names the refusal that must win.
#include "domain/connectors/service/foreign_host_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
namespace ca = connection_actions;

// Builds in memory a world in which one call is admitted, then alters it to check the gate's
// answer. World holds plain records and failure flags, and its gate() wraps them in lambdas that
// read the current values, so a case edits the World and the next call sees the edit. The tables
// pair each change with an expected kind, with -1 for admission. The last test uses the process
// gate in place of a World and relies on no session source having been installed.
const std::string kGateHost(kForeignHostGateHostId);
const std::string kGateAdapter(kForeignHostGateAdapterId);
const std::string kGateResource = "external-app:tracker";
const std::string kGateCapability = "read_issue";

// The single contract uses the same text as capability id and tool id, so the tool maps built
// later send that name to itself. The fixed digests are "sha256:" plus one character repeated 64
// times, which gives them the right form without hashing anything.
ca::ForeignHostCatalogProjectionV1 reviewed_catalog() {
  ca::ForeignHostCapabilityContractV1 c;
  c.capability_id = kGateCapability;
  c.resource_id = kGateResource;
  c.server_id = "srv";
  c.tool_id = kGateCapability;
  c.title = "Read issue";
  c.input_schema = *json::parse(R"({"type":"object"})");
  c.output_schema = *json::parse(R"({"type":"object"})");
  c.effect = "read";
  c.operation_mode = "synchronous";
  c.approval_policy = "none";
  c.tool_schema_digest = "sha256:" + std::string(64, 'd');
  ca::ForeignHostCatalogProjectionV1 catalog;
  catalog.adapter_id = std::string(ca::kForeignHostAdapterId);
  catalog.connection_instance_id = kGateHost;
  catalog.credential_custody = "host_owned_session";
  catalog.host_identity = ca::expected_foreign_host_identity();
  catalog.package_digest = "sha256:" + std::string(64, '4');
  catalog.resources = {{kGateResource, "tracker", "external_app"}};
  catalog.capabilities = {c};
  // Taken last, from the catalog with its other fields filled in; a field changed after this line
  // would not be reflected in the digest.
  catalog.catalog_digest = ca::foreign_host_catalog_digest(catalog);
  return catalog;
}

// The catalog member is initialised before the constructor body runs, and the body copies its
// digest into the host metadata and, through live_session, into the route entry. The three places
// therefore start out equal, and a case breaks the agreement by changing one of them.
struct World {
  ca::ForeignHostCatalogProjectionV1 catalog = reviewed_catalog();
  records::ConnectionInstance host;
  std::vector<records::ResourceHandle> resources;
  std::vector<records::ConnectionGrant> grants;
  std::vector<ForeignHostLiveSession> sessions;
  // A missing flag makes the lookup succeed without a record, while a failure flag makes it return
  // an error. For the host instance the gate answers both with kind 0.
  bool host_missing = false;
  bool connector_missing = false;
  bool host_fails = false, resources_fail = false, grants_fail = false, sessions_fail = false;
  // The source succeeds but has no list, which differs from clearing sessions, where the list
  // exists and is empty.
  bool no_session_list = false;
  // Counts calls to all four store functions, so a test can prove that a refusal came before any
  // read.
  int store_reads = 0;

  World() {
    host.id = kGateHost;
    host.connector_id = kGateAdapter;
    host.source_kind = "foreign_host";
    host.status = "configured";
    // One instance answers both lookups, so its metadata carries the digest the host step compares
    // and the full catalog the later step parses. A case can alter one and leave the other intact.
    host.metadata_json = bj::object{{"catalogDigest", catalog.catalog_digest},
                                    {"foreignHostCatalog", ca::foreign_host_catalog_to_json(catalog)}};
    records::ResourceHandle r;
    r.id = kGateResource;
    r.instance_id = kGateHost;
    resources = {r};
    // The capability id and the scope id hold the same text because the gate demands that they
    // agree with each other and with the catalog's contract.
    records::ConnectionGrant g;
    g.id = "g1";
    g.instance_id = kGateHost;
    g.resource_id = kGateResource;
    g.capability_id = kGateCapability;
    g.scope_kind = "capability";
    g.scope_id = kGateCapability;
    g.status = "active";
    g.created_at = g.updated_at = "2026-12-01T00:00:00Z";
    grants = {g};
    sessions = {live_session("ref-1", "sha256:" + std::string(64, 'e'))};
  }

  // The same two texts go into the session and its entry, so the entry belongs to it. The other
  // fields fit the grant and the catalog, and items is not empty because the identity check asks
  // for that. Calling this again with other texts yields a second complete route.
  ForeignHostLiveSession live_session(std::string ref, std::string endpoint) const {
    ForeignHostRouteEntry e;
    e.state = "ready";
    e.plugin_id = "codex.plugin";
    e.session_ref = ref;
    e.endpoint_identity_digest = endpoint;
    e.capability_id = kGateCapability;
    e.adapter_id = kGateAdapter;
    e.host_id = kGateHost;
    e.grant_id = "g1";
    e.grant_scope_kind = "capability";
    e.grant_scope_id = kGateCapability;
    e.catalog_digest = catalog.catalog_digest;
    e.resource_id = kGateResource;
    e.capability_binding = kGateCapability;
    e.reviewed_tools = {{kGateCapability, kGateCapability}};
    e.offered_tools = {{kGateCapability, kGateCapability}};
    e.items = {"tracker"};
    ForeignHostLiveSession s;
    s.ready = true;
    s.session_ref = ref;
    s.endpoint_identity_digest = endpoint;
    s.entries = {e};
    return s;
  }

  // The lambdas capture this, so the World must outlive the gate, and flags set after this call
  // still take effect.
  ForeignHostGate gate() {
    ForeignHostGateStore store;
    store.get_connection_instance =
        [this](std::string_view id) -> Result<std::optional<records::ConnectionInstance>> {
      ++store_reads;
      // The case loop compares whole errors, so a gate that passed this text on to its caller
      // would fail the test.
      if (host_fails) return fail("数据库已锁定");
      if (host_missing || id != host.id) return std::optional<records::ConnectionInstance>();
      return std::optional(host);
    };
    store.find_connector_instance =
        [this](std::string_view connector) -> Result<std::optional<records::ConnectionInstance>> {
      ++store_reads;
      if (connector_missing || connector != host.connector_id) {
        return std::optional<records::ConnectionInstance>();
      }
      return std::optional(host);
    };
    store.list_connection_resources =
        [this](std::string_view) -> Result<std::vector<records::ResourceHandle>> {
      // The instance id is ignored here and in the grant lookup, so these lists prove nothing
      // about filtering by host.
      ++store_reads;
      if (resources_fail) return fail("disk I/O error");
      return resources;
    };
    store.list_connection_grants =
        [this](std::string_view) -> Result<std::vector<records::ConnectionGrant>> {
      ++store_reads;
      if (grants_fail) return fail("disk I/O error");
      return grants;
    };
    return ForeignHostGate(
        std::move(store), [this]() -> Result<std::optional<std::vector<ForeignHostLiveSession>>> {
          if (sessions_fail) return fail("session source down");
          if (no_session_list) return std::optional<std::vector<ForeignHostLiveSession>>();
          return std::optional(sessions);
        });
  }
};

// Holds the arguments a case may change. The approved digests and the confirmed reference are left
// out because the loop supplies them.
struct Call {
  std::string adapter = kGateAdapter;
  std::string host = kGateHost;
  std::string resource = kGateResource;
  std::string grant = "g1";
  std::string tool = kGateCapability;
};

struct AuthorizeCase {
  std::string name;
  std::function<void(World&, Call&)> change;
  // -1: admitted.
  int kind;
};

// The cases follow the order of the gate's steps, from the fixed ids through the store to the live
// sessions. Each makes a single change, so the expected kind points to the step that refuses.
TEST(ForeignHostGate, AuthorizesOnlyTheCallAsApproved) {
  const std::vector<AuthorizeCase> cases = {
      {"as approved", [](World&, Call&) {}, -1},
      {"adapter in another letter case", [](World&, Call& c) { c.adapter = "Codex-apps"; }, 1},
      {"host id with a trailing space", [](World&, Call& c) { c.host = kGateHost + " "; }, 1},
      {"host instance unreadable", [](World& w, Call&) { w.host_fails = true; }, 0},
      {"no host instance", [](World& w, Call&) { w.host_missing = true; }, 0},
      {"host instance disabled", [](World& w, Call&) { w.host.status = "disabled"; }, 0},
      {"catalog changed on the instance",
       [](World& w, Call&) {
         // Only the copy on the instance changes. The embedded catalog and the approved digest
         // keep the old value, so the host step refuses before resources or grants are read.
         w.host.metadata_json.as_object()["catalogDigest"] = "sha256:" + std::string(64, '0');
       },
       1},
      {"resources unreadable", [](World& w, Call&) { w.resources_fail = true; }, 0},
      {"resource not among the host's", [](World& w, Call&) { w.resources.clear(); }, 1},
      {"grants unreadable", [](World& w, Call&) { w.grants_fail = true; }, 0},
      {"grant id not among the host's", [](World&, Call& c) { c.grant = "g2"; }, 2},
      {"grant edited since approval",
       [](World& w, Call&) { w.grants[0].grantee_label = "someone else"; }, 3},
      {"no codex-apps connection", [](World& w, Call&) { w.connector_missing = true; }, 0},
      {"no catalog on the connection",
       [](World& w, Call&) { w.host.metadata_json.as_object().erase("foreignHostCatalog"); }, 1},
      {"tool the catalog does not name", [](World&, Call& c) { c.tool = "issue.write"; }, 1},
      {"session source down", [](World& w, Call&) { w.sessions_fail = true; }, 0},
      {"no live session", [](World& w, Call&) { w.sessions.clear(); }, 1},
      {"no session list", [](World& w, Call&) { w.no_session_list = true; }, 1},
      {"two sessions offer the route",
       [](World& w, Call&) {
         // The added session differs only in its reference and endpoint, so both entries qualify,
         // the count reaches 2 and the call is refused, though either session alone would admit
         // it.
         w.sessions.push_back(w.live_session("ref-2", "sha256:" + std::string(64, 'f')));
       },
       1},
      {"session not ready", [](World& w, Call&) { w.sessions[0].ready = false; }, 1},
      {"session without its endpoint identity",
       [](World& w, Call&) { w.sessions[0].endpoint_identity_digest.reset(); }, 1},
      {"entry of another session",
       [](World& w, Call&) { w.sessions[0].entries[0].session_ref = "ref-9"; }, 1},
      {"host now offers another tool",
       [](World& w, Call&) { w.sessions[0].entries[0].offered_tools[kGateCapability] = "x"; }, 1},
      {"entry without a capability binding",
       [](World& w, Call&) { w.sessions[0].entries[0].capability_binding.reset(); }, 1},
  };
  for (const AuthorizeCase& c : cases) {
    // A fresh World for each case keeps one change from leaking into the next.
    World w;
    Call call;
    // What the user approved: the grant and catalog as they stood before the change.
    const std::string approved_grant = records::connection_grant_digest(w.grants[0]);
    const std::string approved_catalog = w.catalog.catalog_digest;
    // Must come after the two digests are taken. With the edited label, the gate computes a new
    // grant digest while approved_grant keeps the old one, which gives kind 3; taken afterwards,
    // both would be equal and the edit would pass unnoticed.
    c.change(w, call);
    auto out = w.gate().authorize_foreign_host_tool_call(call.adapter, call.host, call.resource,
                                                         call.grant, approved_grant,
                                                         approved_catalog, call.tool, "confirm-7");
    if (c.kind < 0) {
      // The streamed text is evaluated only when the assertion fails, so error() is not read on an
      // admitted call.
      ASSERT_TRUE(out) << c.name << ": " << out.error().code;
      EXPECT_EQ(*out, "confirm-7") << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), foreign_host_gate_error(static_cast<std::uint8_t>(c.kind))) << c.name;
    }
  }
}

// The digest is computed after the edit, so the grant counts as unchanged and the kind 3 step
// passes. Capability and scope move together, which keeps the grant consistent in itself; the
// refusal comes from comparing it with the capability of the contract found for this resource and
// tool.
TEST(ForeignHostGate, GrantScopedToAnotherCapabilityIsAnIdentityMismatch) {
  World w;
  w.grants[0].capability_id = "other_capability";
  w.grants[0].scope_id = "other_capability";
  auto out = w.gate().authorize_foreign_host_tool_call(
      kGateAdapter, kGateHost, kGateResource, "g1", records::connection_grant_digest(w.grants[0]),
      w.catalog.catalog_digest, kGateCapability, "r");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "foreign_host_identity_mismatch");
}

// One call has an adapter id short of its last letter, the other a host id with a trailing space.
// The empty digests passed to the first do not matter, since it returns before any digest is
// compared. The zero count bears on that call, as the identity check uses no store function at
// all.
TEST(ForeignHostGate, WrongHostIsRefusedWithoutTouchingTheStore) {
  World w;
  auto gate = w.gate();
  EXPECT_EQ(gate.authorize_foreign_host_tool_call("codex-app", kGateHost, kGateResource, "g1", "", "",
                                                  "t", "r")
                .error()
                .kind,
            1);
  EXPECT_EQ(gate.verify_foreign_host_identity(kGateAdapter, kGateHost + " ",
                                              ca::expected_foreign_host_identity()
                                                  .method_manifest_digest)
                .error()
                .kind,
            1);
  EXPECT_EQ(w.store_reads, 0);
}

TEST(ForeignHostGate, ErrorTexts) {
  // Indexed by kind in the loop below, so the order must stay 0 to 3.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"foreign_host_session_unavailable", "foreign host session is unavailable"},
      {"foreign_host_identity_mismatch", "foreign host identity does not match"},
      {"connection_grant_required", "an active connection grant is required"},
      {"connection_grant_changed", "the connection grant changed"}};
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    EXPECT_EQ(foreign_host_gate_error(kind).code, texts[kind].first);
    EXPECT_EQ(foreign_host_gate_error(kind).message, texts[kind].second);
    EXPECT_EQ(foreign_host_gate_error(kind).kind, kind);
  }
}

// The change also receives the manifest digest, because that is an argument of the check and not
// part of the World.
struct VerifyCase {
  std::string name;
  std::function<void(World&, std::string&)> change;
  int kind;
};

TEST(ForeignHostGate, VerifiesTheHostAgainstTheReviewedIdentity) {
  const std::vector<VerifyCase> cases = {
      {"one ready route", [](World&, std::string&) {}, -1},
      {"manifest digest one character off", [](World&, std::string& m) { m.back() ^= 1; }, 1},
      {"session source down", [](World& w, std::string&) { w.sessions_fail = true; }, 0},
      {"no session list", [](World& w, std::string&) { w.no_session_list = true; }, 1},
      {"no session", [](World& w, std::string&) { w.sessions.clear(); }, 1},
      {"entry offers nothing",
       [](World& w, std::string&) { w.sessions[0].entries[0].items.clear(); }, 1},
      {"entry catalog digest in upper case",
       [](World& w, std::string&) {
         // Still 64 hexadecimal digits, but in the wrong case. The identity check has no approved
         // digest to compare with, so the form test alone refuses this entry.
         w.sessions[0].entries[0].catalog_digest = "sha256:" + std::string(64, 'A');
       },
       1},
      // Missing identity texts count as empty here, so empty entry texts still belong.
      {"session and entry without identity texts",
       [](World& w, std::string&) {
         // The absent session texts are read as empty and equal the cleared entry texts, so the
         // count is 1. Tool authorization would skip the same session, because it requires both
         // texts to be present.
         w.sessions[0].session_ref.reset();
         w.sessions[0].endpoint_identity_digest.reset();
         w.sessions[0].entries[0].session_ref.clear();
         w.sessions[0].entries[0].endpoint_identity_digest.clear();
       },
       -1},
      {"a second ready session",
       [](World& w, std::string&) {
         // Qualifying entries are summed across sessions, and 1 + 1 = 2 is refused.
         w.sessions.push_back(w.live_session("ref-2", "sha256:" + std::string(64, 'f')));
       },
       1},
      {"the second session not ready",
       [](World& w, std::string&) {
         w.sessions.push_back(w.live_session("ref-2", "sha256:" + std::string(64, 'f')));
         // Were it ready, this session would raise the count to 2; it is skipped, and the count
         // stays at 1.
         w.sessions[1].ready = false;
       },
       -1},
  };
  for (const VerifyCase& c : cases) {
    World w;
    // A copy the case can modify. Flipping the lowest bit of the last character, which turns '0'
    // into '1' for example, keeps the length and changes the text.
    std::string manifest = ca::expected_foreign_host_identity().method_manifest_digest;
    c.change(w, manifest);
    auto out = w.gate().verify_foreign_host_identity(kGateAdapter, kGateHost, manifest);
    if (c.kind < 0) {
      EXPECT_TRUE(out) << c.name << ": " << out.error().code;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().kind, c.kind) << c.name;
    }
  }
}

// Each negative check departs from the matching set in one respect: plugin, capability, state,
// adapter or session.
TEST(ForeignHostGate, RouteMatchesItsOwnSessionOnly) {
  World w;
  // These refer into w.sessions, so adding to that vector while they are in use could leave them
  // dangling. The altered entries below are copies for the same reason that the original must stay
  // a match.
  const ForeignHostLiveSession& session = w.sessions[0];
  const ForeignHostRouteEntry& entry = session.entries[0];
  EXPECT_TRUE(foreign_host_route_matches(entry, "codex.plugin", kGateCapability, session));
  EXPECT_FALSE(foreign_host_route_matches(entry, "codex.plugin ", kGateCapability, session));
  EXPECT_FALSE(foreign_host_route_matches(entry, "codex.plugin", "write_issue", session));
  ForeignHostRouteEntry stale = entry;
  stale.state = "stale";
  EXPECT_FALSE(foreign_host_route_matches(stale, "codex.plugin", kGateCapability, session));
  ForeignHostRouteEntry other_host = entry;
  other_host.adapter_id = "codex-app-server";
  EXPECT_FALSE(foreign_host_route_matches(other_host, "codex.plugin", kGateCapability, session));
  // Shares the endpoint digest and differs only in its reference, which shows that one equal
  // identity text is not enough.
  ForeignHostLiveSession other = w.live_session("ref-2", *session.endpoint_identity_digest);
  EXPECT_FALSE(foreign_host_route_matches(entry, "codex.plugin", kGateCapability, other));
}

// The process gate and its session source are shared by the whole test binary, so a test that
// installs a source would affect this one. The ids and the manifest digest are correct here, so
// the refusal comes from an empty session list with zero matches, which is kind 1 and not kind 0.
TEST(ForeignHostGate, TheProcessGateAdmitsNoCallWithoutALiveHost) {
  // The desktop binds no Codex app-server: nothing is ever live to run a call.
  auto out = process_foreign_host_gate()->verify_foreign_host_identity(
      kGateAdapter, kGateHost, ca::expected_foreign_host_identity().method_manifest_digest);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "foreign_host_identity_mismatch");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
