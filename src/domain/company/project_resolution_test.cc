// Manifest probes and strict reads on real folders, the role project rules in order, and
// template writes that keep what the user changed.
#include "domain/company/project_resolution.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_environment.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

// Checks manifest probing, strict manifest reading, role project choice and template writing
// against fixed states, source names and error texts. The fixture makes a named folder under the
// work root and writes manifest JSON into it, so those tests go through the real filesystem, while
// the role tests use values built in memory. In the strict test one folder's manifest is
// overwritten before nearly every read, so each write must stay directly ahead of the expectation
// it feeds.
constexpr std::string_view kProjectUuid = "0b6e1b5e-1b7a-4c0e-9d5e-7d0f6f1a2b3c";
constexpr std::string_view kTenantUuid = "1c7f2c6f-2c8b-4d1f-8e6f-8e1a7a2b3c4d";
constexpr std::string_view kCompanyUuid = "2d8a3d7a-3d9c-4e2a-9f7a-9f2b8b3c4d5e";

class ProjectResolutionTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path dir(std::string name) {
    const fs::path d = work_root() / std::move(name);
    fs::create_directories(d);
    return d;
  }
  // The temporary stream truncates the old manifest and closes at the end of the statement, so the
  // next line already reads the complete new text.
  static void manifest(const fs::path& d, const std::string& text) {
    std::ofstream(d / "project.nuvra.json") << text;
  }
  // `extra` is spliced in just before the closing brace, so it has to start with a comma. The slug
  // carries a space on both sides so that a strict read can show it trimmed to "s".
  static std::string valid(std::string extra = "") {
    return std::string(R"({"schemaVersion":1,"product":"Nuvra","kind":"project","projectId":")") +
           std::string(kProjectUuid) + R"(","tenantId":")" + std::string(kTenantUuid) +
           R"(","companyId":")" + std::string(kCompanyUuid) + R"(","slug":" s ","name":"N")" +
           extra + "}";
  }
};

TEST_F(ProjectResolutionTest, ProbesAndFreeFolders) {
  const fs::path empty = dir("empty");
  EXPECT_EQ(probe_project_manifest(empty).state, ManifestProbeState::kAbsent);
  EXPECT_TRUE(ensure_no_project_manifest(empty));

  const fs::path good = dir("good");
  manifest(good, valid());
  ManifestProbe p = probe_project_manifest(good);
  // This has to be an ASSERT, because the next line dereferences the manifest.
  ASSERT_EQ(p.state, ManifestProbeState::kManifest);
  EXPECT_EQ(p.manifest->project_id, kProjectUuid);
  EXPECT_EQ(ensure_no_project_manifest(good).error().text(), "workspace_project_manifest_conflict");

  // The rows hold schema version 2, a lower-case product, a project id of one space, and text that
  // is not JSON. The first string also names the folder, so no row sees the manifest of another.
  const std::pair<std::string, std::string> invalid[] = {
      {"v2",
       R"({"schemaVersion":2,"product":"Nuvra","kind":"project","projectId":"p","companyId":"c"})"},
      {"case",
       R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p","companyId":"c"})"},
      {"blank",
       R"({"schemaVersion":1,"product":"Nuvra","kind":"project","projectId":" ","companyId":"c"})"},
      {"text", "not json"},
  };
  for (const auto& [name, text] : invalid) {
    const fs::path d = dir(name);
    manifest(d, text);
    EXPECT_EQ(probe_project_manifest(d).state, ManifestProbeState::kInvalid) << name;
    EXPECT_EQ(ensure_no_project_manifest(d).error().text(), "workspace_project_manifest_invalid");
  }
  // A manifest reached through a link is not trusted.
  const fs::path linked = dir("linked");
  // The link leads to the manifest accepted above, so the invalid state comes from the link and
  // not from the content.
  fs::create_symlink(good / "project.nuvra.json", linked / "project.nuvra.json");
  EXPECT_EQ(probe_project_manifest(linked).state, ManifestProbeState::kInvalid);
}

