// The previs assets stored in a project's "Design/Previs/Assets", with where its active boards
// use each of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/design_boards/previs_asset_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

// digest -> (name -> references)
using PrevisAssetUses = std::map<std::string, std::map<std::string, std::uint64_t>>;
void count_previs_asset_uses(const boost::json::value& value, bool under_background,
                             PrevisAssetUses& uses);

struct PrevisProjectAssetEntry {
  PrevisAssetRef reference;
  std::uint64_t bytes = 0;
  std::optional<std::string> modified_at;
  std::vector<std::string> names;
  std::uint64_t uses = 0;
  friend bool operator==(const PrevisProjectAssetEntry&, const PrevisProjectAssetEntry&) = default;
};
NUVRA_RECORD(PrevisProjectAssetEntry, "PrevisProjectAssetEntry", field("reference", &T::reference),
             field("bytes", &T::bytes), field("modifiedAt", &T::modified_at),
             field("names", &T::names), field("uses", &T::uses))

// Newest modification first, equal times by digest.
Result<std::vector<PrevisProjectAssetEntry>> list_previs_project_assets(
    std::string_view project_id);

}  // namespace nuvra::domain::design_boards
