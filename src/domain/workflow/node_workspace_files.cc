// Node workspace folders and files.
#include "domain/workflow/node_workspace_files.h"

#include <filesystem>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"

namespace nuvra::domain::workflow {
namespace {
namespace fs = std::filesystem;

// Node ids come from workflow definitions a user writes: one that names a parent folder or
// holds a separator would place the file outside the node's folder.
bool plain_component(std::string_view part) {
  // An embedded NUL is refused because a system call taking a C string would stop there and see a
  // shorter name. The backslash is refused on every platform. Dots inside a longer name are fine:
  // "a.b" and "..a" pass.
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of("/\\") == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

}  // namespace

// Both ids are checked before they are joined, because `operator/` of a path drops the left side
// when the right side is absolute.
std::expected<std::string, std::string> ensure_workflow_node_workspace(std::string_view run_id,
                                                                       std::string_view node_id) {
  if (!plain_component(run_id) || !plain_component(node_id))
    return std::unexpected(
        std::string("创建 workflow node workspace 失败: invalid run or node id"));
  const fs::path dir =
      storage_plane::workflow_artifacts_dir() / fs::path(run_id) / fs::path(node_id) / "workspace";
  std::error_code ec;
  // An existing directory is not an error here, so a repeated call returns the same path.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("创建 workflow node workspace 失败: " + ec.message());
  return dir.string();
}

std::expected<std::string, std::string> write_workflow_node_workspace_file(
    std::string_view run_id, std::string_view node_id, std::string_view file_name,
    std::string_view bytes) {
  // The folder comes first, so an id problem is returned with its own prefix, ahead of any
  // complaint about the file name.
  auto dir = ensure_workflow_node_workspace(run_id, node_id);
  if (!dir) return std::unexpected(dir.error());
  if (!plain_component(file_name))
    return std::unexpected(std::string("写入 workflow node workspace 文件失败: invalid file name"));
  const fs::path path = fs::path(*dir) / fs::path(file_name);
  if (auto written = storage::write_file_atomic(path, bytes); !written)
    return std::unexpected("写入 workflow node workspace 文件失败: " + written.error().text());
  return path.string();
}

std::expected<std::string, std::string> read_canonical_workflow_artifact(
    std::string_view run_id, std::string_view node_id, std::string_view file_path) {
  std::error_code ec;
  // `canonical` needs an existing path, so a node that has no folder yet ends here. Links in the
  // root are resolved as well, which lets both paths be compared in the same form.
  const fs::path root = fs::canonical(
      storage_plane::workflow_artifacts_dir() / fs::path(run_id) / fs::path(node_id), ec);
  if (ec) return std::unexpected("解析 canonical artifact 目录失败: " + ec.message());
  // A relative path is resolved against the process's current directory, not the node's folder.
  const fs::path file = fs::canonical(fs::path(file_path), ec);
  if (ec) return std::unexpected("解析 canonical artifact 路径失败: " + ec.message());
  auto r = root.begin();
  auto f = file.begin();
  // Comparing whole components matters: as plain text "/d/n1" is a prefix of "/d/n10/x", but here
  // "n1" and "n10" differ and the file is refused.
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) {
      return std::unexpected(
          std::string("artifact path is outside the canonical Workflow run/node root"));
    }
  }
  // The root itself and its subfolders get through the loop above, so directories are turned away
  // here.
  if (!fs::is_regular_file(file, ec)) {
    return std::unexpected(
        std::string("artifact path is outside the canonical Workflow run/node root"));
  }
  auto bytes = storage::read_file_if_exists(file);
  if (!bytes) return std::unexpected("读取 canonical Workflow artifact 失败: " + bytes.error().text());
  // The outer result holds a read error, the inner optional is empty when the file vanished after
  // it was resolved.
  if (!*bytes) return std::unexpected(std::string("读取 canonical Workflow artifact 失败: file is gone"));
  return std::move(**bytes);
}

}  // namespace nuvra::domain::workflow
