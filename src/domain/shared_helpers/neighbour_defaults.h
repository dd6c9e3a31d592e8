// Small defaults, guards and tests that neighbouring subsystems call at one or two places each:
// required arguments, accepted modes, optional-value tests, the meaningful part of a JSON
// value, the process id in a Windows application id, and the display names of provider auth
// states. None of them logs, blocks or keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// The argument of a local developer capability that needs one.
enum class CapabilityArgument { kProcessName, kGitRepoUrl, kPackageName };
// The text, or "process_name_required", "git_repo_url_required", "package_name_required".
Result<std::string> require_capability_argument(const std::optional<std::string>& value,
                                                CapabilityArgument which);
// The path, or "plugin_hub_install_archive_required".
Result<std::filesystem::path> require_hub_install_archive(
    const std::optional<std::filesystem::path>& archive);
// The resolved root, or "workspace_project_manifest_root_conflict" (the I/O error dropped).
Result<std::filesystem::path> manifest_root_conflict_error(
    const std::optional<std::filesystem::path>& resolved);

// The company stores' read and write outcomes, passed through with their error texts: a
// founder case's identity read ("read founder application case identity failed: <cause>"),
// an evaluation written as JSON ("serialize program evaluation failed: <cause>"), and the
// re-read of a paired channel link (any storage error becomes
// "personal_agent_channel_unavailable", its own text dropped).
template <class Row>
Result<std::optional<Row>> founder_case_identity_read_error(Result<std::optional<Row>> read) {
  if (!read)
    return fail(read.error().with_prefix("read founder application case identity failed: "));
  return read;
}
inline Result<std::string> program_evaluation_serialize_error(Result<std::string> written) {
  if (!written) return fail(written.error().with_prefix("serialize program evaluation failed: "));
  return written;
}
template <class Row>
Result<std::optional<Row>> paired_channel_link_read_error(Result<std::optional<Row>> read) {
  if (!read) return fail("personal_agent_channel_unavailable");
  return read;
}
// The plugin hub install's candidate lock, or "plugin install requires a candidate lock record".
template <class Lock>
Result<Lock> require_candidate_lock_record(std::optional<Lock> lock) {
  if (!lock) return fail("plugin install requires a candidate lock record");
  return std::move(*lock);
}

// The named kind; only an absent one takes the provider's default ("discord" "guild",
// "docusign" "envelope", "dovetail" "research_project", "dropbox_sign" "signature_request").
std::optional<std::string> provider_listing_kind_or_default(const std::optional<std::string>& kind,
                                                            std::string_view provider);
// The connection's configuration holds "transport" = "composio", exactly.
bool uses_composio_transport(const std::optional<connectors::auth::ConnectionAuthSnapshot>& auth);
// A string "authMode" of an object context.
std::optional<std::string> pending_session_auth_mode(const std::optional<boost::json::value>& ctx);
// "managed" or "external" exactly; anything else none.
std::optional<std::string> accepted_workspace_mode(const std::optional<std::string>& mode);
inline std::string default_none_text() { return "none"; }
// The path when its entry exists (links followed); otherwise none.
std::optional<std::filesystem::path> keep_path_if_exists(
    const std::optional<std::filesystem::path>& path);
bool optional_text_equals(const std::optional<std::string>& value, std::string_view other);

// None for absent, null, a blank string, an empty array or object; false and 0 count.
std::optional<boost::json::value> meaningful_json_value(const std::optional<boost::json::value>& v);
// A string's own text (untrimmed), anything else its compact JSON.
std::optional<std::string> meaningful_json_text(const std::optional<boost::json::value>& v);

// "windows:pid:<n>" with n > 0 in the signed 64-bit range.
std::optional<std::int64_t> pid_from_windows_app_id(const std::optional<std::string>& app_id);

enum class ProviderAuthLifecycle {
  kDisconnected,
  kPending,
  kExchanging,
  kConnected,
  kRefreshing,
  kTokenExpired,
  kError
};
std::string_view provider_auth_state_name(ProviderAuthLifecycle state);

}  // namespace nuvra::domain::shared_helpers
