#include "commands/opc_templates/neighbour_helpers.h"

#include <sys/stat.h>

namespace nuvra::commands::opc_templates {

namespace bj = boost::json;

std::optional<std::string> json_key_text(const bj::value& value) {
  const bj::object* o = value.if_object();
  const bj::value* key = o ? o->if_contains("key") : nullptr;
  if (!key || !key->is_string()) return std::nullopt;
  return std::string(key->get_string());
}

bool inbox_task_needs_clarify(const domain::inbox::InboxTask& task) {
  return task.status == "open" && !task.project_id && !task.assignee_role_id;
}

bool workflow_run_needs_clarify(const domain::workflow::WorkflowRun& run) {
  return run.status != "completed" && run.status != "running";
}

bool is_executable_capability_named(const std::optional<std::string_view>& name_filter,
                                    const ConnectorCapabilityEntry& entry) {
  if (entry.kind != ConnectorCapabilityKind::kExecutable) return false;
  return !name_filter || entry.name == *name_filter;
}

bool is_outside_each_item_path(std::string_view path) {
  return !(path == "$.each" || path.starts_with("$.each.") || path.starts_with("$.each["));
}

bool matches_language_base(std::string_view base, std::string_view candidate) {
  return candidate.substr(0, candidate.find_first_of("-_")) == base;
}

std::optional<std::pair<std::string, std::int64_t>> count_decrease_entry(
    const std::map<std::string, std::uint64_t>& after,
    const std::pair<const std::string, std::uint64_t>& entry) {
  const auto found = after.find(entry.first);
  const std::uint64_t now = found == after.end() ? 0 : found->second;
  if (now == entry.second) return std::nullopt;
  return std::pair{entry.first,
                   static_cast<std::int64_t>(entry.second) - static_cast<std::int64_t>(now)};
}

std::string site_filter_term(std::string_view filter) {
  return "site:" + std::string(filter);
}

StartupFactGap required_startup_fact_gap(std::string_view key, std::string_view label) {
  return {std::string(key), "Required startup fact is " + std::string(label) + ".", true};
}

std::optional<ListedFile> regular_file_entry(const std::filesystem::path& directory,
                                             DirectoryListingEntry entry) {
  const DirectoryListingEntry taken = std::move(entry);
  if (taken.attributes & kFileAttributeDirectory) return std::nullopt;
  if ((taken.attributes & kFileAttributeReparsePoint) &&
      (taken.reparse_tag & kReparseTagNameSurrogate)) {
    return std::nullopt;
  }
  return ListedFile{taken.last_write_time, taken.size, directory / taken.file_name};
}

std::optional<std::string> missing_plugin_root_file(const std::filesystem::path& plugin_root,
                                                    std::string_view text) {
  std::string_view rest;
  if (text.starts_with("${CLAUDE_PLUGIN_ROOT}/")) {
    rest = text.substr(std::string_view("${CLAUDE_PLUGIN_ROOT}/").size());
  } else if (text.starts_with("${PLUGIN_ROOT}/")) {
    rest = text.substr(std::string_view("${PLUGIN_ROOT}/").size());
  } else {
    return std::nullopt;
  }
  const std::filesystem::path joined = plugin_root / std::filesystem::path(rest).relative_path();
  struct stat info {};
  if (::stat(joined.c_str(), &info) != 0) return std::string(rest);
  return std::nullopt;
}

std::uint64_t regular_file_size_in(const std::filesystem::path& base, std::string_view relative) {
  const std::filesystem::path joined = base / std::filesystem::path(relative);
  struct stat info {};
  // Symbolic links stand for the reparse points that are never counted.
  if (::lstat(joined.c_str(), &info) != 0) return 0;
  if (!S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace nuvra::commands::opc_templates
