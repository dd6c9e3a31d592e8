// WeChat account files: id normalisation, the record without its token (which sits in the
// credential store), the index and allow-from rules, and readers never meeting a torn file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "domain/channel_runtime/tencent_senders.h"
#include "domain/channel_runtime/wechat_accounts.h"
#include "platform/credential_store.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WechatAccountIdTest, Normalises) {
  struct Case {
    std::string bot_id;
    std::string id;
  } cases[] = {
      {"Bot.IM 01", "bot-im-01"},
      {"  ", "default"},
      {"!!!", "default"},
      {"___", "___"},
      {"WX_Bot-1", "wx_bot-1"},
      {"_bot", "_bot"},
      {"bot--", "bot--"},
      {"bot!!", "bot"},
      {"-a", "a"},
      {"Ünï Bot", "n-bot"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(70, 'b') + "!", std::string(64, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_wechat_account_id(c.bot_id), c.id) << c.bot_id;
  // Trailing "-" survives the id but not the file stem: the writer and every reader name the
  // same file all the same.
  EXPECT_EQ(safe_file_stem("bot--"), "bot");
}

class WechatAccountStoreTest : public testing::TestEnvironment {};

TEST_F(WechatAccountStoreTest, ConfirmedSignInKeepsTheTokenOutOfTheFiles) {
  ASSERT_TRUE(
      write_wechat_account_record("bot-1", "tok-secret-1", "http://127.0.0.1:9/", "user@im"));
  ASSERT_TRUE(register_wechat_account("bot-1"));
  ASSERT_TRUE(add_wechat_allow_from("bot-1", "user@im"));

  const std::string record = file_text(wechat_accounts_dir() / "bot-1.json");
  EXPECT_EQ(record.find("tok-secret-1"), std::string::npos) << record;
  EXPECT_FALSE(record.ends_with("\n"));
  const bj::value parsed = json::parse(record).value();
  EXPECT_EQ(parsed.at("baseUrl"), "http://127.0.0.1:9/");
  EXPECT_EQ(parsed.at("userId"), "user@im");
  EXPECT_TRUE(parsed.at("savedAt").as_string().ends_with("+00:00"));
  EXPECT_EQ(wechat_bot_token("bot-1", read_wechat_account_record("bot-1")), "tok-secret-1");
  EXPECT_EQ(file_text(wechat_channel_dir() / "accounts.json"), "[\n  \"bot-1\"\n]");
  EXPECT_EQ(file_text(wechat_channel_dir() / "allow-from" / "bot-1.json"),
            "{\n  \"allowFrom\": [\n    \"user@im\"\n  ],\n  \"version\": 1\n}");
  // No secret anywhere under the data directory.
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(file_text(entry.path()).find("tok-secret-1"), std::string::npos) << entry.path();
  }

  // The same bot again: one index entry, a new token, no second record.
  ASSERT_TRUE(write_wechat_account_record("bot-1", "tok-secret-2", std::nullopt, std::nullopt));
  ASSERT_TRUE(register_wechat_account("bot-1"));
  EXPECT_EQ(read_wechat_account_index(), std::vector<std::string>{"bot-1"});
  EXPECT_EQ(wechat_bot_token("bot-1", read_wechat_account_record("bot-1")), "tok-secret-2");
  const bj::value again = *read_wechat_account_record("bot-1");
  EXPECT_EQ(again.at("userId"), nullptr);
  EXPECT_EQ(again.at("baseUrl"), "https://ilinkai.weixin.qq.com");

  const auto listed = channel_runtime_wechat_account_status();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].readiness, "ready");
  EXPECT_TRUE((*listed)[0].token_present);
  EXPECT_EQ(to_json_text((*listed)[0]).find("tok-secret"), std::string::npos);
}

