// Workspace ownership over real folders: one stored text for two projects, two paths to one
// folder, a deleted root, a root that cannot be examined, and who may claim what.
#include "domain/company/workspace_ownership.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/company/company_test_fixture.h"
#include "storage/app_database.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;
using O = WorkspaceRootOwner;

// Adds one company for the projects to refer to and a directory for their roots, on top of the
// tenant and database that the base fixture provides.
class WorkspaceOwnershipTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    exec(fmt::format("INSERT INTO companies (id, tenant_id, slug, name, summary, status, "
                     "created_by, updated_by, created_at, updated_at) VALUES ('c1', '{0}', "
                     "'c1', 'C', '', 'active', '{1}', '{1}', 'x', 'x')",
                     tenant_.tenant_id, tenant_.owner_user_id));
    base_ = fs::path(data_dir()) / "roots";
    fs::create_directories(base_);
  }
  // Creates the folder as well as naming it; a test that wants a path with nothing behind it joins
  // base_ itself.
  fs::path folder(std::string_view name) {
    fs::create_directories(base_ / name);
    return base_ / name;
  }
  // The id doubles as the slug, so ids must differ within a test. The root goes between quotes
  // unescaped, so it must not contain a single quote.
  void project(std::string_view id, const fs::path& root, bool archived = false) {
    exec(fmt::format(
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, summary, status, "
        "created_by, updated_by, created_at, updated_at, archived_at, workspace_root) VALUES "
        "('{0}', '{1}', 'c1', '{0}', 'N', '', 'active', '{2}', '{2}', 't', 't', {3}, '{4}')",
        id, tenant_.tenant_id, tenant_.owner_user_id, archived ? "'t'" : "NULL", root.string()));
  }
  // Reads the projects as they are at the call, so it comes after the inserts and folder changes
  // of a test. A failed build is reported and yields an empty index.
  WorkspaceOwnershipIndex index() {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    auto built = build_workspace_ownership_index(*c);
    EXPECT_TRUE(built) << built.error().text();
    return built ? *built : WorkspaceOwnershipIndex{};
  }
  fs::path base_;
};

TEST_F(WorkspaceOwnershipTest, OwnersDuplicatesAndClaims) {
  const fs::path a = folder("a");
  const fs::path twin = base_ / "twin";
  fs::create_directory_symlink(a, twin);
  const fs::path gone = folder("gone");
  const fs::path shared_text = base_ / "never-made";
  const fs::path free = folder("free");
  project("p-a", a);
  project("p-gone", gone);
  project("p-s1", shared_text);
  project("p-s2", shared_text, /*archived=*/true);
  // Deleted after its path was stored but before the index is built, which makes it a missing root
  // rather than a failed one.
  fs::remove(gone);
  const WorkspaceOwnershipIndex idx = index();
  // Neither the deleted root nor the one never made counts as a failure to examine.
  EXPECT_FALSE(idx.incomplete);
  EXPECT_EQ(idx.path_claims.at(gone), 1u);
  EXPECT_EQ(idx.directory_claims.size(), 1u);  // only a still opens

  // The two answers are listed separately because kNotProven goes either way: a free folder may be
  // claimed, another project's may not. The shared path has no folder behind it, so its duplicates
  // are found by path alone, and the archived project counts like the other.
  const struct {
    const char* project;
    fs::path candidate;
    O owner;
    bool may_claim;
  } cases[] = {
      {"p-a", a, O::kRegisteredOwner, true},
      {"p-a", twin, O::kNotProven, true},        // another path to its own folder
      {"p-new", a, O::kNotProven, false},        // stored by p-a
      {"p-new", twin, O::kNotProven, false},     // p-a's folder by another path
      {"p-gone", gone, O::kRegisteredOwner, true},
      {"p-new", gone, O::kNotProven, false},     // still a path claim
      {"p-s1", shared_text, O::kDuplicateOwners, false},
      {"p-s2", shared_text, O::kDuplicateOwners, false},
      {"p-new", free, O::kNotProven, true},
      {"p-a", free, O::kNotProven, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_workspace_root_owner(idx, c.project, c.candidate), c.owner)
        << c.project << " " << c.candidate;
    EXPECT_EQ(may_claim_workspace_root(idx, c.project, c.candidate), c.may_claim)
        << c.project << " " << c.candidate;
  }
}

// Each path is stored once, so only the shared directory identity, counted twice, reveals the
// conflict.
TEST_F(WorkspaceOwnershipTest, TwoPathsToOneFolderAreDuplicateOwners) {
  const fs::path a = folder("a");
  const fs::path twin = base_ / "twin";
  fs::create_directory_symlink(a, twin);
  project("p-1", a);
  project("p-2", twin);
  const WorkspaceOwnershipIndex idx = index();
  // "p-3" stores no root and gets the same answers, because duplicate ownership belongs to the
  // folder and not to the project asking.
  for (const char* p : {"p-1", "p-2", "p-3"}) {
    EXPECT_EQ(classify_workspace_root_owner(idx, p, a), O::kDuplicateOwners) << p;
    EXPECT_FALSE(may_claim_workspace_root(idx, p, twin)) << p;
  }
}

TEST_F(WorkspaceOwnershipTest, ARootThatCannotBeExaminedLeavesTheIndexIncomplete) {
  const fs::path a = folder("a");
  const fs::path loop = base_ / "loop";
  fs::create_directory_symlink(loop, loop);  // opening it fails, and not for being missing
  project("p-a", a);
  project("p-loop", loop);
  const WorkspaceOwnershipIndex idx = index();
  EXPECT_TRUE(idx.incomplete);
  // The root of "p-a" is readable and stored once, yet ownership is not proven, since the root
  // that failed to open might be the same folder.
  EXPECT_EQ(classify_workspace_root_owner(idx, "p-a", a), O::kNotProven);
  EXPECT_FALSE(may_claim_workspace_root(idx, "p-a", a));
  // For the same reason even a folder that no project stores is refused.
  EXPECT_FALSE(may_claim_workspace_root(idx, "p-new", folder("free")));
}

}  // namespace
}  // namespace nuvra::domain::company
