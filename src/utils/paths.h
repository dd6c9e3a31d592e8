// Path and version text helpers: safe file-name segments, Windows verbatim prefixes,
// architecture names and dotted version numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// True for 1 to 256 bytes of ASCII letters, digits, "-", "." and "_" that are neither "." nor
// "..", so the segment always names an entry inside the folder it is joined to.
bool is_valid_path_segment(std::string_view segment);

// "\\?\C:\x" becomes "C:\x" and "\\?\UNC\server\share" becomes "\\server\share"; every other
// text is returned unchanged.
std::string strip_verbatim_path_prefix(std::string_view path);

// Whether `path` is `base` or lies under it, compared component by component (no file system
// access: pass canonical paths).
bool path_is_under(const std::filesystem::path& base, const std::filesystem::path& path);

// The canonical form of a path that resolves (following links); nothing when it does not, with
// the reason in `error` when asked.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path,
                                                    std::string* error = nullptr);

// Among the bases that hold `path` (`path_is_under`), the one with the most components and
// that count; a later base wins a tie. Nothing when none holds it.
struct DeepestBasePath {
  std::size_t index = 0;
  std::size_t components = 0;
  friend bool operator==(const DeepestBasePath&, const DeepestBasePath&) = default;
};
std::optional<DeepestBasePath> find_deepest_base_path(std::span<const std::filesystem::path> bases,
                                                      const std::filesystem::path& path);

// A "file://" URL of an absolute path: unreserved bytes and "/" stay, every other byte is
// percent-encoded, so spaces and non-ASCII names survive. Nothing for a relative path.
std::optional<std::string> file_url(const std::filesystem::path& path);

// "x86_64" gives "x64", "aarch64" gives "arm64", any other name is returned unchanged.
std::string normalize_os_arch(std::string_view name);

// The dot-separated unsigned 32-bit numbers of a version text, read up to the first piece that
// is not a plain number: a piece with leading digits ("3-beta") gives them and ends the list,
// a piece without ("x", "", a number over 32 bits) ends it. Nothing when no number is read.
std::optional<std::vector<std::uint32_t>> parse_version_numbers(std::string_view version);

}  // namespace nuvra
