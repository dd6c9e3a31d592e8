// Workspace profile compilation: normalisation rules, the fold, the refusals and the digest,
// which the test recomputes from its canonical input.
#include "domain/execution/execution_workspace_profile.h"

#include <gtest/gtest.h>

#include "utils/hash.h"

namespace nuvra::domain::execution {
namespace {

namespace el = execution_ledger;

// Checks the profile compiler through its public functions, starting from small valid inputs. The
// input and layer helpers build a request that compiles once it has a layer, and error_of turns
// the outcome into text. The tests then cover the fold, each refusal code, host normalisation, the
// digest against hand-written JSON, and the binding check that runs ahead of compilation.
ExecutionWorkspaceProfileCompileInput input(std::vector<ExecutionWorkspacePolicyLayer> layers) {
  ExecutionWorkspaceProfileCompileInput in;
  in.project_id = "p1";
  in.workspace_kind = el::RunWorkspaceKind::kRunWorktree;
  in.storage_mode = el::RunWorkspaceStorageMode::kNuvraManaged;
  in.continuity = ExecutionWorkspaceContinuity::kRunDurable;
  in.cleanup_policy = el::RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
  in.policy_layers = std::move(layers);
  return in;
}

// Fills only the capability lists. The other kinds stay empty, which is valid and simply allows
// nothing.
ExecutionWorkspacePolicyLayer layer(std::string source, std::vector<std::string> allowed = {},
                                    std::vector<std::string> denied = {}) {
  ExecutionWorkspacePolicyLayer l;
  l.source_ref = std::move(source);
  l.allowed_capability_refs = std::move(allowed);
  l.denied_capability_refs = std::move(denied);
  return l;
}

// The "<ok>" marker lets accepted and refused inputs be compared with the same kind of
// expectation.
std::string error_of(ExecutionWorkspaceProfileCompileInput in) {
  auto p = compile_execution_workspace_profile(std::move(in));
  return p ? "<ok>" : p.error().text();
}

// The cases cover duplicates with a denial, a plain intersection, a layer that allows nothing, a
// denial in a later layer and trimming. In the second, {a, b} and {b, c} share only b.
TEST(ExecutionWorkspaceProfile, FoldIsTheIntersectionOfAllowedMinusTheUnionOfDenied) {
  struct Case {
    std::vector<ExecutionWorkspacePolicyLayer> layers;
    std::vector<std::string> allowed;
  } cases[] = {
      {{layer("role:r", {"b", "a", "a"}, {"b"})}, {"a"}},
      {{layer("role:r", {"a", "b"}), layer("project:p", {"b", "c"})}, {"b"}},
      {{layer("role:r", {"a", "b"}), layer("project:p", {})}, {}},
      {{layer("role:r", {"a", "b"}), layer("project:p", {"a", "b"}, {"a"})}, {"b"}},
      {{layer("role:r", {" x.y:z_1 "})}, {"x.y:z_1"}},
  };
  for (const Case& c : cases) {
    auto p = compile_execution_workspace_profile(input(c.layers));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->allowed_capability_refs, c.allowed);
  }
}

TEST(ExecutionWorkspaceProfile, EachRuleRefusesWithItsOwnCode) {
  // Each case changes one valid input, so the reported code comes from that change alone.
  auto with = [](auto change) {
    auto in = input({layer("role:r")});
    change(in);
    return error_of(std::move(in));
  };
  EXPECT_EQ(with([](auto& in) { in.project_id = "  p1  "; }), "<ok>");
  EXPECT_EQ(with([](auto& in) { in.project_id = "p 1"; }),
            "workspace_profile_unavailable:invalid_project_id");
  // 181 bytes is one over the limit; the 180-byte id below is the longest accepted.
  EXPECT_EQ(with([](auto& in) { in.project_id = std::string(181, 'a'); }),
            "workspace_profile_unavailable:invalid_project_id");
  EXPECT_EQ(with([](auto& in) { in.project_id = std::string(180, 'a'); }), "<ok>");
  EXPECT_EQ(with([](auto& in) { in.company_role_id = "role#1"; }),
            "workspace_profile_unavailable:invalid_company_role_id");
  // User-owned storage accepts only the do-not-delete cleanup policy, so even kKeep is a conflict.
  EXPECT_EQ(with([](auto& in) {
              in.storage_mode = el::RunWorkspaceStorageMode::kUserOwned;
              in.cleanup_policy = el::RunWorkspaceCleanupPolicy::kKeep;
            }),
            "workspace_profile_policy_conflict:user_owned_cleanup");
  EXPECT_EQ(with([](auto& in) { in.policy_layers.clear(); }),
            "workspace_profile_unavailable:policy_unresolved");
  // In turn: an upper-case scheme, an empty scheme, an empty value, a space in the value, and no
  // colon at all.
  for (const char* bad : {"Role:r", ":r", "role:", "role:a b", "role"}) {
    EXPECT_EQ(with([&](auto& in) { in.policy_layers[0].source_ref = bad; }),
              "workspace_profile_unavailable:invalid_source_ref")
        << bad;
  }
  // The value after the colon follows the wider identifier rule, so upper case, "/" and "@" pass
  // there though not in the scheme.
  EXPECT_EQ(with([](auto& in) { in.policy_layers[0].source_ref = "role:Team/A@x"; }), "<ok>");
  EXPECT_EQ(with([](auto& in) { in.policy_layers[0].allowed_capability_refs = {"Chat.turn"}; }),
            "workspace_profile_unavailable:invalid_capability_ref");
  // Denied entries are validated like allowed ones; a malformed denial stops the compile instead
  // of being ignored.
  EXPECT_EQ(with([](auto& in) { in.policy_layers[0].denied_capability_refs = {"a b"}; }),
            "workspace_profile_unavailable:invalid_capability_ref");
  EXPECT_EQ(with([](auto& in) { in.policy_layers[0].allowed_command_policy_ids = {"Git"}; }),
            "workspace_profile_unavailable:invalid_command_policy_id");
  EXPECT_EQ(with([](auto& in) { in.policy_layers[0].allowed_connection_grant_refs = {"grant"}; }),
            "workspace_profile_unavailable:invalid_connection_grant_ref");
  // A host entry carries no URL scheme: the slashes are refused.
  EXPECT_EQ(with([](auto& in) {
              in.policy_layers[0].allowed_egress_hosts = {"https://api.example.com"};
            }),
            "workspace_profile_unavailable:invalid_egress_host");
  // An underscore is valid in tokens and identifiers but not in hosts.
  EXPECT_EQ(with([](auto& in) { in.policy_layers[0].allowed_egress_hosts = {"a_b.com"}; }),
            "workspace_profile_unavailable:invalid_egress_host");
}

TEST(ExecutionWorkspaceProfile, HostsAreLowerCasedAndBracketedLiteralsAccepted) {
  auto in = input({layer("role:r")});
  in.policy_layers[0].allowed_egress_hosts = {"API.Example.COM:8443", "[::1]:8080"};
  auto p = compile_execution_workspace_profile(in);
  ASSERT_TRUE(p) << p.error().text();
  // The result is in byte order, not input order: "[" sorts before "a".
  EXPECT_EQ(p->allowed_egress_hosts,
            (std::vector<std::string>{"[::1]:8080", "api.example.com:8443"}));
}

TEST(ExecutionWorkspaceProfile, DigestCoversTheCanonicalInputInItsFixedOrder) {
  auto a = layer("role:r", {"chat.turn", "fs.read"});
  a.allowed_command_policy_ids = {"git.read", "fs.write"};
  a.allowed_connection_grant_refs = {"grant:g1"};
  a.allowed_egress_hosts = {"api.example.com"};
  // Both layers allow the same two capabilities, and the denied "net" was already outside the
  // intersection. Both also allow the same two commands, but the denial of "fs.write" leaves only
  // "git.read".
  auto b = layer("project:p1", {"fs.read", "chat.turn", "net"}, {"net"});
  b.allowed_command_policy_ids = {"fs.write", "git.read"};
  b.denied_command_policy_ids = {"fs.write"};
  b.allowed_connection_grant_refs = {"grant:g1"};
  b.allowed_egress_hosts = {"api.example.com"};
  b.redaction = ExecutionWorkspaceRedactionLevel::kOpaqueRefsOnly;
  auto p = compile_execution_workspace_profile(input({a, b}));
  ASSERT_TRUE(p) << p.error().text();
  // Written out by hand so that a change to member order, spacing or enum text in digest_input
  // shows up here. Source references appear sorted, with "project:p1" ahead of "role:r" although
  // the layers were passed the other way round.
  const std::string canonical =
      R"({"schemaVersion":1,"sourceRefs":["project:p1","role:r"],"projectId":"p1",)"
      R"("companyRoleId":null,"workspaceKind":"run_worktree","storageMode":"nuvra_managed",)"
      R"("continuity":"run_durable","allowedCapabilityRefs":["chat.turn","fs.read"],)"
      R"("allowedCommandPolicyIds":["git.read"],"allowedConnectionGrantRefs":["grant:g1"],)"
      R"("allowedEgressHosts":["api.example.com"],"contextVisibility":"project",)"
      R"("cleanupPolicy":"review_before_delete","redaction":"metadata_only",)"
      R"("redactionLevel":"opaque_refs_only"})";
  const std::string hex = sha256_hex_of_bytes(canonical);
  EXPECT_EQ(p->profile_digest, "sha256:" + hex);
  EXPECT_EQ(p->profile_ref, "workspace_profile:sha256:" + hex.substr(0, 24));
  // The prefix "workspace_profile:sha256:" has 25 characters, and 24 hex digits follow.
  EXPECT_EQ(p->profile_ref.size(), 49u);
  EXPECT_EQ(p->redaction_level, ExecutionWorkspaceRedactionLevel::kOpaqueRefsOnly);

  // Order of layers and of entries never changes the digest; a role id does.
  std::reverse(a.allowed_capability_refs.begin(), a.allowed_capability_refs.end());
  auto swapped = compile_execution_workspace_profile(input({b, a}));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->profile_digest, p->profile_digest);
  auto with_role = input({a, b});
  // The role alters two digest members: companyRoleId is no longer null and contextVisibility
  // becomes "project_and_role".
  with_role.company_role_id = "role-1";
  auto role = compile_execution_workspace_profile(with_role);
  ASSERT_TRUE(role);
  EXPECT_EQ(role->context_visibility, ExecutionWorkspaceContextVisibility::kProjectAndRole);
  EXPECT_NE(role->profile_digest, p->profile_digest);
}

TEST(ExecutionWorkspaceProfile, ABindingThatDisagreesIsRefusedBeforeCompiling) {
  el::RunWorkspaceBindingRequest binding;
  binding.project_id = "p1";
  binding.workspace_kind = el::RunWorkspaceKind::kRunWorktree;
  binding.storage_mode = el::RunWorkspaceStorageMode::kNuvraManaged;
  binding.cleanup_policy = el::RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
  // The layer list is left empty on purpose, so that compiling would fail with a different code
  // from the binding check.
  auto in = input({});
  // Refused for the mismatch although the empty layer list would fail too.
  in.cleanup_policy = el::RunWorkspaceCleanupPolicy::kKeep;
  EXPECT_EQ(check_run_workspace_binding_profile(binding, in).error().text(),
            "workspace_profile_policy_conflict:binding_mismatch");
  // With the policies agreeing again the check passes, and the failure now comes from the compile
  // step.
  in.cleanup_policy = el::RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
  EXPECT_EQ(check_run_workspace_binding_profile(binding, in).error().text(),
            "workspace_profile_unavailable:policy_unresolved");
}

}  // namespace
}  // namespace nuvra::domain::execution
