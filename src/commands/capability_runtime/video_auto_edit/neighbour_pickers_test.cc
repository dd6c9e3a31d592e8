/*
 * Checks the list pickers, directory scans and small formatting operations against literal inputs
 * and temporary directories. JSON inputs are written as text and parsed by one helper, while a
 * second helper creates files of a chosen size for the scans. Each directory test builds its own
 * temporary tree, so no files are shared between tests. Within the overview test the order of
 * calls matters, because one set of seen texts runs through all its expectations.
 */
#include "commands/capability_runtime/video_auto_edit/neighbour_pickers.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/test_environment.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {
namespace fs = std::filesystem;

// The throwing form of parse is used, so a malformed literal fails the test and does not slip in
// as null.
std::vector<boost::json::value> values_of(std::initializer_list<const char*> texts) {
  std::vector<boost::json::value> out;
  for (const char* t : texts) out.push_back(boost::json::parse(t));
  return out;
}

void write_file(const fs::path& path, std::size_t size) {
  // The temporary stream closes at the end of the statement, so the full size is on disk before a
  // scan reads it.
  std::ofstream(path) << std::string(size, 'x');
}

TEST(NeighbourPickers, ResearchOverviewsPassTheSeenSetOnce) {
  auto values = values_of({R"({"researchDossier":{"overview":7}})",
                           R"({"researchDossier":{"overview":"  Tea Market  "}})",
                           R"({"researchDossier":{"overview":"tea market"}})"});
  SeenTexts seen;
  EXPECT_EQ(first_research_overview(values, seen), "Tea Market");
  // The only overview left is "tea market", which the first call already recorded in lower case.
  EXPECT_FALSE(first_research_overview(values, seen));
  // The same set is used again, so " TEA MARKET" is refused after trimming and lower-casing, and
  // the search reaches "Coffee".
  EXPECT_EQ(first_unseen_record_text({std::nullopt, " ", " TEA MARKET", "Coffee"}, seen), "Coffee");
}

TEST(NeighbourPickers, TextIdAndNotionPickers) {
  EXPECT_EQ(first_non_blank_text(values_of({"1", R"("  ")", R"(" a ")", R"("b")"})), "a");
  EXPECT_FALSE(first_non_blank_text(values_of({"null", R"("")"})));

  auto ids = values_of({R"({"x":1})", R"({"id":null})", R"({"id":{"n":2}})", R"({"id":"late"})"});
  EXPECT_EQ(first_present_id(ids, 3), boost::json::parse(R"({"n":2})"));
  // With a limit of 2 only the missing and the null id are examined; the object in third place is
  // out of reach.
  EXPECT_FALSE(first_present_id(ids, 2));

  // The empty rich text simplifies to null. A limit of 3 therefore moves on to the number, and a
  // limit of 1 finds nothing.
  auto typed =
      values_of({R"({"type":"rich_text","rich_text":[]})", R"({"type":"number","number":4})",
                 R"({"type":"checkbox","checkbox":true})"});
  EXPECT_EQ(first_simplified_typed_value(typed, 3), boost::json::value(4));
  EXPECT_FALSE(first_simplified_typed_value(typed, 1));

  auto options = values_of({R"({"color":"red"})", R"({"name":"Done"})"});
  EXPECT_EQ(first_simplified_option(options, 5), boost::json::value("Done"));
  EXPECT_FALSE(first_simplified_option(options, 1));
  EXPECT_FALSE(first_simplified_user({}, 3));
}

TEST(NeighbourPickers, NewestFileWithExtension) {
  testing::TempDir dir;
  const auto& root = dir.path();
  write_file(root / "old.mp4", 1);
  write_file(root / "new.MP4", 1);
  write_file(root / "newest.mp4.part", 1);
  write_file(root / "other.mov", 1);
  // A directory with a matching name, later given the newest time, shows that only regular files
  // compete.
  fs::create_directories(root / "folder.mp4");
  auto now = fs::file_time_type::clock::now();
  // Times are set by hand because files written in quick succession may carry the same timestamp.
  fs::last_write_time(root / "old.mp4", now - std::chrono::hours(2));
  fs::last_write_time(root / "new.MP4", now - std::chrono::hours(1));
  // This file is newer than both videos, but its extension is "part", so it must not win.
  fs::last_write_time(root / "newest.mp4.part", now);
  fs::last_write_time(root / "folder.mp4", now);
  EXPECT_EQ(newest_file_with_extension(root, {"mp4"}), root / "new.MP4");
  EXPECT_EQ(newest_file_with_extension(root, {"webm", "MOV"}), root / "other.mov");
  EXPECT_FALSE(newest_file_with_extension(root, {"wav"}));
  EXPECT_FALSE(newest_file_with_extension(root / "missing", {"mp4"}));
}

