// The company project operations: their checks in order, slugs, workspace folders and
// manifests, the delete refusals, the audit events and the recovery pass of the listing.
#include "domain/company/project_service.h"

#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/project_manifest.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "storage/file_lock.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

// Base for the store-backed tests here: each starts with the company "Acme" already in place.
// Refusals go through create, whose Result error_of turns into comparable text; tests that merely
// need a project use created, which reports a failure itself and hands back the plain record.
class ProjectServiceTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with an
    // empty company_. The streamed error() is evaluated only when the assertion fails, which is
    // why it may follow a successful result.
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
  }

  // The input members left out here (owner role, icon and summary) stay nullopt, so a test that
  // needs them must build OpcProjectCreateInput itself.
  Result<Project> create(std::string name, std::optional<std::string> root = std::nullopt,
                         std::optional<std::string> mode = std::nullopt) {
    return create_project(OpcProjectCreateInput{.company_id = company_.id,
                                                .workspace_root = std::move(root),
                                                .workspace_mode = std::move(mode),
                                                .name = std::move(name)});
  }
  Project created(std::string name, std::optional<std::string> root = std::nullopt,
                  std::optional<std::string> mode = std::nullopt) {
    auto p = create(std::move(name), std::move(root), std::move(mode));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function returning Project. After a failure the caller continues with a default Project, so
    // later mismatches in the same test may only be echoes of this one.
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(Project{});
  }
  // An unexpected success becomes "<ok>", so comparing with an error text fails with a readable
  // difference instead of calling error() on a good result.
  static std::string error_of(const auto& result) {
    return result ? std::string("<ok>") : result.error().text();
  }

  Company company_;
};

TEST_F(ProjectServiceTest, NamesAreCountedInCharactersAfterTrimming) {
  std::string eighty;
  // Each of these characters takes three bytes in UTF-8, so the name is 240 bytes long. A limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 80; ++i) eighty += "项";
  // External: a managed default folder named by this slug would pass the name length limit.
  auto longest = create(eighty, std::nullopt, std::string("external"));
  EXPECT_TRUE(longest) << error_of(longest);
  // One character too many (81), nothing at all, and only blanks. The last is refused because
  // trimming comes before counting.
  for (const std::string& bad : {eighty + "项", std::string(), std::string("   ")}) {
    EXPECT_EQ(error_of(create(bad)), "项目名称需为 1-80 字");
  }
  // The name is valid here, so the error can only come from the company lookup. Only part of the
  // text is compared.
  auto other = create_project(OpcProjectCreateInput{.company_id = "nope", .name = "x"});
  EXPECT_NE(error_of(other).find("Failed to read company"), std::string::npos);
  EXPECT_EQ(error_of(create("x", std::string("relative/dir"))), "项目工作目录必须是绝对路径");
  // The slash and 2,000 letters make 2,001 characters, one over the limit.
  EXPECT_EQ(error_of(create("x", "/" + std::string(2000, 'a'))), "项目工作目录路径过长");
  // The one row is the 80-character project; none of the refused inputs left a row behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM projects WHERE company_id = '" + company_.id + "'"), "1");
}

