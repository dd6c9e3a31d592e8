// Run workspace bindings on a real app.db: lenient reading of stored rows, the registration with
// its managed folder and manifest, path normalisation and path segments.
#include "domain/execution_ledger/run_workspace_bindings.h"

#include <gtest/gtest.h>

#include "domain/execution_ledger/run_test_fixture.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::domain::execution_ledger {
namespace {

class RunWorkspaceBindingsTest : public RunFixture {
 protected:
  void insert_raw(std::string_view run_id, std::string_view mode, std::string_view cleanup,
                  std::string_view policy_ids) {
    auto st = db_.prepare(
        "INSERT INTO run_workspace_bindings (run_id, project_id, workspace_kind, path, "
        "storage_mode, cleanup_policy, created_by, redaction, created_at, updated_at, "
        "execution_workspace_policy_ids_json) VALUES (?1, NULL, 'Project_root', '/w', ?2, ?3, "
        "'test', 'internal_no_export', 't0', 't1', ?4)");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_TRUE(st->bind_text(1, run_id));
    ASSERT_TRUE(st->bind_text(2, mode));
    ASSERT_TRUE(st->bind_text(3, cleanup));
    ASSERT_TRUE(st->bind_text(4, policy_ids));
    ASSERT_TRUE(st->run());
  }
  RunWorkspaceBinding load(std::string_view run_id) {
    auto found = load_run_workspace_binding(run_id);
    EXPECT_TRUE(found.has_value() && found->has_value())
        << (found ? "missing" : found.error().text());
    return found && *found ? **found : RunWorkspaceBinding{};
  }
};

TEST_F(RunWorkspaceBindingsTest, StoredTextsReadLeniently) {
  struct Case {
    const char* mode;
    const char* cleanup;
    const char* policy_ids;
    RunWorkspaceStorageMode expected_mode;
    RunWorkspaceCleanupPolicy expected_cleanup;
    std::vector<std::string> expected_ids;
  };
  const std::vector<Case> cases = {
      {"nuvra_managed",
       "review_before_delete",
       "[]",
       RunWorkspaceStorageMode::kNuvraManaged,
       RunWorkspaceCleanupPolicy::kReviewBeforeDelete,
       {}},
      {"cloud",
       "Keep",
       R"(["nuvra.git.status","nuvra.git.diff"])",
       RunWorkspaceStorageMode::kNuvraManaged,
       RunWorkspaceCleanupPolicy::kReviewBeforeDelete,
       {"nuvra.git.status", "nuvra.git.diff"}},
      {"user_owned",
       "temporary",
       "not json",
       RunWorkspaceStorageMode::kUserOwned,
       RunWorkspaceCleanupPolicy::kTemporary,
       {}},
      {"external_reference",
       "keep",
       R"(["a",1])",
       RunWorkspaceStorageMode::kExternalReference,
       RunWorkspaceCleanupPolicy::kKeep,
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("run-{}", n++);
    insert_raw(id, c.mode, c.cleanup, c.policy_ids);
    RunWorkspaceBinding b = load(id);
    EXPECT_EQ(b.storage_mode, c.expected_mode) << c.mode;
    EXPECT_EQ(b.cleanup_policy, c.expected_cleanup) << c.cleanup;
    EXPECT_EQ(b.execution_workspace_policy_ids, c.expected_ids) << c.policy_ids;
    // "Project_root" is not the stored text of any kind.
    EXPECT_EQ(b.workspace_kind, RunWorkspaceKind::kRunWorktree);
    EXPECT_EQ(b.redaction, RunWorkspaceRedaction::kInternalNoExport);
    EXPECT_EQ(b.schema_version, 1u);
  }
  auto none = load_run_workspace_binding("run-absent");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());
}

TEST_F(RunWorkspaceBindingsTest, RegistrationStoresTheRowAndTheManagedManifest) {
  ExecutionWorkspaceProfile profile{
      "workflow:wf_1@2", "p1", "r1", {"data.transform"}, {"nuvra.git.status"}};
  RunWorkspaceBindingRequest request;
  request.run_id = "run-1";
  request.project_id = " p1 ";
  request.path = default_run_workspace_path("p1", "run-1");
  request.created_by = "workflow_run_start";
  auto bound = upsert_run_workspace_binding(request, profile);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  RunWorkspaceBinding stored = load("run-1");
  EXPECT_EQ(stored, *bound);
  EXPECT_EQ(stored.execution_workspace_profile_ref, std::optional<std::string>("workflow:wf_1@2"));
  EXPECT_EQ(stored.execution_workspace_policy_ids, std::vector<std::string>{"nuvra.git.status"});
  EXPECT_EQ(stored.execution_workspace_profile_digest->size(), 64u);

  const auto manifest =
      json::parse(nuvra::testing::read_file(request.path / "workspace.binding.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->at("canonicalSource"), "run_workspace_bindings");
  EXPECT_EQ(manifest->at("binding").at("runId"), "run-1");
  EXPECT_EQ(manifest->at("binding").at("storageMode"), "nuvra_managed");

  // A second registration keeps the first creation time.
  auto again = upsert_run_workspace_binding(request, profile);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(load("run-1").created_at, stored.created_at);

  profile.project_id = "p2";
  auto refused = upsert_run_workspace_binding(request, profile);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "workspace_profile_policy_conflict:binding_mismatch");
}

TEST_F(RunWorkspaceBindingsTest, TheEnsureChecksPathsBeforeWritingAnything) {
  const std::filesystem::path projects = storage_plane::work_root() / "Projects";
  const std::string outside =
      "Nuvra-managed run workspace path must stay under ~/.Nuvra/worktrees or "
      "~/Nuvra/Projects/<project>/Code";
  struct Case {
    std::string run_id;
    std::filesystem::path path;
    RunWorkspaceStorageMode mode;
    std::string outcome;  // "ok" or the error text
  };
  const std::vector<Case> cases = {
      {"r-a", default_run_workspace_path("p", "r-a"), RunWorkspaceStorageMode::kNuvraManaged, "ok"},
      {"r-b", projects / "any" / "Code" / "run-b", RunWorkspaceStorageMode::kNuvraManaged, "ok"},
      {"r-c", projects / "any" / "code" / "run-c", RunWorkspaceStorageMode::kNuvraManaged,
       outside},
      {"r-d", projects / "any", RunWorkspaceStorageMode::kNuvraManaged, outside},
      {"r-e", "relative/worktree", RunWorkspaceStorageMode::kNuvraManaged,
       "Nuvra-managed run workspace path must be absolute"},
      {"..", default_run_workspace_path("p", ".."), RunWorkspaceStorageMode::kNuvraManaged,
       "run workspace path must not contain '..'"},
      {"r-f", "/srv/../etc", RunWorkspaceStorageMode::kUserOwned,
       "run workspace path must not contain '..'"},
      {"r-g", "/srv/anywhere", RunWorkspaceStorageMode::kUserOwned, "ok"},
      {" ", "/srv/anywhere", RunWorkspaceStorageMode::kUserOwned,
       "run workspace binding requires run_id"},
      {"r-h", " ", RunWorkspaceStorageMode::kUserOwned, "run workspace binding requires path"},
  };
  for (const Case& c : cases) {
    RunWorkspaceBindingRequest request;
    request.run_id = c.run_id;
    request.path = c.path;
    request.storage_mode = c.mode;
    request.created_by = "test";
    auto bound = ensure_run_workspace_binding(db_, request, std::nullopt);
    EXPECT_EQ(bound ? std::string("ok") : bound.error().text(), c.outcome) << c.path;
    const bool manifest = std::filesystem::exists(c.path / "workspace.binding.json");
    EXPECT_EQ(manifest, bound && c.mode == RunWorkspaceStorageMode::kNuvraManaged) << c.path;
    if (!bound) {
      auto stored = load_run_workspace_binding(db_, c.run_id);
      ASSERT_TRUE(stored);
      EXPECT_FALSE(stored->has_value()) << c.run_id;
    }
  }
}

TEST_F(RunWorkspaceBindingsTest, ARepeatedEnsureKeepsTheFirstTimeAndTheStoredProfile) {
  RunWorkspaceBindingRequest request;
  request.run_id = "run-7";
  request.project_id = "p7";
  request.path = default_run_workspace_path("p7", "run-7");
  request.created_by = "opc_work_pack_instance_run";
  auto first = ensure_run_workspace_binding(
      db_, request, CompiledWorkspaceProfile{"workflow:wf@1", "sha256:abc", {"git.read"}});
  ASSERT_TRUE(first) << first.error().text();
  exec("UPDATE run_workspace_bindings SET created_at = 't0', updated_at = 't0'");
  request.cleanup_policy = RunWorkspaceCleanupPolicy::kKeep;
  auto second = ensure_run_workspace_binding(db_, request, std::nullopt);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->created_at, "t0");
  EXPECT_NE(second->updated_at, "t0");
  EXPECT_EQ(second->cleanup_policy, RunWorkspaceCleanupPolicy::kKeep);
  EXPECT_EQ(second->execution_workspace_profile_ref, std::optional<std::string>("workflow:wf@1"));
  EXPECT_EQ(second->execution_workspace_profile_digest, std::optional<std::string>("sha256:abc"));
  EXPECT_EQ(second->execution_workspace_policy_ids, std::vector<std::string>{"git.read"});

  // The manifest in the folder carries the binding as stored by the last ensure.
  const auto manifest =
      json::parse(nuvra::testing::read_file(request.path / "workspace.binding.json"));
  ASSERT_TRUE(manifest.has_value());
  std::vector<std::string> keys;
  for (const auto& m : manifest->as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "canonicalSource", "generatedAt",
                                            "binding"}));
  EXPECT_EQ(manifest->at("binding"), json::parse(to_json_text(*second)).value());

  // A run id and path with blanks around them are stored as given.
  request.run_id = " run-8 ";
  request.path = "/srv/run-8 ";
  request.storage_mode = RunWorkspaceStorageMode::kUserOwned;
  auto spaced = ensure_run_workspace_binding(db_, request, std::nullopt);
  ASSERT_TRUE(spaced) << spaced.error().text();
  EXPECT_EQ(spaced->run_id, " run-8 ");
  EXPECT_EQ(spaced->path, "/srv/run-8 ");
}

