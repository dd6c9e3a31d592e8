// Whether the user's chosen folder for the sandbox machine's files can be used, reduced to one
// code for the callers that only need go or no-go; the sandbox settings file and the folder
// checks behind it stand in for the sandbox subsystem's own until that is built.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nuvra::commands::provider_auth {

// "sandbox-settings.json" of the state directory.
struct SandboxSettings {
  std::optional<std::string> storage_root;
};
// Defaults when the file is missing, unreadable or not an object. Never fails.
SandboxSettings load_sandbox_settings();

// The first problem of the folder (each folder on the way there, then its disk) as text.
std::optional<std::string> check_sandbox_storage_root(const std::filesystem::path& folder);

// "sandbox_storage_unavailable" when a custom folder is set and fails a check; else nothing.
std::optional<std::string> sandbox_storage_status_code();

}  // namespace nuvra::commands::provider_auth
