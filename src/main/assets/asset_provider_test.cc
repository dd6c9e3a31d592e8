// Tests for the asset provider: exact lookups, the windowed decode and its failures, iteration
// and page hashes, over the fixture folder packed at build time and hand-made tables.
#include "main/assets/asset_provider.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/assets/embedded_assets.h"
#include "testing/files.h"

namespace nuvra::assets {
// Checks the asset provider at three levels: the brotli decode alone, lookups in a small hand-made
// table, and the table packed from the fixture folder. Streams for the first two are made on the
// spot by compress, so expected contents are known exactly. The packed table is compared with the
// folder on disk, which serves as the reference for keys, order and bytes. One test repeats gets
// from several threads, and the last one looks into the table embedded in the program itself.
const AssetTable& testdata_asset_table();
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::bytes_of;

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, so the
  // vector is cut to it afterwards.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                    content.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// Bytes that compress poorly, so both the stored and the decoded form span many windows.
std::vector<std::uint8_t> noisy_bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t state = 12345;
  for (auto& b : out) {
    // Unsigned arithmetic wraps, so every run gives the same sequence. The top byte is taken
    // because the low bits of such a generator repeat after short periods and would compress well.
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}

std::string read_fixture(const std::string& key) {
  // The leading slash of the key must go: joining a path with an absolute one would discard the
  // fixture folder on POSIX systems.
  return testing::read_file(std::filesystem::path(NUVRA_ASSETS_TESTDATA) / key.substr(1));
}

TEST(DecodeBrotliTest, RoundTripsAcrossWindowSizes) {
  // Covers empty content, a single byte, and sizes just below, at and above the 4096-byte window,
  // where a slip in the window arithmetic would show.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100000u}) {
    std::vector<std::uint8_t> content = noisy_bytes(size);
    auto decoded = decode_brotli(compress(content));
    ASSERT_TRUE(decoded.has_value()) << size;
    EXPECT_EQ(*decoded, content) << size;
  }
  // Highly compressible: the output outgrows the stored size many times over.
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  // One mebibyte of output fills 256 windows from a tiny input, so this exercises the inner loop
  // that drains output without new input.
  auto decoded = decode_brotli(compress(zeros));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, zeros);
}

TEST(DecodeBrotliTest, DamagedStreamsGiveNothing) {
  std::vector<std::uint8_t> good = compress(noisy_bytes(20000));
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x00);
  std::vector<std::uint8_t> flipped = good;
  flipped[flipped.size() / 3] ^= 0xff;
  flipped[1] ^= 0x5a;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not brotli", bytes_of("plainly not a brotli stream at all")},
      {"truncated", truncated},
      {"stray bytes after the end", trailing},
      {"corrupted", flipped},
  };
  // Each case must end with an empty result, not with partial content. The truncated stream is the
  // subtle one: its first half decodes without error and fails only because the input runs out
  // before the end of the stream.
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_brotli(c.stored).has_value()) << c.name;
  }
}

// Owns the vectors that the table's spans point into, so the table stays valid for the whole test
// body. Keys must be listed in sorted order, "/broken.js" before "/index.html", because the lookup
// is a binary search.
class HandMadeTableTest : public ::testing::Test {
 protected:
  HandMadeTableTest()
      : good_(compress(bytes_of("<!doctype html>entry"))), bad_(bytes_of("\x1b\x03garbage")) {
    entries_ = {AssetEntry{"/broken.js", bad_}, AssetEntry{"/index.html", good_}};
    page_ = {HashSource{HashKind::kScript, "'sha256-page'"}};
    pages_ = {PageHashEntry{"/index.html", page_}};
    global_ = {HashSource{HashKind::kScript, "'sha256-one'"},
               HashSource{HashKind::kScript, "'sha256-two'"}};
    table_ = AssetTable{entries_, global_, pages_};
  }

  std::vector<std::uint8_t> good_;
  std::vector<std::uint8_t> bad_;
  std::vector<AssetEntry> entries_;
  std::vector<HashSource> page_;
  std::vector<PageHashEntry> pages_;
  std::vector<HashSource> global_;
  AssetTable table_;
};

// find still returns the broken entry, as it looks only at keys; get decodes it and so reports
// nothing.
TEST_F(HandMadeTableTest, UndecodableEntryIsLikeAMissingOne) {
  AssetProvider provider(table_);
  ASSERT_NE(provider.find("/broken.js"), nullptr);
  EXPECT_FALSE(provider.get("/broken.js").has_value());
  EXPECT_EQ(provider.get("/index.html"), bytes_of("<!doctype html>entry"));
}

TEST_F(HandMadeTableTest, LookupIsExact) {
  AssetProvider provider(table_);
  for (std::string_view key :
       {"/index.htm", "/index.html ", "index.html", "/INDEX.HTML", "", "/", "/index.html/"}) {
    EXPECT_EQ(provider.find(key), nullptr) << key;
    EXPECT_FALSE(provider.get(key).has_value()) << key;
  }
  // The length of 12 counts the trailing NUL after the 11 characters of the key. A comparison that
  // stopped at the NUL would wrongly match.
  std::string with_nul("/index.html\0", 12);
  EXPECT_EQ(provider.find(with_nul), nullptr);
}

