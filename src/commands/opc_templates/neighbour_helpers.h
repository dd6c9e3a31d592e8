// Small element steps that other subsystems run over their own lists: JSON member getters,
// board and path predicates, one-element mappers and two file probes. None keeps state or fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/inbox/inbox_records.h"
#include "domain/workflow/run_records.h"

namespace nuvra::commands::opc_templates {

// The member "key" of an object when it is a JSON text, exactly as stored (empty included).
std::optional<std::string> json_key_text(const boost::json::value& value);

// Open and routed nowhere: no project and no assignee role.
bool inbox_task_needs_clarify(const domain::inbox::InboxTask& task);
// Anything but "completed" and "running", the empty status included.
bool workflow_run_needs_clarify(const domain::workflow::WorkflowRun& run);

// The kinds of a connector definition's capability; only the executable one matters here.
enum class ConnectorCapabilityKind : std::uint8_t { kOther = 0, kExecutable = 1 };
struct ConnectorCapabilityEntry {
  std::string name;
  ConnectorCapabilityKind kind = ConnectorCapabilityKind::kOther;
};
bool is_executable_capability_named(const std::optional<std::string_view>& name_filter,
                                    const ConnectorCapabilityEntry& entry);

// False for the for-each item itself: "$.each", "$.each.…" and "$.each[…".
bool is_outside_each_item_path(std::string_view path);

// The candidate's code before its first "-" or "_" equals the base, byte for byte.
bool matches_language_base(std::string_view base, std::string_view candidate);

// (key, before - after) when the key lost or gained records; an absent key counts 0 after.
std::optional<std::pair<std::string, std::int64_t>> count_decrease_entry(
    const std::map<std::string, std::uint64_t>& after,
    const std::pair<const std::string, std::uint64_t>& entry);

// "site:" + the filter as given.
std::string site_filter_term(std::string_view filter);

struct StartupFactGap {
  std::string field;
  std::string reason;
  bool required = false;
  friend bool operator==(const StartupFactGap&, const StartupFactGap&) = default;
};
StartupFactGap required_startup_fact_gap(std::string_view key, std::string_view label);

// One entry of a directory listing as the platform delivers it.
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;
struct DirectoryListingEntry {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
  std::string file_name;
};
struct ListedFile {
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};
// From the listing alone: folders and symbolic links or junctions give none; a reparse point
// without the name-surrogate bit counts as a file.
std::optional<ListedFile> regular_file_entry(const std::filesystem::path& directory,
                                             DirectoryListingEntry entry);

// For a "${CLAUDE_PLUGIN_ROOT}/" or "${PLUGIN_ROOT}/" path: the text after the prefix when that
// entry under the root cannot be inspected (links followed); none otherwise.
std::optional<std::string> missing_plugin_root_file(const std::filesystem::path& plugin_root,
                                                    std::string_view text);

// The size of a plain file under the base, links not followed; 0 for anything else.
std::uint64_t regular_file_size_in(const std::filesystem::path& base, std::string_view relative);

}  // namespace nuvra::commands::opc_templates
