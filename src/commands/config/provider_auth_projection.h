// The signed-in OpenAI account as the agent gateway sees it: the built-in Codex model catalog,
// the managed auth profile in the gateway's auth-profiles.json, the pruned models.json, and the
// "openai-codex" provider, model references and profile of the configuration document. Only
// entries this code owns are written or removed; the user's and other programs' stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kCodexGatewayProvider = "openai-codex";
inline constexpr std::string_view kProviderAuthManagedBy = "nuvra-provider-auth";
inline constexpr std::string_view kCodexDefaultModelRef = "openai-codex/gpt-5.6-sol";
// A build setting: the ChatGPT backend the gateway calls with the account.
inline constexpr std::string_view kChatGptBackendBaseUrl = "https://chatgpt.com/backend-api";

struct CodexCatalogModel {
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  std::string provider;
  std::string id;
  std::string name;
  std::string api;
  std::vector<std::string> input;
  std::string kind;
  std::string description_key;
  std::string description;
  bool reasoning = false;
};

std::vector<CodexCatalogModel> codex_oauth_models();
std::vector<CodexCatalogModel> codex_oauth_unsupported_media_models();
std::vector<std::string> codex_oauth_model_refs();
std::vector<std::string> codex_unsupported_media_model_ids();
// {"id", "name", "api", "input", "reasoning", "contextWindow", "maxTokens"}.
boost::json::value codex_model_entry(const CodexCatalogModel& model);

std::filesystem::path runtime_auth_profiles_path();
std::filesystem::path runtime_models_path();

// "openai-codex:" and a slug of the e-mail (else the account id), "nuvra" when nothing is left.
std::string runtime_auth_profile_id(const std::optional<std::string>& email,
                                    const std::optional<std::string>& account_id);
// The given expiry, else now plus 3,300 s, in milliseconds since the epoch.
std::int64_t runtime_auth_profile_expiry(std::optional<std::int64_t> expires_ms);

// The default when the file does not exist; a file that does not read or parse is an error
// (and is then never replaced).
Result<boost::json::value> read_runtime_json(const std::filesystem::path& path,
                                             const boost::json::value& fallback);
// Sorted keys, two spaces, no final newline; through a temporary file and a rename, since the
// gateway reads these files while it runs.
Status write_runtime_json(const std::filesystem::path& path, const boost::json::value& document);

struct CodexAuthProfile {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_ms = 0;
  std::optional<std::string> email;
  std::optional<std::string> account_id;
};
// Each answers whether it wrote its file.
Result<bool> project_openai_codex_auth_profile(std::string_view profile_id,
                                               const CodexAuthProfile& profile);
Result<bool> project_codex_provider_config(std::string_view profile_id,
                                           const std::optional<std::string>& email);
Result<bool> prune_codex_models_file();
Result<bool> remove_openai_codex_runtime_projection();

// The configuration document edits on their own (no load or save), for the two paths above.
void ensure_runtime_config_shape(boost::json::value& document);
void drop_unsupported_codex_media_models(boost::json::value& document,
                                         std::optional<std::string_view> replacement);
void drop_legacy_codex_models(boost::json::value& document,
                              std::optional<std::string_view> replacement);
void apply_codex_provider_config(boost::json::value& document, std::string_view profile_id,
                                 const std::optional<std::string>& email);
void remove_codex_provider_config(boost::json::value& document);

}  // namespace nuvra::commands::config