TEST_F(ProjectServiceTest, SlugsFoldersAndTheManifestOfAManagedProject) {
  // The padded name is trimmed before it is stored and before its slug is made. The second project
  // therefore collides with "alpha" and is numbered from 2.
  const Project first = created("  Alpha ");
  const Project second = created("Alpha");
  EXPECT_EQ(first.name, "Alpha");
  EXPECT_EQ(first.slug, "alpha");
  EXPECT_EQ(second.slug, "alpha-2");
  EXPECT_EQ(created("!!!").slug, "project");
  // Stops the test before the dereference below if a managed project comes back without a root.
  ASSERT_TRUE(first.workspace_root);
  const fs::path root(*first.workspace_root);
  EXPECT_EQ(root, work_root() / "Projects" / "alpha");
  // Five of the six managed folders are named directly; the sixth, Artifacts, is covered by its
  // two children.
  for (const char* folder : {"Chat", "Roles", "Code", "Deliverables", "Exports",
                             "Artifacts/staging", "Artifacts/live"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
  const std::string manifest = testing::read_file(root / kManifestFileName);
  EXPECT_NE(manifest.find(first.id), std::string::npos);
  EXPECT_EQ(first.status, "active");
  EXPECT_EQ(first.workspace_mode, "managed");
  // Creation writes no audit event.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "0");
}

TEST(WorkspaceRootInput, TrimmedThenAbsoluteThenAtMostTwoThousandCharacters) {
  using O = std::optional<std::string>;
  // The slash plus 1,999 letters is exactly 2,000 characters, the longest root accepted.
  const std::string at_limit = "/" + std::string(1999, 'a');
  // 3,001 bytes, 1,001 characters: the limit counts characters.
  std::string wide = "/";
  for (int i = 0; i < 1000; ++i) wide += "项";
  struct Case {
    O input;
    std::string outcome;  // the root, "-" for none, or the error text
  };
  // The rows also fix the order of the checks. The padded root is 2,002 characters long and
  // passes, so trimming comes before the length check. The 2,500 letters are both relative and too
  // long, yet get the absolute-path error, so that check comes before the length.
  const std::vector<Case> cases = {
      {{}, "-"},
      {O("   "), "-"},
      {O(" " + at_limit + " "), at_limit},
      {O(at_limit + "a"), "项目工作目录路径过长"},
      {O(std::string(2500, 'a')), "项目工作目录必须是绝对路径"},
      {O(wide), wide},
  };
  for (const Case& c : cases) {
    auto parsed = parse_workspace_root_input(c.input);
    // Folds three outcomes into one string. The "-" for no root cannot be mistaken for an accepted
    // one, as it is not an absolute path.
    const std::string got = !parsed ? parsed.error().text() : parsed->value_or("-");
    // The input is cut to 12 bytes to keep a path of thousands of characters out of the failure
    // message.
    EXPECT_EQ(got, c.outcome) << c.input.value_or("<none>").substr(0, 12);
  }
}

TEST(ProjectSlugs, ATakenSlugIsNumberedFromTwoAndEachKindHasItsFallback) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string project;
    std::string role;
  };
  // A number is added only when the plain slug itself is in use: with just "sales-2" taken,
  // "Sales" still gets "sales". With "sales" and "sales-2" both taken, counting goes on to
  // "sales-3". The last row lists both fallbacks so that one set of taken slugs serves the project
  // and the role function.
  const std::vector<Case> cases = {
      {"Sales", {}, "sales", "sales"},
      {"Sales", {"sales"}, "sales-2", "sales-2"},
      {"Sales", {"sales", "sales-2"}, "sales-3", "sales-3"},
      {"Sales", {"sales-2"}, "sales", "sales"},
      {"!!!", {}, "project", "company-role"},
      {"!!!", {"project", "company-role"}, "project-2", "company-role-2"},
  };
  for (const Case& c : cases) {
    // Both functions take the list by value, so the first call cannot change what the second one
    // sees.
    EXPECT_EQ(unique_project_slug(c.name, c.taken), c.project) << c.name;
    EXPECT_EQ(unique_role_slug(c.name, c.taken), c.role) << c.name;
  }
}

