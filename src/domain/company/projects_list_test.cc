// Tests of the project listing: its filters, its limit, its order, and the pass that finishes
// pending manifest publications before it lists.
#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/project_workspace.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

// The helpers report a failed store call through EXPECT and then go on with an empty record or
// list, so the test still reaches its own checks.
class ProjectsListTest : public CompanyStoreTest {
 protected:
  // The seven values are matched by position: tenant, slug, name, summary, status, then the
  // creating and the updating user. They are nearly all plain strings, so a swapped pair would
  // still compile.
  Company make_company(const std::string& slug) {
    auto company = create_company({tenant_.tenant_id, slug, "Company " + slug, "", "active",
                                   tenant_.owner_user_id, tenant_.owner_user_id});
    EXPECT_TRUE(company) << company.error().text();
    return company.value_or(Company{});
  }

  // Each project is a second newer than the one before, so the order is the creation order.
  Project make_project(const Company& company, const std::string& slug,
                       std::optional<std::string> owner_role_id = std::nullopt,
                       std::string status = "active",
                       std::optional<std::string> root = std::nullopt,
                       std::string mode = "external") {
    advance(std::chrono::seconds(1));
    NewProject p;
    p.tenant_id = tenant_.tenant_id;
    p.company_id = company.id;
    p.owner_role_id = std::move(owner_role_id);
    p.workspace_root = std::move(root);
    p.workspace_mode = std::move(mode);
    p.slug = slug;
    p.name = "Project " + slug;
    p.status = std::move(status);
    p.created_by = p.updated_by = tenant_.owner_user_id;
    auto project = create_project(p);
    EXPECT_TRUE(project) << project.error().text();
    // After a failed create this returns a Project whose id is empty, and later steps that use the
    // id will then fail as well.
    return project.value_or(Project{});
  }

  // An empty tenant_id stands for the fixture's own tenant, so a test passes the argument only to
  // look in from another tenant. Returning slugs alone keeps the expected lists short and makes
  // the order part of every comparison.
  std::vector<std::string> listed_slugs(const ProjectListQuery& query,
                                        std::string_view tenant_id = {}) {
    auto listed = list_projects(tenant_id.empty() ? tenant_.tenant_id : tenant_id, query);
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> slugs;
    // On an error the loop runs over an empty vector, so the caller gets an empty list on top of
    // the failure recorded above. A test that expects no rows therefore still fails when the query
    // itself failed.
    for (const Project& p : listed.value_or(std::vector<Project>{})) slugs.push_back(p.slug);
    return slugs;
  }

  // Writes the row straight into the table, which lets a test start from any phase without running
  // a real publication. A project without a root gets an empty target_root.
  void add_publication(const Project& project, std::string_view phase = "publication_pending") {
    exec(fmt::format(
        "INSERT INTO project_manifest_publications(project_id, original_root, target_root, "
        "previously_managed, phase) VALUES ('{}', NULL, '{}', 0, '{}')",
        project.id, project.workspace_root.value_or(""), phase));
  }
};

