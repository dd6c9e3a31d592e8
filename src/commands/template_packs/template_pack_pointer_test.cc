// The pointer record, its write behind `opc_template_pack_set_current` and the listing's read.
#include "commands/template_packs/template_pack_pointer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/locked_file.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "testing/record_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::template_packs {
namespace {

namespace fs = std::filesystem;
using Pointer = OpcTemplatePackCurrentPointer;

// The object form takes its keys in either order and drops unknown ones such as `pinned`. The
// array form needs exactly the two values in declaration order. Writing gives the object form in
// declaration order, whatever form was read.
TEST(OpcTemplatePackCurrentPointerRecordTest, ReadsBothFormsWritesDeclarationOrder) {
  struct Case {
    std::string text;
    std::string error;            // empty: reads as {"1.2.0", "2026-01-02T03:04:05.120+00:00"}
    std::string text_error = {};  // the text form's, where it differs
  };
  const Pointer expected{"1.2.0", "2026-01-02T03:04:05.120+00:00"};
  // The last row fails in two ways. The general error counts three elements against the two of the
  // struct, while the text form stops at the third one: in `["1.2.0","x","y"]` the opening quote
  // of `"y"` is column 14.
  const std::vector<Case> cases = {
      {R"({"version":"1.2.0","updatedAt":"2026-01-02T03:04:05.120+00:00"})", ""},
      {R"({"updatedAt":"2026-01-02T03:04:05.120+00:00","pinned":true,"version":"1.2.0"})", ""},
      {R"(["1.2.0","2026-01-02T03:04:05.120+00:00"])", ""},
      {R"({"version":"1.2.0"})", "missing field `updatedAt`"},
      {R"({"version":"1.2.0","updatedAt":null})", "invalid type: null, expected a string"},
      {R"({"version":7,"updatedAt":"x"})", "invalid type: integer `7`, expected a string"},
      {R"(["1.2.0"])",
       "invalid length 1, expected struct OpcTemplatePackCurrentPointer with 2 elements"},
      {R"(["1.2.0","x","y"])", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 14"},
  };
  for (const Case& c : cases) {
    // The helper gets both error texts; the rows that should read are also compared with the
    // expected value below, so a swap of the two string fields would show.
    testing::expect_record_case<Pointer>(c.text, c.error, c.text_error);
    if (c.error.empty()) {
      EXPECT_EQ(from_json_text<Pointer>(c.text).value(), expected);
    }
  }
  EXPECT_EQ(to_json_text(expected),
            R"({"version":"1.2.0","updatedAt":"2026-01-02T03:04:05.120+00:00"})");
  // Indented output must read back to an equal record, because this is the style in which
  // current.json is stored.
  EXPECT_EQ(from_json_text<Pointer>(to_json_text(expected, json::Style::kPretty)).value(),
            expected);
}

// Gives the tests the folder of one pack locale, studio in zh-CN, below the data directory.
// current.json lies beside the version folders there, so a test that counts or lists that folder
// sees both.
class TemplatePackPointerTest : public testing::CommandTest {
 protected:
  fs::path locale_dir() const {
    return data_dir() / "template-packs" / "packs" / "studio" / "zh-CN";
  }
  fs::path pointer() const { return locale_dir() / "current.json"; }
};

// Only studio / zh-CN / 1.0.0 exists. The first three rows name a version, pack or locale without
// a folder. The others are spelled so that a plain existence check would accept them: an empty
// version is the locale folder itself, ".." is the pack folder, "1.0.0/" is the real folder with a
// slash, and ".." / "packs" / "studio" leads back to the studio pack.
TEST_F(TemplatePackPointerTest, AMissingVersionFolderFailsBeforeAnythingIsWritten) {
  fs::create_directories(locale_dir() / "1.0.0");
  const std::vector<std::vector<std::string>> refused = {
      {"studio", "zh-CN", "2.0.0"}, {"other", "zh-CN", "1.0.0"}, {"studio", "en", "1.0.0"},
      {"studio", "zh-CN", ".."},    {"studio", "zh-CN", ""},     {"studio", "zh-CN", "1.0.0/"},
      {"..", "packs", "studio"},
  };
  for (const auto& args : refused) {
    const std::string json = R"({"packId":")" + args[0] + R"(","locale":")" + args[1] +
                             R"(","version":")" + args[2] + R"("})";
    // The message repeats the three arguments exactly as given, even when one is empty or holds
    // dots.
    EXPECT_EQ(call("opc_template_pack_set_current", json).error(),
              "目标模板包版本不存在: " + args[0] + " / " + args[1] + " / " + args[2]);
  }
  EXPECT_FALSE(fs::exists(pointer()));
  // The one entry is the 1.0.0 folder made above, so the refused calls left neither a pointer nor
  // a temporary file next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(locale_dir()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(data_dir() / "template-packs" / "current.json"));
}

