// Where a project's files live: its own root trimmed, the managed default, or a refusal.
#include "domain/company/project_workspace.h"

#include <gtest/gtest.h>

#include "domain/company/default_workspace.h"
#include "testing/test_environment.h"

namespace nuvra::domain::company {
namespace {

class ProjectWorkspaceRootTest : public testing::TestEnvironment {};

TEST_F(ProjectWorkspaceRootTest, OwnRootManagedDefaultOrRefusal) {
  struct Case {
    std::optional<std::string> root;
    std::string mode;
    std::optional<std::string> expected;  // none: refused
  };
  Project p;
  p.id = "p1";
  p.slug = "site";
  p.name = "Site";
  const std::string managed = default_project_workspace_dir(p.slug).string();
  const Case cases[] = {
      {"  /work/site  ", "custom", "/work/site"},
      {"   ", "managed", managed},
      {std::nullopt, "managed", managed},
      {std::nullopt, "Managed", std::nullopt},
      {"", "custom", std::nullopt},
  };
  for (const Case& c : cases) {
    p.workspace_root = c.root;
    p.workspace_mode = c.mode;
    auto got = project_workspace_root(p);
    if (c.expected) {
      ASSERT_TRUE(got) << c.mode << ": " << got.error().text();
      EXPECT_EQ(got->workspace_root.string(), *c.expected) << c.mode;
      EXPECT_EQ(got->project_id, "p1");
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().text(), "project p1 has no workspace root");
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::company
