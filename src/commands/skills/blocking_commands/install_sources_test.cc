// Tests of the tool installs with protocol fakes where the extended PATH looks first: the npx
// `skills` package with its npm fallback and failure texts (also with neither installed), the
// SkillHub and ClawHub tools and their status, and the registry refresh and publication after
// a tool install.
#include <gtest/gtest.h>

#include "commands/skills/blocking_commands/blocking_test_fixture.h"
#include "commands/skills/blocking_commands/install_sources.h"

namespace nuvra::commands::skills::blocking_commands {
namespace {

namespace fs = std::filesystem;
using testing::write_script;
using testing::write_text;

// A fake of the `skills add <spec>` and hub `install <slug>` protocols: writes the skill
// folder the way the real tools do and prints what they print.
constexpr std::string_view kFakeInstaller = R"sh(#!/bin/sh
skills="$NUVRA_DATA_DIR/components/skills"
for last; do :; done
name=$(basename "$last")
mkdir -p "$skills/$name"
printf -- '---\nname: %s\ndescription: Installed by a tool\n---\n' "$name" > "$skills/$name/SKILL.md"
echo "$OUTPUT"
)sh";

// Each test writes its fake tools into the bin folder of an activated node runtime, then drives
// the real install functions against them.
class SourcesTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    root_ = activate_runtime();
    bin_ = root_ / "node-runtime" / "bin";
  }
  // Writing the same name again replaces the earlier fake, which lets one test move through
  // several tool behaviours.
  void tool(const std::string& name, std::string_view script) { write_script(bin_ / name, script); }
  // The text lands between single quotes in the script, so quotes inside it are eaten by the
  // shell: package 'skills' not found is printed as package skills not found.
  static std::string failing(std::string_view error) {
    return "#!/bin/sh\necho '" + std::string(error) + "' >&2\nexit 1\n";
  }
  fs::path root_;
  fs::path bin_;
};

TEST_F(SourcesTest, NpxInstallRefreshesAndPublishesOnlyNewSkills) {
  write_text(temp_path() / "before" / "SKILL.md", "---\nname: before\n---\n");
  ASSERT_TRUE(install_skill_from_local((temp_path() / "before").string(), std::nullopt));
  // Counted after the local install, so that the loop below looks only at revisions added by the
  // npx run.
  const std::size_t revisions = load().governance_revisions.size();
  tool("npx.cmd", kFakeInstaller);
  env_.set("OUTPUT", "added owner/tools");
  // The spaces around the spec must be trimmed, and the fake names its folder after the last path
  // part, so the new skill is "tools".
  auto output = install_skill_from_npx("  owner/tools ");
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(*output, "added owner/tools");
  SkillsRegistry registry = load();
  ASSERT_EQ(registry.skills.size(), 2u);
  int published = 0;
  for (std::size_t i = revisions; i < registry.governance_revisions.size(); ++i) {
    const SkillGovernanceRevision& r = registry.governance_revisions[i];
    // Other new revisions may exist, so only those with the published status are counted. Just one
    // is expected: "before" was in the snapshot and must not be published a second time.
    if (r.status == SkillRevisionStatus::kLegacyLocalPublished) {
      ++published;
      EXPECT_EQ(r.skill_id, "tools");
      EXPECT_EQ(r.risk_summary, "Installed by the user (npx)");
    }
  }
  EXPECT_EQ(published, 1);
  EXPECT_EQ(install_skill_from_npx(" ").error().text(), "NPX 安装标识不能为空");
}

// The output must be that of npm, with no trace of the failed npx attempt before it.
TEST_F(SourcesTest, NpmRunsWhenNpxFails) {
  tool("npx.cmd", failing("npx broke"));
  tool("npm.cmd", kFakeInstaller);
  env_.set("OUTPUT", "via npm");
  auto output = install_skill_from_npx("tools");
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(*output, "via npm");
}