TEST_F(HandMadeTableTest, PageHashesAreThePagesOwnThenTheGlobalList) {
  AssetProvider provider(table_);
  auto sources = [](std::span<const HashSource> hashes) {
    std::vector<std::string_view> out;
    for (const HashSource& h : hashes) out.push_back(h.source);
    return out;
  };
  PageHashes entry = provider.page_hashes("/index.html");
  EXPECT_THAT(sources(entry.page), ElementsAre("'sha256-page'"));
  EXPECT_THAT(sources(entry.global), ElementsAre("'sha256-one'", "'sha256-two'"));
  // A page without a hash entry still gets the global list, so its PageHashes is not empty.
  PageHashes other = provider.page_hashes("/other.html");
  EXPECT_THAT(sources(other.page), IsEmpty());
  EXPECT_THAT(sources(other.global), ElementsAre("'sha256-one'", "'sha256-two'"));
  EXPECT_FALSE(other.empty());
}

TEST(PackedFixtureTest, EveryFileOfTheFolderIsThereWithItsContent) {
  AssetProvider provider(testdata_asset_table());
  std::vector<std::string> on_disk;
  std::filesystem::path root(NUVRA_ASSETS_TESTDATA);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      on_disk.push_back("/" + entry.path().lexically_relative(root).generic_string());
    }
  }
  // Directory iteration has no fixed order. Sorting the disk list also turns the comparison below
  // into a check that the packed keys are in the order find_sorted relies on.
  std::sort(on_disk.begin(), on_disk.end());

  std::vector<std::string> keys;
  for (const AssetEntry& entry : provider.entries()) {
    keys.emplace_back(entry.key);
    auto decoded = decode_brotli(entry.stored);
    ASSERT_TRUE(decoded.has_value()) << entry.key;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), read_fixture(keys.back()))
        << entry.key;
    EXPECT_EQ(provider.get(entry.key), decoded) << entry.key;
  }
  EXPECT_EQ(keys, on_disk);
  EXPECT_EQ(provider.size(), on_disk.size());
  EXPECT_THAT(keys, ::testing::Contains("/.vite/manifest.json"));
}

TEST(PackedFixtureTest, HashListsFollowTheFolder) {
  AssetProvider provider(testdata_asset_table());
  auto sources = [](std::span<const HashSource> hashes) {
    std::vector<std::string_view> out;
    for (const HashSource& h : hashes) {
      EXPECT_EQ(h.kind, HashKind::kScript);
      out.push_back(h.source);
    }
    return out;
  };
  // One per script file in key order; the two identical files keep a hash each.
  const char* app = "'sha256-Rg66rLcnM+kTlBhtelEt1+gqYhVPxBcfsKg03C0pIdk='";
  const char* worker = "'sha256-MBxvs329bHat2nVSWZc44p1POOwZwr9d2p7uGj4AZ1o='";
  PageHashes entry = provider.page_hashes("/index.html");
  EXPECT_THAT(sources(entry.global), ElementsAre(app, app, worker));
  // Only the inline script: the one with src and the one inside a comment do not count.
  EXPECT_THAT(sources(entry.page),
              ElementsAre("'sha256-vcNQvPeSz4R++3T9ysbXE7Ah1T3dJid98jo3zredM1A='"));
  EXPECT_THAT(sources(provider.page_hashes("/office-deck-preview.html").page),
              ElementsAre("'sha256-nvBeSAQONvE3L+EK7cJvFEhMiqYILQXKCEC9IHvZfz0='"));
  // A page with no entry of its own and a key that is no page at all both give an empty list.
  EXPECT_THAT(sources(provider.page_hashes("/settings.html").page), IsEmpty());
  EXPECT_THAT(sources(provider.page_hashes("/assets/app.js").page), IsEmpty());
}

TEST(PackedFixtureTest, GetsRunConcurrentlyEachWithItsOwnBuffers) {
  AssetProvider provider(testdata_asset_table());
  std::vector<std::vector<std::uint8_t>> expected;
  // The reference contents are decoded before any thread starts, so the threads only read this
  // vector.
  for (const AssetEntry& entry : provider.entries()) expected.push_back(*provider.get(entry.key));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value since the loop changes it while earlier threads are running; the rest
    // is by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Each thread starts at a different entry, so different keys are decoded side by side.
        // With 6 entries, thread 3 in round 5 reads entry 8 % 6 = 2.
        std::size_t i = static_cast<std::size_t>(round + t) % provider.size();
        if (provider.get(provider.entries()[i].key) != expected[i]) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(EmbeddedTableTest, CarriesAnEntryPage) {
  AssetProvider provider = embedded_asset_provider();
  provider.setup();
  auto page = provider.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->empty());
}

}  // namespace
}  // namespace nuvra::assets