// Three projects stay visible, created in the order a-led, a-paused, b-active, so the unfiltered
// list is the reverse of that. The cases then narrow it by one filter, by several at once, and by
// blank text that must count as no filter.
TEST_F(ProjectsListTest, FiltersCombineAndBlankFiltersAreIgnored) {
  const Company a = make_company("a");
  const Company b = make_company("b");
  NewCompanyRole role_input;
  role_input.tenant_id = tenant_.tenant_id;
  role_input.company_id = a.id;
  role_input.slug = "lead";
  role_input.title = "Lead";
  role_input.headcount_mode = "single_agent";
  role_input.status = "active";
  role_input.created_by = role_input.updated_by = tenant_.owner_user_id;
  auto role = create_company_role(role_input);
  ASSERT_TRUE(role) << role.error().text();

  make_project(a, "a-led", role->id, "active");
  make_project(a, "a-paused", std::nullopt, "paused");
  make_project(b, "b-active", std::nullopt, "active");
  // It shares both company a and the lead role with a-led. The "owner role" case expects a-led
  // alone, which shows that archived projects are left out even when no status filter is given.
  const Project gone = make_project(a, "a-archived", role->id, "active");
  ASSERT_TRUE(archive_project(gone.id, tenant_.owner_user_id));

  using Slugs = std::vector<std::string>;
  // The query is filled by position: company id, owner role id, status, limit. An empty pair of
  // braces leaves that filter unset, which differs from the blank strings some cases pass.
  struct Case {
    std::string label;
    ProjectListQuery query;
    Slugs expected;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, {"b-active", "a-paused", "a-led"}},
      {"company a", {a.id, {}, {}, {}}, {"a-paused", "a-led"}},
      {"company b", {b.id, {}, {}, {}}, {"b-active"}},
      {"owner role", {{}, role->id, {}, {}}, {"a-led"}},
      {"status active", {{}, {}, "active", {}}, {"b-active", "a-led"}},
      {"company and status", {a.id, {}, "paused", {}}, {"a-paused"}},
      {"all three", {a.id, role->id, "active", {}}, {"a-led"}},
      {"all three, none match", {b.id, role->id, "active", {}}, {}},
      {"status of spaces", {{}, {}, "   ", {}}, {"b-active", "a-paused", "a-led"}},
      {"empty status", {{}, {}, "", {}}, {"b-active", "a-paused", "a-led"}},
      {"blank company, real status", {" \t", {}, "active", {}}, {"b-active", "a-led"}},
      {"blank role", {{}, "  ", {}, {}}, {"b-active", "a-paused", "a-led"}},
      // A filter that is not blank is bound exactly as given, never trimmed.
      {"untrimmed status", {{}, {}, " active", {}}, {}},
      {"unknown company", {"no-such-company", {}, {}, {}}, {}},
      {"filter text is bound, not spliced", {{}, {}, "active' OR '1'='1", {}}, {}},
  };
  // EXPECT_EQ lets the loop run on after a mismatch, so the label is what tells which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(listed_slugs(c.query), c.expected) << c.label;
  }
  // With no filters at all, another tenant still sees nothing: the tenant condition does not
  // depend on the query.
  EXPECT_EQ(listed_slugs({}, "other-tenant"), Slugs{});
}

// 101 projects are one more than the default of 100, the smallest number at which the default
// limit can be told from no limit.
TEST_F(ProjectsListTest, LimitDefaultsToHundredRaisesZeroAndHasNoCap) {
  const Company company = make_company("acme");
  std::vector<std::string> newest_first;
  for (int i = 0; i < 101; ++i) {
    newest_first.push_back(make_project(company, "p" + std::to_string(i)).slug);
  }
  // Slugs were collected as p0 to p100, and the listing starts with the newest, so the reversed
  // list begins with p100.
  std::reverse(newest_first.begin(), newest_first.end());

  // An unset limit and a limit of 0 are different cases: unset gives 100 rows, while 0 is raised
  // to 1. Limits above the number of projects, such as 102 or the largest 32-bit value, give all
  // 101.
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {0, 1},     {1, 1},     {2, 2},     {std::nullopt, 100},
      {100, 100}, {101, 101}, {102, 101}, {std::numeric_limits<std::uint32_t>::max(), 101},
  };
  for (const Case& c : cases) {
    const std::string label = c.limit ? std::to_string(*c.limit) : "none";
    const std::vector<std::string> slugs = listed_slugs({{}, {}, {}, c.limit});
    // The size has to be asserted before std::equal, which reads as many elements from
    // newest_first as slugs holds. The largest expected size, 101, is exactly the length of
    // newest_first.
    ASSERT_EQ(slugs.size(), c.expected) << "limit " << label;
    // The limit keeps the newest rows, not any rows.
    EXPECT_TRUE(std::equal(slugs.begin(), slugs.end(), newest_first.begin())) << "limit " << label;
  }
}

// Shows that the sort key is the time of the last update. Creation order alone would give the same
// first list but not the second.
TEST_F(ProjectsListTest, NewestUpdateComesFirst) {
  const Company company = make_company("acme");
  const Project first = make_project(company, "first");
  make_project(company, "second");
  make_project(company, "third");
  EXPECT_EQ(listed_slugs({}), (std::vector<std::string>{"third", "second", "first"}));

  // Without this step the status change could carry the same time as the creation of "third", and
  // the order of the two would no longer follow from their times.
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(set_project_status(first.id, "paused", tenant_.owner_user_id));
  EXPECT_EQ(listed_slugs({}), (std::vector<std::string>{"first", "third", "second"}));
  // A limit of 1 returns the project just updated, so the limit is applied after the sort.
  EXPECT_EQ(listed_slugs({{}, {}, {}, 1}), std::vector<std::string>{"first"});
}