TEST_F(TemplatePackPointerTest, SetCurrentWritesThePointerTheListingReads) {
  fs::create_directories(locale_dir() / "1.0.0");
  fs::create_directories(locale_dir() / "1.1.0");
  // Two version folders without a pointer give none: this read never falls back to the greatest
  // version, which is left to the listing.
  EXPECT_EQ(pointed_template_pack_version("studio", "zh-CN").value(), std::nullopt);
  auto answer = call("opc_template_pack_set_current",
                     R"({"packId":"studio","locale":"zh-CN","version":"1.1.0"})");
  ASSERT_TRUE(answer.ok) << answer.json;
  // One text serves twice, as the command's answer and, in brackets, as the whole index. The index
  // is parsed and written compactly again before the comparison, so its layout on disk does not
  // matter here.
  const std::string record =
      R"({"packId":"studio","locale":"zh-CN","installedVersion":"1.1.0","latestVersion":null,"state":"installed","lastError":null,"installedAt":null,"current":true})";
  EXPECT_EQ(answer.json, record);
  // The pack locale is recorded at that version, as the answer says.
  EXPECT_EQ(to_json_text(from_json_text<std::vector<OpcTemplatePackInstallation>>(
                             testing::read_file(data_dir() / "template-packs" / "installed.json"))
                             .value()),
            "[" + record + "]");
  const std::string stored = testing::read_file(pointer());
  // regex_match has to cover the whole file, so a newline after the closing brace would fail. The
  // layout is two-space indentation with the version first. The time may have no fraction or one
  // of 3, 6 or 9 digits, and its offset is written as +00:00, not Z.
  EXPECT_TRUE(std::regex_match(
      stored,
      std::regex("\\{\n  \"version\": \"1\\.1\\.0\",\n  \"updatedAt\": "
                 "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?"
                 "\\+00:00\"\n\\}")))
      << stored;
  // The full listing proves that the write leaves nothing else in the locale folder, where a stray
  // folder could be taken for a version.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(locale_dir())) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.0.0", "1.1.0", "current.json"}));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "template-packs" / "installed.json"));
  EXPECT_EQ(pointed_template_pack_version("studio", "zh-CN").value(), "1.1.0");

  // A version no longer installed is not the current one.
  fs::remove(locale_dir() / "1.1.0");
  // current.json still names 1.1.0 at this point. The read also looks for that version's folder
  // and answers none, not an error, when it is gone.
  EXPECT_EQ(pointed_template_pack_version("studio", "zh-CN").value(), std::nullopt);
  // An unknown key reads and is gone once the pointer is written again.
  testing::write_file(pointer(), R"({"version":"1.0.0","updatedAt":"x","pinned":true})");
  // The updatedAt value "x" is no time at all, yet the version is returned: the field only has to
  // be a string for the pointer to be read.
  EXPECT_EQ(pointed_template_pack_version("studio", "zh-CN").value(), "1.0.0");
  // The pointer is written from the record's own two fields, not by editing the stored text, which
  // is why the unknown key does not survive.
  ASSERT_TRUE(set_current_template_pack_version("studio", "zh-CN", "1.0.0"));
  EXPECT_EQ(testing::read_file(pointer()).find("pinned"), std::string::npos);
}

