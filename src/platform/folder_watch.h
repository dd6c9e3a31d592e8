// Notice of a folder's removal (the change notifications of a folder handle): one call, from a
// thread of its own, as soon as the folder is deleted or moved away or a file below it that
// must stay is.
#pragma once

#include <filesystem>
#include <functional>

#include "utils/error.h"

namespace nuvra::platform {

// Calls `on_gone` once, on a thread of its own that lives as long as the process, when
// `folder` is deleted or moved away, when the first folder below it on the way to `kept_file`
// is, or when `kept_file` is deleted or moved out of its folder. The watch starts before this
// returns; an error when the folder or the file's folder cannot be watched.
Status watch_folder_removal(const std::filesystem::path& folder,
                            const std::filesystem::path& kept_file, std::function<void()> on_gone);

}  // namespace nuvra::platform
