// The data directory, the work root and portable mode: where every program of the system
// keeps its state and where user-visible work lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage_plane {

inline constexpr std::string_view kPackageWorkDirRefusal =
    "Cannot resolve package work directory; refusing shared-project fallback";

// Resolved afresh on every call (a changed variable takes effect). Only a packaged process
// can fail, with its refusal text; no shared folder is ever returned in its place. Without
// NUVRA_WORK_ROOT or a portable root, an unpackaged process whose data directory is named by
// variable and is not the profile's own has the work root "Nuvra" inside that directory.
Result<std::filesystem::path> resolve_data_dir();
Result<std::filesystem::path> resolve_work_root();

// The same, for code that runs after start-up has resolved them: a refusal stops the program.
std::filesystem::path data_dir();
std::filesystem::path work_root();

// <profile>/.Nuvra: the data directory of an ordinary installation whose environment names none.
std::filesystem::path profile_data_dir();

// `dir` written one way: absolute, links resolved as far as the folder exists, no "." or ".."
// and no trailing separator, so two names of one folder give the same path.
std::filesystem::path data_dir_identity(const std::filesystem::path& dir);

// The root of a portable installation, decided once per process on first use.
std::optional<std::filesystem::path> portable_root();

// `base` unchanged without a family; with one, base/Store/<family> after validating the name
// ("Invalid package family").
Result<std::filesystem::path> package_work_dir(const std::filesystem::path& base,
                                               std::optional<std::string_view> family);

// Forgets the portable root, package identity and private folder so a test can change the
// injected platform answers. Tests only: no other thread may be using them.
void reset_caches_for_testing();

}  // namespace nuvra::storage_plane
