// The environment check's rules: Node and OpenClaw version verdicts, the managed-path test, the
// Node search order, and a whole check against fake tools.
#include "domain/toolchain/environment_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime_payload/paths.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::toolchain {
namespace {

namespace fs = std::filesystem;
namespace rp = runtime_payload;

// An executable shell script standing in for a tool.
void write_tool(const fs::path& path, std::string_view body) {
  // The shebang line makes the file runnable without naming a shell, and whatever the body echoes
  // is the answer a version probe gets from the fake tool.
  testing::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  // A newly written file normally has no execute bit, so without this step the script could not be
  // launched and the tool would look missing.
  fs::permissions(path, fs::perms::owner_all);
}

// Repeated leading v's and a plus sign are accepted, while a space after the v or a lack of digits
// is refused. 99999999999 is above 4294967295, the largest unsigned 32-bit value, so that version
// counts as unsupported although it is far beyond 22.
TEST(NodeVersionRule, MajorVersionTwentyTwoOrLater) {
  const struct {
    std::optional<std::string_view> version;
    bool ok;
  } cases[] = {
      {std::nullopt, false}, {"v21.9.0", false}, {"v22.0.0", true},         {"v23.1.0", true},
      {"22", true},          {"vv22.1", true},   {"+22.1.0", true},         {"v+", false},
      {"v", false},          {"vx.1", false},    {"v99999999999.0", false}, {"v 22.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_supported_node_version(c.version), c.ok) << c.version.value_or("<none>");
  }
}

// 2025.1 is accepted just like the lower bound 2025.1.0. In 2026.13-beta.1 the middle piece is
// skipped, which leaves 2026 and 1 and stays in range, whereas 2026.x leaves a single number and
// cannot be judged. A fourth number does not push 2026.12.31.7 over the upper bound. Text that
// cannot be read is quoted in the message with its blanks kept.
TEST(OpenClawCompat, TheTestedRange) {
  const std::string below = "OpenClaw 2024.12.9 低于已测试最低版本 2025.1.0，可能存在兼容问题";
  const struct {
    std::optional<std::string_view> version;
    OpenClawCompat expected;
  } cases[] = {
      {std::nullopt, {"ok", std::nullopt}},
      {"   ", {"ok", std::nullopt}},
      {"OpenClaw 2026.3.13 (a1b2c3d)", {"ok", std::nullopt}},
      {"2026.3.13", {"ok", std::nullopt}},
      {"2025.1", {"ok", std::nullopt}},
      {"2026.12.31.7", {"ok", std::nullopt}},
      {"2026.3.13-beta", {"ok", std::nullopt}},
      {"2026.13-beta.1", {"ok", std::nullopt}},
      {"2026.x", {"untested", "无法解析 OpenClaw 版本: 2026.x"}},
      {"2027.1.0",
       {"untested", "OpenClaw 2027.1.0 高于已测试最高版本 2026.12.31，建议关注是否有异常"}},
      {"v2024.12.9", {"untested", below}},
      {"openclaw v2024.12.9", {"untested", below}},
      {"dev", {"untested", "无法解析 OpenClaw 版本: dev"}},
      {" vvv ", {"untested", "无法解析 OpenClaw 版本:  vvv "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_openclaw_compat(c.version), c.expected) << *c.version;
  }
}

class EnvironmentCheckTest : public testing::TestEnvironment {};

TEST_F(EnvironmentCheckTest, ManagedPathsAreTheCommandFileOrInsideTheRuntimeFolder) {
  const fs::path runtime = rp::gateway_runtime_dir();
  fs::create_directories(runtime / "node_modules" / ".bin");
  fs::create_directories(temp_path() / "elsewhere");
  // A link from outside into the runtime folder counts; one out of it does not.
  fs::create_symlink(runtime / "node_modules", temp_path() / "elsewhere" / "in");
  // The path runtime/out/openclaw looks managed by its text, but it resolves to
  // elsewhere/openclaw, which lies outside the runtime folder.
  fs::create_symlink(temp_path() / "elsewhere", runtime / "out");
  testing::write_file(runtime / "node_modules" / ".bin" / "openclaw", "");
  testing::write_file(temp_path() / "elsewhere" / "openclaw", "");
  // A detected command file decides by itself, even with no path. The "-old" case is a sibling
  // folder whose name merely begins with the runtime folder's name, so comparing the paths as
  // plain text prefixes would wrongly accept it.
  const struct {
    bool detected;
    std::optional<fs::path> path;
    bool managed;
  } cases[] = {
      {true, std::nullopt, true},
      {false, std::nullopt, false},
      {false, rp::bundled_openclaw_cmd(), true},
      {false, runtime / "node_modules" / ".bin" / "openclaw", true},
      {false, temp_path() / "elsewhere" / "in" / ".bin" / "openclaw", true},
      {false, runtime / "out" / "openclaw", false},
      {false, fs::path(runtime.string() + "-old") / "openclaw", false},
      {false, "/usr/bin/openclaw", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_openclaw_path(c.detected, c.path), c.managed)
        << (c.path ? c.path->string() : "<none>");
  }
}

TEST_F(EnvironmentCheckTest, NvmEntriesComeBeforeEveryFixedLocation) {
  const fs::path nvm = temp_path() / "nvm";
  // The blank "current:" line must yield no entry, and of the two filled ones the later line,
  // 23.0.0, is expected first in the list.
  testing::write_file(nvm / "settings.txt",
                      "root: x\ncurrent: 22.3.0\ncurrent:   \ncurrent: 23.0.0\n");
  env_.set("NVM_HOME", nvm.string());
  env_.set("NVM_SYMLINK", (temp_path() / "link").string());
  env_.set("ProgramFiles", (temp_path() / "pf").string());
  const std::vector<fs::path> list = node_candidate_paths();
  // Stops the test here if the list is too short, because the indexing below would otherwise read
  // past its end.
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0], nvm / "v23.0.0" / "node.exe");
  EXPECT_EQ(list[1], nvm / "v22.3.0" / "node.exe");
  EXPECT_EQ(list[2], temp_path() / "link" / "node.exe");
  EXPECT_EQ(list[3].filename(), "node.exe");
  EXPECT_EQ(list.back(), temp_path() / "pf" / "nodejs" / "node.exe");
}

TEST_F(EnvironmentCheckTest, TheBuiltInRuntimeAnswersFirst) {
  write_tool(rp::bundled_node_executable(), "echo v22.12.0");
  // A node on the PATH that would answer otherwise is never asked.
  const fs::path marker = temp_path() / "path-node-ran";
  write_tool(temp_path() / "home" / ".nvm" / "versions" / "node" / "v22.12.0" / "bin" / "node",
             "touch '" + marker.string() + "'; echo v24.0.0");
  EXPECT_EQ(detect_node_version(), "v22.12.0");
  // The returned version alone would not show whether the second script was also started; the
  // absent marker file does.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(EnvironmentCheckTest, APathAnswerWithoutLeadingVSendsTheSearchToTheCandidates) {
  write_tool(temp_path() / "bin" / "node", "echo 22.1.0");
  // The test's own folder stands first, so its fake node is found before one in the system
  // folders.
  env_.set("PATH", (temp_path() / "bin").string() + ":/usr/bin:/bin");
  const fs::path nvm = temp_path() / "nvm";
  testing::write_file(nvm / "settings.txt", "current: 22.3.0\n");
  // The search looks for node.exe inside the nvm version folder, so the shell script has to carry
  // that name.
  write_tool(nvm / "v22.3.0" / "node.exe", "echo v22.3.0");
  env_.set("NVM_HOME", nvm.string());
  EXPECT_EQ(detect_node_version(), "v22.3.0");
}

// An outdated version is still reported as installed, with its text kept, so a user can be told
// what was found; just the version verdict and the overall readiness turn false.
TEST_F(EnvironmentCheckTest, AnOldNodeIsInstalledButNotReady) {
  write_tool(rp::bundled_node_executable(), "echo v21.7.3");
  const EnvironmentStatus s = check_environment();
  EXPECT_TRUE(s.node_installed);
  EXPECT_EQ(s.node_version, "v21.7.3");
  EXPECT_FALSE(s.node_version_ok);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.os, "windows");
  EXPECT_TRUE(s.runtime_dir_writable);
  EXPECT_TRUE(fs::is_directory(rp::gateway_runtime_dir())) << "the writable check creates it";
  EXPECT_FALSE(s.managed_openclaw_installed);
  // With a version detected both sides are the same value, so this pins the verdict to "ok" just
  // for the case where no version was found.
  EXPECT_EQ(s.openclaw_compat, s.openclaw_version ? s.openclaw_compat : "ok");
}

}  // namespace
}  // namespace nuvra::domain::toolchain
