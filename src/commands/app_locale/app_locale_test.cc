// The locale file's writer and `app_locale_set` through the real command table.
#include "commands/app_locale/app_locale.h"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage_plane/app_locale.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"

namespace nuvra::commands::app_locale {
namespace {

namespace fs = std::filesystem;

class AppLocaleWriteTest : public testing::CommandTest {
 protected:
  fs::path file() const { return data_dir() / "state" / "app-locale.json"; }
};

TEST_F(AppLocaleWriteTest, TagsAreCheckedAndStoredTrimmedAndCompact) {
  struct Case {
    std::string locale;
    std::string stored;  // empty: refused
  };
  // The limits are tried from both sides: 16 letters pass and 17 are refused. A space, a dot and a
  // two-byte letter fall outside the tag bytes, and blanks alone trim down to an empty tag.
  const std::vector<Case> cases = {
      {"  zh-CN \n", R"({"nuvra_runtime_locale_v1":"zh-CN"})"},
      {"zh_Hant_TW", R"({"nuvra_runtime_locale_v1":"zh_Hant_TW"})"},
      {"en", R"({"nuvra_runtime_locale_v1":"en"})"},
      {"abcdefghijklmnop", R"({"nuvra_runtime_locale_v1":"abcdefghijklmnop"})"},
      {"abcdefghijklmnopq", ""},
      {"zh CN", ""},
      {"zh.CN", ""},
      {"zh-\xC3\xA9", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Each case starts without the data folder, so an accepted tag proves that the writer makes
    // the folders, and a refused one that the check comes before any of that.
    fs::remove_all(data_dir());
    const Status written = write_app_locale(file(), c.locale);
    if (c.stored.empty()) {
      ASSERT_FALSE(written) << c.locale;
      EXPECT_EQ(written.error().text(), "app_locale_invalid");
      EXPECT_FALSE(fs::exists(data_dir())) << "a refusal touches nothing";
    } else {
      ASSERT_TRUE(written) << c.locale << ": " << written.error().text();
      EXPECT_EQ(testing::read_file(file()), c.stored);
      EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
    }
  }
}

TEST_F(AppLocaleWriteTest, SameBytesAreNotWrittenAgainOtherFormattingIsRewritten) {
  ASSERT_TRUE(write_app_locale(file(), "fr"));
  const auto first = fs::last_write_time(file());
  // The pause moves the clock on, so that a second write would show as a different file time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The tag is trimmed before the comparison, so " fr " gives the same bytes as "fr" and the file
  // is left alone.
  ASSERT_TRUE(write_app_locale(file(), " fr "));
  EXPECT_EQ(fs::last_write_time(file()), first);

  // This holds the same JSON value in other bytes. The comparison is on bytes, so the file is
  // rewritten in compact form.
  testing::write_file(file(), "{\n  \"nuvra_runtime_locale_v1\": \"fr\"\n}");
  ASSERT_TRUE(write_app_locale(file(), "fr"));
  EXPECT_EQ(testing::read_file(file()), R"({"nuvra_runtime_locale_v1":"fr"})");
}

TEST_F(AppLocaleWriteTest, ALeftOverTemporaryFileIsOverwritten) {
  // A file left under the plain ".tmp" name must neither block the write nor reach the stored
  // document. What becomes of that file is not checked.
  testing::write_file(data_dir() / "state" / "app-locale.json.tmp", "garbage that is long");
  ASSERT_TRUE(write_app_locale(file(), "de"));
  EXPECT_EQ(testing::read_file(file()), R"({"nuvra_runtime_locale_v1":"de"})");
}

TEST_F(AppLocaleWriteTest, AFailedWriteLeavesNoTemporaryFileBehind) {
  // The file's name is taken by a folder that holds something, so the rename fails.
  fs::create_directories(file() / "x");
  // The parent folder exists, so creating folders succeeds and the failure comes from replacing
  // the target, at a point where a temporary file could be left over.
  const Status written = write_app_locale(file(), "de");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "app_locale_write_failed");
  EXPECT_TRUE(fs::is_directory(file() / "x"));
  // The whole folder is listed because a temporary file may have a name this test does not know.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"app-locale.json"});
}

TEST_F(AppLocaleWriteTest, TwoSettingsMadeAtOnceBothAnswerSuccessAndOneOfThemIsStored) {
  // Writers sharing one temporary name would rename each other's file away: one answers a
  // failure for a tag that is stored, the other a success for a tag that is lost.
  const std::string de = R"({"nuvra_runtime_locale_v1":"de-DE"})";
  const std::string fr = R"({"nuvra_runtime_locale_v1":"fr_FR"})";
  // The clash depends on how the two threads interleave, so one round proves little. Removing the
  // folder each time makes both writers also compete to create it.
  for (int round = 0; round < 200; ++round) {
    fs::remove_all(data_dir());
    // Each thread writes only its own Status, and both are read after the joins, so the test
    // itself needs no lock.
    Status first = ok();
    Status second = ok();
    std::thread a([&] { first = write_app_locale(file(), "de-DE"); });
    std::thread b([&] { second = write_app_locale(file(), "fr_FR"); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << round << ": " << first.error().text();
    ASSERT_TRUE(second) << round << ": " << second.error().text();
    const std::string stored = testing::read_file(file());
    // Either tag may win, but the file must hold one complete document, not a mixture.
    ASSERT_TRUE(stored == de || stored == fr) << stored;
    // Counts the folder's entries: exactly one means that neither writer left a temporary file.
    ASSERT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
              1);
  }
}

TEST_F(AppLocaleWriteTest, CommandWritesTheStateFileTheReaderFinds) {
  auto answer = call("app_locale_set", R"({"locale":" zh-CN "})");
  ASSERT_TRUE(answer.ok) << answer.json;
  // A command that only reports success answers with JSON null.
  EXPECT_EQ(answer.json, "null");
  // The reader finds the file by itself, which shows that the command and the reader agree on both
  // path and key.
  EXPECT_EQ(storage_plane::resolve_app_locale(), storage_plane::AppLocale::kZh);
  EXPECT_EQ(call("app_locale_set", R"({"locale":"zh.CN"})").error(), "app_locale_invalid");
  // A missing argument is refused before the handler runs, so the answer is not the locale code.
  EXPECT_EQ(call("app_locale_set", "{}").error(),
            "invalid args `locale` for command `app_locale_set`: command app_locale_set missing "
            "required key locale");
}

}  // namespace
}  // namespace nuvra::commands::app_locale
