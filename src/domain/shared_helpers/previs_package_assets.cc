// Previs package asset entries.
#include "domain/shared_helpers/previs_package_assets.h"

namespace nuvra::domain::shared_helpers {

// Returns either an entry for each reference, in the order given, or the first error; entries
// gathered before a failure are dropped with it.
Result<std::vector<PrevisPackageEntry>> collect_previs_package_asset_entries(
    const PrevisAssetReader& reader, const std::filesystem::path& library,
    std::span<const workflow::PrevisAssetRef> refs) {
  std::vector<PrevisPackageEntry> entries;
  if (refs.empty()) return entries;
  // Calling an empty std::function throws, so both are checked up front. An empty reference list
  // has already succeeded without a reader.
  if (!reader.entry_name || !reader.load_verified) return fail("Previs asset unavailable");
  entries.reserve(refs.size());
  for (const workflow::PrevisAssetRef& ref : refs) {
    NUVRA_TRY_LET(std::string name, reader.entry_name(ref));
    NUVRA_TRY_LET(std::string bytes, reader.load_verified(library, ref));
    entries.push_back({std::move(name), std::move(bytes)});
  }
  return entries;
}

}  // namespace nuvra::domain::shared_helpers
