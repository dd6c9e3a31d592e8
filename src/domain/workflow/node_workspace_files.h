// Each node of a workflow run owns <data>/state/workflows/artifacts/<run>/<node>; files a step
// writes for the node go to its "workspace" subfolder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nuvra::domain::workflow {

// The node workspace path, created with its parents; "创建 workflow node workspace 失败: " and
// the cause otherwise.
std::expected<std::string, std::string> ensure_workflow_node_workspace(std::string_view run_id,
                                                                       std::string_view node_id);
// Writes (creating or replacing, through a temporary file and a rename) and returns the path;
// "写入 workflow node workspace 文件失败: " and the cause otherwise. Ids and the file name must
// each be one plain path component.
std::expected<std::string, std::string> write_workflow_node_workspace_file(
    std::string_view run_id, std::string_view node_id, std::string_view file_name,
    std::string_view bytes);

// The bytes of a file that, links and ".." resolved, lies inside the node's folder (anywhere
// below it); "artifact path is outside the canonical Workflow run/node root" otherwise.
std::expected<std::string, std::string> read_canonical_workflow_artifact(
    std::string_view run_id, std::string_view node_id, std::string_view file_path);

}  // namespace nuvra::domain::workflow