TEST(RunWorkspaceManifest, NoProjectIsNull) {
  RunWorkspaceBinding b;
  b.run_id = "run-1";
  b.path = "/w";
  b.created_by = "x";
  const std::string text = write_run_workspace_manifest_json(b, "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(
      text.starts_with("{\n  \"schemaVersion\": 1,\n  \"canonicalSource\": "
                       "\"run_workspace_bindings\",\n  \"generatedAt\""))
      << text;
  EXPECT_TRUE(json::parse(text)->at("binding").at("projectId").is_null());
}

TEST(RunWorkspacePaths, NormalisedLexically) {
  EXPECT_EQ(normalize_run_workspace_path("/a/./b/../c"), std::filesystem::path("/a/c"));
  EXPECT_EQ(normalize_run_workspace_path("a/../../b"), std::filesystem::path("b"));
  EXPECT_EQ(normalize_run_workspace_path("./."), std::filesystem::path(""));
  EXPECT_EQ(normalize_run_workspace_path("/../x"), std::filesystem::path("/x"));
}

TEST(RunWorkspacePaths, SegmentsKeepOnlyTheirSafeCharacters) {
  struct Case {
    const char* text;
    const char* segment;
  };
  const std::vector<Case> cases = {
      {"proj_1.v2", "proj_1.v2"},
      {"a b/c", "a-b-c"},
      {"--x--", "x"},
      {"项目", "project"},
      {"", "project"},
      {"..", ".."},
      {"-项目-a-", "a"},
      {"../..", "..-.."},
      {"/../a", "..-a"},
      {"a项b", "a-b"},
      {"x\xffy", "x-y"},
      {"é", "project"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitize_path_segment(c.text, "project"), c.segment) << c.text;
  EXPECT_EQ(default_run_workspace_path("项目", "").filename(), "run");
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
