// The small neighbour checks: the update folder sweep, spreadsheet output entries, voice ids,
// Digest parameters and the personal agents' two orders.
#include "domain/shared_helpers/neighbour_checks.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class NeighbourSweepTest : public testing::TestEnvironment {};

TEST_F(NeighbourSweepTest, OnlyRegularFilesWhoseNamesBeginWithTmpGo) {
  sweep_update_temp_files();  // no folder yet: nothing happens
  const fs::path folder = update_package_cache_path().parent_path();
  for (const char* name : {".tmp", ".tmpabcdef", "package.cache", "notice.json", "x.tmp"}) {
    testing::write_file(folder / name, "x");
  }
  fs::create_directories(folder / ".tmpdir");
  fs::create_symlink(folder / "notice.json", folder / ".tmplink");
  sweep_update_temp_files();
  EXPECT_FALSE(fs::exists(folder / ".tmp"));
  EXPECT_FALSE(fs::exists(folder / ".tmpabcdef"));
  for (const char* name : {"package.cache", "notice.json", "x.tmp", ".tmpdir"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  EXPECT_TRUE(fs::is_symlink(folder / ".tmplink"));
}

TEST_F(NeighbourSweepTest, SpreadsheetOutputEntries) {
  const fs::path file = temp_path() / "out.xlsx";
  testing::write_file(file, "data");
  testing::write_file(temp_path() / "empty.xlsx", "");
  fs::create_directories(temp_path() / "folder");
  const auto element = [](const std::string& path, const char* preview = "grid") {
    return bj::object{{"id", " o1 "},
                      {"path", " " + path + " "},
                      {"kind", " xlsx "},
                      {"primaryPreview", preview}};
  };
  auto kept = check_spreadsheet_output_entry(element(file.string()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, "o1");
  EXPECT_EQ(kept->path, file.string());
  EXPECT_EQ(kept->kind, "xlsx");
  EXPECT_EQ(kept->primary_preview, "grid");
  const bj::value dropped[] = {
      element((temp_path() / "empty.xlsx").string()),
      element((temp_path() / "folder").string()),
      element((temp_path() / "missing.xlsx").string()),
      element(file.string(), "   "),
      bj::object{{"id", "o1"}, {"path", file.string()}, {"kind", "xlsx"}},
      bj::value("text"),
  };
  for (const bj::value& v : dropped) {
    EXPECT_FALSE(check_spreadsheet_output_entry(v)) << bj::serialize(v);
  }
}

TEST(NeighbourChecks, VoiceIdsAndDigestParameters) {
  EXPECT_EQ(audio_voice_fallback_id("elevenlabs", "studio/warm voice.v2"),
            "voice_elevenlabs_studio_warm_voice_v2");
  EXPECT_EQ(audio_voice_fallback_id("a:b", "x:y"), "voice_a:b_x_y");
  EXPECT_EQ(audio_voice_fallback_id("c", ""), "voice_c_");

  auto p = digest_challenge_parameters(R"(realm="atlas", nonce="n1,rest", QOP=auth, bare)");
  // "rest\"" and "bare" hold no "=": skipped.
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p["realm"], "atlas");
  EXPECT_EQ(p["nonce"], "n1");  // a quoted comma still splits
  EXPECT_EQ(p["qop"], "auth");
  auto scheme = digest_challenge_parameters("digest realm=x");
  EXPECT_TRUE(scheme.contains("digest realm"));
}

TEST(NeighbourChecks, AssistantListOrder) {
  std::vector<bj::value> items;
  for (const char* text :
       {R"({"id":1,"state":"running"})", R"({"id":2,"state":"needs_you"})",
        R"({"id":3,"state":"needs_you","lastActivityAt":"2026-01-02"})",
        R"({"id":4,"kind":"assistant","state":"running"})", R"({"id":5,"state":7})",
        R"({"id":6,"state":"new_result","lastActivityAt":"2026-01-01"})",
        R"({"id":7,"state":"new_result","lastActivityAt":"2026-03-01"})"}) {
    items.push_back(*json::parse(text));
  }
  sort_assistant_list_items(items);
  std::vector<std::int64_t> ids;
  for (const bj::value& v : items) ids.push_back(v.at("id").to_number<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 3, 2, 7, 6, 1, 5}));
}

TEST(NeighbourChecks, RecallRanking) {
  std::vector<std::string> preferred;
  for (int i = 0; i < 30; ++i) preferred.push_back("k" + std::to_string(i));
  EXPECT_EQ(recall_candidate_score({"k0", " Quarterly PLAN ", "", "o"}, "plan", preferred), 120);
  EXPECT_EQ(recall_candidate_score({"k24", "", "", "o"}, "plan", preferred), -4);
  EXPECT_EQ(recall_candidate_score({"z", "nothing", "the plan", "o"}, "plan", preferred), 100);
  std::vector<RecallCandidate> c = {{"b", "", "", "2026-01"},
                                    {"a", "", "", "2026-01"},
                                    {"c", "", "", "2026-02"},
                                    {"k1", "", "", "2025"}};
  sort_recall_candidates(c, "q", preferred);
  EXPECT_EQ(c[0].key, "k1");
  EXPECT_EQ(c[1].key, "c");
  EXPECT_EQ(c[2].key, "a");
  EXPECT_EQ(c[3].key, "b");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
