/*
 * Checks the write path of node workspaces against real files in a test environment. One test
 * writes the same name twice and reads the file back; the other feeds in ids and names that are
 * not plain path components and expects an error from either stage of the write.
 */
#include "domain/workflow/node_workspace_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage_plane/state_layout.h"
#include "testing/test_environment.h"

namespace nuvra::domain::workflow {
namespace {

// Nothing is added to the environment; the name only groups the tests.
class NodeWorkspaceFiles : public nuvra::testing::TestEnvironment {};

TEST_F(NodeWorkspaceFiles, WritesIntoTheNodesWorkspaceAndReplaces) {
  auto first = write_workflow_node_workspace_file("run-1", "node-a", "cover.svg", "one");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (storage_plane::workflow_artifacts_dir() / "run-1" / "node-a" / "workspace" /
                     "cover.svg")
                        .string());
  auto second = write_workflow_node_workspace_file("run-1", "node-a", "cover.svg", "two");
  ASSERT_TRUE(second);
  // Reading through the second returned path shows that the new bytes replaced "one" and were not
  // appended to it.
  std::ifstream in(*second);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "two");
}

TEST_F(NodeWorkspaceFiles, NamesThatLeaveTheNodeFolderAreRefused) {
  for (auto [run, node, file] : std::vector<std::array<std::string, 3>>{{"run-1", "..", "x"},
                                                                        {"run-1", "../other", "x"},
                                                                        {"..", "n", "x"},
                                                                        {"run-1", "n", "../x"},
                                                                        {"run-1", "n", "a/b"},
                                                                        {"", "n", "x"}}) {
    auto written = write_workflow_node_workspace_file(run, node, file, "x");
    ASSERT_FALSE(written) << run << "/" << node << "/" << file;
    // Bad ids fail with the first prefix, while the two bad file names pass the id check and fail
    // with the second.
    EXPECT_TRUE(written.error().starts_with("创建 workflow node workspace 失败: ") ||
                written.error().starts_with("写入 workflow node workspace 文件失败: "));
  }
}

}  // namespace
}  // namespace nuvra::domain::workflow
