// The download terminal: the refusals before anything is written, the script's lines (the
// Kokoro repair only for its own artifact), the script name, and a path with a quote surviving
// both quoting layers of the PowerShell start.
#include "audio_runtime/download_terminal.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/powershell_window.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::audio_runtime {
namespace {

namespace fs = std::filesystem;
using Kind = AudioRuntimeArtifactKind;

const std::string kSha(64, 'a');

class Table final : public AudioArtifactTableProvider {
 public:
  const std::vector<AudioArtifactSpec>& artifacts() const override {
    static const std::vector<AudioArtifactSpec> specs = make();
    return specs;
  }

 private:
  static std::vector<AudioArtifactSpec> make() {
    const auto file = [](std::string name, std::string sha) {
      return AudioArtifactFile{name, std::nullopt, "https://m.test/" + name, sha, "MIT"};
    };
    return {
        {"sidecar", Kind::kSidecar, "sidecar", std::nullopt, "", std::nullopt, std::nullopt, {}},
        {"whisper-cpp-runner",
         Kind::kNativeRunner,
         "bin/whisper-cpp",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("whisper-cli", kSha)}},
        {"unsigned",
         Kind::kAsrModel,
         "models/u",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("a.bin", kSha), file("b.bin", std::string(64, '0'))}},
        {"unfilled",
         Kind::kAsrModel,
         "models/v",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("a.bin", " ")}},
        {"kokoro-82m-v1",
         Kind::kTtsModel,
         "models/kokoro-82m-v1",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("kokoro.onnx", kSha), file("voices.bin", kSha)}},
        {"kokoro-82m-v1.1-zh",
         Kind::kTtsModel,
         "models/kokoro-82m-v1.1-zh",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("model.int8.onnx", kSha)}},
    };
  }
};

class DownloadTerminalTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    tmp_ = temp_path() / "it's tmp";
    fs::create_directories(tmp_);
    env_.set("TMPDIR", tmp_.string());
    env_.set("NUVRA_AUDIO_RUNTIME_DIR", (temp_path() / "audio").string());
  }
  static std::vector<boost::json::value> starts() {
    std::vector<boost::json::value> out;
    const fs::path log = platform::powershell_window_dir() / "started.jsonl";
    if (!fs::exists(log)) return out;
    std::istringstream lines(testing::read_file(log));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line).value());
    return out;
  }
  fs::path tmp_;
  testing::ScopedEnv env_;
};

TEST_F(DownloadTerminalTest, RefusalsWriteNothing) {
  struct Case {
    std::string id, error;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "未知的 audio runtime artifact: nope"},
           {"sidecar", "sidecar 暂无可下载文件清单，请按来源文档手动准备。"},
           {"unsigned", "unsigned 缺少发布级 SHA-256，暂不打开下载终端。"},
           {"unfilled", "unfilled 缺少发布级 SHA-256，暂不打开下载终端。"},
       }) {
    auto refused = open_audio_download_terminal(c.id, Table());
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  EXPECT_TRUE(open_audio_download_terminal("whisper-cpp-runner", Table())
                  .error()
                  .text()
                  .starts_with("Whisper 需要包含签名"));
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_TRUE(starts().empty());
}

TEST_F(DownloadTerminalTest, TheScriptAndTheWindow) {
  auto opened = open_audio_download_terminal("kokoro-82m-v1", Table());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->target_relpath, "models/kokoro-82m-v1");
  EXPECT_EQ(opened->runtime_dir, (temp_path() / "audio").string());
  EXPECT_EQ(opened->message,
            "Opened terminal download for kokoro-82m-v1. Refresh Nuvra after the command "
            "finishes.");
  EXPECT_EQ(fs::path(opened->script_path), tmp_ / "nuvra_download_kokoro-82m-v1.ps1");
  const std::string script = testing::read_file(opened->script_path);
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference = \"Stop\"\nClear-Host\n"));
  EXPECT_NE(
      script.find("$TargetDir = '" + (temp_path() / "audio/models/kokoro-82m-v1").string() + "'\n"),
      std::string::npos);
  EXPECT_NE(script.find("}\n\nDownload-One -Url 'https://m.test/kokoro.onnx' -Filename "
                        "'kokoro.onnx' -ExpectedSha256 '" +
                        kSha + "'\nDownload-One"),
            std::string::npos);
  EXPECT_NE(script.find("\n$RuntimeDir = '"), std::string::npos);
  EXPECT_NE(script.find("--runtime-dir $RuntimeDir --install\n"), std::string::npos);
  EXPECT_TRUE(script.ends_with(
      "TTS is not ready.' }\n\nWrite-Host \"\"\nWrite-Host \"Download complete. Return to Nuvra "
      "and click Refresh status.\" -ForegroundColor Green\nRead-Host \"Press Enter to close this "
      "window\"\n"));

  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const boost::json::array& args = started[0].at("args").as_array();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[3], "-Command");
  // The quote of "it's tmp" doubled once more inside the -Command text.
  EXPECT_NE(std::string(args[4].as_string()).find("/it''s tmp/nuvra_download_kokoro-82m-v1.ps1')"),
            std::string::npos);

  auto zh = open_audio_download_terminal("kokoro-82m-v1.1-zh", Table());
  ASSERT_TRUE(zh) << zh.error().text();
  EXPECT_EQ(fs::path(zh->script_path).filename(), "nuvra_download_kokoro-82m-v1_1-zh.ps1");
  EXPECT_EQ(testing::read_file(zh->script_path).find("$RuntimeDir"), std::string::npos);
}

TEST_F(DownloadTerminalTest, AFailedStartIsReported) {
  fs::create_directories(platform::powershell_window_dir());
  testing::write_file(platform::powershell_window_dir() / "fail-next", "no shell");
  EXPECT_EQ(open_audio_download_terminal("kokoro-82m-v1", Table()).error().text(),
            "启动 PowerShell 失败: no shell");
}

}  // namespace
}  // namespace nuvra::audio_runtime
