// Puts a directory tree into an open zip archive: entry names are paths below a base folder,
// always written with "/" so an archive made on any system opens the same everywhere.
#pragma once

#include <cstdint>
#include <filesystem>

#include "utils/error.h"

struct zip;  // libzip's archive handle (zip_t)

namespace nuvra::commands::code_mode {

// Passed unchanged to every file entry; the defaults are libzip's.
struct ZipEntryOptions {
  std::int32_t compression_method = -1;  // ZIP_CM_DEFAULT
  std::uint32_t compression_level = 0;   // the method's default
};

// Adds every file below `directory` (links are not followed); folders get no entries. The
// first error ends the walk; entries added before it stay in the archive.
Status add_directory_to_zip(zip* archive, const std::filesystem::path& base,
                            const std::filesystem::path& directory, const ZipEntryOptions& options,
                            std::uint64_t& added);

// Adds one file under its path relative to `base`; `added` grows only when the entry is in.
Status add_file_to_zip(zip* archive, const std::filesystem::path& base,
                       const std::filesystem::path& file, const ZipEntryOptions& options,
                       std::uint64_t& added);

}  // namespace nuvra::commands::code_mode
