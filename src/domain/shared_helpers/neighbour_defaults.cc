// Small defaults, guards and tests of neighbouring subsystems.
#include "domain/shared_helpers/neighbour_defaults.h"

#include <charconv>
#include <system_error>

#include <boost/json.hpp>

#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace fs = std::filesystem;
namespace bj = boost::json;

Result<std::string> require_capability_argument(const std::optional<std::string>& value,
                                                CapabilityArgument which) {
  if (value) return *value;
  switch (which) {
    case CapabilityArgument::kProcessName:
      return fail("process_name_required");
    case CapabilityArgument::kGitRepoUrl:
      return fail("git_repo_url_required");
    case CapabilityArgument::kPackageName:
      return fail("package_name_required");
  }
  return fail("process_name_required");
}

Result<fs::path> require_hub_install_archive(const std::optional<fs::path>& archive) {
  if (!archive) return fail("plugin_hub_install_archive_required");
  return *archive;
}

Result<fs::path> manifest_root_conflict_error(const std::optional<fs::path>& resolved) {
  if (!resolved) return fail("workspace_project_manifest_root_conflict");
  return *resolved;
}

std::optional<std::string> provider_listing_kind_or_default(const std::optional<std::string>& kind,
                                                            std::string_view provider) {
  if (kind) return kind;
  if (provider == "discord") return "guild";
  if (provider == "docusign") return "envelope";
  if (provider == "dovetail") return "research_project";
  if (provider == "dropbox_sign") return "signature_request";
  return std::nullopt;
}

bool uses_composio_transport(const std::optional<connectors::auth::ConnectionAuthSnapshot>& auth) {
  if (!auth) return false;
  auto it = auth->connection_config.find("transport");
  return it != auth->connection_config.end() && it->second == "composio";
}

std::optional<std::string> pending_session_auth_mode(const std::optional<bj::value>& ctx) {
  if (!ctx || !ctx->is_object()) return std::nullopt;
  const bj::value* mode = ctx->as_object().if_contains("authMode");
  if (!mode || !mode->is_string()) return std::nullopt;
  return std::string(mode->as_string());
}

std::optional<std::string> accepted_workspace_mode(const std::optional<std::string>& mode) {
  if (mode && (*mode == "managed" || *mode == "external")) return mode;
  return std::nullopt;
}

std::optional<fs::path> keep_path_if_exists(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::status(*path, ec)) || ec) return std::nullopt;
  return path;
}

bool optional_text_equals(const std::optional<std::string>& value, std::string_view other) {
  return value && *value == other;
}

std::optional<bj::value> meaningful_json_value(const std::optional<bj::value>& v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string() && is_blank(v->as_string())) return std::nullopt;
  if (v->is_array() && v->as_array().empty()) return std::nullopt;
  if (v->is_object() && v->as_object().empty()) return std::nullopt;
  return v;
}

std::optional<std::string> meaningful_json_text(const std::optional<bj::value>& v) {
  auto kept = meaningful_json_value(v);
  if (!kept) return std::nullopt;
  if (kept->is_string()) return std::string(kept->as_string());
  return json::write(*kept);
}

std::optional<std::int64_t> pid_from_windows_app_id(const std::optional<std::string>& app_id) {
  if (!app_id) return std::nullopt;
  std::string_view text = trim(*app_id);
  constexpr std::string_view kPrefix = "windows:pid:";
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  std::int64_t value = 0;
  const std::string digits = (negative ? "-" : "") + std::string(rest);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value <= 0) return std::nullopt;
  return value;
}

std::string_view provider_auth_state_name(ProviderAuthLifecycle state) {
  switch (state) {
    case ProviderAuthLifecycle::kDisconnected:
      return "Disconnected";
    case ProviderAuthLifecycle::kPending:
      return "Pending";
    case ProviderAuthLifecycle::kExchanging:
      return "Exchanging";
    case ProviderAuthLifecycle::kConnected:
      return "Connected";
    case ProviderAuthLifecycle::kRefreshing:
      return "Refreshing";
    case ProviderAuthLifecycle::kTokenExpired:
      return "TokenExpired";
    case ProviderAuthLifecycle::kError:
      return "Error";
  }
  return "Error";
}

}  // namespace nuvra::domain::shared_helpers