// Covers the two ways a pointer that is present can fail, parsing and reading. Both are errors,
// unlike an absent pointer, which simply gives no version.
TEST_F(TemplatePackPointerTest, ABrokenPointerFailsTheListingRead) {
  fs::create_directories(locale_dir() / "1.0.0");
  testing::write_file(pointer(), R"({"version":"1.0.0"})");
  // The missing field is noticed at the closing brace: `{"version":"1.0.0"}` is 19 characters
  // long, hence column 19.
  EXPECT_EQ(pointed_template_pack_version("studio", "zh-CN").error().text(),
            "解析 " + pointer().string() + " 失败: missing field `updatedAt` at line 1 column 19");
  fs::remove(pointer());
  // A folder in the pointer's place exists but cannot be read as a file, which brings out the read
  // error instead of the "no file" answer.
  fs::create_directories(pointer());
  const std::string error = read_template_pack_pointer("studio", "zh-CN").error().text();
  // rfind with position 0 can only match at the start, so this is a prefix test. The reason after
  // the prefix is left open and shown if the test fails.
  EXPECT_EQ(error.rfind("读取 " + pointer().string() + " 失败: ", 0), 0u) << error;
}

// Walks through the sources of the current version in order of precedence while the folders, the
// pointer and the index change on disk. Every call of `list` runs the command afresh, so each step
// sees the files as the step before left them.
TEST_F(TemplatePackPointerTest, TheInstallationListingChoosesTheCurrentVersion) {
  auto list = [&] { return call("opc_template_pack_installation_list", "{}"); };
  auto empty = list();
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json, "[]");

  // Folders only: the greatest version, hidden folders never count.
  fs::create_directories(locale_dir() / "1.0.0");
  fs::create_directories(locale_dir() / "1.2.0");
  fs::create_directories(locale_dir() / ".staging");
  fs::create_directories(data_dir() / "template-packs" / "packs" / "atelier" / "en");
  // The atelier locale has a folder but no version in it, so it is still listed, as not_installed
  // and not current. It also comes before studio, and the later checks by index rely on that
  // order.
  EXPECT_EQ(
      list().json,
      R"([{"packId":"atelier","locale":"en","installedVersion":null,"latestVersion":null,"state":"not_installed","lastError":null,"installedAt":null,"current":false},)"
      R"({"packId":"studio","locale":"zh-CN","installedVersion":"1.2.0","latestVersion":null,"state":"installed","lastError":null,"installedAt":null,"current":true}])");

  // The pointer wins while its folder exists; then the stored version; then the greatest.
  ASSERT_TRUE(set_current_template_pack_version("studio", "zh-CN", "1.0.0"));
  auto listed = [&] {
    return from_json_text<std::vector<OpcTemplatePackInstallation>>(list().json).value();
  };
  // Index 1 is studio, after atelier. The pointer beats the greater folder 1.2.0.
  EXPECT_EQ(listed()[1].installed_version, "1.0.0");
  // The first two entries spell one locale as zh_cn and zh-CN, which normalise to the same value
  // but carry different data, so the result shows which of them was used. The atelier entry has an
  // error and no installed version.
  testing::write_file(
      data_dir() / "template-packs" / "installed.json",
      R"([{"packId":"studio","locale":"zh_cn","installedVersion":"0.9","latestVersion":null,"state":"installed","lastError":null,"installedAt":"early","current":false},)"
      R"({"packId":"studio","locale":"zh-CN","installedVersion":"1.2.0","latestVersion":"9","state":"installing","lastError":"old","installedAt":"t","current":false},)"
      R"({"packId":"atelier","locale":"en","installedVersion":null,"latestVersion":null,"state":"failed","lastError":"disk full","installedAt":null,"current":false}])");
  // The pointer still names 1.0.0 but its folder is now gone, so the choice moves on to the
  // version stored in the index, 1.2.0, whose folder is there.
  fs::remove_all(locale_dir() / "1.0.0");
  auto records = listed();
  // Three index entries and two locale folders make two records, because the two spellings of the
  // studio locale are merged.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].state, OpcTemplatePackInstallationStatus::kFailed);
  EXPECT_EQ(records[1].locale, "zh-CN");  // the later of two records of one locale
  EXPECT_EQ(records[1].installed_version, "1.2.0");
  // The stored state "installing" and the stored latest version "9" do not decide the state: it is
  // worked out anew and comes to installed. Only the installation time "t" is taken over as
  // stored.
  EXPECT_EQ(records[1].state, OpcTemplatePackInstallationStatus::kInstalled);
  EXPECT_EQ(records[1].installed_at, "t");

  // A pointer that does not parse fails the listing with its text.
  testing::write_file(pointer(), R"({"version":"1.2.0"})");
  EXPECT_EQ(list().error().rfind("解析 ", 0), 0u);
  testing::write_file(data_dir() / "template-packs" / "installed.json", "{");
  // The pointer is still broken from the step above, yet the error names installed.json, so the
  // index is parsed before any pointer.
  EXPECT_EQ(list().error().rfind("解析 " + (data_dir() / "template-packs" / "installed.json").string() + " 失败: ", 0), 0u);
}

