// Fetched plugin package archives: which addresses a download may reach, the commit text of a
// GitHub reference, and the extraction of a zip archive into a package folder under the entry
// rules (enclosed names, no links, no duplicates, ".git" skipped) and the size, count and
// compression limits. Failures are the bare package codes ("plugin_package_unsafe", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How package fetches reach the network. `resolve` gives the numeric addresses of a host and
// port (the system resolver in the program); every one must be public or nothing is asked.
// `connect_to` (libcurl's "host:port:connect-host:connect-port") is for tests, which reach a
// loopback fake behind a public-looking address; the program leaves it empty.
struct PackageNetwork {
  std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)>
      resolve;
  std::vector<std::string> connect_to;
  std::string github_api_root = "https://api.github.com/";
};
PackageNetwork system_package_network();

// The 40-digit commit a GitHub reference names ("plugin_package_not_found" on 404 and 422).
Result<std::string> resolve_github_commit(const PackageNetwork& network, std::string_view owner,
                                          std::string_view repository,
                                          std::string_view reference);
// An https archive written to `destination` (a new file), at most 64 MiB.
Status download_package_archive(const PackageNetwork& network, std::string_view url,
                                const std::filesystem::path& destination);

// Extracts `archive` into `destination`. Without `always_strip` one top folder shared by every
// entry is left out; with it the first component of every entry is. With `subfolder` only the
// entries below it are taken, without it as a prefix.
Status extract_package_archive(const std::filesystem::path& archive,
                               const std::filesystem::path& destination,
                               const std::optional<std::string>& subfolder, bool always_strip);

}  // namespace nuvra::domain::plugins
