// The audio runtime download terminal over the outside channel: the built-in artifacts that
// cannot be fetched are refused with their texts, and nothing is started for them.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/powershell_window.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class AudioDownloadTerminalDesktopTest : public testing::DesktopChannelTest {
 protected:
  AudioDownloadTerminalDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
};

TEST_F(AudioDownloadTerminalDesktopTest, UnfetchableArtifactsAreRefused) {
  start_desktop();
  const auto input = [](std::string_view id) {
    return bj::object{{"input", bj::object{{"artifactId", id}}}};
  };
  EXPECT_EQ(refused("audio_runtime_open_download_terminal", input("nope")),
            "未知的 audio runtime artifact: nope");
  EXPECT_EQ(refused("audio_runtime_open_download_terminal", input("cosyvoice2")),
            "cosyvoice2 暂无可下载文件清单，请按来源文档手动准备。");
  EXPECT_TRUE(refused("audio_runtime_open_download_terminal", input("whisper-cpp-runner"))
                  .starts_with("Whisper 需要包含签名"));
  // The built-in table carries no release digests in this build.
  EXPECT_EQ(refused("audio_runtime_open_download_terminal", input("sensevoice-small")),
            "sensevoice-small 缺少发布级 SHA-256，暂不打开下载终端。");
  EXPECT_TRUE(refused("audio_runtime_open_download_terminal", bj::object{})
                  .starts_with("invalid args `input` for command "
                               "`audio_runtime_open_download_terminal`"));
  EXPECT_FALSE(std::filesystem::exists(platform::powershell_window_dir() / "started.jsonl"));
}

}  // namespace
}  // namespace nuvra