// Pins the state rule. An installed version outranks an error, so "1.0" with error "e" is
// installed; the error counts only when no version is there. Blank text is treated as absent, as
// the rows with " " show, and versions are trimmed before comparison, so " 1.0 " equals "1.0" and
// offers no update.
TEST(TemplatePackInstallationTest, StatusRuleAndLocales) {
  using S = OpcTemplatePackInstallationStatus;
  struct Row {
    std::optional<std::string> installed, latest, error;
    S state;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, std::nullopt, S::kNotInstalled},
      {" ", std::nullopt, "e", S::kFailed},
      {std::nullopt, "1", " ", S::kNotInstalled},
      {"1.0", std::nullopt, "e", S::kInstalled},
      {"1.0", " 1.0 ", std::nullopt, S::kInstalled},
      {"1.0", "1.1", std::nullopt, S::kUpdateAvailable},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(template_pack_installation_status(r.installed, r.latest, r.error), r.state)
        << r.installed.value_or("-") << "/" << r.latest.value_or("-");
  }
  // Trimming, lower case and a hyphen in place of the underscore together let " zh_CN " and
  // "zh-CN" meet as "zh-cn".
  EXPECT_EQ(normalize_template_pack_locale(" zh_CN "), "zh-cn");
  // No row above yields the installing state, but a stored record may hold it and must still read.
  // A state outside the five names is an error, not a default.
  testing::expect_record_cases<OpcTemplatePackInstallation>({
      {R"({"packId":"p","locale":"l","installedVersion":null,"latestVersion":null,"state":"installing","lastError":null,"installedAt":null,"current":true})", ""},
      {R"({"packId":"p","locale":"l","state":"done","current":true})",
       "unknown variant `done`, expected one of `not_installed`, `installed`, `update_available`, `installing`, `failed`"},
  });
}

}  // namespace
}  // namespace nuvra::commands::template_packs

