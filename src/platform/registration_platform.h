// The registration platform: the operating-system facility that opens and writes trusted
// delivery files. Windows has none, so the stand-in reports it absent unless
// NUVRA_STANDIN_REGISTRATION_PLATFORM is "1" (tests that exercise the steps behind it).
// Switched on, it opens files without following links and writes them by temporary file,
// flush and rename; it has no producer trust of its own to check.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file_handle.h"
#include "utils/error.h"

namespace nuvra::platform {

bool registration_platform_available();

// An existing file or folder, opened for reading without following a final link. The error is
// the system's text; callers map it to their own code.
Result<FileHandle> open_registered_file(const std::filesystem::path& path);

// `bytes` to `temporary` (new, same folder), flushed, renamed over `target`; the temporary
// file is removed on failure. The error is the system's text.
Status write_registered_file(const std::filesystem::path& temporary,
                             const std::filesystem::path& target, std::string_view bytes);

}  // namespace nuvra::platform
