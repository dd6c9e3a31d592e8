// Core tool probes: only the eight ids, the real git answering, a program's output cut to its
// preview, a missing program and one that never ends.
#include "commands/adapter/core_tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::commands::adapter {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(CoreToolPreview, TwelveLinesAndAThousandCharacters) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  std::string twelve;
  // The expected text has line feeds only between lines, none after the twelfth.
  for (int i = 1; i <= 12; ++i) twelve += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(core_tool_preview(twenty), twelve);
  EXPECT_EQ(core_tool_preview("v1.2.3\r\n"), "v1.2.3");
  EXPECT_EQ(core_tool_preview(""), "");
  EXPECT_EQ(core_tool_preview(std::string(1500, 'x')), std::string(1000, 'x'));
  // This character takes three bytes in UTF-8, so 1,001 of them are 3,003 bytes and the first
  // 1,000 are 3,000. A cut by bytes would fail here.
  std::string wide;
  for (int i = 0; i < 1001; ++i) wide += "\xe5\xad\x97";
  EXPECT_EQ(core_tool_preview(wide), wide.substr(0, 3000));
}

class CoreToolTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    bin_ = temp_path() / "bin";
    fs::create_directories(bin_);
    // The test folder goes first, so a script placed there is found before an installed program of
    // that name, while the rest of the PATH still provides git.
    env_.set("PATH", bin_.string() + ":" + std::getenv("PATH"));
  }
  // The file must be marked executable as well as written, or it could not be started as a
  // program.
  void script(const std::string& name, const std::string& body) {
    testing::write_file(bin_ / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin_ / name).c_str(), 0755);
  }
  fs::path bin_;
};

TEST_F(CoreToolTest, OnlyTheEightProbesRun) {
  // Near misses: an id without its ".version" ending, a bare program name, a well-formed id that
  // is not in the table, and an empty one.
  for (const char* id : {"nuvra.core.git", "git", "nuvra.core.bash.version", ""}) {
    auto answered = call("core_tool_execute", bj::serialize(bj::object{
                                                  {"input", bj::object{{"toolId", id}}}}));
    EXPECT_EQ(answered.error(), std::string("Unsupported Nuvra Core Tool: ") + id);
  }
  // A missing field is refused while the arguments are read, before the probe's handler runs,
  // hence the different wording.
  EXPECT_EQ(call("core_tool_execute", R"({"input":{}})").error(),
            "invalid args `input` for command `core_tool_execute`: missing field `toolId`");
  // The retired command gives its message whatever arguments come with it.
  EXPECT_EQ(call("adapter_chat_abort", R"({"anything":1})").error(),
            "这个命令已停用：角色任务现在在对话里运行，定时任务由助理执行。");
}

TEST_F(CoreToolTest, TheRealGitAnswersItsVersion) {
  // The blanks around the id are trimmed, and the answer carries the trimmed id.
  auto answered = call("core_tool_execute", R"({"input":{"toolId":"  nuvra.core.git.version "}})");
  ASSERT_TRUE(answered.ok) << answered.json;
  const bj::value v = *json::parse(answered.json);
  EXPECT_EQ(v.at("schemaVersion"), 1);
  EXPECT_EQ(v.at("toolId"), "nuvra.core.git.version");
  EXPECT_EQ(v.at("commandName"), "git");
  EXPECT_EQ(v.at("status"), "completed");
  EXPECT_EQ(v.at("exitCode"), 0);
  // Null because git was not a bundled tool here; a PATH hit does not fill this member.
  EXPECT_TRUE(v.at("resolvedPath").is_null());
  EXPECT_EQ(v.at("managed"), false);
  EXPECT_TRUE(v.at("stdoutPreview").as_string().starts_with("git version ")) << v;
}

TEST_F(CoreToolTest, AFailingProbeKeepsItsPreviewsAndExitCode) {
  // Twenty lines go to stdout so the preview must stop at "out 12". The single stderr line shows
  // that the streams are kept apart, and exit code 3 that the code is passed on as it is.
  script("uv", "i=1; while [ $i -le 20 ]; do echo \"out $i\"; i=$((i+1)); done; echo bad >&2; "
               "exit 3");
  auto run = execute_core_tool({"nuvra.core.uv.version"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status, "failed");
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_TRUE(run->stdout_preview.ends_with("\nout 12")) << run->stdout_preview;
  EXPECT_EQ(run->stderr_preview, "bad");
}

TEST_F(CoreToolTest, AMissingProgramAndOneThatNeverEnds) {
  // uvx is not on this PATH at all.
  env_.set("PATH", bin_.string());
  // No program is found, so the bare name goes to the spawn, whose own failure is reported. Only
  // the start of the message is compared, as the rest comes from the platform.
  auto missing = execute_core_tool({"nuvra.core.uvx.version"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Run uvx failed: spawn failed: "))
      << missing.error().text();
  // With exec the shell becomes the sleep, so the process that runs into the limit is the sleep
  // itself. Thirty seconds is well past the ten-second limit, which this test has to wait out.
  script("uvx", "exec sleep 30");
  auto hung = execute_core_tool({"nuvra.core.uvx.version"});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "Run uvx failed: command timed out");
}

}  // namespace
}  // namespace nuvra::commands::adapter
