// Unpacking a downloaded image archive in one streaming pass: a gzip member of the narrow,
// reproducible shape, a tar of sorted directories and regular files owned by root and dated
// at the source date, each file exactly as the signed manifest lists it, and the archive's
// compressed and decompressed sizes and digests checked at the end.
#pragma once

#include <filesystem>
#include <string_view>

#include "domain/sandbox/image_guards.h"
#include "domain/sandbox/image_verification.h"

namespace nuvra::sandbox {

inline constexpr std::size_t kArchiveReadBuffer = 1'048'576;
inline constexpr std::size_t kArchiveCopyChunk = 65'536;

// The archive at `archive` unpacked into `destination` (created), then manifest.json and
// manifest.sig written beside it. Files written before a failure stay for the caller to remove.
ImageStatus extract_sandbox_image_archive(const VerifiedSandboxImage& image,
                                          const std::filesystem::path& archive,
                                          const std::filesystem::path& destination);

// The unpacking alone, from the open archive file `archive_fd` (read to its end, not closed).
ImageStatus unpack_sandbox_image_archive(const SandboxImageManifest& manifest, int archive_fd,
                                         const std::filesystem::path& destination);

// manifest.json and manifest.sig created new in `destination`, flushed; any failure StoreIo.
ImageStatus write_image_manifest_files(const std::filesystem::path& destination,
                                       std::string_view manifest_bytes,
                                       std::string_view signature_bytes);

}  // namespace nuvra::sandbox
