// Session registry admission and leases, the line transport's bounds, and the closed endpoint.
#include "domain/foreign_hosts/session_registry.h"

#include <gtest/gtest.h>

#include "domain/foreign_hosts/codex_wire.h"
#include "domain/foreign_hosts/foreign_host_test_support.h"
#include "domain/foreign_hosts/session_endpoint.h"
#include "utils/hash.h"

namespace nuvra::domain::foreign_hosts {
namespace {

using testing::AllowingVerifier;
using testing::MemoryBinding;
using testing::MemoryChannel;

// Exercises the registry from admission to an open transport, then the execution binding digest,
// the line transport's limits and the closed endpoint's answers. The fixture registers "session-1"
// before each of its tests and builds one valid request per purpose, which a test then spoils in a
// single field. The verifier and the binding are shared with the registry, so a test can change
// the current grant or count opened channels from outside.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = registry_.open_foreign_host_session("session-1", binding_);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(registry_.register_foreign_host_session(opened->first, opened->second));
    EXPECT_EQ(opened->first, sha256_text("session-1"));
  }

  ForeignHostAdmissionRequest discovery(std::string ref = "session-1") {
    return {
        std::move(ref), "route-1",
        "snapshot-1",   CatalogDiscoveryPurpose{"codex-apps", "instance", sha256_text("m"), true},
        std::nullopt,   now() + std::chrono::seconds(15)};
  }
  // Starts from the discovery request and replaces only the purpose and the grant, so route,
  // snapshot and expiry stay valid and a refusal comes from the grant.
  ForeignHostAdmissionRequest execution(std::optional<std::string> grant) {
    auto r = discovery();
    r.purpose =
        CapabilityExecutionPurpose{"codex-apps",     "instance",       "res",           "grant-1",
                                   sha256_text("g"), sha256_text("c"), sha256_text("t")};
    r.execution_grant_digest = std::move(grant);
    return r;
  }

  std::shared_ptr<AllowingVerifier> verifier_ = std::make_shared<AllowingVerifier>();
  std::shared_ptr<MemoryBinding> binding_ = std::make_shared<MemoryBinding>();
  // Must stay below verifier_: members are initialized in declaration order, and the registry
  // copies that pointer.
  ForeignHostSessionRegistry registry_{verifier_};
};

// Folds both outcomes into one string, so an unexpected lease or error shows up by name in the
// failed comparison.
std::string code_of(const ForeignHostResult<std::shared_ptr<ForeignHostLease>>& r) {
  return r ? "<lease>" : r.error().code;
}

TEST_F(RegistryTest, AdmissionRules) {
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(discovery())), "<lease>");
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(discovery("never-registered"))),
            "foreign_host_session_unavailable");
  auto spaced = discovery();
  // The blank is byte 32, one below the lowest that is_visible_text accepts.
  spaced.route = "route 1";
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(spaced)),
            "foreign_host_identity_mismatch");
  auto tool_call = discovery();
  std::get<CatalogDiscoveryPurpose>(tool_call.purpose).no_tool_call = false;
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(tool_call)),
            "foreign_host_identity_mismatch");
  auto bad_digest = discovery();
  // Visible text but no digest, so this shows the manifest field is held to the stricter check.
  std::get<CatalogDiscoveryPurpose>(bad_digest.purpose).catalog_method_manifest_digest = "sha256:X";
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(bad_digest)),
            "foreign_host_identity_mismatch");
  // An absent grant passes the shape checks, so the answer names the grant and not the identity.
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(execution(std::nullopt))),
            "connection_grant_required");
  // A well-formed digest that is not the current grant also gets past the shape checks and is
  // refused later, as changed.
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(execution(sha256_text("old")))),
            "connection_grant_changed");
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(execution(verifier_->grant))), "<lease>");
}

