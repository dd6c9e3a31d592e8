// The OpenClaw output readers: escape sequences, the JSON block among log lines, channel status
// lines, test targets from the environment file and the WhatsApp credential clean-up.
#include "tool_launch/openclaw_output.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "tool_launch/openclaw.h"

namespace nuvra::tool_launch {
namespace {

namespace fs = std::filesystem;

// Points OPENCLAW_STATE_DIR into the test's temporary folder, so the environment file and the
// WhatsApp credentials that these tests write or delete are not those of a real installation.
class OpenClawOutputTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "oc").string());
    // Made up front because std::ofstream creates no missing parent folders.
    fs::create_directories(temp_path() / "oc");
  }
};

// The second input is split into two literals because b is a hex digit and "\x1bb" would be read
// as one escape. It shows that a lone escape character goes while the letter after it stays. In
// the third, a sequence cut off before its final letter is dropped up to the end of the text.
TEST_F(OpenClawOutputTest, EscapeSequencesAreDropped) {
  struct Case {
    std::string in, out;
  } cases[] = {{"\x1b[32mOK\x1b[0m", "OK"},
               {"a\x1b"
                "b",
                "ab"},
               {"x\x1b[1;3", "x"},
               {"\x1b[2K\x1b[1Gdone", "done"}};
  for (const Case& c : cases) EXPECT_EQ(strip_ansi_sequences(c.in), c.out) << c.in;
}

// "[info]" and "[warn]" begin with a bracket, yet must not be taken for the start of an array. The
// closing line has to come at or after the opening one: "}\n{\"late\": 1" has no block, while
// "{\"late\": 1}" opens and closes on one line. The coloured brace shows that escape sequences are
// gone before the search.
TEST_F(OpenClawOutputTest, TheJsonBlockIsFoundAmongLogLines) {
  struct Case {
    std::string output;
    std::optional<std::string> block;
  } cases[] = {
      {"[info] starting\n[{\"a\":1},\n {\"b\":2}\n]\nbye", "[{\"a\":1},\n {\"b\":2}\n]"},
      {"log\n\x1b[33m{\x1b[0m\n  \"ok\": true\n}\n", "{\n  \"ok\": true\n}"},
      {"[warn] only a log line\n", std::nullopt},
      {"}\n{\"late\": 1", std::nullopt},  // the only closing line comes first
      {"}\n{\"late\": 1}", "{\"late\": 1}"},
      {"nothing here", std::nullopt},
      {"} before\n{", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_cli_json_block(c.output), c.block) << c.output;
}

TEST_F(OpenClawOutputTest, ChannelStatusLines) {
  // The status text runs from the first colon to the end of the line, so the later colons in
  // "linked: as @bot: main" belong to it. "not configured" must not count as configured although
  // it contains the word.
  const std::string output =
      "Channels:\n  - WhatsApp default: enabled, not configured\n- Telegram bot: enabled, "
      "configured, linked: as @bot: main\n- Slack\n";
  EXPECT_EQ(parse_channel_status_line(output, "whatsapp"),
            (ChannelStatusLine{true, false, false, "enabled, not configured"}));
  EXPECT_EQ(parse_channel_status_line(output, "Telegram"),
            (ChannelStatusLine{true, true, true, "enabled, configured, linked: as @bot: main"}));
  // A listed channel without a colon still gives a row, with no flag set and an empty text; a
  // channel that is not listed gives nullopt.
  EXPECT_EQ(parse_channel_status_line(output, "slack"),
            (ChannelStatusLine{false, false, false, ""}));
  EXPECT_EQ(parse_channel_status_line(output, "discord"), std::nullopt);
  EXPECT_EQ(openclaw_channel_id("WeChat"), "openclaw-weixin");
  EXPECT_EQ(openclaw_channel_id("Feishu"), "feishu");
  EXPECT_TRUE(is_test_target_channel("Discord"));
  EXPECT_FALSE(is_test_target_channel("telegram"));
  EXPECT_EQ(text_or_none(std::nullopt), "none");
}

TEST_F(OpenClawOutputTest, TestTargetsComeFromTheEnvironmentFile) {
  EXPECT_EQ(channel_test_target("slack"), std::nullopt);  // no file yet
  // Slack is listed twice and the first line wins, C123 over C999. parse_openclaw_env_text does
  // the opposite and keeps the last of two equal names.
  std::ofstream(openclaw_env_file())
      << "OPENAI_API_KEY=sk\n  OPENCLAW_SLACK_TESTCHANNELID=\"C123\"\n"
         "OPENCLAW_FEISHU_TESTCHATID='oc_1'\nOPENCLAW_SLACK_TESTCHANNELID=C999\n"
         "export OPENCLAW_DISCORD_TESTCHANNELID=\"D1\"\n";
  EXPECT_EQ(channel_test_target("Slack"), "C123");
  EXPECT_EQ(channel_test_target("feishu"), "oc_1");
  EXPECT_EQ(channel_test_target("discord"), "D1");  // the form the program saves
  EXPECT_EQ(channel_test_target("telegram"), std::nullopt);
}

// An empty folder, or one with nothing but .DS_Store, is removed; creds.json or keys.json keeps
// it.
TEST_F(OpenClawOutputTest, OnlyAnEmptyWhatsAppFolderIsRemoved) {
  const fs::path folder = openclaw_state_dir() / "credentials/whatsapp/default";
  struct Case {
    std::vector<std::string> files;
    bool removed;
  } cases[] = {{{}, true}, {{".DS_Store"}, true}, {{"creds.json"}, false}, {{"keys.json"}, false}};
  for (const Case& c : cases) {
    fs::create_directories(folder);
    for (const std::string& f : c.files) std::ofstream(folder / f) << "x";
    clean_empty_whatsapp_credentials();
    EXPECT_EQ(!fs::exists(folder), c.removed) << (c.files.empty() ? "" : c.files[0]);
    // Clears a folder that was kept, so that its file is not still there in the next case.
    fs::remove_all(folder);
  }
  clean_empty_whatsapp_credentials();  // no folder: nothing happens
}

}  // namespace
}  // namespace nuvra::tool_launch