// An external root is recorded as a run workspace binding the user owns; no binding manifest
// is written into the user's folder, and an external project without a root records nothing.
TEST_F(ProjectServiceTest, AnExternalRootIsRecordedAsAUserOwnedBinding) {
  namespace el = execution_ledger;
  const fs::path own = temp_path() / "own";
  fs::create_directories(own);
  // The root is passed with blanks around it; the binding's path is compared with the trimmed form
  // further down.
  const Project external = created("Own", " " + own.string() + " ", std::string("external"));
  auto bound = el::load_run_workspace_binding("project-root:" + external.id);
  ASSERT_TRUE(bound) << bound.error().text();
  // There are two layers to check before the double dereference: the Result says the lookup
  // worked, the optional inside it says a binding was found.
  ASSERT_TRUE(bound->has_value());
  // Refers into bound, so it is valid only while bound lives unchanged.
  const el::RunWorkspaceBinding& b = **bound;
  EXPECT_EQ(b.project_id, std::optional<std::string>(external.id));
  EXPECT_EQ(b.path, own.string());
  EXPECT_EQ(b.workspace_kind, el::RunWorkspaceKind::kProjectRoot);
  EXPECT_EQ(b.storage_mode, el::RunWorkspaceStorageMode::kUserOwned);
  EXPECT_EQ(b.cleanup_policy, el::RunWorkspaceCleanupPolicy::kUserOwnedDoNotDelete);
  EXPECT_EQ(b.created_by, "opc_project_create");
  EXPECT_FALSE(fs::exists(own / "workspace.binding.json"));

  // A binding that does not exist is a successful load with an empty optional, not an error, hence
  // the two separate checks.
  const Project rootless = created("Rootless", std::nullopt, std::string("external"));
  auto none = el::load_run_workspace_binding("project-root:" + rootless.id);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  // A managed project does have a root but still gets no binding: the mode decides, not the
  // presence of a path.
  const Project managed = created("Managed");
  auto unbound = el::load_run_workspace_binding("project-root:" + managed.id);
  ASSERT_TRUE(unbound) << unbound.error().text();
  EXPECT_FALSE(unbound->has_value());
}

TEST_F(ProjectServiceTest, ExternalModeIsExactAndARootWithAManifestIsRefused) {
  // Blanks around the mode are trimmed, but case counts: "External" below falls back to managed
  // without an error. An external project is also given no default folder, so its root stays
  // empty.
  const Project external = created("Ext", std::nullopt, std::string(" external "));
  EXPECT_EQ(external.workspace_mode, "external");
  EXPECT_FALSE(external.workspace_root);
  const Project other_case = created("Ext2", std::nullopt, std::string("External"));
  EXPECT_EQ(other_case.workspace_mode, "managed");

  const fs::path taken = temp_path() / "taken";
  // The manifest has every member that read_directory_manifest asks for. That makes it a readable
  // one and gives the conflict error; the text that is not JSON below gives the invalid error
  // instead.
  testing::write_file(taken / kManifestFileName,
                      R"({"schemaVersion":1,"product":"Nuvra","kind":"project",)"
                      R"("projectId":"p-x","companyId":"c-x"})");
  EXPECT_EQ(error_of(create("T", taken.string())), "workspace_project_manifest_conflict");
  const fs::path broken = temp_path() / "broken";
  testing::write_file(broken / kManifestFileName, "{not json");
  EXPECT_EQ(error_of(create("B", broken.string())), "workspace_project_manifest_invalid");
}

