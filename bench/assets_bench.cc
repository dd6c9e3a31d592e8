// Embedded web assets: the windowed get against a one-shot decode, the exact-key lookup
// against a hash map, and a page response with a full hash list against a plain get.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "main/assets/asset_provider.h"
#include "main/assets/asset_resolver.h"
#include "main/assets/packer/packing.h"

namespace {

using namespace nuvra::assets;

// Script-like text: compresses about as well as a bundler's output.
std::string script_text(std::size_t size, std::uint32_t seed) {
  static const char* kWords[] = {"function", "return", "const", "this.state", "=>", "{",    "}",
                                 "props",    "value",  "map(",  "length",     ";",  "await"};
  // Equal seeds give equal text, so runs can be compared. Whole words are added until the size is
  // reached, so the result may be a few characters longer than asked.
  std::string out;
  while (out.size() < size) {
    // The unsigned arithmetic wraps at 32 bits by design. The choices below use shifted bits
    // because the lowest bits of such a generator repeat in very short cycles.
    seed = seed * 1103515245u + 12345u;
    // About one token in five is a numbered name such as v4711, which keeps the text from being a
    // mere shuffle of the 13 words.
    if ((seed >> 16) % 5 == 0) {
      out += 'v';
      out += std::to_string(seed % 100000);
    } else {
      out += kWords[(seed >> 20) % std::size(kWords)];
    }
    out += ' ';
  }
  return out;
}

// A table shaped like the interface's: ~2,000 keys, 1,075 script hashes, an entry page with
// both nonce placeholders.
struct Fixture {
  // The order of filling matters: entries holds spans into the strings of stored, so keys and
  // stored must be complete before the entries are made and must not change afterwards.
  std::vector<std::string> keys;
  std::vector<std::string> stored;
  std::vector<std::string> hash_texts;
  std::vector<AssetEntry> entries;
  std::vector<HashSource> hashes;
  std::vector<HashSource> page;
  std::vector<PageHashEntry> pages;
  AssetTable table;
  std::string script;
  std::string script_stored;

  Fixture() {
    std::string page_html = "<!doctype html><html><head><script nonce=\"" +
                            std::string(kScriptNoncePlaceholder) + "\">boot()</script>" +
                            "<link nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">" +
                            script_text(4000, 1) + "</head></html>";
    script = script_text(200000, 2);
    script_stored = *brotli_compress(script, 11);
    for (int i = 0; i < 2000; ++i) {
      // The numbers run from 100000 to 173963, all six digits, so their order as text is also
      // their order as numbers.
      keys.push_back("/assets/chunk-" + std::to_string(100000 + i * 37) + ".js");
    }
    keys.push_back("/index.html");
    // The table is built in key order. "/index.html" sorts after every "/assets/" key and so ends
    // up last.
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      // Every script key gets its own copy of the same compressed script, so whichever one is
      // fetched decodes to the same text as the one-shot baseline.
      stored.push_back(key == "/index.html" ? *brotli_compress(page_html, 11) : script_stored);
    }
    for (int i = 0; i < 1075; ++i) hash_texts.push_back(sha256_source(std::to_string(i)));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      entries.push_back({keys[i], std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(stored[i].data()),
                                      stored[i].size())});
    }
    // The table carries all 1,075 script hashes, while the entry page's own list below holds just
    // the first of them.
    for (const std::string& h : hash_texts) hashes.push_back({HashKind::kScript, h});
    page.push_back({HashKind::kScript, hash_texts.front()});
    pages.push_back({"/index.html", page});
    table = AssetTable{entries, hashes, pages};
  }
};

// Built in place on first use and never copied, which keeps the spans inside it valid. The
// benchmarks call it before their loops, so the slow compression is not timed.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

constexpr const char* kPolicy =
    "default-src 'self' nuvra: asset: http://asset.localhost; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:";

// Baseline: brotli's one-shot decode into a buffer of the right size.
void BM_DecodeOneShotBaseline(benchmark::State& state) {
  const Fixture& f = fixture();
  // Sized from the uncompressed script and allocated once, so the baseline's loop measures
  // decoding without allocation.
  std::vector<std::uint8_t> out(f.script.size());
  for (auto _ : state) {
    // Set anew each time because the decoder uses it both ways: the room available going in, the
    // bytes written coming out.
    std::size_t size = out.size();
    BrotliDecoderDecompress(f.script_stored.size(),
                            reinterpret_cast<const std::uint8_t*>(f.script_stored.data()), &size,
                            out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts uncompressed bytes, as the windowed benchmark does, so the two throughputs can be
  // compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.script.size()));
}
BENCHMARK(BM_DecodeOneShotBaseline);

void BM_GetWindowed(benchmark::State& state) {
  AssetProvider provider(fixture().table);
  // The script chunk numbered 100000 + 500 * 37 = 118500, well away from the entry page at the
  // end.
  const std::string& key = fixture().keys[500];
  for (auto _ : state) {
    auto bytes = provider.get(key);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().script.size()));
}
BENCHMARK(BM_GetWindowed);

// Baseline: a hash map from key to entry.
void BM_LookupHashMapBaseline(benchmark::State& state) {
  const Fixture& f = fixture();
  std::unordered_map<std::string_view, const AssetEntry*> map;
  // The map holds pointers into the fixture's entries, which live until the process ends.
  for (const AssetEntry& e : f.entries) map.emplace(e.key, &e);
  std::size_t i = 0;
  for (auto _ : state) {
    // Walks all 2,001 keys in order and starts over, so each lookup hits. The sorted lookup below
    // uses the same sequence.
    benchmark::DoNotOptimize(map.find(f.keys[i++ % f.keys.size()]));
  }
}
BENCHMARK(BM_LookupHashMapBaseline);

void BM_LookupSorted(benchmark::State& state) {
  const Fixture& f = fixture();
  AssetProvider provider(f.table);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(provider.find(f.keys[i++ % f.keys.size()]));
  }
}
BENCHMARK(BM_LookupSorted);

// Baseline: the entry page's get alone; the difference is nonces, policy and content type.
void BM_EntryPageGetBaseline(benchmark::State& state) {
  AssetProvider provider(fixture().table);
  for (auto _ : state) benchmark::DoNotOptimize(provider.get("/index.html"));
}
BENCHMARK(BM_EntryPageGetBaseline);

void BM_EntryPageResolve(benchmark::State& state) {
  AssetResolver resolver(AssetProvider(fixture().table), PolicyConfig{kPolicy, {}});
  std::size_t header = 0;
  for (auto _ : state) {
    auto response = resolver.resolve("/");
    // Only the length from the last response is kept; it is reported once after the loop and shows
    // how long a policy the time paid for.
    header = response->policy->size();
    benchmark::DoNotOptimize(response->body.data());
  }
  state.counters["policy_chars"] = static_cast<double>(header);
}
BENCHMARK(BM_EntryPageResolve);

}  // namespace