TEST(NeighbourPickers, FileEntryScans) {
  testing::TempDir dir;
  const auto& root = dir.path();
  EXPECT_FALSE(first_file_entry(root));
  EXPECT_FALSE(largest_file_entry(root));
  fs::create_directories(root / "sub");
  write_file(root / "small.bin", 3);
  write_file(root / "big.bin", 30);
  write_file(root / "Report.PDF", 1);
  // Listing order is unspecified, so the test checks only that a regular file came back, not which
  // one. The directory "sub" must never be the answer.
  auto first = first_file_entry(root);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::is_regular_file(*first));
  EXPECT_EQ(largest_file_entry(root), root / "big.bin");
  EXPECT_EQ(first_pdf_file(root), root / "Report.PDF");
  EXPECT_FALSE(first_pdf_file(root / "sub"));
}

TEST(NeighbourPickers, IndentedContinuationLines) {
  // The empty line is skipped, "key: value" ends the block, and the indented "  after" behind it
  // is not reached.
  EXPECT_EQ(indented_continuation_lines({"  first ", "", "\tthird", "key: value", "  after"}),
            (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(indented_continuation_lines({"key:"}).empty());
}

TEST(NeighbourPickers, NumberedAndLabelledLines) {
  EXPECT_EQ(numbered_lines({"a", "b"}, 0), (std::vector<std::string>{"1. a", "2. b"}));
  EXPECT_EQ(numbered_lines({"c"}, 9), (std::vector<std::string>{"10. c"}));
  EXPECT_EQ(label_with_detail({{"run-1", "Report"}, {"run-2", "Deck"}}, 1),
            (std::vector<std::string>{"Report (run-1)"}));
}

TEST(NeighbourPickers, ColourDistances) {
  // The fourth pair is equal once extra "#" signs, case and the trailing "ee" are ignored. The
  // last has only five digits and so counts as 100, as "red" does.
  auto got = colour_distance_percent({{"#000000", "#ffffff"},
                                      {"000000", "#000001"},
                                      {"red", "#000000"},
                                      {"##FF0000", "#ff0000ee"},
                                      {"#12345", "#000000"}});
  EXPECT_EQ(got, (std::vector<double>{100.0, 0.2, 100.0, 0.0, 100.0}));
}

TEST(NeighbourPickers, AudioClipDurations) {
  // The three entries cover rounding, overflow and a negative length; any other path makes the
  // probe give no answer.
  std::map<std::string, double> probed{{"a.wav", 1.2345}, {"huge.wav", 1e30}, {"neg.wav", -3}};
  DurationProbe probe = [&](const fs::path& p) -> std::optional<double> {
    auto it = probed.find(p.string());
    if (it == probed.end()) return std::nullopt;
    return it->second;
  };
  auto got = audio_clip_durations_ms({{"a.wav", std::nullopt},
                                      {"b.wav", 250},
                                      {"missing.wav", std::nullopt},
                                      {"huge.wav", std::nullopt},
                                      {"neg.wav", std::nullopt}},
                                     probe);
  // 1.2345 seconds rounds to 1235 ms and "b.wav" keeps its stored 250. A failed probe and a
  // negative length both give 0, and 1e30 seconds is held at the largest value.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1235, 250, 0, UINT64_MAX, 0}));
}

TEST(NeighbourPickers, SpreadsheetColumnsAndPairs) {
  // The numbers sit where the letter count or the last letter wraps: 26 to 27 goes from "Z" to
  // "AA", and 703 is the first column with three letters.
  EXPECT_EQ(spreadsheet_column_labels({{1, std::nullopt},
                                       {26, std::nullopt},
                                       {27, std::nullopt},
                                       {28, std::nullopt},
                                       {52, std::nullopt},
                                       {0, std::nullopt},
                                       {703, std::nullopt},
                                       {3, "Price"}}),
            (std::vector<std::string>{"A", "Z", "AA", "AB", "AZ", "", "AAA", "Price"}));
  auto pairs = pair_with_optional({"a", "b", "c"}, {"1"});
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].second, "1");
  EXPECT_FALSE(pairs[1].second);
  EXPECT_FALSE(pairs[2].second);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
