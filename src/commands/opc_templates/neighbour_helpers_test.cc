/*
 * Runs tables of inputs through the three element steps, with none as the expected result for
 * elements to be left out.
 */
#include "commands/opc_templates/neighbour_helpers.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>


namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The stored text keeps its blanks, and an empty text is still a text; an array or a bare text
// holding the word key is no object and gives none.
TEST(NeighbourHelpersTest, KeyTextTakesTheStoredTextOfAnObject) {
  const struct {
    const char* json;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"key":" a b "})", " a b "},
      {R"({"key":""})", ""},
      {R"({"key":3})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["key"])", std::nullopt},
      {R"("key")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_key_text(bj::parse(c.json)), c.expected) << c.json;
}

TEST(NeighbourHelpersTest, CountDecreaseReportsOnlyChangedKinds) {
  const std::map<std::string, std::uint64_t> after{{"fact", 5}, {"note", 2}, {"grown", 9}};
  using Out = std::optional<std::pair<std::string, std::int64_t>>;
  // The key "gone" is absent from after and counts 0 there: 5 before gives 5, but 0 before is no
  // change. Growth from 4 to 9 gives -5.
  const struct {
    const char* key;
    std::uint64_t before;
    Out expected;
  } cases[] = {
      {"fact", 5, std::nullopt},
      {"gone", 5, Out{{"gone", 5}}},
      {"note", 5, Out{{"note", 3}}},
      {"gone", 0, std::nullopt},
      {"grown", 4, Out{{"grown", -5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_decrease_entry(after, {c.key, c.before}), c.expected) << c.key;
  }
}

TEST(NeighbourHelpersTest, ListedEntriesSplitFilesFromFoldersAndLinks) {
  const fs::path dir = "/data/media";
  // Tags 0xA0000003 and 0xA000000C contain the 0x20000000 surrogate bit; 0x80000017 does not and
  // stays a file. The last row sets that bit without the reparse attribute, so the tag must be
  // ignored.
  const struct {
    std::uint32_t attributes;
    std::uint32_t tag;
    bool file;
  } cases[] = {
      {0x20, 0, true},
      {kFileAttributeDirectory, 0, false},
      {kFileAttributeDirectory | kFileAttributeReparsePoint, 0xA0000003, false},
      {kFileAttributeReparsePoint, 0xA000000C, false},
      {kFileAttributeReparsePoint, 0x80000017, true},
      {0, kReparseTagNameSurrogate, true},
  };
  for (const auto& c : cases) {
    auto got = regular_file_entry(dir, {c.attributes, c.tag, 777, 4096, "clip.mp4"});
    ASSERT_EQ(got.has_value(), c.file) << c.attributes << " " << c.tag;
    if (got) {
      EXPECT_EQ(*got, (ListedFile{777, 4096, dir / "clip.mp4"}));
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
