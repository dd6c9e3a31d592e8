// The release records file and the history lookups of the version commands.
#include "domain/workflow/release_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/workflow/definitions_store.h"
#include "domain/workflow/run_records.h"
#include "storage/atomic_file.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

constexpr std::string_view kReleasesLabel = "workflow 发布记录";

}  // namespace

WorkflowVersionSummary workflow_version_summary(const WorkflowDefinition& definition,
                                                bool is_current) {
  return {definition.id,         definition.version,    definition.status, definition.name,
          definition.created_at, definition.updated_at, is_current};
}

Result<WorkflowReleaseRecordsFile> read_workflow_release_records() {
  auto bytes = storage::read_file_if_exists(workflow_releases_file());
  if (!bytes) return fail("读取 workflow 发布记录失败: {}", bytes.error().text());
  if (!bytes->has_value()) return WorkflowReleaseRecordsFile{};
  auto parsed = from_json_text<WorkflowReleaseRecordsFile>(**bytes);
  if (!parsed) return fail("解析 workflow 发布记录失败: {}", parsed.error().text());
  return parsed;
}

Result<std::vector<WorkflowReleaseRecord>> list_workflow_release_records(
    std::string_view workflow_id) {
  NUVRA_TRY_LET(auto file, read_workflow_release_records());
  std::vector<WorkflowReleaseRecord> records;
  for (auto& record : file.records) {
    if (record.workflow_id == workflow_id) records.push_back(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const WorkflowReleaseRecord& a, const WorkflowReleaseRecord& b) {
                     return a.created_at > b.created_at;
                   });
  return records;
}

Status append_workflow_release_record(const WorkflowReleaseRecord& record) {
  return with_workflow_store_write_lock([&]() -> Status {
    NUVRA_TRY_LET(auto file, read_workflow_release_records());
    file.records.push_back(record);
    return write_workflow_file_atomically(workflow_releases_file(),
                                          to_json_text(file, json::Style::kPretty), kReleasesLabel);
  });
}

Result<std::vector<WorkflowDefinition>> list_workflow_history_versions(
    std::string_view workflow_id) {
  NUVRA_TRY_LET(auto history, read_workflow_history());
  std::vector<WorkflowDefinition> entries;
  for (auto& entry : history.definitions) {
    if (entry.id == workflow_id) entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WorkflowDefinition& a, const WorkflowDefinition& b) {
                     return a.version > b.version;
                   });
  return entries;
}

Result<std::optional<WorkflowDefinition>> find_workflow_history_version(
    std::string_view workflow_id, std::uint32_t version) {
  NUVRA_TRY_LET(auto history, read_workflow_history());
  for (auto& entry : history.definitions) {
    if (entry.id == workflow_id && entry.version == version) {
      return std::optional<WorkflowDefinition>(std::move(entry));
    }
  }
  return std::optional<WorkflowDefinition>();
}

std::string new_release_id() {
  return fmt::format("rel_{}{}", now_epoch_millis(), random_id_suffix());
}

}  // namespace nuvra::domain::workflow
