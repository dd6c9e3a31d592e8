// Identity settings and workspace preferences: the versioned settings envelope, lenient
// reading with its compatibility warnings, normalisation, the four commands and the start-up
// move of the identity out of the configuration document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/config/settings_values.h"
#include "utils/error.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/record.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kConfigCompatLogTarget = "nuvra::commands::config";

struct IdentitySettings {
  std::string bot_name = std::string(default_assistant_name());
  std::string user_name = std::string(default_identity_master());
  std::string timezone = std::string(default_identity_timezone());
  std::string city = std::string(default_identity_city());
  std::string country = std::string(default_identity_country());
  std::optional<std::string> avatar_data_url;
  friend bool operator==(const IdentitySettings&, const IdentitySettings&) = default;
};
NUVRA_RECORD(IdentitySettings, "IdentitySettings", field("botName", &T::bot_name).defaulted(),
             field("userName", &T::user_name).defaulted(),
             field("timezone", &T::timezone).defaulted(), field("city", &T::city).defaulted(),
             field("country", &T::country).defaulted(),
             // Defaulted rather than plainly optional: the positional form may stop before it.
             field("avatarDataUrl", &T::avatar_data_url).defaulted())

struct WorkspacePreferences {
  std::string workspace_profile = std::string(default_workspace_profile());
  bool onboarding_completed = true;
  std::optional<std::string> last_intent;
  std::optional<std::string> last_recommended_profile;
  friend bool operator==(const WorkspacePreferences&, const WorkspacePreferences&) = default;
};
NUVRA_RECORD(WorkspacePreferences, "WorkspacePreferences",
             field("workspaceProfile", &T::workspace_profile).defaulted(),
             field("onboardingCompleted", &T::onboarding_completed).defaulted(),
             // Defaulted: the positional form may stop before either.
             field("lastIntent", &T::last_intent).defaulted(),
             field("lastRecommendedProfile", &T::last_recommended_profile).defaulted())

// {"schema_version": N, "payload": {...}}, schema_version first.
template <class P>
struct VersionedStorageEnvelope {
  std::uint32_t schema_version = 0;
  P payload;
};
template <class P>
const record::RecordTable& nuvra_record_table(VersionedStorageEnvelope<P>*) {
  using T = VersionedStorageEnvelope<P>;
  using namespace record;
  static const RecordTable table =
      make_record_table<T>("VersionedStorageEnvelope", field("schema_version", &T::schema_version),
                           field("payload", &T::payload));
  return table;
}

// The payload of a versioned envelope of `expected` version, or of the unversioned legacy
// form (a bare record); nothing for another version (one warning) or for text that is neither.
template <class P>
std::optional<P> read_versioned_storage(std::string_view text, std::string_view label,
                                        std::uint32_t expected) {
  if (Result<VersionedStorageEnvelope<P>> envelope =
          from_json_text<VersionedStorageEnvelope<P>>(text)) {
    if (envelope->schema_version == expected) return std::move(envelope->payload);
    NUVRA_LOG_WARN(kConfigCompatLogTarget, "[兼容] {} schema_version={} 不受支持，预期 {}", label,
                   envelope->schema_version, expected);
    return std::nullopt;
  }
  if (Result<P> bare = from_json_text<P>(text)) {
    NUVRA_LOG_WARN(kConfigCompatLogTarget, "[兼容] {} 读取到未版本化旧格式，将在下次写入时升级",
                   label);
    return std::move(*bare);
  }
  return std::nullopt;
}

// The envelope text, pretty with two spaces. The record writer has no failing path, so
// "序列化{label}失败: {error}" never comes up here.
template <class P>
std::string write_versioned_storage(const P& record, std::uint32_t version) {
  return to_json_text(VersionedStorageEnvelope<P>{version, record}, json::Style::kPretty);
}

IdentitySettings default_identity_settings();
IdentitySettings normalize_identity_settings(IdentitySettings settings);
WorkspacePreferences normalize_workspace_preferences(WorkspacePreferences preferences);

std::filesystem::path identity_settings_path();      // <data>/state/identity.json
std::filesystem::path workspace_preferences_path();  // state_path("workspace-preferences.json")

// identity.json, else "/manager/identity" of the configuration document, else the defaults.
IdentitySettings read_identity_settings();

// The commands' bodies; the savers pass the read-only guard first.
IdentitySettings get_identity_settings();
Result<std::string> save_identity_settings(IdentitySettings settings);
Result<WorkspacePreferences> get_workspace_preferences();
Result<std::string> save_workspace_preferences(WorkspacePreferences preferences);

// The start-up step: moves "/manager/identity" into identity.json once, drops "manager" from
// the document, and rewrites IDENTITY.md. Never fails; problems are logged.
void migrate_identity_settings();

}  // namespace nuvra::commands::config
