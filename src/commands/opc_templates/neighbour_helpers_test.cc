#include "commands/opc_templates/neighbour_helpers.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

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

TEST(NeighbourHelpersTest, OnlyOpenUnroutedInboxTasksNeedClarifying) {
  const struct {
    const char* status;
    std::optional<std::string> project;
    std::optional<std::string> role;
    bool expected;
  } cases[] = {
      {"open", std::nullopt, std::nullopt, true},
      {"Open", std::nullopt, std::nullopt, false},
      {"open ", std::nullopt, std::nullopt, false},
      {"open", std::nullopt, "role-1", false},
      {"open", "project-1", std::nullopt, false},
      {"done", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    domain::inbox::InboxTask task;
    task.status = c.status;
    task.project_id = c.project;
    task.assignee_role_id = c.role;
    EXPECT_EQ(inbox_task_needs_clarify(task), c.expected) << c.status;
  }
}

TEST(NeighbourHelpersTest, WorkflowRunsOtherThanCompletedOrRunningNeedClarifying) {
  const struct {
    const char* status;
    bool expected;
  } cases[] = {{"failed", true},     {"cancelled", true}, {"Running", true},
               {"", true},           {"completed", false}, {"running", false}};
  for (const auto& c : cases) {
    domain::workflow::WorkflowRun run;
    run.status = c.status;
    EXPECT_EQ(workflow_run_needs_clarify(run), c.expected) << c.status;
  }
}

TEST(NeighbourHelpersTest, ExecutableCapabilityMatchesKindAndFilter) {
  const ConnectorCapabilityEntry run{"run", ConnectorCapabilityKind::kExecutable};
  const ConnectorCapabilityEntry read{"read", ConnectorCapabilityKind::kOther};
  EXPECT_TRUE(is_executable_capability_named(std::nullopt, run));
  EXPECT_TRUE(is_executable_capability_named("run", run));
  EXPECT_FALSE(is_executable_capability_named("Run", run));
  EXPECT_FALSE(is_executable_capability_named(std::nullopt, read));
  EXPECT_FALSE(is_executable_capability_named("read", read));
}

TEST(NeighbourHelpersTest, ForEachItemPathsAreLeftOut) {
  const struct {
    const char* path;
    bool outside;
  } cases[] = {{"$.each", false},    {"$.each.name", false}, {"$.each[0]", false},
               {"$.eachItem", true}, {"$.eac", true},        {"$.items", true},
               {"", true},           {"x$.each", true}};
  for (const auto& c : cases) EXPECT_EQ(is_outside_each_item_path(c.path), c.outside) << c.path;
}

TEST(NeighbourHelpersTest, LanguageBaseComparesTheCodeBeforeItsSeparator) {
  const struct {
    const char* base;
    const char* candidate;
    bool expected;
  } cases[] = {
      {"zh", "zh-cn", true}, {"zh", "zh_tw", true}, {"zh", "zh", true},
      {"zh", "zho", false},  {"zh", "ZH-CN", false}, {"zh", "-zh", false},
      {"", "-zh", true},     {"en", "en-US_x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_language_base(c.base, c.candidate), c.expected) << c.candidate;
  }
}

TEST(NeighbourHelpersTest, CountDecreaseReportsOnlyChangedKinds) {
  const std::map<std::string, std::uint64_t> after{{"fact", 5}, {"note", 2}, {"grown", 9}};
  using Out = std::optional<std::pair<std::string, std::int64_t>>;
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

TEST(NeighbourHelpersTest, SmallMappersKeepTheirInputs) {
  EXPECT_EQ(site_filter_term(" example.com "), "site: example.com ");
  EXPECT_EQ(site_filter_term(""), "site:");
  EXPECT_EQ(required_startup_fact_gap("stage", "the company stage"),
            (StartupFactGap{"stage", "Required startup fact is the company stage.", true}));
}

TEST(NeighbourHelpersTest, ListedEntriesSplitFilesFromFoldersAndLinks) {
  const fs::path dir = "/data/media";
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

TEST(NeighbourHelpersTest, PluginRootPathsNameTheMissingRest) {
  nuvra::testing::TempDir temp;
  const fs::path root = temp.path();
  nuvra::testing::write_file(root / "bin" / "server.js", "x");
  fs::create_directories(root / "lib");
  fs::create_symlink(root / "nowhere", root / "dangling");
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"${PLUGIN_ROOT}/bin/missing.js", "bin/missing.js"},
      {"${CLAUDE_PLUGIN_ROOT}/bin/missing.js", "bin/missing.js"},
      {"${PLUGIN_ROOT}/bin/server.js", std::nullopt},
      {"${PLUGIN_ROOT}/lib", std::nullopt},
      {"${PLUGIN_ROOT}/dangling", "dangling"},
      {"$PLUGIN_ROOT/x", std::nullopt},
      {"node ${PLUGIN_ROOT}/x", std::nullopt},
      {"${plugin_root}/x", std::nullopt},
      {"${CLAUDE_PLUGIN_ROOT}/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missing_plugin_root_file(root, c.text), c.expected) << c.text;
  }
  EXPECT_EQ(missing_plugin_root_file(root / "absent", "${CLAUDE_PLUGIN_ROOT}/"), "");
}

TEST(NeighbourHelpersTest, FileSizeCountsOnlyPlainFiles) {
  nuvra::testing::TempDir temp;
  const fs::path base = temp.path();
  nuvra::testing::write_file(base / "system.vhdx", "12345");
  fs::create_directories(base / "home.vhdx");
  fs::create_symlink(base / "system.vhdx", base / "link.vhdx");
  const struct {
    const char* relative;
    std::uint64_t size;
  } cases[] = {{"system.vhdx", 5}, {"home.vhdx", 0}, {"link.vhdx", 0}, {"missing.vhdx", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(regular_file_size_in(base, c.relative), c.size) << c.relative;
  }
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