namespace nuvra::commands::template_packs {
namespace {

// An index that already holds two records of one pack locale keeps the one just saved.
TEST_F(TemplatePackPointerTest, ASavedInstallationWinsOverDuplicatesInTheIndex) {
  // The first entry matches the saved locale exactly and the second only after normalising. Both
  // have to give way, otherwise a later read could pick the stale one.
  const fs::path index = data_dir() / "template-packs" / "installed.json";
  testing::write_file(
      index,
      R"([{"packId":"studio","locale":"zh-CN","installedVersion":"1.0.0","latestVersion":null,"state":"installed","lastError":null,"installedAt":"a","current":true},)"
      R"({"packId":"studio","locale":"zh_cn","installedVersion":"1.1.0","latestVersion":null,"state":"installed","lastError":null,"installedAt":"b","current":true}])");
  OpcTemplatePackInstallation saved;
  saved.pack_id = "studio";
  saved.locale = "zh-CN";
  saved.installed_version = "1.2.0";
  saved.state = OpcTemplatePackInstallationStatus::kInstalled;
  saved.installed_at = "c";
  saved.current = true;
  ASSERT_TRUE(save_template_pack_installation(saved));
  auto stored = from_json_text<std::vector<OpcTemplatePackInstallation>>(testing::read_file(index));
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 1u);
  // The comparison covers all fields, so nothing of the replaced entries, such as their
  // installation times "a" and "b", may be mixed into the saved record.
  EXPECT_EQ(stored->front(), saved);
}

// One pack locale read by its normalised locale, and removed with its index entry; another
// locale of the pack and ids that would reach outside the pack root stay untouched.
TEST_F(TemplatePackPointerTest, AnInstallationIsReadAndRemoved) {
  auto get = [&](std::string pack, std::string locale) {
    return call("opc_template_pack_installation_get",
                R"({"packId":")" + pack + R"(","locale":")" + locale + R"("})");
  };
  // A pack locale that is nowhere on disk is answered with a not_installed record that repeats the
  // request, not with an error.
  EXPECT_EQ(get("studio", "zh-CN").json,
            R"({"packId":"studio","locale":"zh-CN","installedVersion":null,"latestVersion":null,"state":"not_installed","lastError":null,"installedAt":null,"current":false})");
  fs::create_directories(locale_dir() / "1.2.0");
  fs::create_directories(data_dir() / "template-packs" / "packs" / "studio" / "en" / "1.0.0");
  testing::write_file(
      data_dir() / "template-packs" / "installed.json",
      R"([{"packId":"studio","locale":"zh-CN","installedVersion":"1.2.0","latestVersion":null,"state":"installed","lastError":null,"installedAt":"t","current":true}])");
  const auto found = get("studio", "zh-CN");
  ASSERT_TRUE(found.ok) << found.json;
  EXPECT_NE(found.json.find(R"("installedVersion":"1.2.0")"), std::string::npos) << found.json;
  // The get compares the locale byte for byte: another spelling is a pack locale not installed.
  EXPECT_EQ(get("studio", "zh_CN").json,
            R"({"packId":"studio","locale":"zh_CN","installedVersion":null,"latestVersion":null,"state":"not_installed","lastError":null,"installedAt":null,"current":false})");

  // Asked for as "zh-cn", the remove still finds the folder zh-CN and its index entry, because it
  // compares normalised locales. The answer repeats the locale as asked and gives the removed
  // version as replacedVersion.
  const auto removed =
      call("opc_template_pack_remove", R"({"packId":"studio","locale":"zh-cn"})");
  ASSERT_TRUE(removed.ok) << removed.json;
  EXPECT_EQ(removed.json,
            R"({"packId":"studio","locale":"zh-cn","installedVersion":null,"replacedVersion":"1.2.0","state":"not_installed","message":"已移除官方模板包","lastError":null})");
  EXPECT_FALSE(fs::exists(locale_dir()));
  EXPECT_TRUE(fs::exists(data_dir() / "template-packs" / "packs" / "studio" / "en" / "1.0.0"));
  // The index stays as a file with an empty list; it is not deleted with its last entry.
  EXPECT_EQ(testing::read_file(data_dir() / "template-packs" / "installed.json"), "[]");
  // Removing again answers the same way with nothing replaced.
  const auto again = call("opc_template_pack_remove", R"({"packId":"studio","locale":"zh-CN"})");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_NE(again.json.find(R"("replacedVersion":null)"), std::string::npos);

  // Joined to the packs folder, ".." / "packs" and "studio" / ".." both lead to the packs folder
  // itself, so removing them would delete all packs. "a/b" would reach one level deeper than a
  // pack ID may.
  for (const char* args : {R"({"packId":"..","locale":"packs"})", R"({"packId":"studio","locale":".."})",
                           R"({"packId":"a/b","locale":"en"})"}) {
    EXPECT_EQ(call("opc_template_pack_remove", args).error(), "模板包 ID 或 locale 无效") << args;
  }
  EXPECT_TRUE(fs::exists(data_dir() / "template-packs" / "packs" / "studio" / "en"));
  // Read-only mode is looked up when the command runs, so writing this file is enough to switch it
  // on. It stops the remove but not the get that follows.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(call("opc_template_pack_remove", R"({"packId":"studio","locale":"en"})").error(),
            "当前处于只读模式，已阻止写操作: opc.template_pack.remove");
  EXPECT_TRUE(get("studio", "en").ok);
  EXPECT_TRUE(fs::exists(data_dir() / "template-packs" / "packs" / "studio" / "en"));
  // Without this the last remove would be refused like the one before.
  fs::remove(data_dir() / "state" / "operations" / "system-mode.json");
  // The last locale of the pack goes with the pack's folder.
  ASSERT_TRUE(call("opc_template_pack_remove", R"({"packId":"studio","locale":"en"})").ok);
  EXPECT_FALSE(fs::exists(data_dir() / "template-packs" / "packs" / "studio"));
  EXPECT_TRUE(fs::exists(data_dir() / "template-packs" / "packs"));
}

}  // namespace
}  // namespace nuvra::commands::template_packs

