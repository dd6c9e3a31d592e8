// The workflow definitions store: "definitions.json" and "definitions.history.json" under
// state/workflows, written atomically under one process-wide lock plus a lock file shared
// with the other programs that write them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/workflow/workflow_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

std::filesystem::path workflow_definitions_file();
std::filesystem::path workflow_history_file();
std::filesystem::path workflow_releases_file();

// Absent file: an empty document of version 1.
Result<WorkflowDefinitionsFile> read_workflow_definitions_file();
Result<WorkflowDefinitionHistoryFile> read_workflow_history();

// Temporary file in the target's folder, flushed, renamed over the target, folder flushed.
Status write_workflow_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                      std::string_view label);
Status write_workflow_definitions(const WorkflowDefinitionsFile& document);
// Adds a copy unless the (id, version) pair is already recorded.
Status record_workflow_history(const WorkflowDefinition& definition);

std::vector<WorkflowDefinition> sort_definitions_by_updated_desc(
    std::vector<WorkflowDefinition> definitions);
Result<std::vector<WorkflowDefinition>> list_workflow_definitions_sorted();
Result<std::optional<WorkflowDefinition>> find_workflow_definition(std::string_view id);
Status insert_workflow_definition(const WorkflowDefinition& definition);
Result<bool> update_workflow_definition(std::string_view id, std::uint32_t expected_version,
                                        const WorkflowDefinition& definition);
Result<bool> replace_workflow_definition(std::string_view id, const WorkflowDefinition& definition);
Result<bool> delete_workflow_definition(std::string_view id);

// Runs `body` holding the store write lock and its lock file, for a read and a write that must
// not let another writer between them. Inside, only the `_locked` writers below may be used.
Status with_workflow_store_write_lock(const std::function<Status()>& body);
// replace_workflow_definition for a caller that already holds the write lock.
Result<bool> replace_workflow_definition_locked(std::string_view id,
                                                const WorkflowDefinition& definition);

std::uint32_t next_workflow_version(std::uint32_t version);
std::string version_conflict_message(std::uint32_t expected, std::uint32_t actual);
// "wf_" + Unix milliseconds + a random number from 1000 to 9999.
std::string new_workflow_id();
// USER, else USERNAME, else "local-operator".
std::string default_release_operator();

namespace testing {
// Marks the process-wide write lock broken, as a writer that ended abnormally would.
void poison_workflow_store_write_lock();
void reset_workflow_store_write_lock();
}  // namespace testing

}  // namespace nuvra::domain::workflow
