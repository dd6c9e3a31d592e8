// The system summary over fake tools on PATH: what each probe contributes, the fields left
// null when a probe cannot run, and the ten minutes a summary is answered from memory.
#include "domain/diagnostics/system_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_environment.h"

namespace nuvra::domain::diagnostics {
namespace {

namespace fs = std::filesystem;

class SystemInfoTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    bin_ = temp_path() / "bin";
    fs::create_directories(bin_);
    env_.set("PATH", bin_.string());
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "claw-state").string());
    clear_system_info_cache_for_testing();
  }
  void TearDown() override {
    clear_system_info_cache_for_testing();
    TestEnvironment::TearDown();
  }
  // A Node the user installed with nvm comes before the system's on the extended PATH.
  void node(const std::string& body) {
    tool("node", body, temp_path() / "home/.nvm/versions/node/v22.22.0/bin");
  }
  void tool(const std::string& name, const std::string& body, fs::path folder = {}) {
    if (folder.empty()) folder = bin_;
    fs::create_directories(folder);
    const fs::path p = folder / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path bin_;
};

TEST_F(SystemInfoTest, EachProbeFillsItsField) {
  tool("openclaw", "echo '  OpenClaw 2026.2.1  '");
  node("echo v22.9.0");
  const SystemInfo info = get_system_info();
  EXPECT_EQ(info.os, "windows");
  EXPECT_EQ(info.arch, "x86_64");
  EXPECT_FALSE(info.os_version.empty());
  EXPECT_TRUE(info.openclaw_installed);
  EXPECT_TRUE(info.runtime_path.has_value());
  EXPECT_EQ(info.openclaw_version, "OpenClaw 2026.2.1");
  EXPECT_EQ(info.node_version, "v22.9.0");
  EXPECT_EQ(info.config_dir, (temp_path() / "claw-state").string());
  EXPECT_TRUE(to_json_text(info).starts_with(R"({"os":"windows","os_version":)"))
      << to_json_text(info);
}

TEST_F(SystemInfoTest, ProbesThatCannotRunLeaveNull) {
  node("exit 1");
  const SystemInfo info = get_system_info();
  EXPECT_FALSE(info.openclaw_installed);
  EXPECT_EQ(info.runtime_path, std::nullopt);
  EXPECT_EQ(info.openclaw_version, std::nullopt);
  EXPECT_EQ(info.node_version, std::nullopt);

  // An installed OpenClaw that does not answer its version is still installed.
  clear_system_info_cache_for_testing();
  tool("openclaw", "exit 2");
  const SystemInfo broken = get_system_info();
  EXPECT_TRUE(broken.openclaw_installed);
  EXPECT_EQ(broken.openclaw_version, std::nullopt);
}

TEST_F(SystemInfoTest, ASummaryIsAnsweredFromMemoryUntilItExpires) {
  node("echo v22.9.0");
  ASSERT_EQ(get_system_info().node_version, "v22.9.0");
  node("echo v24.15.0");
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "elsewhere").string());
  const SystemInfo cached = get_system_info();
  EXPECT_EQ(cached.node_version, "v22.9.0");
  EXPECT_EQ(cached.config_dir, (temp_path() / "claw-state").string());
  clear_system_info_cache_for_testing();
  EXPECT_EQ(get_system_info().node_version, "v24.15.0");
}

}  // namespace
}  // namespace nuvra::domain::diagnostics
