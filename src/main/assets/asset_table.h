// The constant table of embedded web files that the packing step generates: compressed
// entries sorted by key, the script hash list and the inline-script hashes of the pages.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nuvra::assets {

// Which policy directive a hash source belongs to.
enum class HashKind : std::uint8_t { kScript, kStyle };

// A content-security-policy source expression such as "'sha256-...'".
struct HashSource {
  HashKind kind;
  std::string_view source;
};

// One file: its URL path ("/assets/app.js") and its content as one brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

// The hash sources of one page's inline scripts.
struct PageHashEntry {
  std::string_view key;
  std::span<const HashSource> hashes;
};

// Entries and pages are sorted by key in byte order, so a lookup is a binary search that
// accepts only an identical key. Everything points into constant data.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const HashSource> script_hashes;
  std::span<const PageHashEntry> pages;
};

}  // namespace nuvra::assets
