#include "domain/command_runs/cleanup_plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <boost/json.hpp>

#include "domain/command_runs/cleanup_execution.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::command_runs {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;

class CleanupPlanTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    home_ = temp_path() / "home";
    fs::create_directories(home_ / "Downloads");
    env_.unset("TEMP");
    env_.unset("TMP");
    env_.unset("LOCALAPPDATA");
  }
  void file(const fs::path& p, std::uintmax_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
  }
  fs::path home_;
};

TEST_F(CleanupPlanTest, ScansCountFilesButNeverFollowLinks) {
  const fs::path cache = temp_path() / "cache";
  file(cache / "a.bin", 100);
  file(cache / "d1" / "d2" / "d3" / "b.bin", 10);           // four levels below: counted
  file(cache / "d1" / "d2" / "d3" / "d4" / "c.bin", 1000);  // five levels below: not
  file(temp_path() / "big" / "huge.bin", 50'000);
  fs::create_directory_symlink(temp_path() / "big", cache / "link");
  auto [total, truncated] = scan_directory_size(cache, 8'000);
  EXPECT_EQ(total, 110u);
  EXPECT_FALSE(truncated);
  auto [cut, was_cut] = scan_directory_size(cache, 2);
  EXPECT_TRUE(was_cut);
  EXPECT_LT(cut, 110u);
  EXPECT_EQ(scan_directory_size(temp_path() / "absent", 10),
            (std::pair<std::uint64_t, bool>{0, false}));
}

TEST_F(CleanupPlanTest, WindowsCacheAndTrashCandidates) {
  const fs::path temp = temp_path() / "Temp";
  file(temp / "x.tmp", 4096);
  env_.set("TEMP", temp.string());
  env_.set("LOCALAPPDATA", temp_path().string());  // LOCALAPPDATA\Temp is the same folder
  auto caches = inspect_cache_candidates("windows", home_);
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_EQ(caches[0].label, "%TEMP%/*");
  EXPECT_EQ(caches[1].label, "%LOCALAPPDATA%/Temp/*");
  EXPECT_EQ(caches[0].digest, caches[1].digest);
  EXPECT_EQ(caches[0].size_bytes, 4096u);
  const std::string text = json::write(cleanup_candidate_json(caches[0]));
  EXPECT_EQ(text.find(temp.string()), std::string::npos);

  auto trash = inspect_trash_candidates("windows", home_);
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].label, "Recycle Bin/*");
  EXPECT_EQ(trash[0].size_bytes, 0u);
  EXPECT_FALSE(trash[0].path);
  EXPECT_FALSE(trash[0].execution_supported);
  EXPECT_EQ(trash[0].risk, "review_required");

  // An empty cache folder offers nothing.
  fs::resize_file(temp / "x.tmp", 0);
  EXPECT_TRUE(inspect_cache_candidates("windows", home_).empty());
}

TEST_F(CleanupPlanTest, DownloadsOffersLargeFilesUnderLabelsWithoutTheirNames) {
  file(home_ / "Downloads" / "Quarterly Report.PDF", 10'485'760);
  file(home_ / "Downloads" / "small.iso", 10'485'759);
  file(home_ / "Downloads" / "archive.tar.GZ", 20'000'000);
  file(home_ / "Downloads" / "noext", 15'000'000);
  file(home_ / "Downloads" / "sub" / "deep.bin", 30'000'000);
  auto found = inspect_downloads_candidates(home_);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].size_bytes, 20'000'000u);
  EXPECT_TRUE(found[0].label.starts_with("Downloads/file-"));
  EXPECT_TRUE(found[0].label.ends_with(".gz")) << found[0].label;
  EXPECT_EQ(found[1].label.size(), std::string("Downloads/file-").size() + 8);
  EXPECT_TRUE(found[2].label.ends_with(".pdf"));
  for (const auto& c : found) EXPECT_EQ(c.label.find("Quarterly"), std::string::npos);

  // A change of size or time changes the candidate and the plan digest.
  const auto before = found[2].digest;
  const auto plan_before = cleanup_plan_digest(found);
  fs::last_write_time(
      home_ / "Downloads" / "Quarterly Report.PDF",
      fs::last_write_time(home_ / "Downloads" / "Quarterly Report.PDF") - std::chrono::hours(48));
  auto again = inspect_downloads_candidates(home_);
  EXPECT_NE(again[2].digest, before);
  EXPECT_NE(cleanup_plan_digest(again), plan_before);

  for (int i = 0; i < 13; ++i)
    file(home_ / "Downloads" / ("f" + std::to_string(i)), 11'000'000 + i);
  EXPECT_EQ(inspect_downloads_candidates(home_).size(), 12u);
}

TEST_F(CleanupPlanTest, ThePlanListsCandidatesInOrderAndTheNeverTouchedLocations) {
  auto empty = build_cleanup_plan("linux", home_, "cleanup.plan");
  EXPECT_EQ(empty.at("summary").at("candidateCount"), 0);
  EXPECT_EQ(empty.at("dangerousBlocked").as_array().size(), 9u);
  EXPECT_EQ(empty.at("executeRequiresApproval"), true);
  EXPECT_EQ(empty.at("planDigest"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(
      build_cleanup_plan("windows", home_, "cleanup.plan").at("dangerousBlocked").as_array().size(),
      9u);

  file(home_ / "Library" / "Caches" / "a", 500);
  file(home_ / ".cache" / "b", 500);
  auto plan = build_cleanup_plan("macos", home_, "cleanup.verify");
  EXPECT_EQ(plan.at("kind"), "cleanup.verify");
  const auto& candidates = plan.at("candidates").as_array();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].at("label"), ".cache/*");  // equal sizes: label order
  EXPECT_EQ(candidates[1].at("label"), "Library/Caches/*");
  EXPECT_EQ(plan.at("summary").at("safeCacheBytes"), 1000);
}

}  // namespace
}  // namespace nuvra::domain::command_runs

