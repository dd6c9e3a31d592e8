// Small element steps that other subsystems run over their own lists: a JSON member getter and
// one-element mappers. None keeps state or fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::commands::opc_templates {

// The member "key" of an object when it is a JSON text, exactly as stored (empty included).
std::optional<std::string> json_key_text(const boost::json::value& value);

// (key, before - after) when the key lost or gained records; an absent key counts 0 after.
std::optional<std::pair<std::string, std::int64_t>> count_decrease_entry(
    const std::map<std::string, std::uint64_t>& after,
    const std::pair<const std::string, std::uint64_t>& entry);

// One entry of a directory listing as the platform delivers it.
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;
struct DirectoryListingEntry {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
  std::string file_name;
};
struct ListedFile {
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};
// From the listing alone: folders and symbolic links or junctions give none; a reparse point
// without the name-surrogate bit counts as a file.
std::optional<ListedFile> regular_file_entry(const std::filesystem::path& directory,
                                             DirectoryListingEntry entry);

}  // namespace nuvra::commands::opc_templates
