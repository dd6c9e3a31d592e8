// The installer report a user attaches to a support request: the environment check, the install
// settings with proxy credentials redacted, the registry ping, the embedded Node runtime and the
// installer doctor's checks, with a note, in <data>/reports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.h"

namespace nuvra::domain::toolchain {

// Returns the written file's path. Two exports in one second never share a file: the later
// one is "installer-report-<stamp>-2.json".
Result<std::filesystem::path> export_installer_report(std::optional<std::string> note);

}  // namespace nuvra::domain::toolchain
