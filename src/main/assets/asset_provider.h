// The asset provider: the read-only view of an embedded asset table that the shell serves
// from. Lookups are exact; every get decodes the stored brotli stream afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "main/assets/asset_table.h"

namespace nuvra::assets {

// The hash sources that apply to one page: its own inline-script hashes, then the global
// script hash list.
struct PageHashes {
  std::span<const HashSource> page;
  std::span<const HashSource> global;

  bool empty() const { return page.empty() && global.empty(); }
};

// Immutable and cheap to copy; the table it points to must outlive it (generated tables are
// constant data). Safe to use from several threads at once.
class AssetProvider {
 public:
  explicit AssetProvider(const AssetTable& table) : table_(&table) {}

  // Called once when the application starts; the table needs no preparation.
  void setup() const {}

  // The file's decoded bytes; nothing when the key is absent or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry as (key, stored compressed bytes) in table order.
  std::span<const AssetEntry> entries() const { return table_->entries; }
  std::size_t size() const { return table_->entries.size(); }

  // The entry with exactly this key, or null.
  const AssetEntry* find(std::string_view key) const;

  PageHashes page_hashes(std::string_view key) const;

 private:
  const AssetTable* table_;
};

// Decodes one brotli stream through 4,096-byte input and output windows; nothing when the
// stream is damaged, truncated or followed by stray bytes.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored);

}  // namespace nuvra::assets
