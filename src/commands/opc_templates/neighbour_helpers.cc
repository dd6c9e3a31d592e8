/*
 * Maps one list element at a time to a value, or to none when the element is to be left out.
 */
#include "commands/opc_templates/neighbour_helpers.h"

namespace nuvra::commands::opc_templates {

namespace bj = boost::json;

std::optional<std::string> json_key_text(const bj::value& value) {
  const bj::object* o = value.if_object();
  const bj::value* key = o ? o->if_contains("key") : nullptr;
  if (!key || !key->is_string()) return std::nullopt;
  return std::string(key->get_string());
}

std::optional<std::pair<std::string, std::int64_t>> count_decrease_entry(
    const std::map<std::string, std::uint64_t>& after,
    const std::pair<const std::string, std::uint64_t>& entry) {
  const auto found = after.find(entry.first);
  const std::uint64_t now = found == after.end() ? 0 : found->second;
  if (now == entry.second) return std::nullopt;
  // Cast before subtracting, so growth comes out negative: 4 before and 9 after gives -5.
  return std::pair{entry.first,
                   static_cast<std::int64_t>(entry.second) - static_cast<std::int64_t>(now)};
}

std::optional<ListedFile> regular_file_entry(const std::filesystem::path& directory,
                                             DirectoryListingEntry entry) {
  const DirectoryListingEntry taken = std::move(entry);
  // Tested first, so a folder that is also a junction ends here whatever its tag.
  if (taken.attributes & kFileAttributeDirectory) return std::nullopt;
  // The tag counts only with the reparse attribute set; a surrogate bit on an entry without it is
  // ignored.
  if ((taken.attributes & kFileAttributeReparsePoint) &&
      (taken.reparse_tag & kReparseTagNameSurrogate)) {
    return std::nullopt;
  }
  return ListedFile{taken.last_write_time, taken.size, directory / taken.file_name};
}

}  // namespace nuvra::commands::opc_templates