TEST_F(RegistryTest, ALeaseOpensOneTransportBeforeItExpires) {
  ForeignHostTransportOpener opener(*registry_.admit_foreign_host_dispatch(discovery()));
  EXPECT_TRUE(open_foreign_host_transport(opener, {}));
  // The first call emptied the opener, so the second finds no lease and the binding's open count
  // stays at 1.
  EXPECT_EQ(open_foreign_host_transport(opener, {}).error().code,
            "foreign_host_session_unavailable");
  EXPECT_EQ(binding_->opens, 1);

  auto expiring = discovery();
  // Admission still grants this lease; by the time it is opened, now() is no longer earlier than
  // expires_at.
  expiring.expires_at = now();
  ForeignHostTransportOpener late(*registry_.admit_foreign_host_dispatch(expiring));
  EXPECT_EQ(open_foreign_host_transport(late, {}).error().code, "foreign_host_session_unavailable");
  EXPECT_EQ(binding_->opens, 1);

  // An execution lease re-checks its grant when it is used.
  ForeignHostTransportOpener exec(
      *registry_.admit_foreign_host_dispatch(execution(verifier_->grant)));
  // Rotates the grant between admission and use, the gap that the second check covers.
  verifier_->grant = sha256_text("rotated");
  // The check itself fails with connection_grant_changed, which the opening step reports as an
  // unavailable session.
  EXPECT_EQ(open_foreign_host_transport(exec, {}).error().code, "foreign_host_session_unavailable");
}

TEST_F(RegistryTest, ASecondSessionUnderTheReferenceClosesTheFirst) {
  // Taken before the replacement, so it holds the first entry and can show what happens to leases
  // already given out.
  auto lease = *registry_.admit_foreign_host_dispatch(discovery());
  EXPECT_EQ(registry_.open_session_identity("session-1"), binding_->identity());
  auto again = registry_.open_foreign_host_session("session-1", binding_);
  ASSERT_TRUE(registry_.register_foreign_host_session(again->first, again->second));
  EXPECT_TRUE(lease->entry->closed());
  // This lease is neither consumed nor expired; only its closed entry stops it.
  ForeignHostTransportOpener opener(lease);
  EXPECT_EQ(open_foreign_host_transport(opener, {}).error().code,
            "foreign_host_session_unavailable");
  // The closed first entry cannot be put back, even under its own key.
  EXPECT_EQ(registry_.register_foreign_host_session(again->first, lease->entry).error().code,
            "foreign_host_session_unavailable");
  registry_.close_foreign_host_session("session-1");
  // Blanks make this an invalid identifier, so the call returns before it looks at the map.
  registry_.close_foreign_host_session("not a reference");
  // A closed session has no identity to show.
  EXPECT_EQ(registry_.open_session_identity("session-1"), std::nullopt);
  EXPECT_EQ(registry_.open_session_identity("not a reference"), std::nullopt);
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(discovery())),
            "foreign_host_session_unavailable");
  // None of these texts is a digest, so `expected` fails its own check before it is compared with
  // the binding.
  EXPECT_EQ(
      registry_.restore_foreign_host_session("session-1", {"v", "x", "y"}, binding_).error().code,
      "foreign_host_identity_mismatch");
  // Closing does not retire the reference: restore creates a fresh entry under the same key, and
  // admission works again.
  ASSERT_TRUE(
      registry_.restore_foreign_host_session("session-1", testing::test_identity(), binding_));
  EXPECT_EQ(code_of(registry_.admit_foreign_host_dispatch(discovery())), "<lease>");
}

TEST(ExecutionBinding, DigestOfTheCompactBindingInKeyOrder) {
  ForeignHostExecutionBinding b;
  b.schema_version = 7;  // always written as 1
  b.purpose_digest = "p";
  b.opaque_ref_digest = "o";
  b.endpoint_identity_digest = "e";
  b.host_identity_digest = "h";
  b.run_id = "run-1";
  b.workspace_snapshot_ref = "ws";
  b.expires_at = "2026-12-31T00:00:00Z";
  const std::string without_grant =
      R"({"schemaVersion":1,"purposeDigest":"p","opaqueRefDigest":"o","endpointIdentityDigest":"e",)"
      R"("hostIdentityDigest":"h","runId":"run-1","workspaceSnapshotRef":"ws",)"
      R"("executionGrantDigest":null,"expiresAt":"2026-12-31T00:00:00Z"})";
  EXPECT_EQ(foreign_host_execution_binding_digest(b), sha256_text(without_grant));
  b.execution_grant_digest = "g";
  const std::string with_grant =
      R"({"schemaVersion":1,"purposeDigest":"p","opaqueRefDigest":"o","endpointIdentityDigest":"e",)"
      R"("hostIdentityDigest":"h","runId":"run-1","workspaceSnapshotRef":"ws",)"
      R"("executionGrantDigest":"g","expiresAt":"2026-12-31T00:00:00Z"})";
  EXPECT_EQ(foreign_host_execution_binding_digest(b), sha256_text(with_grant));
  // 7 characters of "sha256:" plus 64 hexadecimal digits.
  EXPECT_EQ(sha256_text(with_grant).size(), 71u);
}

