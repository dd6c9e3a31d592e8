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
  return load_registry<WorkflowTemplateRegistryFile>(workflow_template_registry_file(),
                                                     "workflow template registry");
}

Result<WorkPackPackageRegistryFile> load_work_pack_registry() {
  return load_registry<WorkPackPackageRegistryFile>(work_pack_registry_file(),
                                                    "work pack registry");
}

Status save_workflow_template_registry(const WorkflowTemplateRegistryFile& registry) {
  const std::filesystem::path file = workflow_template_registry_file();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("create workflow template folder failed: {}", ec.message());
  // A temporary file left by a crash would block every later save.
  std::filesystem::path temporary = file;
  temporary.replace_extension("json.tmp");
  std::filesystem::remove(temporary, ec);
  std::string text = to_json_text(registry, json::Style::kPretty);
  if (Status s = storage::write_file_atomic_via(temporary, file, text); !s) {
    return fail("write workflow template registry {} failed: {}", file.string(), s.error());
  }
  return {};
}

std::string clip_template_last_error(std::string_view error) {
  return std::string(truncate_chars(error, 500));
}

}  // namespace nuvra::domain::workflow
