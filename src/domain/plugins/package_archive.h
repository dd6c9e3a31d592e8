// Fetched plugin package archives: which addresses a download may reach, the commit text of a
// GitHub reference, and the extraction of a zip archive into a package folder under the entry
// rules (enclosed names, no links, no duplicates, ".git" skipped) and the size, count and
// compression limits. Failures are the bare package codes ("plugin_package_unsafe", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::plugins {

inline constexpr std::uint64_t kPackageArchiveLimit = 67108864;
inline constexpr std::uint64_t kPackageExtractedFileLimit = 5000;
inline constexpr std::uint64_t kPackageExtractedByteLimit = 134217728;
inline constexpr std::uint64_t kPackageCompressionCheckedAbove = 1048576;

// A numeric IPv4 or IPv6 address outside the loopback, private, link-local, shared, test,
// multicast and unspecified ranges; an IPv4-mapped IPv6 address is judged as its IPv4 one.
// Anything that is not a numeric address is not public.
bool is_public_ip_address(std::string_view address);

// Exactly 40 characters of 0-9, a-f or A-F.
bool is_full_commit_sha(std::string_view text);

// Extracts `archive` into `destination`. Without `always_strip` one top folder shared by every
// entry is left out; with it the first component of every entry is. With `subfolder` only the
// entries below it are taken, without it as a prefix.
Status extract_package_archive(const std::filesystem::path& archive,
                               const std::filesystem::path& destination,
                               const std::optional<std::string>& subfolder, bool always_strip);

}  // namespace nuvra::domain::plugins
