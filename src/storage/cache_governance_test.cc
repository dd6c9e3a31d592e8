// Tests for storage governance: budget arithmetic, the policy file, the report and the
// housekeeping pass.
#include "storage/cache_governance.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/logging.h"

namespace nuvra::storage {
namespace {

using ::testing::HasSubstr;
using P = StorageBudgetPreference;

using testing::read_file;
using testing::write_file;

// Checks the budget arithmetic on plain numbers, then the policy file, the folder sizes, the
// report and the housekeeping pass on real files. The arithmetic tests need no folders; the others
// use a fixture that supplies a data folder and a temp folder. Failures are provoked by putting a
// regular file where a folder is expected. Housekeeping is run directly with a chosen time, on a
// thread the test joins itself, and through the once-per-process start, which must be waited for
// before the test ends.
TEST(StorageBudgetTest, ArithmeticTable) {
  struct Case {
    const char* name;
    P preference;
    // No value stands for a disk size that could not be measured.
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    // Bytes the system already stores, which the arithmetic adds to the free space.
    std::uint64_t data;
    std::uint64_t want_budget;
  };
  const Case cases[] = {
      // A roomy 1 TiB disk: the bound decides; auto is a twentieth clamped to 20 GiB.
      {"4 gib roomy", P::k4Gib, 1024 * kGib, 500 * kGib, 0, 4 * kGib},
      {"10 gib roomy", P::k10Gib, 1024 * kGib, 500 * kGib, 0, 10 * kGib},
      {"20 gib roomy", P::k20Gib, 1024 * kGib, 500 * kGib, 0, 20 * kGib},
      {"auto clamps high", P::kAuto, 1024 * kGib, 500 * kGib, 0, 20 * kGib},
      {"auto twentieth", P::kAuto, 200 * kGib, 150 * kGib, 0, 10 * kGib},
      {"auto clamps low", P::kAuto, 40 * kGib, 39 * kGib, 0, 4 * kGib},
      // Headroom: data + free minus max(disk / 10, 15 GiB).
      {"headroom smaller", P::k20Gib, 100 * kGib, 20 * kGib, 1 * kGib, 6 * kGib},
      {"tenth of disk reserve", P::k20Gib, 500 * kGib, 55 * kGib, 0, 5 * kGib},
      {"data counts as headroom", P::k4Gib, 100 * kGib, 16 * kGib, 2 * kGib, 3 * kGib},
      {"headroom floor 0", P::k4Gib, 100 * kGib, 10 * kGib, 0, 0},
      {"exactly the reserve", P::k4Gib, 100 * kGib, 15 * kGib, 0, 0},
      {"unknown total", P::k4Gib, std::nullopt, 500 * kGib, 0, 0},
      {"unknown free space", P::kAuto, 1024 * kGib, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageBudget b = compute_storage_budget_for(c.preference, {c.total, c.available}, c.data);
    EXPECT_EQ(b.preference, c.preference);
    EXPECT_EQ(b.budget_bytes, c.want_budget);
    // Trigger and target are derived from the expected budget by the same formula; the next test
    // pins them to literal numbers.
    EXPECT_EQ(b.trigger_bytes, c.want_budget * 45 / 50);
    EXPECT_EQ(b.target_bytes, c.want_budget * 75 / 100);
    // With one size unknown the other is still reported, although the budget is 0.
    EXPECT_EQ(b.total_disk_bytes, c.total.value_or(0));
    EXPECT_EQ(b.available_disk_bytes, c.available.value_or(0));
  }
}

TEST(StorageBudgetTest, TriggerAndTargetOfAnOddBudget) {
  // A tenth of this disk is 10 GiB, so the 15 GiB floor is the reserve. 99 bytes of headroom
  // remain, far below the 4 GiB bound, and become the budget.
  StorageBudget b = compute_storage_budget_for(P::k4Gib, {100 * kGib, 15 * kGib + 99}, 0);
  EXPECT_EQ(b.budget_bytes, 99u);
  // 99 * 45 / 50 is 89.1, cut to 89.
  EXPECT_EQ(b.trigger_bytes, 89u);
  // 99 * 75 / 100 is 74.25, cut to 74.
  EXPECT_EQ(b.target_bytes, 74u);
}

TEST(StorageBudgetTest, PreferenceNamesOutsideTheFourAreRefused) {
  // Names must match exactly, including case; the last text is a JSON number, not a string.
  for (std::string_view text : {"\"8_gib\"", "\"AUTO\"", "\"\"", "4"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(from_json_text<StorageBudgetPreference>(text));
  }
  EXPECT_EQ(from_json_text<StorageBudgetPreference>("\"10_gib\"").value(), P::k10Gib);
}

class StorageGovernanceTest : public testing::TestEnvironment {};

TEST_F(StorageGovernanceTest, StoredPreferenceReadsBackAndFallsBackToAuto) {
  // Nothing has been written yet, so this is the answer for a missing file.
  EXPECT_EQ(read_storage_budget_preference(), P::kAuto);
  struct Case {
    const char* content;
    P want;
  };
  const Case cases[] = {
      {R"({"cacheBudget":"20_gib"})", P::k20Gib},
      {R"({"cacheBudget":"8_gib"})", P::kAuto},
      {"not json", P::kAuto},
      {"{}", P::kAuto},
  };
  // The valid file comes first, so the later answers of auto show that an earlier preference is
  // not remembered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(storage_policy_path(), c.content);
    EXPECT_EQ(read_storage_budget_preference(), c.want);
  }
}

TEST_F(StorageGovernanceTest, SetBudgetWritesThePolicyFileThroughTmpAndPrevious) {
  auto first = set_storage_budget(P::k4Gib);
  ASSERT_TRUE(first) << first.error().text();
  // Spelled out instead of calling storage_policy_path(), so the location itself is checked as
  // well.
  std::filesystem::path policy = data_dir() / "state" / "storage-policy.json";
  EXPECT_EQ(read_file(policy), R"({"cacheBudget":"4_gib"})");
  EXPECT_EQ(first->budget.preference, P::k4Gib);

  auto second = set_storage_budget(P::k10Gib);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(read_file(policy), R"({"cacheBudget":"10_gib"})");
  EXPECT_EQ(read_storage_budget_preference(), P::k10Gib);
  // The second write had an existing file to replace, so this shows that both helper files are
  // gone after a full swap.
  EXPECT_FALSE(std::filesystem::exists(policy.string() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(policy.string() + ".previous"));

  // A swap cut off between its renames leaves only ".previous"; the last choice still holds
  // and the next write completes from there.
  std::filesystem::rename(policy, policy.string() + ".previous");
  EXPECT_EQ(read_storage_budget_preference(), P::k10Gib);
  // Writes while the policy file itself is absent and only ".previous" exists.
  ASSERT_TRUE(set_storage_budget(P::k20Gib));
  EXPECT_EQ(read_file(policy), R"({"cacheBudget":"20_gib"})");
}

TEST_F(StorageGovernanceTest, SetBudgetReportsTheWriteFailure) {
  // The state folder is a file, so nothing can be written below it.
  write_file(data_dir() / "state", "not a folder");
  auto report = set_storage_budget(P::k4Gib);
  ASSERT_FALSE(report);
  // The wording comes from the operating system, so only its presence is checked.
  EXPECT_FALSE(report.error().text().empty());
}

TEST_F(StorageGovernanceTest, ReportListsAreasBudgetAndCacheEntries) {
  auto store = open_cache_store();
  ASSERT_TRUE(store) << store.error().text();
  const std::vector<std::string> tags;
  // Ten bytes of content, found again below as the size of the namespace.
  ASSERT_TRUE((*store)->commit({"catalogs.skills_market", "skills-market-v1", "local-default"},
                               "0123456789", tags, 1000));
  write_file(data_dir() / "temp" / "a.bin", std::string(100, 'x'));

  auto report = storage_governance_report();
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->classes.size(), storage_plane::kStorageRootNames.size());
  for (std::size_t i = 0; i < report->classes.size(); ++i) {
    // Compared by position, so the report must keep the order of the root names.
    EXPECT_EQ(report->classes[i].id, storage_plane::kStorageRootNames[i]);
  }
  auto temp = std::find_if(report->classes.begin(), report->classes.end(),
                           [](const auto& c) { return c.id == "temp"; });
  // The file written above is the only thing in this area.
  EXPECT_EQ(temp->bytes, 100u);
  EXPECT_TRUE(temp->clearable);
  EXPECT_EQ(report->cache_entry_count, 1u);
  // One row for each policy, although only one namespace holds an entry.
  ASSERT_EQ(report->cache_namespaces.size(), cache_namespace_policies().size());
  auto skills = std::find_if(report->cache_namespaces.begin(), report->cache_namespaces.end(),
                             [](const auto& n) { return n.ns == "catalogs.skills_market"; });
  EXPECT_EQ(skills->entry_count, 1u);
  EXPECT_EQ(skills->bytes, 10u);

  std::string text = to_json_text(*report);
  std::vector<std::string_view> keys = {
      "\"generatedAt\"",  "\"budget\"",          "\"preference\"",      "\"budgetBytes\"",
      "\"triggerBytes\"", "\"targetBytes\"",     "\"totalDiskBytes\"",  "\"availableDiskBytes\"",
      "\"classes\"",      "\"cacheEntryCount\"", "\"cacheNamespaces\"", "\"externalManaged\""};
  std::size_t at = 0;
  for (std::string_view key : keys) {
    // Each search starts at the previous hit, so the keys must also appear in this order; a key
    // that occurs only earlier in the text is not found.
    std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST_F(StorageGovernanceTest, FolderSizeDoesNotFollowLinks) {
  write_file(temp_path() / "outside" / "big.bin", std::string(1000, 'x'));
  write_file(temp_path() / "area" / "sub" / "small.bin", std::string(10, 'x'));
  // Following this link would add the 1000 bytes outside and give 1010.
  std::filesystem::create_directory_symlink(temp_path() / "outside", temp_path() / "area" / "l");
  EXPECT_EQ(folder_size_bytes(temp_path() / "area"), 10u);
  // A file is no folder; its length is the size of its path.
  EXPECT_EQ(folder_size_bytes(temp_path() / "outside" / "big.bin"), 0u);
  EXPECT_EQ(path_size_bytes(temp_path() / "outside" / "big.bin"), 1000u);
  // For a folder the path size is the same walk, so the link is left out here too.
  EXPECT_EQ(path_size_bytes(temp_path() / "area"), 10u);
  EXPECT_EQ(folder_size_bytes(temp_path() / "missing"), 0u);
  // Sizes of nested folders add up; the named folder may itself be reached through a link.
  write_file(temp_path() / "sum" / "a", std::string(10, 'x'));
  write_file(temp_path() / "sum" / "b", std::string(20, 'x'));
  write_file(temp_path() / "sum" / "deep" / "er" / "c", std::string(5, 'x'));
  std::filesystem::create_directories(temp_path() / "sum" / "empty");
  // 10 + 20 + 5; the empty folder adds nothing.
  EXPECT_EQ(folder_size_bytes(temp_path() / "sum"), 35u);
  std::filesystem::create_directory_symlink(temp_path() / "sum", temp_path() / "via-link");
  // A link named as the starting path is followed, unlike the link inside the folder above.
  EXPECT_EQ(folder_size_bytes(temp_path() / "via-link"), 35u);
  std::filesystem::create_directories(temp_path() / "none");
  EXPECT_EQ(folder_size_bytes(temp_path() / "none"), 0u);
}

TEST_F(StorageGovernanceTest, HousekeepingRemovesEntriesPastTheirStaleWindow) {
  auto store = open_cache_store();
  ASSERT_TRUE(store);
  const std::vector<std::string> tags;
  ASSERT_TRUE((*store)->commit({"catalogs.mcp_market", "old", "local-default"}, "x", tags, 1000));
  ASSERT_TRUE((*store)->acquire_lease({"catalogs.mcp_market", "old", "local-default"}, 1000, 300));
  // One second more than seven days (604800 seconds) after the commit at 1000. The lease taken at
  // 1000 has run out by then as well, so a single pass counts both.
  auto summary = run_storage_housekeeping(1000 + 604801);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->removed_entries, 1u);
  EXPECT_EQ(summary->expired_leases, 1u);
  // Read through the handle opened before the pass, which therefore sees the removal.
  EXPECT_EQ((*store)->entry_count().value(), 0u);
}

TEST_F(StorageGovernanceTest, HousekeepingThreadLogsItsFailure) {
  // A file where the cache folder belongs makes the store impossible to open.
  write_file(data_dir() / "cache", "not a folder");
  // Installed before the thread starts, so that the warning cannot be missed.
  log::CaptureSink sink("warn");
  std::thread thread = start_storage_housekeeping_thread();
  // The record is written on the other thread, so the join has to come before the records are
  // read.
  thread.join();
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  // Only the fixed start is compared, since the rest is the text of the open error.
  EXPECT_THAT(records[0].message, ::testing::StartsWith("[StoragePlane] background housekeeping "
                                                        "failed: "));
}

TEST_F(StorageGovernanceTest, HousekeepingStartsOncePerProcess) {
  // Counted over the whole process, so a repeated run of this test still holds.
  static int started_in_process = 0;
  // Each true adds 1, so the three calls add 1 + 0 + 0. A repeat in the same process adds 0 and
  // the static total stays 1.
  for (int call = 0; call < 3; ++call) started_in_process += start_storage_housekeeping_once();
  // The pass works in this test's data folder and must end before the fixture puts the environment
  // back.
  wait_for_storage_housekeeping();
  EXPECT_EQ(started_in_process, 1);
}

}  // namespace
}  // namespace nuvra::storage