TEST_F(ProjectResolutionTest, StrictReading) {
  const fs::path d = dir("strict");
  const std::string root = fs::canonical(d).string();
  // "External" with a capital and no workspaceRoot beside it is expected to read as "managed", not
  // to fail.
  manifest(d, valid(R"(,"workspace_mode":"External")"));
  Result<StrictProjectManifest> read = read_project_manifest_strict(d, root);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->workspace_mode, "managed");
  EXPECT_EQ(read->slug, "s");
  manifest(d, valid(R"(,"workspace_mode":"external","workspaceRoot":")" + root + "\""));
  EXPECT_EQ(read_project_manifest_strict(d, root)->workspace_mode, "external");
  manifest(d, valid(R"(,"workspaceRoot":")" + (work_root() / "gone").string() + "\""));
  EXPECT_EQ(read_project_manifest_strict(d, root).error().text(),
            "workspace_project_manifest_root_conflict");
  // This root exists, unlike "gone" above, but it is the parent of the manifest's folder, and that
  // still counts as a conflict.
  manifest(d, valid(R"(,"workspaceRoot":")" + work_root().string() + "\""));
  EXPECT_EQ(read_project_manifest_strict(d, root).error().text(),
            "workspace_project_manifest_root_conflict");
  std::string not_uuid = valid();
  not_uuid.replace(not_uuid.find(kTenantUuid), kTenantUuid.size(), "tenant-1");
  manifest(d, not_uuid);
  EXPECT_EQ(read_project_manifest_strict(d, root).error().text(),
            "workspace_project_manifest_invalid");
  // The strict read reports a missing manifest with the same error as a malformed one, where the
  // probe has a separate absent state.
  EXPECT_EQ(read_project_manifest_strict(dir("none"), root).error().text(),
            "workspace_project_manifest_invalid");
}

Project project(std::string id, std::string status = "active") {
  Project p;
  p.id = std::move(id);
  p.status = std::move(status);
  return p;
}

TEST(RoleProjectTest, RulesInOrder) {
  // p1 is the sole active project and p2 is archived, so a result of p2 shows that a more specific
  // rule won.
  const std::vector<Project> projects{project("p1"), project("p2", "archived")};
  // Folds a choice to "source:id", with "-" for no project, and a failure to its error text, so
  // one string comparison covers both outcomes.
  auto source = [&](const std::optional<std::string>& requested,
                    const std::vector<WorkflowBindingScope>& bindings,
                    const std::vector<RoleAssignment>& assignments) {
    Result<RoleProjectChoice> c = resolve_role_project(requested, projects, bindings, assignments);
    if (!c) return c.error().text();
    return c->source + ":" + (c->project ? c->project->id : "-");
  };
  EXPECT_EQ(source(" p2 ", {}, {}), "requested_project:p2");
  // An unknown requested id is an error even though the active binding to p1 could have answered.
  EXPECT_EQ(source("p9", {{"active", "p1"}}, {}), "project 不存在: p9");
  EXPECT_EQ(source("  ", {}, {}), "sole_company_project:p1");
  // The assignment's project was deleted: the binding decides.
  EXPECT_EQ(source(std::nullopt, {{"active", "p2"}}, {{"workflow", "active", "gone"}}),
            "binding_project:p2");
  EXPECT_EQ(source(std::nullopt, {}, {{"workflow", "paused", "p2"}, {"workflow", "active", "p2"}}),
            "assignment_project:p2");
  // The binding is not active and the assignment is not of the workflow kind, so neither may
  // select p2.
  EXPECT_EQ(source(std::nullopt, {{"archived", "p2"}}, {{"chat", "active", "p2"}}),
            "sole_company_project:p1");
  // Two active projects leave no sole one, and the expected answer is a successful "none", not an
  // error.
  const std::vector<Project> two{project("a"), project("b")};
  EXPECT_EQ(resolve_role_project(std::nullopt, two, {}, {})->source, "none");
}

TEST(RoleProjectTest, CompatibleIds) {
  // A missing or blank id on either side conflicts with nothing; only two different ids, compared
  // after trimming, are incompatible.
  EXPECT_TRUE(project_ids_compatible("a", std::nullopt));
  EXPECT_TRUE(project_ids_compatible("a", " "));
  EXPECT_TRUE(project_ids_compatible(std::nullopt, "b"));
  EXPECT_TRUE(project_ids_compatible(" b ", "b"));
  EXPECT_FALSE(project_ids_compatible("a", "b"));
}

TEST_F(ProjectResolutionTest, TemplatesAreWrittenOnce) {
  const fs::path file = temp_path() / "tpl" / "nested" / "AGENTS.md";
  std::vector<fs::path> written;
  std::vector<fs::path> kept;
  ASSERT_TRUE(write_file_if_absent(file, "first", written, kept));
  std::ofstream(file, std::ios::trunc) << "user edit";
  ASSERT_TRUE(write_file_if_absent(file, "second", written, kept));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "user edit");
  // Both lists are carried through the two calls, so one entry in each shows that the first call
  // wrote and the second only kept.
  EXPECT_EQ(written, (std::vector<fs::path>{file}));
  EXPECT_EQ(kept, (std::vector<fs::path>{file}));
  // A link at the path is replaced, not written through.
  const fs::path target = temp_path() / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  const fs::path link = temp_path() / "tpl" / "link.md";
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_file_if_absent(link, "tpl", written, kept));
  std::ifstream t(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(t)), {}), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
}

}  // namespace
}  // namespace nuvra::domain::company