// Three publication rows cover the outcomes of the pass: one that can be finished, one that cannot
// yet, and one whose project is archived. The listing runs first on a read-only store and then on
// a writable one.
TEST_F(ProjectsListTest, ListingFinishesPendingPublicationsAndSurvivesTheirFailures) {
  const Company company = make_company("acme");
  const fs::path managed_root = work_root() / "Projects" / "managed";
  const Project managed =
      make_project(company, "managed", std::nullopt, "active", managed_root.string(), "managed");
  // An external folder that does not exist yet cannot be published and stays pending.
  const Project waiting = make_project(company, "waiting", std::nullopt, "active",
                                       (temp_path() / "gone").string(), "external");
  const fs::path archived_root = work_root() / "Projects" / "archived";
  const Project archived =
      make_project(company, "archived", std::nullopt, "active", archived_root.string(), "managed");
  ASSERT_TRUE(archive_project(archived.id, tenant_.owner_user_id));
  // This row starts in the "conflict" phase, not the pending one, and is still finished below, so
  // the pass takes up both phases.
  add_publication(managed, "conflict");
  add_publication(waiting);
  // The row is added after the project was archived, so its unchanged phase at the end reflects
  // the listing pass and not something archiving did to it.
  add_publication(archived);

  // While the store is read-only the listing still answers in full, but the pass does nothing: all
  // three rows remain and no manifest appears on disk.
  set_read_only(true);
  EXPECT_EQ(listed_slugs({}), (std::vector<std::string>{"waiting", "managed"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM project_manifest_publications"), "3");
  EXPECT_FALSE(fs::exists(managed_root / "project.nuvra.json"));

  set_read_only(false);
  // The failed publication of "waiting" neither turns the listing into an error nor removes that
  // project from it. "managed" also keeps its place below "waiting", so finishing a publication
  // does not count as a newer update.
  EXPECT_EQ(listed_slugs({}), (std::vector<std::string>{"waiting", "managed"}));
  EXPECT_TRUE(fs::exists(managed_root / "project.nuvra.json"));
  // A finished publication has its row deleted, not marked as done.
  EXPECT_EQ(
      scalar(fmt::format("SELECT count(*) FROM project_manifest_publications WHERE project_id='{}'",
                         managed.id)),
      "0");
  // The row that could not be finished keeps its pending phase, so it is still there for another
  // pass.
  EXPECT_EQ(
      scalar(fmt::format("SELECT phase FROM project_manifest_publications WHERE project_id='{}'",
                         waiting.id)),
      "publication_pending");
  // An archived project is out of the pass: its row stays and its folder is not written.
  EXPECT_EQ(
      scalar(fmt::format("SELECT phase FROM project_manifest_publications WHERE project_id='{}'",
                         archived.id)),
      "publication_pending");
  EXPECT_FALSE(fs::exists(archived_root / "project.nuvra.json"));
}

class RunWorkspaceTest : public CompanyStoreTest {};

// The lookup tries the run's own project first and then the id given as fallback. Finding neither
// is a successful result that holds no workspace, not an error.
TEST_F(RunWorkspaceTest, AnExecutionRunFindsItsProjectOrTheFallback) {
  auto company = create_company(
      {tenant_.tenant_id, "rw", "RW", "", "active", tenant_.owner_user_id, tenant_.owner_user_id});
  ASSERT_TRUE(company);
  NewProject p;
  p.tenant_id = tenant_.tenant_id;
  p.company_id = company->id;
  p.workspace_root = (work_root() / "rw").string();
  p.workspace_mode = "external";
  p.slug = "rw";
  p.name = "RW";
  p.status = "active";
  p.created_by = p.updated_by = tenant_.owner_user_id;
  auto project = create_project(p);
  ASSERT_TRUE(project) << project.error().text();
  // The run row is inserted directly and is its own root, with 'r1' in both id columns. Its
  // project_id is the link that the lookup follows.
  exec(
      fmt::format("INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, "
                  "project_id, state, created_at, updated_at) VALUES ('r1', 'workflow', "
                  "'workflow', 'w', 'r1', '{}', 'running', 't', 't')",
                  project->id));
  // No fallback is given here, so the workspace can only have come from the run's project_id.
  auto own = execution_run_project_workspace("r1", std::nullopt);
  // Two levels are checked: the outer value says whether the lookup worked, the inner one whether
  // it found a workspace. The message tells the two failures apart.
  ASSERT_TRUE(own && *own) << (own ? "none" : own.error().text());
  EXPECT_EQ((*own)->project_id, project->id);
  // There is no run called "nowhere", so the project id passed as fallback has to supply the
  // workspace.
  auto fallback = execution_run_project_workspace("nowhere", std::string_view(project->id));
  ASSERT_TRUE(fallback && *fallback);
  // A fallback of spaces counts as none given.
  auto blank = execution_run_project_workspace("nowhere", std::string_view("   "));
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  // A fallback that names no existing project also ends in an empty result, without an error.
  auto missing = execution_run_project_workspace("nowhere", std::string_view("p-gone"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace nuvra::domain::company
