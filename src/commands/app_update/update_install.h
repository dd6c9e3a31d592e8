// Installing a prepared update: the cached package loaded and verified once more, the helper
// processes the desktop owns stopped, and the installer handed to the platform, which ends
// the program.
#pragma once

#include <filesystem>
#include <string>

#include "commands/app_update/update_check.h"
#include "domain/app_update/update_records.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::app_update {

// The package bytes of `identity`'s release from "package.cache" (header, size, SHA-256 and
// signature checked); the file is deleted once read. Another release or no file: "The update
// package is missing. Download it again.".
Result<std::string> take_cached_update_package(const std::filesystem::path& cache_path,
                                               const ReleaseIdentity& identity,
                                               std::string_view public_key);

// `install_app_self_update` and `apply_app_self_update`; they answer only when nothing was
// installed. The caller holds the operation lock.
Result<domain::app_update::AppSelfUpdateInstallResult> install_app_update(invoke::AppHandle& app);
Status apply_app_update(invoke::AppHandle& app);

}  // namespace nuvra::commands::app_update
