/*
 * Builds the paths of two JSON registries under the components directory, loads each into its
 * typed record, and saves the template one. A load reads the text, turns a missing file into a
 * default registry and wraps read or parse errors in a message for the caller. A save creates the
 * directory, serialises the registry and passes the text to the atomic writer, which fills a
 * temporary file and renames it over the target.
 */
#include "domain/workflow/template_registry_records.h"

#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {
namespace {

template <class Registry>
Result<Registry> load_registry(const std::filesystem::path& file, std::string_view what) {
  auto text = storage::read_file_if_exists(file);
  if (!text) return fail("read {} {} failed: {}", what, file.string(), text.error());
  // The outer result carries a read failure and the inner optional a missing file, so an
  // unreadable file is reported and not taken for an empty registry.
  if (!*text) return Registry{};
  auto registry = from_json_text<Registry>(**text);
  if (!registry) return fail("parse {} {} failed: {}", what, file.string(), registry.error());
  return registry;
}

}  // namespace

std::filesystem::path workflow_templates_dir() {
  return storage_plane::components_dir() / "workflows" / "templates";
}
std::filesystem::path workflow_template_registry_file() {
  return workflow_templates_dir() / "registry.json";
}
std::string workflow_template_package_path(std::string_view package_id, std::string_view version) {
  return fmt::format("packages/{}/{}/package.json", package_id, version);
}
std::filesystem::path work_pack_registry_file() {
  return storage_plane::components_dir() / "work-packs" / "registry.json";
}

Result<WorkflowTemplateRegistryFile> load_workflow_template_registry() {
  auto text = storage::read_file_if_exists(workflow_template_registry_file());
  if (!text) return fail("读取 Workflow 模板注册表失败: {}", text.error());
  if (!*text) return WorkflowTemplateRegistryFile{};
  auto registry = from_json_text<WorkflowTemplateRegistryFile>(**text);
  if (!registry) return fail("解析 Workflow 模板注册表失败: {}", registry.error());
  return registry;
}

Status write_workflow_template_file_atomic(const std::filesystem::path& target,
                                           std::string_view bytes) {
  // A temporary name of this write alone: two saves at once must not write into one file, or
  // the one renamed first could be the other's half and the second rename find nothing.
  const std::filesystem::path temporary = storage::unused_temporary_beside(target);
  if (Status written = storage::write_file_synced(temporary, bytes); !written) {
    return fail("写入 Workflow 模板临时文件失败: {}", written.error().text());
  }
  // The temporary file lies in the target's own directory, so the rename replaces the target
  // without copying bytes between file systems.
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    // The clean-up gets its own error code, because `ec` must still hold the rename's reason for
    // the message below.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail("提交 Workflow 模板文件失败: {}", ec.message());
  }
  return ok();
}

Result<WorkPackPackageRegistryFile> load_work_pack_registry() {
  return load_registry<WorkPackPackageRegistryFile>(work_pack_registry_file(),
                                                    "work pack registry");
}

Status save_workflow_template_registry(const WorkflowTemplateRegistryFile& registry) {
  const std::filesystem::path file = workflow_template_registry_file();
  std::error_code ec;
  // The returned bool is false when the directory already exists, so success is judged by `ec`
  // alone.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("创建 Workflow 模板注册表目录失败: {}", ec.message());
  return write_workflow_template_file_atomic(file, to_json_text(registry, json::Style::kPretty));
}

std::string clip_template_last_error(std::string_view error) {
  return std::string(truncate_chars(error, 500));
}

}  // namespace nuvra::domain::workflow
