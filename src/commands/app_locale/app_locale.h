// The application locale file and the command that sets it: one compact JSON member,
// replaced through a temporary file of its writer's own and a rename, left alone when the bytes
// are the same.
// Readers use storage_plane::resolve_app_locale.
#pragma once

#include <filesystem>
#include <string_view>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::app_locale {

inline constexpr std::string_view kLocaleInvalid = "app_locale_invalid";
inline constexpr std::string_view kLocaleWriteFailed = "app_locale_write_failed";

// The trimmed tag (1 to 16 bytes of ASCII letters, digits, "-" and "_") written as
// {"nuvra_runtime_locale_v1": tag}; errors are the two codes above, without a cause.
Status write_app_locale(const std::filesystem::path& path, std::string_view locale);

Status register_app_locale_commands(invoke::CommandTable& table);
// The family "app_locale": `app_locale_set`; no managed state.
invoke::CommandFamily app_locale_command_family();

}  // namespace nuvra::commands::app_locale