TEST(LineTransport, LineBoundsAndDeadlines) {
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Builds a new transport for each input, so a failed read cannot affect the next case.
  auto read = [&](std::string input) {
    ForeignHostLineTransport t(std::make_unique<MemoryChannel>(std::move(input)), later);
    return t.read_line(later);
  };
  auto fits = read(std::string(65536, 'a') + "\n");
  // Two layers: the outer result tells success from failure, the inner optional a line from the
  // end of input.
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ((*fits)->size(), 65536u);
  // The limit of 65536 bytes does not count the newline, so one more byte of text fails.
  EXPECT_FALSE(read(std::string(65537, 'a') + "\n"));
  // Input that ends inside a line is a failure, while input that ends after a complete line reads
  // as nullopt, as the next case shows.
  EXPECT_FALSE(read("partial"));
  ForeignHostLineTransport two(std::make_unique<MemoryChannel>("one\n"), later);
  EXPECT_EQ(**two.read_line(later), "one");
  EXPECT_EQ(*two.read_line(later), std::nullopt);

  auto written = std::make_shared<std::string>();
  // The transport's own deadline is a second in the past, and the later deadline given to the call
  // does not extend it; the empty `written` shows that nothing reached the channel.
  ForeignHostLineTransport expired(std::make_unique<MemoryChannel>("", false, written),
                                   std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(expired.write_line("x\n", later).error().message, kTransportUnavailable);
  EXPECT_TRUE(written->empty());
  ForeignHostLineTransport shut(std::make_unique<MemoryChannel>("x\n"), later);
  EXPECT_TRUE(shut.shut_down());
  // A line is still waiting in the channel, yet reading fails after the shutdown.
  EXPECT_FALSE(shut.read_line(later));
  EXPECT_FALSE(shut.write_line("x\n", later));
}

TEST(SessionEndpoint, TheClosedEndpointAnswersByIdentity) {
  const auto pinned = pinned_codex_identity();
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes; as a plain C string the text would end after
  // "initialize".
  EXPECT_EQ(pinned.method_manifest_digest,
            sha256_text("initialize\0initialized\0thread/start\0app/installed\0app/read\0"
                        "mcpServerStatus/list"s));
  EXPECT_EQ(pinned.protocol_schema_digest, sha256_text("codex-app-server-jsonrpc-v1"));
  EXPECT_EQ(pinned.executable_digest, "sha256:" + std::string(64, '0'));
  ClosedCodexSessionEndpoint endpoint;
  auto answer = [](EndpointResult r) { return std::get<EndpointAnswer>(r); };
  EXPECT_EQ(answer(endpoint.connect_host(pinned)).code, "foreign_host_session_unavailable");
  EXPECT_FALSE(answer(endpoint.connect_host(pinned)).mismatch);
  auto other = pinned;
  // One differing field is enough, since the identity is compared as a whole.
  other.cli_version = "0.149.2";
  EXPECT_TRUE(answer(endpoint.connect_host(other)).mismatch);
  const std::string ref = sha256_text("r");
  EXPECT_FALSE(answer(endpoint.restore_host(ref, pinned)).mismatch);
  // A valid session identifier, but restore also wants a digest.
  EXPECT_TRUE(answer(endpoint.restore_host("session-1", pinned)).mismatch);
  std::string upper = ref;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // toupper changed the prefix too; putting it back leaves the upper-case hexadecimal letters as
  // the only reason for the refusal.
  upper.replace(0, 7, "sha256:");
  EXPECT_TRUE(answer(endpoint.restore_host(upper, pinned)).mismatch);
}

}  // namespace
}  // namespace nuvra::domain::foreign_hosts
