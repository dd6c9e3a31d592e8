// The WhatsApp sign-in poll over a remembered session: the expiry at its boundary, the state
// before the bridge wrote anything, the status file's own rules, and the empty credentials
// folder cleared before a start.
#include "commands/connectors/whatsapp_login.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/ids.h"

namespace nuvra::commands::connectors {
namespace {

namespace fs = std::filesystem;
using domain::channel_runtime::WhatsappQrStatusFile;

// The sign-in tests pass the current time to poll_whatsapp_qr_login themselves, so expiry is
// checked without waiting. Each first calls session(), which remembers a new key together with a
// status file path but does not create the file; the test then writes the file as the bridge
// would, polls, and compares the answer through shown(). The folder test needs no session: it
// points HOME at the temp folder and looks at what the cleanup leaves on disk.
class WhatsappLoginTest : public nuvra::testing::TestEnvironment {
 protected:
  // A session started at 1,000,000 ms whose status file lies in the temp folder.
  std::pair<std::string, fs::path> session() {
    // A new key for each call keeps one test's session and status file apart from another's.
    const std::string key = new_uuid_v4();
    const fs::path file = temp_path() / (key + ".json");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // has to return the pair.
    EXPECT_TRUE(remember_whatsapp_login_session(key, {file, 1'000'000}));
    return {key, file};
  }
  // Both outcomes become one string, so a single EXPECT_EQ covers success and failure; the
  // "error:" prefix keeps a failure from matching a JSON answer.
  static std::string shown(const Result<WhatsappQrStatusFile>& r) {
    if (!r) return "error:" + r.error().text();
    return to_json_text(*r);
  }
};

TEST_F(WhatsappLoginTest, APollAnswersTheBridgesStateUntilTheCodeExpires) {
  const auto [key, file] = session();
  const std::int64_t start = 1'000'000;
  EXPECT_EQ(shown(poll_whatsapp_qr_login(key, start + 5)),
            R"({"status":"starting","connected":false,"message":"正在准备 WhatsApp 二维码…",)"
            R"("qrDataUrl":null})");
  // The unknown "x" must not reach the answer, and the missing qrDataUrl must come back as null.
  const std::string connected = R"({"status":"linked","connected":true,"message":"ok","x":1})";
  nuvra::testing::write_file(file, connected);
  // The lifetime is inclusive: at exactly kWhatsappQrLifetimeMs the file still answers, and one
  // millisecond later "expired" wins although the file says linked.
  struct Case {
    std::int64_t after_ms;
    std::string answer;
  } cases[] = {
      {kWhatsappQrLifetimeMs,
       R"({"status":"linked","connected":true,"message":"ok","qrDataUrl":null})"},
      {kWhatsappQrLifetimeMs + 1,
       R"({"status":"expired","connected":false,"message":"WhatsApp 二维码已过期，请重新生成。",)"
       R"("qrDataUrl":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(poll_whatsapp_qr_login(key, start + c.after_ms)), c.answer) << c.after_ms;
  }
  // The poll keeps both the session and the file.
  EXPECT_EQ(nuvra::testing::read_file(file), connected);
  EXPECT_TRUE(poll_whatsapp_qr_login(key, start));
}

TEST_F(WhatsappLoginTest, APollReadsTheStatusFileByItsRules) {
  const auto [key, file] = session();
  // The error columns are the lengths of the texts: the complete object without a message has 33
  // characters, the one cut off inside a key has 38.
  struct Case {
    std::string file;
    std::string answer;
  } cases[] = {
      {R"({"status":"qr","connected":false,"message":"scan","qrDataUrl":"data:image/png;base64,AA"})",
       R"({"status":"qr","connected":false,"message":"scan","qrDataUrl":"data:image/png;base64,AA"})"},
      {R"({"status":"qr","connected":false})",
       "error:解析 WhatsApp 登录状态失败: missing field `message` at line 1 column 33"},
      {R"({"status":"qr","connected":false,"mess)",
       "error:解析 WhatsApp 登录状态失败: EOF while parsing a string at line 1 column 38"},
  };
  for (const Case& c : cases) {
    nuvra::testing::write_file(file, c.file);
    EXPECT_EQ(shown(poll_whatsapp_qr_login(key, 1'000'001)), c.answer) << c.file;
  }
  EXPECT_EQ(shown(poll_whatsapp_qr_login("no-such-session", 1'000'001)),
            "error:当前没有进行中的 WhatsApp 登录，请重新生成二维码。");
}

TEST_F(WhatsappLoginTest, OnlyAnEmptyCredentialsFolderIsRemoved) {
  env_.set("HOME", temp_path().string());
  const fs::path folder = temp_path() / ".openclaw" / "credentials" / "whatsapp" / "default";
  struct Case {
    // A trailing slash asks the loop for a directory, other names for a file.
    const char* inside;  // nullptr: nothing
    bool kept;
  } cases[] = {{nullptr, false}, {"sub/", true}, {"creds.json", true}, {"other.json", true}};
  for (const Case& c : cases) {
    // The cases share one folder, so leftovers of the previous case would keep it for the wrong
    // reason.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The null check comes first because a string_view must not be built from nullptr.
    if (c.inside && std::string_view(c.inside).ends_with('/')) {
      fs::create_directories(folder / c.inside);
    } else if (c.inside) {
      nuvra::testing::write_file(folder / c.inside, "{}");
    }
    clean_empty_whatsapp_credentials();
    EXPECT_EQ(fs::exists(folder), c.kept) << (c.inside ? c.inside : "empty");
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