namespace nuvra::commands::template_packs {
namespace {

// A change of installed.json made by another program while a remove runs is not lost: the
// remove waits for the index lock and then reads what the other change wrote.
TEST_F(TemplatePackPointerTest, ARemoveWaitsForAnotherChangeOfTheIndex) {
  fs::create_directories(locale_dir() / "1.2.0");
  const fs::path index = data_dir() / "template-packs" / "installed.json";
  testing::write_file(
      index,
      R"([{"packId":"studio","locale":"zh-CN","installedVersion":"1.2.0","latestVersion":null,"state":"installed","lastError":null,"installedAt":"t","current":true}])");
  // The test holds the very lock the remove needs and so plays the other program.
  auto other = platform::LockedFile::open_exclusive(template_pack_index_lock_path());
  ASSERT_TRUE(other) << other.error().text();
  // The async policy is needed: a deferred call would not start until get(), and wait_for would
  // then return deferred instead of timeout.
  auto removing = std::async(std::launch::async, [&] {
    return call("opc_template_pack_remove", R"({"packId":"studio","locale":"zh-CN"})");
  });
  // Still waiting after 300 ms means that the remove is held up by the lock and has not finished
  // with the old index.
  EXPECT_EQ(removing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The other program's install lands while it holds the lock.
  testing::write_file(
      index,
      R"([{"packId":"studio","locale":"zh-CN","installedVersion":"1.2.0","latestVersion":null,"state":"installed","lastError":null,"installedAt":"t","current":true},{"packId":"other","locale":"en","installedVersion":"2.0.0","latestVersion":null,"state":"installed","lastError":null,"installedAt":"t","current":true}])");
  // The lock has to go before get(), since the remove cannot finish while it is held and the test
  // would wait on itself.
  other->close();
  const auto removed = removing.get();
  ASSERT_TRUE(removed.ok) << removed.json;
  const std::string after = testing::read_file(index);
  // The space after the colon comes from indented output. The text put in above was compact, so
  // this match shows both that the other entry survived and that the remove rewrote the file.
  EXPECT_NE(after.find(R"("packId": "other")"), std::string::npos) << after;
  EXPECT_EQ(after.find("zh-CN"), std::string::npos) << after;
}

TEST(VisibleSubfolderNames, OnlyVisibleFoldersWithUtf8Names) {
  nuvra::testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  // "\xff\xfe" is not valid UTF-8 and must be left out, as must the hidden .git.
  for (const char* name : {".git", "docs", "1.2.0", "\xff\xfe"}) {
    std::filesystem::create_directories(root / name);
  }
  nuvra::testing::write_file(root / "notes.md", "x");
  // A link to a folder counts as a folder and is listed under its own name, linked, not under its
  // target's.
  std::filesystem::create_directory_symlink(root / "docs", root / "linked");
  std::vector<std::string> names =
      visible_subfolder_names(std::filesystem::directory_iterator(root));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.2.0", "docs", "linked"}));
  // A default-constructed directory_iterator is the end iterator, so there is nothing to walk and
  // the list is empty.
  EXPECT_TRUE(visible_subfolder_names(std::filesystem::directory_iterator()).empty());
}

}  // namespace
}  // namespace nuvra::commands::template_packs