TEST_F(WechatAccountStoreTest, DamagedFilesAndOlderRecords) {
  write_text(wechat_channel_dir() / "accounts.json", R"({"a": 1})");
  ASSERT_TRUE(register_wechat_account("b"));
  EXPECT_EQ(read_wechat_account_index(), std::vector<std::string>{"b"});

  write_text(wechat_channel_dir() / "allow-from" / "b.json",
             R"({"allowFrom": ["u1", 7, null], "version": 1})");
  ASSERT_TRUE(add_wechat_allow_from("b", " u2 "));
  ASSERT_TRUE(add_wechat_allow_from("b", " u2 "));
  ASSERT_TRUE(add_wechat_allow_from("b", "   "));
  EXPECT_EQ(json::parse(file_text(wechat_channel_dir() / "allow-from" / "b.json"))->at("allowFrom"),
            json::parse(R"(["u1", " u2 "])").value());

  // A record written before tokens moved to the credential store still serves its token; one
  // with neither lists as lacking it.
  write_text(wechat_accounts_dir() / "old.json", R"({"baseUrl":"x","token":" legacy "})");
  write_text(wechat_accounts_dir() / "none.json", R"({"baseUrl":"x"})");
  EXPECT_EQ(wechat_bot_token("old", read_wechat_account_record("old")), "legacy");
  EXPECT_EQ(wechat_bot_token("none", read_wechat_account_record("none")), std::nullopt);
  ASSERT_TRUE(register_wechat_account("old"));
  ASSERT_TRUE(register_wechat_account("none"));
  const auto listed = channel_runtime_wechat_account_status();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].readiness, "credential_missing");  // "b" has no record
  EXPECT_EQ((*listed)[1].readiness, "ready");
  EXPECT_EQ((*listed)[2].readiness, "credential_missing");
  EXPECT_FALSE((*listed)[2].token_present);
}

TEST_F(WechatAccountStoreTest, NoIndexListsTheDefaultAccount) {
  const auto listed = channel_runtime_wechat_account_status();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(to_json_text((*listed)[0]),
            R"({"channelId":"wechat","accountId":"default","readiness":"not_configured",)"
            R"("userId":null,"baseUrlConfigured":false,"tokenPresent":false,"lastSeenAt":null,)"
            R"("diagnostic":{"classification":"configuration_missing","message":"No WeChat )"
            R"(account is logged in.","exitCode":null,"signal":null,"stderrPreview":null}})");
}

// Files rewritten in place show a reader an empty or cut-off index now and then, and the next
// sign-in then replaces it, dropping every account; replaced files never do.
TEST_F(WechatAccountStoreTest, ReadersNeverMeetAHalfWrittenIndex) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(register_wechat_account("acct-" + std::to_string(i)));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      if (!read_wechat_account_index()) ++torn;
      if (fs::exists(wechat_channel_dir() / "allow-from" / "acct-0.json") &&
          !read_json_file_value(wechat_channel_dir() / "allow-from" / "acct-0.json")) {
        ++torn;
      }
    }
  });
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(register_wechat_account("more-" + std::to_string(i)));
    ASSERT_TRUE(add_wechat_allow_from("acct-0", "user-" + std::to_string(i)));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(read_wechat_account_index()->size(), 350u);
  // No temporary file is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(wechat_channel_dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.ends_with(".json") || entry.is_directory()) << name;
  }
}

TEST_F(WechatAccountStoreTest, ACredentialStoreFailureFailsTheWrite) {
  platform::set_credential_store_faults_for_testing(platform::CredentialStoreFaults{
      [](platform::CredentialOperation op,
         std::string_view) -> std::optional<platform::CredentialStoreError> {
        if (op == platform::CredentialOperation::kWrite) {
          return platform::CredentialStoreError::kNoStorageAccess;
        }
        return std::nullopt;
      },
      {}});
  const Status written =
      write_wechat_account_record("bot-x", "zz-secret-9", std::nullopt, std::nullopt);
  platform::set_credential_store_faults_for_testing(std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text().find("zz-secret-9"), std::string::npos);
  EXPECT_FALSE(read_wechat_account_record("bot-x"));
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
