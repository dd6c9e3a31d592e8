// Package (MSIX) identity of the running process, family-name validation, and the package's
// private data folder that a packaged process uses as its data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage_plane {

inline constexpr std::string_view kInvalidPackageFamily = "Invalid package family";
inline constexpr std::string_view kPackageIdentityRefusal =
    "Cannot establish Windows package identity; refusing shared-profile fallback";
inline constexpr std::string_view kPrivateDataDirRefusal =
    "Cannot establish private MSIX data directory; refusing shared-profile fallback";
inline constexpr std::string_view kInvalidIdentityBuffer =
    "Invalid Windows package identity buffer";

// Split at the last "_": 3 to 50 ASCII letters, digits, "." or "-" before it, exactly 13
// lower-case ASCII letters or digits after it.
bool is_valid_package_family(std::string_view family);
// Error: "Invalid package family".
Status validate_package_family(std::string_view family);

// Maps a GetCurrentPackageFamilyName result: 0 gives the buffer's text up to its terminator,
// 15700 gives not packaged (nullopt), any other code "Windows package identity error: <code>".
Result<std::optional<std::string>> map_package_identity_result(int32_t code,
                                                               std::u16string_view buffer);

// The uncached query: a size probe with an empty buffer, then the real call.
Result<std::optional<std::string>> query_package_family_name();

// The family name, or nullopt when not packaged; queried once per process. A failed query
// fails every call with kPackageIdentityRefusal: there is no fallback to "unpackaged".
Result<std::optional<std::string>> windows_package_identity();

// The same for callers that only ask whether the process is packaged. A failed query stops
// the program with kPackageIdentityRefusal (start-up has already refused it by then).
std::optional<std::string> current_package_family();

// base/Packages/<family>/LocalState/Nuvra/manager, after validating the family name.
Result<std::filesystem::path> package_private_data_path(const std::filesystem::path& base,
                                                        std::string_view family);
inline Result<std::filesystem::path> package_private_root_path(const std::filesystem::path& base,
                                                               std::string_view family) {
  return package_private_data_path(base, family);
}

// Establishes the private folder for `family` under the local application data folder
// (unredirected): checks the package folder, creates LocalState when absent and the "Nuvra"
// and "manager" folders as user-only folders, and refuses link or non-folder ancestors.
// Uncached; returns the specific failure text.
Result<std::filesystem::path> resolve_package_private_root(std::string_view family);

// A folder of the private root must be user-only: "MSIX private directory DACL is not
// protected" when group or others have any access, "MSIX private DACL must grant full
// owner/system access" when the current user does not own it with full access.
Status verify_private_directory_dacl(const std::filesystem::path& path);

// nullopt when not packaged, else the established private folder, once per process. Any
// failure fails every call with kPrivateDataDirRefusal.
Result<std::optional<std::filesystem::path>> msix_private_data_dir();
inline Result<std::optional<std::filesystem::path>> package_data_dir() {
  return msix_private_data_dir();
}

// Forgets the cached package identity and private folder. Tests only.
void reset_package_caches_for_testing();

// Prints `text` to standard error and aborts: for refusals that must not be worked around.
[[noreturn]] void stop_program(std::string_view text);

}  // namespace nuvra::storage_plane
