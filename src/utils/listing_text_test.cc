// The small text and listing functions and the shared record key tables, as tables of their
// edge cases.
#include "utils/listing_text.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/shared_record_keys.h"

namespace nuvra {
namespace {

TEST(ListingText, WhitespaceTokens) {
  EXPECT_FALSE(lacks_whitespace_token("  scale  drawtext\tfps", "drawtext"));
  // The word must be a whole token, so a longer token that holds it does not count, and letter
  // case matters.
  EXPECT_TRUE(lacks_whitespace_token("xdrawtextx", "drawtext"));
  EXPECT_TRUE(lacks_whitespace_token("DrawText", "drawtext"));
  EXPECT_TRUE(lacks_whitespace_token("", "x"));
  // U+3000, the ideographic space, lies outside ASCII but still separates, so this text has no
  // tokens at all.
  EXPECT_TRUE(lacks_whitespace_token(" \u3000 ", "x"));
  EXPECT_FALSE(lacks_whitespace_token("a\u3000drawtext", "drawtext"));
}

TEST(ListingText, FirstUnsignedToken) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> value;
  };
  // 4294967295 is the largest 32-bit value and the next number gives nothing. Leading zeros do not
  // count towards overflow, and a bad first token such as "12a" is not made up for by the 5 behind
  // it.
  for (const Case& c : std::vector<Case>{{"   4242 /usr/bin/x", 4242u},
                                         {"+7 rest", 7u},
                                         {"-7 rest", std::nullopt},
                                         {"12a 5", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"4294967295", 4294967295u},
                                         {"4294967296", std::nullopt},
                                         {"000000000042 /sbin/init", 42u},
                                         {"+0004294967295", 4294967295u},
                                         {"0004294967296", std::nullopt},
                                         {"x 5", std::nullopt}}) {
    EXPECT_EQ(first_u32_token(c.line), c.value) << c.line;
  }
}

TEST(ListingText, NumberedAndClippedBlocks) {
  auto block = numbered_text_block(0, "a   b\n\n  word  \n");
  ASSERT_TRUE(block);
  // The index passed in counts from 0 and the number given back from 1.
  EXPECT_EQ(block->first, 1u);
  EXPECT_EQ(block->second, "a b\nword");
  EXPECT_FALSE(numbered_text_block(3, " \n\t\n"));
  bool clipped = false;
  // One character over the limit of 520: the clipped text keeps 520 letters and gains the "…", and
  // the block's number moves to second place.
  auto long_block = clipped_text_block({2, std::string(521, 'x')}, clipped);
  EXPECT_TRUE(clipped);
  EXPECT_EQ(long_block->first, std::string(520, 'x') + "…");
  EXPECT_EQ(long_block->second, 2u);
  bool untouched = false;
  // Exactly at the limit nothing is cut and the flag stays as it was.
  auto exact = clipped_text_block({1, std::string(520, 'y')}, untouched);
  EXPECT_FALSE(untouched);
  EXPECT_EQ(exact->first.size(), 520u);
  EXPECT_FALSE(clipped_text_block({1, "   "}, untouched));
  // Unlike the block above, the "…" takes one of the 32 places, which leaves 31 letters.
  EXPECT_EQ(collapse_whitespace_and_truncate(std::string(40, 'z'), 32), std::string(31, 'z') + "…");
  EXPECT_EQ(collapse_whitespace_and_truncate("  ", 5), std::nullopt);
}

TEST(ListingText, CaseAdaptersAndPaths) {
  EXPECT_FALSE(differs_ignoring_ascii_case("C:\\Tools", "c:\\tools"));
  EXPECT_TRUE(differs_ignoring_ascii_case("abc", "abcd"));
  // Both letters take two bytes in UTF-8, so the lengths agree and the result comes from the bytes
  // themselves, which are not folded outside ASCII.
  EXPECT_TRUE(differs_ignoring_ascii_case("é", "É"));
  EXPECT_TRUE(is_foreign_agent_adapter("agent.codex", "codex"));
  EXPECT_FALSE(is_foreign_agent_adapter("agent", "codex"));
  // The prefix with nothing behind it is enough, while "agent" without the dot is not.
  EXPECT_TRUE(is_foreign_agent_adapter("agent.", "codex"));
  EXPECT_FALSE(is_foreign_agent_adapter("tool.agent", "codex"));
  EXPECT_FALSE(is_foreign_agent_adapter("agent.gateway", "openclaw_gateway"));
  EXPECT_FALSE(is_foreign_agent_adapter("agent.runtime", "nuvra_runtime"));
  EXPECT_TRUE(path_exists("/"));
  EXPECT_FALSE(path_exists("/no/such/path/here"));
}

