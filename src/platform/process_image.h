// QueryFullProcessImageNameW of another process. Stand-in: the /proc/<pid>/exe link.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/io_error.h"

namespace nuvra::platform {

// The full image path of the process; ERROR_INVALID_PARAMETER when no such process exists.
IoResult<std::filesystem::path> process_image_path(std::uint32_t pid);

}  // namespace nuvra::platform