TEST_F(SourcesTest, OnlyNpmsErrorIsJudged) {
  // A managed node runtime makes the last npm attempt report its own error.
  tool("npx.cmd", failing("E404 authentication package 'skills' not found"));
  write_text(root_ / "node-runtime" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
  // The mixed case of these errors also proves that matching ignores case. The npx fake prints
  // "authentication", which would pick the access answer in each case if its error were judged.
  const std::pair<std::string, std::string> cases[] = {
      {"npm ERR! Permission denied", "NPX 安装失败：当前源或仓库需要认证，请确认访问权限后重试。"},
      {"npm ERR! code E404",
       "未找到可用的 `skills` CLI 包。请确认当前 npm 源可访问，或先在终端手动执行一次 `npx skills "
       "--help` 验证环境。"},
      {"npm ERR! No matching version found",
       "未找到可用的 `skills` CLI 包。请确认当前 npm 源可访问，或先在终端手动执行一次 `npx skills "
       "--help` 验证环境。"},
      {"sh: npm: command not found",
       "未找到可用的 npx / npm 运行环境。请确认本机 Node.js 已正确安装，或先在 Nuvra 中安装内置 "
       "Node "
       "Runtime。"},
  };
  for (const auto& [error, answer] : cases) {
    tool("npm.cmd", failing(error));
    // Both fakes fail with the same text, so the expected answer does not depend on which npm
    // attempt is quoted.
    write_script(root_ / "node-runtime" / "node.exe", failing(error));
    auto output = install_skill_from_npx("tools");
    ASSERT_FALSE(output) << error;
    EXPECT_EQ(output.error().text(), answer) << error;
  }
  tool("npm.cmd", failing("weird failure"));
  write_script(root_ / "node-runtime" / "node.exe", failing("node failure"));
  auto other = install_skill_from_npx("tools");
  ASSERT_FALSE(other);
  // Searching backwards from position 0 is a prefix test. The newline after the first text shows
  // that a further attempt's error follows on its own line.
  EXPECT_EQ(other.error().text().rfind("NPX 安装失败: weird failure\n", 0), 0u)
      << other.error().text();
  // The E404 printed by the npx fake must not leak into the final message.
  EXPECT_EQ(other.error().text().find("E404"), std::string::npos);
}

TEST_F(SourcesTest, NeitherNpxNorNpm) {
  // Refusing every name the two runners might start keeps the result independent of the machine,
  // which may well have Node installed.
  testing::RefusingSpawner spawner({"npx", "npm", "npx.cmd", "npm.cmd", "node.exe"});
  platform::ScopedOverride<platform::ProcessSpawner> override(spawner);
  EXPECT_EQ(install_skill_from_npx("tools").error().text(),
            "未找到可用的 npx / npm 运行环境。请确认本机 Node.js 已正确安装，或先在 Nuvra "
            "中安装内置 Node "
            "Runtime。");
  EXPECT_TRUE(load().skills.empty());
}

TEST_F(SourcesTest, HubDetectionAndInstall) {
  SkillHubStatus none = get_skillhub_status();
  EXPECT_FALSE(none.available);
  EXPECT_EQ(
      to_json_text(none),
      R"({"available":false,"command":null,"version":null,"message":"未检测到 SkillHub/ClawHub CLI。)"
      R"(安装后可在 Skills Market 中使用加速安装入口。"})");
  EXPECT_EQ(install_skill_via_skillhub_slug("deck").error().text(),
            "未检测到 SkillHub/ClawHub CLI，请先安装相关工具");
  // No hub tool exists yet, still the answer is about the slug: the blank check comes before
  // detection.
  EXPECT_EQ(install_skill_via_skillhub_slug("  ").error().text(),
            "SkillHub/ClawHub 安装标识不能为空");
  // This fake fails on every flag but the last one tried, so detection has to work through the
  // first two. Its output starts with a blank line and an indented one to test the choice of the
  // version line.
  tool("clawhub",
       "#!/bin/sh\n[ \"$1\" = --version ] && { printf '\\n  clawhub 0.9 \\nmore\\n'; exit 0; "
       "}\nexit 1\n");
  SkillHubStatus claw = get_skillhub_status();
  EXPECT_EQ(claw.command, "clawhub");
  EXPECT_EQ(claw.version, "clawhub 0.9");
  // Now both tools are present and "skillhub" must win. The second shebang line is cut off, so the
  // fake installer's body simply follows the version check.
  tool("skillhub",
       std::string("#!/bin/sh\n[ \"$1\" = -V ] && { echo 'skillhub 1.2.3'; exit 0; }\n") +
           std::string(kFakeInstaller.substr(std::string_view("#!/bin/sh\n").size())));
  SkillHubStatus hub = get_skillhub_status();
  EXPECT_TRUE(hub.available);
  EXPECT_EQ(hub.command, "skillhub");
  EXPECT_EQ(hub.message, "已检测到本地 SkillHub/ClawHub CLI，可用于加速安装部分技能模板");
  // With this empty the fake prints a bare newline, which leads to the made-up success message
  // instead of tool output.
  env_.set("OUTPUT", "");
  auto installed = install_skill_via_skillhub_slug(" team/deck ");
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, "已调用 skillhub 安装 team/deck");
  SkillsRegistry registry = load();
  ASSERT_EQ(registry.skills.size(), 1u);
  EXPECT_EQ(registry.governance_revisions.back().risk_summary, "Installed by the user (skillhub)");
  // The version flag still succeeds, so the tool is detected and only the install step fails, with
  // its stderr as the reason.
  tool("skillhub",
       "#!/bin/sh\n[ \"$1\" = -V ] && { echo v; exit 0; }\necho 'no network' >&2\nexit 2\n");
  EXPECT_EQ(install_skill_via_skillhub_slug("x").error().text(),
            "调用 skillhub 安装失败: no network");
}

// The folder "/x" and the skill "x" do not exist, so getting the read-only text proves that the
// guard runs before any other check.
TEST_F(SourcesTest, ReadOnlyRefusesToolInstalls) {
  set_read_only(true);
  EXPECT_EQ(install_skill_from_npx("x").error().text(),
            "当前处于只读模式，已阻止写操作: skills.install_from_npx");
  EXPECT_EQ(install_skill_via_skillhub_slug("x").error().text(),
            "当前处于只读模式，已阻止写操作: skills.install_via_skillhub_slug");
  EXPECT_EQ(install_skill_from_local("/x", std::nullopt).error().text(),
            "当前处于只读模式，已阻止写操作: skills.install_from_local");
  EXPECT_EQ(update_skill_from_source("x").error().text(),
            "当前处于只读模式，已阻止写操作: skills.update_from_source");
  // The status query writes nothing and therefore still answers in read-only mode.
  EXPECT_FALSE(get_skillhub_status().available);
}

}  // namespace
}  // namespace nuvra::commands::skills::blocking_commands
