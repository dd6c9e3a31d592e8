// Exact-key lookup in the embedded table and the windowed brotli decode behind get.
#include "main/assets/asset_provider.h"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

namespace nuvra::assets {
namespace {

// Finds entries in a sorted table by exact key and unpacks their brotli streams. A get runs a
// binary search and then hands the stored bytes to decode_brotli, which feeds the decoder a window
// of this size at a time and collects its output through a second window of the same size. Page
// hashes use the same search over their own sorted list. The decoder and buffers belong to one
// call and the table is only read, so calls share no changing state.
constexpr std::size_t kWindowSize = 4096;

// Needs entries sorted by key in ascending byte order; in an unsorted table the search can miss
// keys that are present. Among equal keys the first is returned. The pointer refers into the table
// itself.
template <class Entry>
const Entry* find_sorted(std::span<const Entry> entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& entry, std::string_view k) { return entry.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key or
  // the end. Searching "/b" among "/a" and "/c" lands on "/c", so equality must still be checked.
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

// Lets unique_ptr release the decoder on every return path of decode_brotli, including the early
// failures.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  // Only a starting guess: the decoded size is not known in advance, and the vector grows when the
  // content is larger than its stored form.
  out.reserve(stored.size());
  std::array<std::uint8_t, kWindowSize> window;
  std::size_t consumed = 0;
  // Each round offers the next input window. A stream of 10000 bytes goes in as 4096, 4096 and
  // 1808 bytes. A round that asks for more input has used up its chunk, so the loop moves forward
  // until it succeeds, fails or runs out of bytes.
  while (true) {
    std::size_t chunk = std::min(kWindowSize, stored.size() - consumed);
    const std::uint8_t* next_in = stored.data() + consumed;
    std::size_t available_in = chunk;
    BrotliDecoderResult result;
    // One input window can expand to many output windows, so the decoder is called again with an
    // emptied window until it stops asking for room. next_in and available_in carry over between
    // these calls; only the output side is reset.
    do {
      std::uint8_t* next_out = window.data();
      std::size_t available_out = window.size();
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      // The decoder has moved next_out past the last byte it wrote, so this appends just the
      // filled part of the window.
      out.insert(out.end(), window.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only what the decoder took. Input left over after the end of the stream stays
    // uncounted, and that is how the check below notices stray bytes.
    consumed += chunk - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was packed.
      if (consumed != stored.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream cut short has none left to give.
    if (consumed == stored.size()) return std::nullopt;
  }
}

const AssetEntry* AssetProvider::find(std::string_view key) const {
  return find_sorted(table_->entries, key);
}

// An absent key and an entry that fails to decode give the same empty result; a caller that must
// tell them apart can use find.
std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return decode_brotli(entry->stored);
}

PageHashes AssetProvider::page_hashes(std::string_view key) const {
  // The global list applies whatever the key is. A key without a page entry keeps an empty page
  // list and is not an error.
  PageHashes hashes{{}, table_->script_hashes};
  if (const PageHashEntry* page = find_sorted(table_->pages, key)) hashes.page = page->hashes;
  return hashes;
}

}  // namespace nuvra::assets
