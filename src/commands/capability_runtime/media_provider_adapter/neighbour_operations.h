// Small predicates, selectors, formatters and record readers that other subsystems apply to
// list items, directory entries and JSON values (media cancels, ComfyUI history, files, MCP
// registry entries, product notices, runtime check lines).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/mcp/mcp_records.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {

enum class MediaCancelOutcome { kConfirmed, kRequested };
MediaCancelOutcome classify_media_cancel_status(const std::optional<std::string>& status);

// The status message itself when it is ["execution_error", ...].
std::optional<boost::json::value> comfyui_execution_error_message(const boost::json::value& value);

bool is_managed_gateway_model_ref(std::string_view text);
// The id of a provider entry whose "baseUrl" the managed gateway's endpoint policy accepts.
std::optional<std::string> providers_routed_to_managed_gateway(std::string_view provider_id,
                                                               const boost::json::value& entry);
bool string_differs_from_option(const std::optional<std::string>& excluded, std::string_view id);

bool has_multi_face_tag(const boost::json::value& value);
bool has_single_speaker_tag(const boost::json::value& value);

std::optional<std::filesystem::path> existing_path_or_none(const std::filesystem::path& path);
bool is_json_file(const std::filesystem::path& path);
bool is_content_hash_folder(const std::filesystem::directory_entry& entry);
bool is_macos_metadata_file(std::string_view file_name);
bool code_component_manifest_missing(const std::filesystem::path& project_folder,
                                     std::string_view component_name);
bool file_name_starts_with(std::string_view prefix, const std::filesystem::path& path);
std::optional<std::string> normal_component_text(const std::filesystem::path& component);
// "http-<1..16 digits>.json" gives its number.
std::optional<std::uint64_t> bridge_descriptor_number(
    const std::filesystem::directory_entry& entry);

// Which pending records a claim takes.
enum class ClaimMode { kAll = 0, kFlagTrue = 1, kFlagFalse = 2 };
ClaimMode claim_mode_from_number(int mode);
// Reads <folder>/<name>.pending.json, takes it when `flag_key` (a boolean, false when absent)
// suits the mode, moves it to <name>.shown.json and returns what that file holds.
std::optional<boost::json::object> claim_pending_record(const std::filesystem::path& folder,
                                                        std::string_view record_name,
                                                        std::string_view flag_key, int mode);

bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
bool contains_cjk_ideograph(std::string_view text);
std::optional<std::string> is_non_blank(std::string_view text);
bool has_whitespace_word(std::string_view text, std::string_view word);
std::optional<std::uint32_t> leading_version_number(std::string_view text);
bool keys_missing_from_object(const boost::json::value& value, std::string_view key);
// The first string member among the candidate keys names the item, else its compact JSON text.
bool first_unseen_key(const std::vector<std::string>& candidate_keys, std::set<std::string>& seen,
                      const boost::json::value& item);

struct NamedRecord {
  std::string name;
  boost::json::value value;
};
bool index_of_named(std::string_view name, std::size_t& counter, const NamedRecord& record);
void push_unique_by_name(std::vector<NamedRecord>& list, NamedRecord record);
std::optional<std::string> file_transfer_field(const boost::json::value& value,
                                               std::string_view key);

bool registry_entry_matches_query(std::string_view query, const domain::mcp::McpRegistryServer& e);
std::optional<domain::mcp::McpRegistryEnvVar> registry_environment_variable(
    const boost::json::object& object);
std::optional<domain::mcp::McpRegistryInstallOption> registry_remote_server(
    const boost::json::object& object);

// A notice's copies keyed by locale tag; the chosen copy comes back with its key.
struct LocalizedNoticeCopy {
  std::string locale;
  boost::json::object copy;
};
std::optional<LocalizedNoticeCopy> localize_notice(
    std::string_view requested_locale, const std::map<std::string, boost::json::object>& copies);
boost::json::object clip_notice_copy(const boost::json::object& copy);

enum class RuntimeCheckStatus { kReady, kNeedsSetup, kFailed, kUnknown };
std::string_view runtime_check_status_word(RuntimeCheckStatus status);
struct RuntimeCheck {
  std::string label;
  RuntimeCheckStatus status = RuntimeCheckStatus::kUnknown;
  std::string summary;
};
std::vector<std::string> format_runtime_check_lines(const std::vector<RuntimeCheck>& checks);

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
