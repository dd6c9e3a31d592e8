// The audio runtime commands through the command harness, on the process-wide runtime: only
// this test uses it in this program.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "testing/commands/command_cases.h"
#include "utils/time.h"

namespace nuvra::audio_runtime {
namespace {

namespace fs = std::filesystem;

class AudioRuntimeCommandsTest : public testing::CommandTest {};

TEST_F(AudioRuntimeCommandsTest, Commands) {
  ManualClock clock;
  ScopedClockForTesting installed(clock);
  run_cases(NUVRA_AUDIO_CASES);

  // Inspect never downloads, whatever the options say, and creates nothing.
  auto inspected = call("audio_runtime_inspect_artifacts",
                        R"({"input":{"allowDownload":true,"only":["sidecar"]}})");
  ASSERT_TRUE(inspected.ok) << inspected.json;
  auto report = boost::json::parse(inspected.json).as_object();
  EXPECT_EQ(report["totalArtifacts"].as_int64(), 1);
  EXPECT_EQ(report["artifacts"].as_array()[0].as_object()["message"].as_string(),
            "missing — run prepare with allowDownload=true once manifest URL is set");
  EXPECT_FALSE(fs::exists(data_dir() / "components"));

  // A prepare without input inspects all nine and leaves the stage by its report.
  auto prepared = call("audio_runtime_prepare", "{}");
  ASSERT_TRUE(prepared.ok) << prepared.json;
  EXPECT_EQ(boost::json::parse(prepared.json).as_object()["totalArtifacts"].as_int64(), 9);
  auto status = boost::json::parse(call("audio_runtime_get_status").json).as_object();
  EXPECT_EQ(status["stage"].as_string(), "not-installed");
  EXPECT_EQ(status["message"].as_string(), "prepare 完成 (0/9 artifact 就绪)");
}

}  // namespace
}  // namespace nuvra::audio_runtime