namespace nuvra::domain::command_runs {
namespace {

class CleanupExecutionTest : public CleanupPlanTest {
 protected:
  void age(const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  }
  std::string digest_of(std::string_view label_prefix) {
    for (const auto& c : collect_cleanup_candidates("linux", home_))
      if (c.label.starts_with(label_prefix)) return c.digest;
    return "";
  }
  bj::object run(bj::object input) {
    auto report = execute_cleanup("linux", home_, input);
    EXPECT_TRUE(report) << report.error();
    return report ? *report : bj::object{};
  }
};

TEST_F(CleanupExecutionTest, ActsOnlyOnApprovedDigestsThatStillMatch) {
  const fs::path cache = home_ / ".cache";
  file(cache / "old.bin", 300);
  file(cache / "new.bin", 200);
  file(cache / "sub" / "old2.bin", 100);
  age(cache / "old.bin", 8);
  age(cache / "new.bin", 6);
  age(cache / "sub" / "old2.bin", 30);
  file(home_ / "Downloads" / "movie.mkv", 12'000'000);
  file(home_ / "Downloads" / "other.iso", 13'000'000);
  const std::string cache_digest = digest_of(".cache/*");
  const std::string movie = digest_of("Downloads/file-");  // the larger one comes first
  ASSERT_EQ(cache_digest.size(), 64u);
  std::string smaller;
  for (const auto& c : collect_cleanup_candidates("linux", home_))
    if (c.kind == "downloads_file" && c.size_bytes == 12'000'000) smaller = c.digest;

  // The smaller download changes after the plan: its approval no longer matches.
  fs::resize_file(home_ / "Downloads" / "movie.mkv", 12'500'000);

  auto report =
      run(bj::object{{"candidateDigests", bj::array{cache_digest, " " + cache_digest + " ", movie,
                                                    smaller, std::string(63, 'a'), "zz"}},
                     {"allowReviewRequired", true}});
  EXPECT_EQ(report.at("removedCount"), 3);  // two old cache files and one download
  EXPECT_EQ(report.at("releasedBytes"), 400 + 13'000'000);
  EXPECT_TRUE(fs::exists(cache / "new.bin"));
  EXPECT_FALSE(fs::exists(cache / "old.bin"));
  EXPECT_FALSE(fs::exists(cache / "sub" / "old2.bin"));
  EXPECT_TRUE(fs::is_directory(cache / "sub"));  // folders stay, even emptied
  EXPECT_FALSE(fs::exists(home_ / "Downloads" / "other.iso"));
  EXPECT_TRUE(fs::exists(home_ / "Downloads" / "movie.mkv"));
  ASSERT_EQ(report.at("skipped").as_array().size(), 1u);
  EXPECT_EQ(report.at("skipped").at(0).at("reason"), "candidate_not_found");
  EXPECT_EQ(report.at("executed").as_array().size(), 2u);
}

TEST_F(CleanupExecutionTest, ReviewAndDigestRules) {
  file(home_ / "Downloads" / "big.zip", 11'000'000);
  file(home_ / ".local" / "share" / "Trash" / "files" / "t", 10);
  const std::string download = digest_of("Downloads/");
  const std::string trash = digest_of("Trash/");
  auto without = run(bj::object{{"candidateDigests", bj::array{download, trash}}});
  for (const auto& s : without.at("skipped").as_array())
    EXPECT_EQ(s.at("reason"), "review_required_not_approved");
  EXPECT_TRUE(fs::exists(home_ / "Downloads" / "big.zip"));
  auto with =
      run(bj::object{{"candidateDigests", bj::array{trash}}, {"allowReviewRequired", true}});
  EXPECT_EQ(with.at("skipped").at(0).at("reason"), "execution_not_supported_in_v1");
  EXPECT_TRUE(fs::exists(home_ / ".local" / "share" / "Trash" / "files" / "t"));

  std::string upper = download;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(
      run(bj::object{{"candidateDigests", bj::array{upper}}}).at("skipped").at(0).at("reason"),
      "candidate_not_found");
  for (const bj::value& bad :
       {bj::value(bj::object{{"candidateDigests", download},
                             {"approvedCandidateDigests", bj::array{download}}}),
        bj::value(bj::object{{"candidateDigests", bj::array{std::string(65, 'a')}}}),
        bj::value(bj::array{download}), bj::value(bj::object{})})
    EXPECT_EQ(execute_cleanup("linux", home_, bad).error(), "cleanup_candidate_digest_required");
}

TEST_F(CleanupExecutionTest, AFolderSwappedForALinkIsNotFollowed) {
  const fs::path cache = home_ / ".cache";
  file(cache / "inner" / "old.bin", 100);
  age(cache / "inner" / "old.bin", 10);
  const fs::path outside = temp_path() / "precious";
  file(outside / "keep.bin", 100);
  age(outside / "keep.bin", 10);
  fs::create_directory_symlink(outside, cache / "link");
  auto report = run(bj::object{{"candidateDigests", bj::array{digest_of(".cache/*")}}});
  EXPECT_EQ(report.at("removedCount"), 1);
  EXPECT_TRUE(fs::exists(outside / "keep.bin"));
  EXPECT_FALSE(fs::exists(cache / "inner" / "old.bin"));
}

}  // namespace
}  // namespace nuvra::domain::command_runs