TEST(SharedRecordKeys, SkippingAndRefusingReaders) {
  const SharedRecordKeys* goal = shared_record_keys("Goal");
  ASSERT_NE(goal, nullptr);
  // This table lets the key `extra` pass, whereas the ledger's table below refuses `x` and lists
  // the keys it takes in table order.
  EXPECT_TRUE(check_record_keys(*goal, json::parse(R"({"id":"g","extra":1})")->as_object()));
  const SharedRecordKeys* ledger = shared_record_keys("LedgerDefinition");
  EXPECT_EQ(
      check_record_keys(*ledger, json::parse(R"({"stages":[],"x":1})")->as_object()).error().text(),
      "unknown field `x`, expected one of `stages`, `fields`, `dedupeKey`, `dedupeAs`");
  const SharedRecordKeys* query = shared_record_keys("KnowledgeTestQueryInput");
  // Writing drops `sourceRefs` from the output and reports no error.
  EXPECT_EQ(
      write_in_key_order(*query, json::parse(R"({"sourceRefs":["a"],"query":"q"})")->as_object()),
      R"({"query":"q"})")
      << "an unknown key gives no source references";
  const SharedRecordKeys* offer = shared_record_keys("CharacterPreviewOfferFacts");
  EXPECT_EQ(offer->keys.size(), 20u);
  boost::json::object facts;
  // The facts go in backwards, and a Boost.JSON object keeps the order of insertion, so the
  // expected order can come only from the table.
  for (auto it = offer->keys.rbegin(); it != offer->keys.rend(); ++it) facts[*it] = 1;
  std::string expected = "{";
  for (std::size_t i = 0; i < offer->keys.size(); ++i) {
    expected += (i ? ",\"" : "\"") + std::string(offer->keys[i]) + "\":1";
  }
  EXPECT_EQ(write_in_key_order(*offer, facts), expected + "}");
  // Fifty-six records and value sets in all.
  EXPECT_EQ(shared_record_key_tables().size() + shared_value_sets().size(), 56u);
}

TEST(SharedRecordKeys, NeighbouringRecordTables) {
  const SharedRecordKeys* file = shared_record_keys("FileEntry");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(check_record_keys(*file, json::parse(R"({"relativePath":"a","size":3})")->as_object())
                .error()
                .text(),
            "unknown field `size`, expected one of `relativePath`, `sha256`, `sizeBytes`, "
            "`mimeType`");
  const SharedRecordKeys* brand = shared_record_keys("BrandKitReference");
  ASSERT_NE(brand, nullptr);
  const char* in_order[] = {"setId", "revision", "title", "description", "brandKit"};
  // The order of the keys is part of what is tested: each index must give the name at that place.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(*shared_record_field_at(*brand, i), in_order[i]);
  auto past = shared_record_field_at(*brand, 5);
  ASSERT_FALSE(past);
  // The upper bound in the message is the number of keys in the table, five here and one for
  // `ItemList` below.
  EXPECT_NE(past.error().text().find("field index 0 <= i < 5"), std::string::npos)
      << past.error().text();
  EXPECT_NE(shared_record_field_at(*shared_record_keys("ItemList"), 1)
                .error()
                .text()
                .find("field index 0 <= i < 1"),
            std::string::npos);
  // The lenient tables take keys they do not know.
  for (std::string_view name : {"PairedPhone", "CloudSubscription", "QuotaWindow", "TitledItem"}) {
    const SharedRecordKeys* lenient = shared_record_keys(name);
    ASSERT_NE(lenient, nullptr) << name;
    EXPECT_TRUE(check_record_keys(*lenient, json::parse(R"({"later":1})")->as_object())) << name;
  }
  EXPECT_EQ(shared_record_keys("PairingCompletion")->keys.size(), 11u);
  // This pins the place as well as the name, so a key inserted ahead of it makes the test fail.
  EXPECT_EQ(shared_record_keys("OutputFailure")->keys[5], "failureStage");
}

TEST(SharedRecordKeys, ValueSets) {
  // The word "unknown" is itself the refused value here, which is why it appears twice in the
  // message.
  EXPECT_EQ(read_shared_value("OpcTemplatePackInstallState", "unknown").error().text(),
            "unknown variant `unknown`, expected one of `not_installed`, `installed`, "
            "`update_available`, `installing`, `failed`");
  EXPECT_EQ(*read_shared_value("CloudCredentialVaultState", "locked"), "locked");
  EXPECT_FALSE(read_shared_value("CloudCredentialVaultState", "open"));
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

TEST(PathExistsTest, FollowsLinks) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "f.txt";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the checks run.
  std::ofstream(file) << "x";
  std::filesystem::create_symlink(file, dir.path() / "to-file");
  // A symbolic link can be created without its target, and `gone` is never made, so this link
  // leads nowhere.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_TRUE(path_exists(file));
  EXPECT_TRUE(path_exists(dir.path()));
  EXPECT_TRUE(path_exists(dir.path() / "to-file"));
  // The link's own directory entry exists, but the answer is about what it points to.
  EXPECT_FALSE(path_exists(dir.path() / "dangling"));
  EXPECT_FALSE(path_exists(dir.path() / "missing"));
  // A path below a regular file fails in another way than a missing name does, and it too must
  // give false rather than throw.
  EXPECT_FALSE(path_exists(file / "below-a-file"));
}

}  // namespace
}  // namespace nuvra