TEST_F(ProjectServiceTest, UpdateClearsOmittedOptionalsAndKeepsTheManagedRoot) {
  const Project ext = created("Ext", std::nullopt, std::string("external"));
  // An update replaces the optional details rather than merging them: a caller that wants to keep
  // the icon or the external mode has to send it again.
  auto updated = update_project_details(OpcProjectUpdateInput{
      .id = ext.id, .icon_url = std::string(" /i.png "), .name = " Renamed "});
  ASSERT_TRUE(updated) << updated.error().text();
  // An omitted mode makes it managed, with the default folder of its slug.
  EXPECT_EQ(updated->workspace_mode, "managed");
  // The folder is named by the slug "ext", which the rename to "Renamed" in the same call leaves
  // alone.
  EXPECT_EQ(updated->workspace_root, (work_root() / "Projects" / "ext").string());
  EXPECT_EQ(updated->icon_url, "/i.png");
  EXPECT_EQ(updated->name, "Renamed");

  // Leaves out the icon and the root: the icon is cleared, while the managed project keeps the
  // root it had.
  auto again = update_project_details(OpcProjectUpdateInput{.id = ext.id, .name = "Renamed"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->workspace_root, updated->workspace_root);
  EXPECT_FALSE(again->icon_url);
  // Counted before the update of the missing project below, so the 2 stands for the two successful
  // updates.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events WHERE event_type = 'project.updated'"), "2");
  EXPECT_EQ(error_of(update_project_details(OpcProjectUpdateInput{.id = "missing", .name = "x"})),
            "未找到项目");
}

TEST_F(ProjectServiceTest, StatusIsCheckedUntrimmedBeforeTheLookup) {
  const Project p = created("P");
  // Status names are matched with their case, so "Active" is refused although "active" is the
  // status a new project gets.
  EXPECT_EQ(error_of(change_project_status(p.id, "Active")), "不支持的治理对象状态: Active");
  // Both the id and the status are bad here. Getting the status error shows that the status is
  // checked before the project is looked up.
  EXPECT_EQ(error_of(change_project_status("missing", "bogus")), "不支持的治理对象状态: bogus");
  auto archived = change_project_status(p.id, "archived");
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(archived->status, "archived");
  // Setting the status "archived" does not fill archived_at, so code must not infer one from the
  // other.
  EXPECT_FALSE(archived->archived_at);
  // The details are compared as whole text, so adding, renaming or reordering a member breaks this
  // check.
  EXPECT_EQ(scalar("SELECT details_json FROM audit_events WHERE event_type = "
                   "'project.status_changed'"),
            "{\"projectId\":\"" + p.id + "\",\"status\":\"archived\"}");
}

TEST_F(ProjectServiceTest, DeleteRefusesTheDefaultWorkspaceAndAnInexactConfirmation) {
  // The listing ensures that the default project exists, so it has to run before the search by
  // slug.
  auto listed = recover_project_manifests(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  std::optional<Project> def;
  for (const Project& p : *listed) {
    if (p.slug == kDefaultWorkspaceSlug) def = p;
  }
  ASSERT_TRUE(def);
  // The confirmation is the project's exact name, which leaves the default workspace rule as the
  // only ground for refusal.
  EXPECT_EQ(error_of(delete_project(def->id, false, def->name)),
            "Default Workspace 是系统承接项目，不能删除。");

  const Project p = created("Alpha Beta");
  // Case and inner blanks must match the name. Only blanks at the ends are forgiven, as the
  // accepted "  Alpha Beta " further down shows.
  EXPECT_EQ(error_of(delete_project(p.id, true, "alpha beta")), "请完整输入项目名称后再删除。");
  EXPECT_EQ(error_of(delete_project(p.id, true, "AlphaBeta")), "请完整输入项目名称后再删除。");
  // Both refused calls asked for the files to be deleted, so the folder still being there shows
  // that the confirmation is checked before any removal.
  ASSERT_TRUE(fs::exists(*p.workspace_root));

  auto deleted = delete_project(p.id, true, "  Alpha Beta ");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(deleted->archived);
  EXPECT_TRUE(deleted->deleted_files);
  EXPECT_FALSE(deleted->warning);
  EXPECT_FALSE(fs::exists(*p.workspace_root));
  // A deleted project can no longer be found, so deleting it again is an error and not a silent
  // success.
  EXPECT_EQ(error_of(delete_project(p.id, false, "Alpha Beta")), "未找到项目");
}

TEST_F(ProjectServiceTest, DeletingWithoutARootOnlyWarnsAndKeepsFilesWhenAsked) {
  const Project ext = created("Ext", std::nullopt, std::string("external"));
  // File deletion is asked for but there is no folder. The project still leaves the list, and the
  // reason comes back as a warning rather than an error.
  auto deleted = delete_project(ext.id, true, "Ext");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_FALSE(deleted->deleted_files);
  EXPECT_EQ(deleted->warning, "项目未配置工作目录，已仅从项目列表删除。");
  // The event keeps what was asked (deleteFiles true) apart from what happened (deletedFiles
  // false), and a missing root is written as null instead of being left out.
  EXPECT_EQ(scalar("SELECT details_json FROM audit_events WHERE event_type='project.deleted'"),
            "{\"companyId\":\"" + company_.id +
                "\",\"deleteFiles\":true,\"deletedFiles\":false,\"projectName\":\"Ext\","
                "\"warning\":\"项目未配置工作目录，已仅从项目列表删除。\",\"workspaceRoot\":null}");

  const Project kept = created("Kept");
  auto without_files = delete_project(kept.id, false, "Kept");
  ASSERT_TRUE(without_files);
  EXPECT_FALSE(without_files->deleted_files);
  EXPECT_TRUE(fs::is_directory(*kept.workspace_root));
}

TEST_F(ProjectServiceTest, ProtectedFoldersAreRefusedBeforeAnythingIsRemoved) {
  const fs::path home = temp_path() / "home";
  fs::create_directories(home / "inner");
  // Points the home folder at a temporary one, so that the home cases act on a folder the test
  // owns.
  env_.set("HOME", home.string());
  fs::create_directories(data_dir() / "workspace");
  struct Case {
    std::optional<std::string> root;
    std::string error_prefix;
  };
  // The "inner/.." row names the home folder by a detour, so comparing the path as typed with the
  // protected ones would miss it.
  const Case cases[] = {
      {std::string("relative"), "项目工作目录不是绝对路径"},
      {std::string("/tmp"), "项目工作目录路径过短"},
      {home.string(), "项目工作目录指向受保护目录，Nuvra 不会删除："},
      {(home / "inner" / "..").string(), "项目工作目录指向受保护目录，Nuvra 不会删除："},
      {data_dir().string(), "项目工作目录指向受保护目录，Nuvra 不会删除："},
      {(data_dir() / "workspace").string(), "项目工作目录指向受保护目录，Nuvra 不会删除："},
  };
  for (const Case& c : cases) {
    auto result = delete_project_workspace_dir(c.root);
    ASSERT_FALSE(result) << *c.root;
    // rfind with position 0 tests whether the text starts with the prefix. The protected-folder
    // errors end in a path that depends on the temporary folder.
    EXPECT_EQ(result.error().text().rfind(c.error_prefix, 0), 0u) << result.error().text();
  }
  EXPECT_TRUE(fs::is_directory(home / "inner"));

  // Links are resolved first, and a folder that holds a protected one is refused as well.
  fs::create_directory_symlink(home, temp_path() / "home-link");
  fs::create_directory_symlink(data_dir(), temp_path() / "data-link");
  fs::create_directory_symlink(temp_path() / "nowhere", temp_path() / "dangling");
  // Made canonical because the error names the resolved folder, and the temporary path may itself
  // lead through a link. This folder is the parent of the data folder, so removing it would take
  // the data folder along.
  const fs::path holder = fs::canonical(data_dir().parent_path());
  struct Refusal {
    fs::path root;
    std::string error;
  };
  const std::string refused = "项目工作目录指向受保护目录，Nuvra 不会删除：";
  // The expected texts name the targets, not the links that were passed in.
  const Refusal refusals[] = {
      {temp_path() / "home-link", refused + fs::canonical(home).string()},
      {temp_path() / "data-link", refused + fs::canonical(data_dir()).string()},
      {holder, refused + holder.string()},
  };
  for (const Refusal& r : refusals) {
    auto result = delete_project_workspace_dir(r.root.string());
    ASSERT_FALSE(result) << r.root;
    EXPECT_EQ(result.error().text(), r.error);
  }
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_TRUE(fs::is_directory(home / "inner"));
  // A link to nowhere counts as a missing folder: the call succeeds with a warning that shows the
  // path as it was given.
  auto dangling = delete_project_workspace_dir((temp_path() / "dangling").string());
  ASSERT_TRUE(dangling) << dangling.error().text();
  EXPECT_EQ(*dangling,
            "项目工作目录不存在，已仅从项目列表删除：" + (temp_path() / "dangling").string());
  // A folder beside the protected ones goes with everything in it.
  testing::write_file(temp_path() / "work" / "site" / "index.html", "x");
  auto removed = delete_project_workspace_dir((temp_path() / "work" / "site").string());
  ASSERT_TRUE(removed) << removed.error().text();
  // An empty optional means the folder was removed; a text means the call succeeded but nothing
  // was deleted.
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_FALSE(fs::exists(temp_path() / "work" / "site"));
  testing::write_file(temp_path() / "plain" / "file", "x");
  // A plain file is an error, unlike a missing path, which is only a warning.
  auto file = delete_project_workspace_dir((temp_path() / "plain" / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "项目工作目录不是文件夹，Nuvra 不会执行文件删除。");
  auto missing = delete_project_workspace_dir((temp_path() / "gone").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "项目工作目录不存在，已仅从项目列表删除：" + (temp_path() / "gone").string());
  EXPECT_EQ(
      workspace_delete_failure_warning(std::make_error_code(std::errc::permission_denied), "/a/b"),
      "删除项目工作目录失败（/a/b）：Permission denied");
}

TEST_F(ProjectServiceTest, ListingRepairsATornManifestUnlessReadOnly) {
  const Project p = created("Torn");
  const fs::path manifest = fs::path(*p.workspace_root) / kManifestFileName;
  // The default company is made by a first listing; read-only refuses to make it.
  ASSERT_TRUE(recover_project_manifests(std::nullopt));
  // An empty file and four zero bytes. The second needs the count constructor, since a string made
  // from a literal would end at its first zero byte. The second round tears the manifest that the
  // first one repaired.
  for (const std::string& torn : {std::string(), std::string(4, '\0')}) {
    testing::write_file(manifest, torn);
    set_read_only(true);
    // Read-only mode still lists the projects and only skips the repair, so the torn bytes must be
    // unchanged afterwards.
    auto read_only = recover_project_manifests(std::nullopt);
    ASSERT_TRUE(read_only) << error_of(read_only);
    EXPECT_EQ(testing::read_file(manifest), torn);
    set_read_only(false);
    auto listed = recover_project_manifests(std::nullopt);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_NE(testing::read_file(manifest).find(p.id), std::string::npos);
  }
}

TEST_F(ProjectServiceTest, ConcurrentCreatesOfOneNameGetDistinctSlugs) {
  constexpr int kWriters = 8;
  std::vector<std::string> slugs(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The loop counter is captured by value because it moves on while the threads run. Each thread
    // writes its own element of a vector sized beforehand, so no lock is needed.
    writers.emplace_back([&, i] {
      auto p = create("Same");
      // An error is kept as text, so a failed create shows up in the prefix check at the end.
      slugs[static_cast<std::size_t>(i)] = p ? p->slug : "error: " + p.error().text();
    });
  }
  for (auto& w : writers) w.join();
  // std::unique only finds equal neighbours, so the slugs must be sorted first.
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(std::unique(slugs.begin(), slugs.end()), slugs.end());
  for (const std::string& s : slugs) EXPECT_EQ(s.rfind("same", 0), 0u) << s;
}

TEST_F(ProjectServiceTest, PublicationsWaitForTheOneProjectionLock) {
  // The lock is taken before the thread starts; otherwise the create could publish its manifest
  // first.
  auto held =
      storage::wait_lock_file(storage_plane::state_dir() / "project-manifests" / "projection.lock");
  ASSERT_TRUE(held) << held.error().text();
  // Starts as a failure, so the check after the join passes only if the thread really stored a
  // success.
  Result<Project> made = fail("not run");
  std::thread creator([&] { made = create("Locked"); });
  // A slow machine cannot make this fail falsely: if the thread has not got far yet, the manifest
  // is simply still absent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const fs::path manifest = work_root() / "Projects" / "locked" / kManifestFileName;
  // Must stay an EXPECT. An ASSERT would return while the thread is still joinable, and destroying
  // such a thread ends the program.
  EXPECT_FALSE(fs::exists(manifest));
  // Released before the join, since the creator may be waiting for this very lock. The join in
  // turn has to come before made is read.
  held->release();
  creator.join();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_NE(testing::read_file(manifest).find(made->id), std::string::npos);
}

TEST_F(ProjectServiceTest, CompaniesAreDraftsWithUniqueSlugs) {
  // The name is trimmed before the slug is made, so it collides with the "acme" of the company
  // from SetUp.
  auto second = create_company(" Acme ", std::string(" s "));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(company_.slug, "acme");
  EXPECT_EQ(second->slug, "acme-2");
  EXPECT_EQ(second->status, "draft");
  EXPECT_EQ(second->summary, "s");
  EXPECT_EQ(error_of(create_company("  ", std::nullopt)), "组织名称需为 1-80 字");
}

// A 2x2 picture in each raster format the codec writes, and a small SVG document.
std::string png_bytes() {
  // Four pixels of four channels make 16 bytes; the JPEG helper below needs 12 for its three
  // channels. Both return an empty string when encoding fails, which their callers check before
  // using the bytes.
  image_codec::RgbaImage image{2, 2, std::vector<std::uint8_t>(16, 200)};
  auto png = image_codec::encode_png(image);
  return png ? std::string(png->begin(), png->end()) : std::string();
}
std::string jpeg_bytes() {
  image_codec::RgbImage image{2, 2, std::vector<std::uint8_t>(12, 90)};
  return image_codec::encode_jpeg_rgb(image, 80).value_or("");
}
constexpr std::string_view kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)";

TEST_F(ProjectServiceTest, ImagesAreTakenInAsLogosAndIcons) {
  const std::string png = png_bytes();
  ASSERT_FALSE(png.empty());
  testing::write_file(temp_path() / "Logo.PNG", png);
  testing::write_file(temp_path() / "noext", "x");
  // A folder whose name has an accepted extension, so the refusal below comes from the file check
  // and not from the extension.
  fs::create_directories(temp_path() / "folder.png");
  auto logo = upload_company_logo(company_.id, (temp_path() / "Logo.PNG").string());
  ASSERT_TRUE(logo) << logo.error().text();
  EXPECT_TRUE(logo->starts_with(data_dir().string() + "/companies/imports/assets/logos/" +
                                company_.id + "-"));
  EXPECT_TRUE(logo->ends_with(".png"));
  EXPECT_EQ(testing::read_file(*logo), png);
  EXPECT_EQ(error_of(upload_company_logo(company_.id, (temp_path() / "folder.png").string())),
            "Logo 文件不存在");
  EXPECT_EQ(error_of(upload_company_logo(company_.id, (temp_path() / "noext").string())),
            "Logo 仅支持 png/jpg/jpeg/webp/svg");
  EXPECT_EQ(error_of(upload_company_logo("missing", (temp_path() / "Logo.PNG").string())),
            "组织不存在");

  const Project p = created("Iconic");
  // The id is passed with blanks around it and still finds the project, and the stored name
  // carries the trimmed id.
  auto icon = upload_project_icon(" " + p.id + " ", (temp_path() / "Logo.PNG").string());
  ASSERT_TRUE(icon) << icon.error().text();
  EXPECT_NE(icon->find("/assets/project-icons/" + p.id + "-"), std::string::npos);
  // The returned path is also what the project row holds, so the upload needs no separate update
  // call.
  EXPECT_EQ(scalar("SELECT icon_url FROM projects WHERE id = '" + p.id + "'"), *icon);
  EXPECT_EQ(error_of(upload_project_icon("missing", (temp_path() / "Logo.PNG").string())),
            "未找到项目");
  EXPECT_EQ(error_of(upload_project_icon(p.id, (temp_path() / "noext").string())),
            "项目图标仅支持 png/jpg/jpeg/webp/svg");
  // A link to a picture is no regular file.
  fs::create_symlink(temp_path() / "Logo.PNG", temp_path() / "link.png");
  EXPECT_EQ(error_of(upload_project_icon(p.id, (temp_path() / "link.png").string())),
            "项目图标文件不存在");
  EXPECT_EQ(error_of(upload_company_logo(company_.id, (temp_path() / "link.png").string())),
            "Logo 文件不存在");
  // Only the two accepted uploads are logged; the refused ones before and between them left no
  // event.
  EXPECT_EQ(scalar("SELECT group_concat(event_type) FROM audit_events"),
            "company_profile.logo_uploaded,project.icon_uploaded");
}

TEST_F(ProjectServiceTest, AnImageIsTakenInByTheExtensionOfItsName) {
  const std::string png = png_bytes();
  const std::string jpeg = jpeg_bytes();
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(jpeg.empty());
  // The expected extension is the source's own in lower case, not a canonical one: "JpEg" is
  // stored as "jpeg" and not as "jpg".
  struct Case {
    std::string name;
    std::string content;
    std::string stored;  // the extension of the copy; empty: refused
  } cases[] = {
      {"a.png", png, "png"},
      {"b.JPG", jpeg, "jpg"},
      {"c.JpEg", jpeg, "jpeg"},
      {"d.SVG", std::string(kSvg), "svg"},
      {"ee-icon.PNG", "not a picture", "png"},  // what the file holds is not read
      {"f.webp", png, "webp"},
      {"g.Webp", "", "webp"},
      {"h.gif", png, ""},
      {"i.png.txt", png, ""},
      {"j.pn", png, ""},
      {".png", png, ""},  // a hidden file's name has no extension
  };
  const Project p = created("Pictures");
  std::set<std::string> copies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = temp_path() / c.name;
    testing::write_file(source, c.content);
    auto logo = upload_company_logo(company_.id, source.string());
    auto icon = upload_project_icon(p.id, source.string());
    if (!c.stored.empty()) {
      ASSERT_TRUE(logo) << logo.error().text();
      ASSERT_TRUE(icon) << icon.error().text();
      // Collects the returned paths, to be compared at the end with what the two folders really
      // hold.
      copies.insert(*logo);
      copies.insert(*icon);
      EXPECT_EQ(fs::path(*logo).extension(), "." + c.stored);
      EXPECT_EQ(fs::path(*icon).extension(), "." + c.stored);
      EXPECT_EQ(testing::read_file(*logo), c.content);
      EXPECT_EQ(testing::read_file(*icon), c.content);
    } else {
      EXPECT_EQ(error_of(logo), "Logo 仅支持 png/jpg/jpeg/webp/svg");
      EXPECT_EQ(error_of(icon), "项目图标仅支持 png/jpg/jpeg/webp/svg");
    }
  }
  // A refused file leaves nothing in the folders and writes no event.
  std::set<std::string> stored;
  for (const char* folder : {"logos", "project-icons"}) {
    for (const auto& entry :
         fs::directory_iterator(data_dir() / "companies/imports/assets" / folder))
      stored.insert(entry.path().string());
  }
  // Equality works both ways: an extra file from a refused upload and a missing accepted copy
  // would both fail it.
  EXPECT_EQ(stored, copies);
  // Seven of the eleven names are accepted, each as a logo and as an icon: 7 x 2 = 14.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_events"), "14");
}

}  // namespace
}  // namespace nuvra::domain::company
