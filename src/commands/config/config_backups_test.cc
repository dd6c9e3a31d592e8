// Configuration backups and backup preferences through the commands, and the channel privacy
// clean-up on prepared configuration folders.
#include "commands/config/config_backups.h"

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/config/channel_privacy.h"
#include "commands/config/config_paths.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Drives the backup commands by name with JSON arguments, then checks both the replies and the
// files left under temporary work and data folders. Many cases plant files by hand first, such as
// legacy folders or broken metadata, to reach states the commands would not write themselves. A
// few tests call the functions directly, for ids, sizes and backups made at the same time. A
// second fixture prepares two configuration folders and checks the one-time channel clean-up.
class ConfigBackupsTest : public testing::CommandTest {
 protected:
  // Holds only while the default root is in force; a test that saves another root must build its
  // own path.
  fs::path snapshots() const { return work_root() / "Backups" / "config"; }
  fs::path sidecar() const { return data_dir() / "state" / "runtime" / "app-connections.json"; }
  // A failed call is recorded without stopping the test. Output that is not JSON comes back as a
  // null value.
  bj::value ok_value(const std::string& command, const std::string& args = "{}") {
    auto out = call(command, args);
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    auto value = json::parse(out.json);
    return value ? *value : bj::value();
  }
};

TEST_F(ConfigBackupsTest, DefaultPreferencesLieUnderTheWorkRoot) {
  const bj::value prefs = ok_value("get_backup_preferences");
  const std::string root = (work_root() / "Backups").string();
  // Compares the whole object, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(json::write(prefs),
            json::write(bj::object{{"backupRootDir", root},
                                   {"configSnapshotDir", root + "/config"},
                                   {"databaseBackupDir", root + "/app-db"},
                                   {"incrementalNote", std::string(kIncrementalNote)},
                                   {"incrementalSupported", false},
                                   {"strategy", "safe_full"}}));
  EXPECT_FALSE(fs::exists(work_root())) << "reading creates nothing";
}

TEST_F(ConfigBackupsTest, SavedPreferencesAreValidatedAndReadBack) {
  EXPECT_EQ(
      call("save_backup_preferences", R"({"preferences":{"strategy":"incremental"}})").error(),
      "当前版本暂不支持可靠的增量备份，请继续使用安全全量快照。");
  EXPECT_EQ(
      call("save_backup_preferences", R"({"preferences":{"backupRootDir":"backups"}})").error(),
      "备份目录必须是绝对路径");
  // Both refusals come from validation, which runs before any folder is created or any file is
  // written.
  EXPECT_FALSE(fs::exists(data_dir() / "backup-preferences.json"));

  const std::string root = (temp_path() / "elsewhere").string();
  // The blanks around the path check the trimming: the reply must hold the bare root.
  const bj::value saved = ok_value("save_backup_preferences",
                                   R"({"preferences":{"backupRootDir":"  )" + root + R"(  "}})");
  EXPECT_EQ(saved.at("backupRootDir").as_string(), root);
  EXPECT_TRUE(fs::is_directory(root + "/config"));
  EXPECT_TRUE(fs::is_directory(root + "/app-db"));
  // The second call loads the stored file, so equality shows that what was saved reads back
  // unchanged.
  EXPECT_EQ(json::write(ok_value("get_backup_preferences")), json::write(saved));
  // Direct callers see the new root at once, because the preferences are loaded again on each
  // call.
  EXPECT_EQ(database_backup_dir(), fs::path(root) / "app-db");
  const auto lines = storage::read_recent_manager_audit_lines(5);
  ASSERT_FALSE(lines.empty());
  // The newest line comes first, and only its end is compared because the text before it is not
  // fixed.
  EXPECT_TRUE(
      lines[0].ends_with("[config.backup_preferences.save] root=" + root + ",strategy=safe_full"));

  // A blank root is the default root; stored preferences that no longer validate fall back.
  const bj::value blank =
      ok_value("save_backup_preferences", R"({"preferences":{"backupRootDir":" "}})");
  EXPECT_EQ(blank.at("backupRootDir").as_string(), (work_root() / "Backups").string());
  testing::write_file(data_dir() / "backup-preferences.json",
                      R"({"schema_version":1,"payload":{"backupRootDir":"relative"}})");
  EXPECT_EQ(ok_value("get_backup_preferences").at("backupRootDir").as_string(),
            (work_root() / "Backups").string());
}

TEST_F(ConfigBackupsTest, StoredPreferencesMustBeWholeAndOnlyRootAndStrategyAreTrusted) {
  const std::string root = (temp_path() / "chosen").string();
  const std::string fallback = (work_root() / "Backups").string();
  // Builds a record with all six keys. The snapshot folder, database folder, support flag and note
  // are deliberately wrong, so any of them showing up in the reply means that stored text was
  // passed through.
  const auto whole = [&](std::string_view strategy, std::string_view snapshots) {
    return R"({"backupRootDir":")" + root + R"(","configSnapshotDir":")" + std::string(snapshots) +
           R"(","databaseBackupDir":"/x","strategy":")" + std::string(strategy) +
           R"(","incrementalSupported":true,"incrementalNote":"n"})";
  };
  // The first three files are accepted shapes: version with payload, the bare record, and a
  // two-element array. The others must fall back: an unsupported strategy, another version,
  // records lacking keys, and a repeated payload key.
  struct Case {
    std::string file;
    std::string root;  // the backup root the preferences come out with
  } cases[] = {
      {R"({"schema_version":1,"payload":)" + whole("safe_full", "/elsewhere") + "}", root},
      {whole("safe_full", "/elsewhere"), root},
      {"[1," + whole("safe_full", "/elsewhere") + "]", root},
      {R"({"schema_version":1,"payload":)" + whole("incremental", "/x") + "}", fallback},
      {R"({"schema_version":2,"payload":)" + whole("safe_full", "/x") + "}", fallback},
      // A record short of its required keys is no record, whatever it names.
      {R"({"schema_version":1,"payload":{"backupRootDir":")" + root + R"("}})", fallback},
      {R"({"backupRootDir":")" + root + R"(","strategy":"safe_full"})", fallback},
      {R"({"schema_version":1,"payload":)" + whole("safe_full", "/x") + R"(,"payload":)" +
           whole("safe_full", "/x") + "}",
       fallback},
  };
  for (const Case& c : cases) {
    testing::write_file(data_dir() / "backup-preferences.json", c.file);
    const bj::value prefs = ok_value("get_backup_preferences");
    EXPECT_EQ(prefs.at("backupRootDir").as_string(), c.root) << c.file;
    // The folder must follow from the root that came out, not from the "/elsewhere" or "/x" in the
    // file.
    EXPECT_EQ(prefs.at("configSnapshotDir").as_string(), c.root + "/config") << c.file;
    EXPECT_EQ(prefs.at("incrementalSupported"), false) << c.file;
    EXPECT_EQ(prefs.at("incrementalNote").as_string(), kIncrementalNote) << c.file;
  }
}

TEST_F(ConfigBackupsTest, MetadataNeedsEveryKeyWithItsType) {
  // The size is inserted as raw JSON text, so a case can give it a wrong type. The "extra" key is
  // unknown and must not spoil the record.
  const auto meta = [](std::string_view size) {
    return R"({"id":"i","createdAt":"2030-01-01T00:00:00+00:00","note":"n","backupPath":"/p",)"
           R"("sizeBytes":)" +
           std::string(size) + R"(,"extra":[1]})";
  };
  // The size must be an unsigned integer: null, -1 and even 1.0 turn the entry into a legacy one.
  // An array with the five values in field order also reads; one with four does not.
  struct Case {
    std::string meta;
    std::string note;  // "legacy-backup" when the file does not read
  } cases[] = {
      {meta("7"), "n"},
      {meta("null"), "legacy-backup"},
      {meta("-1"), "legacy-backup"},
      {meta("1.0"), "legacy-backup"},
      {R"({"id":"i","createdAt":"c","note":"n","backupPath":"/p"})", "legacy-backup"},
      {R"(["i","2030-01-01T00:00:00+00:00","n","/p",7])", "n"},
      {R"(["i","c","n","/p"])", "legacy-backup"},
  };
  for (const Case& c : cases) {
    // Each round overwrites the same file, so the list keeps exactly one entry.
    testing::write_file(snapshots() / "20300101000000000" / "meta.json", c.meta);
    const bj::value list = ok_value("list_config_backups");
    ASSERT_EQ(list.as_array().size(), 1u) << c.meta;
    EXPECT_EQ(list.at(0).at("note").as_string(), c.note) << c.meta;
    if (c.note == "legacy-backup") {
      // The id comes from the folder, although most of these files name "i" themselves: a record
      // that fails is dropped whole, not used in part.
      EXPECT_EQ(list.at(0).at("id").as_string(), "20300101000000000");
    } else {
      // The stored path "/p" and size 7 come back as written; listing does not compare them with
      // the real folder.
      EXPECT_EQ(json::write(list.at(0)),
                R"({"backupPath":"/p","createdAt":"2030-01-01T00:00:00+00:00","id":"i",)"
                R"("note":"n","sizeBytes":7})");
    }
  }
}

TEST_F(ConfigBackupsTest, BackupsHoldTheSidecarAndListNewestFirst) {
  // Without the runtime folder a backup holds only meta.json.
  const bj::value empty = ok_value("create_config_backup");
  EXPECT_TRUE(std::regex_match(std::string(empty.at("id").as_string()), std::regex("[0-9]{17}")));
  EXPECT_EQ(empty.at("note").as_string(), "manual-backup");
  // The size is taken before meta.json is written, so a backup without a snapshot counts 0 bytes.
  EXPECT_EQ(empty.at("sizeBytes").as_uint64(), 0u);
  const std::string folder(empty.at("backupPath").as_string());
  EXPECT_EQ(fs::path(folder).parent_path(), snapshots());
  EXPECT_FALSE(fs::exists(fs::path(folder) / "nuvra-config"));
  // The fraction may be absent or have 3, 6 or 9 digits; the offset is written as +00:00, not as
  // Z.
  EXPECT_TRUE(std::regex_match(
      std::string(empty.at("createdAt").as_string()),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
  auto meta = json::parse(testing::read_file(fs::path(folder) / "meta.json"));
  ASSERT_TRUE(meta);
  // The metadata on disk and the reply are the same record.
  EXPECT_EQ(json::write(*meta), json::write(empty));

  testing::write_file(sidecar(), R"({"slack":{"enabled":true}})");
  // An empty note differs from a missing one and must not turn into "manual-backup".
  const bj::value full = ok_value("create_config_backup", R"({"note":""})");
  EXPECT_EQ(full.at("note").as_string(), "");
  // The planted sidecar text is 26 characters long, and nothing else is counted.
  EXPECT_EQ(full.at("sizeBytes").as_uint64(), 26u);
  EXPECT_EQ(testing::read_file(fs::path(std::string(full.at("backupPath").as_string())) /
                               "nuvra-config" / "app-connections.json"),
            R"({"slack":{"enabled":true}})");

  // A folder without usable metadata is a legacy entry named and dated by its folder.
  testing::write_file(snapshots() / "20990101000000000" / "meta.json", "{broken");
  testing::write_file(snapshots() / "20990101000000000" / "x.bin", "12345");
  testing::write_file(snapshots() / "not-a-folder", "x");
  const bj::value list = ok_value("list_config_backups");
  // Two real backups and the planted folder make three; the plain file "not-a-folder" is left out.
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(list.at(0).at("id").as_string(), "20990101000000000");
  EXPECT_EQ(list.at(0).at("note").as_string(), "legacy-backup");
  EXPECT_EQ(list.at(0).at("createdAt").as_string(), "20990101000000000");
  // A legacy entry counts its broken metadata too: 7 bytes of "{broken" plus 5 of "12345".
  EXPECT_EQ(list.at(0).at("sizeBytes").as_uint64(), 12u);
  EXPECT_EQ(list.at(1).at("id"), full.at("id"));
  EXPECT_EQ(list.at(2).at("id"), empty.at("id"));
}

TEST_F(ConfigBackupsTest, RestoreTakesASafetyBackupFirstAndFollowsTheSnapshotForm) {
  testing::write_file(sidecar(), R"({"v":1})");
  const std::string first(ok_value("create_config_backup").at("id").as_string());
  testing::write_file(sidecar(), R"({"v":2})");
  const std::string answer(
      ok_value("restore_config_backup", R"({"backupId":" )" + first + R"( "})").as_string());
  EXPECT_EQ(testing::read_file(sidecar()), R"({"v":1})");
  // The optional suffix allows for a safety backup made in the same millisecond as the first one.
  const std::regex shape("配置已恢复（备份: " + first + "），恢复前快照: ([0-9]{17}(-[0-9]+)?)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(answer, m, shape)) << answer;
  const std::string safety = m[1];
  // The safety copy must hold version 2, the state just before the restore; version 1 here would
  // mean that it was taken too late.
  EXPECT_EQ(testing::read_file(snapshots() / safety / "nuvra-config" / "app-connections.json"),
            R"({"v":2})");
  auto meta = json::parse(testing::read_file(snapshots() / safety / "meta.json"));
  EXPECT_EQ(meta->at("note").as_string(), "auto-before-restore-" + first);
  const auto lines = storage::read_recent_manager_audit_lines(1);
  EXPECT_TRUE(
      lines[0].ends_with("[config.backup.restore] backup_id=" + first + ", snapshot_id=" + safety));

  // A current-form snapshot without the sidecar removes the live one; a legacy one keeps it.
  fs::create_directories(snapshots() / "nosidecar" / "nuvra-config");
  // This folder has no meta.json, and the restore works all the same: it looks for the snapshot
  // folder and does not read the metadata.
  ASSERT_TRUE(call("restore_config_backup", R"({"backupId":"nosidecar"})").ok);
  EXPECT_FALSE(fs::exists(sidecar()));
  testing::write_file(sidecar(), R"({"v":3})");
  fs::create_directories(snapshots() / "old" / "openclaw");
  ASSERT_TRUE(call("restore_config_backup", R"({"backupId":"old"})").ok);
  EXPECT_EQ(testing::read_file(sidecar()), R"({"v":3})");
  // Legacy backups under the data directory are found by restore only.
  testing::write_file(
      data_dir() / "backups" / "config" / "ancient" / "openclaw" / "app-connections.json",
      R"({"v":0})");
  ASSERT_TRUE(call("restore_config_backup", R"({"backupId":"ancient"})").ok);
  // Legacy form only protects the live file when the snapshot lacks a sidecar. This one has it, so
  // version 0 replaces version 3.
  EXPECT_EQ(testing::read_file(sidecar()), R"({"v":0})");

  fs::create_directories(snapshots() / "hollow");
  // Two different failures: this backup exists but has neither snapshot folder, while "missing"
  // has no folder at all.
  EXPECT_EQ(call("restore_config_backup", R"({"backupId":"hollow"})").error(),
            "备份中缺少 Nuvra 配置快照目录");
  EXPECT_EQ(call("restore_config_backup", R"({"backupId":"missing"})").error(), "备份不存在");
}

TEST_F(ConfigBackupsTest, BadIdsAreRefusedBeforeAnythingIsTouched) {
  // The doubled escapes leave two backslashes in the JSON text, which decode to one. The id of two
  // blanks becomes empty after trimming.
  for (std::string id : {"", "  ", ".", "..", "...", "a/b", "a\\\\b", "c:d", "../x"}) {
    for (std::string command : {"restore_config_backup", "delete_config_backup"}) {
      EXPECT_EQ(call(command, R"({"backupId":")" + id + R"("})").error(), "备份 ID 无效")
          << command << " " << id;
    }
  }
  // The snapshot folder is created on demand by later steps, so its absence shows that the id
  // check ran before them.
  EXPECT_FALSE(fs::exists(work_root()));
  // Deleting a backup that is not there reports success.
  EXPECT_EQ(call("delete_config_backup", R"({"backupId":"gone"})").json, "\"备份已删除\"");
  testing::write_file(snapshots() / "b1" / "meta.json", "{}");
  ASSERT_TRUE(call("delete_config_backup", R"({"backupId":"b1"})").ok);
  EXPECT_FALSE(fs::exists(snapshots() / "b1"));
}

TEST_F(ConfigBackupsTest, SixteenBackupsAtOnceGetDistinctFolders) {
  testing::write_file(sidecar(), R"({"x":1})");
  // Each thread writes only its own element and the vector is not resized, so no lock is needed.
  std::vector<std::string> ids(16);
  std::vector<std::thread> threads;
  std::atomic<int> ready = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until all 16 have started, which makes several backups in one
      // millisecond likely and so exercises the suffixes.
      ++ready;
      while (ready < 16) std::this_thread::yield();
      auto entry = make_config_backup(std::nullopt);
      // A failure stores its error text in place of an id, so the pattern check below prints the
      // cause.
      ids[i] = entry ? entry->id : entry.error().text();
    });
  }
  // The ids may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  const std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 16u);
  for (const std::string& id : ids) {
    // At most three digits may follow the dash, since the suffix stops at 999.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{17}(-[0-9]{1,3})?"))) << id;
    EXPECT_EQ(testing::read_file(snapshots() / id / "nuvra-config" / "app-connections.json"),
              R"({"x":1})");
  }
}

TEST(ConfigBackupIds, SeventeenDigitsOfUtcMilliseconds) {
  auto t = parse_rfc3339("2025-01-02T03:04:05.678901+00:00");
  ASSERT_TRUE(t);
  // The microseconds .678901 are cut to 678, not rounded up; the next case has no fraction and
  // ends in 000.
  EXPECT_EQ(backup_id_for(*t), "20250102030405678");
  EXPECT_EQ(backup_id_for(*parse_rfc3339("1999-12-31T23:59:59Z")), "19991231235959000");
}

TEST_F(ConfigBackupsTest, FolderSizeSkipsLinks) {
  testing::write_file(temp_path() / "big", std::string(1000, 'x'));
  testing::write_file(temp_path() / "f" / "a", "123");
  testing::write_file(temp_path() / "f" / "sub" / "b", "4567");
  fs::create_symlink(temp_path() / "big", temp_path() / "f" / "link");
  // Points at the folder that contains "f" itself, so following it would count the 1000-byte file
  // and lead back into "f".
  fs::create_directory_symlink(temp_path(), temp_path() / "f" / "dirlink");
  // Only the regular files count: 3 bytes in "a" plus 4 in "sub/b". A folder that does not exist
  // gives 0.
  EXPECT_EQ(backup_dir_size(temp_path() / "f"), 7u);
  EXPECT_EQ(backup_dir_size(temp_path() / "none"), 0u);
}

// Sets up the two folders that the clean-up compares: our copy under the data directory and the
// one in the home folder.
class ChannelPrivacyTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // HOME points into the temporary folder, so a test does not touch the configuration of whoever
    // runs it. The override variable is unset because a value in it makes the clean-up skip.
    env_.set("HOME", (temp_path() / "home").string());
    env_.unset("OPENCLAW_CONFIG_DIR");
  }
  fs::path ours() const { return data_dir() / "openclaw-config"; }
  fs::path theirs() const { return temp_path() / "home" / ".openclaw"; }
  // Its presence tells later runs that the step is done, so tests check it to tell "finished" from
  // "skipped".
  fs::path marker() const { return ours() / ".channels-privacy-sanitized-v1"; }
  // The parse result is used unchecked, so the text must be valid JSON.
  static std::string pretty(std::string_view text) {
    return json::write(*json::parse(text), json::Style::kPretty);
  }
};

// Eight channels that must go, plus "matrix", which must stay. The allow list also holds the
// number 3, to show that an entry that is not text survives.
constexpr std::string_view kPersonal =
    R"({"channels":{"telegram":{"token":"t"},"discord":{},"slack":{},"feishu":{},"whatsapp":{},
        "imessage":{},"openclaw-weixin":{},"dingtalk":{},"matrix":{"x":1}},
        "plugins":{"allow":["telegram","matrix",3,"dingtalk"],
                   "entries":{"feishu":{},"matrix":{}}},"gateway":{"port":1}})";
constexpr std::string_view kCleaned =
    R"({"channels":{"matrix":{"x":1}},"plugins":{"allow":["matrix",3],"entries":{"matrix":{}}},
        "gateway":{"port":1}})";

TEST_F(ChannelPrivacyTest, AnEqualCopyIsCleanedOnceWithItsEnvEntries) {
  testing::write_file(ours() / "openclaw.json", std::string(kPersonal));
  // Differing only in gateway and manager still counts as the same copy.
  testing::write_file(theirs() / "openclaw.json", R"({"manager":{"a":1},"gateway":{"port":2},)" +
                                                      std::string(kPersonal).substr(1));
  // Four kinds of line: two exported channel entries that must go, an unrelated export, and a
  // channel name without "export", which stays. The last line has no line end.
  testing::write_file(ours() / "env",
                      "export OPENCLAW_TELEGRAM_USERID=\"42\"\nexport KEEP=\"1\"\n"
                      "OPENCLAW_SLACK_TESTCHANNELID=C1\nexport OPENCLAW_FEISHU_TESTCHATID=\"f\"");
  auto changed = sanitize_migrated_channel_privacy();
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(testing::read_file(ours() / "openclaw.json"), pretty(kCleaned));
  EXPECT_EQ(testing::read_file(ours() / "env"),
            "export KEEP=\"1\"\nOPENCLAW_SLACK_TESTCHANNELID=C1");
  EXPECT_EQ(testing::read_file(marker()), "sanitized");
  const auto lines = storage::read_recent_manager_audit_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "[config.channel.privacy_sanitized] sanitized migrated legacy channel credentials"));
  // The marker ends the step for good.
  testing::write_file(ours() / "openclaw.json", std::string(kPersonal));
  // The personal content is back, yet the run reports no change and the file keeps its exact text.
  EXPECT_FALSE(*sanitize_migrated_channel_privacy());
  EXPECT_EQ(testing::read_file(ours() / "openclaw.json"), std::string(kPersonal));
}

TEST_F(ChannelPrivacyTest, SkipsAndFailures) {
  // Missing folders, a differing copy, a set OPENCLAW_CONFIG_DIR: nothing happens.
  EXPECT_FALSE(*sanitize_migrated_channel_privacy());
  testing::write_file(ours() / "openclaw.json", std::string(kPersonal));
  testing::write_file(theirs() / "openclaw.json", R"({"channels":{}})");
  // Both files exist now, but their channels differ, so the home copy does not count as the source
  // of ours.
  EXPECT_FALSE(*sanitize_migrated_channel_privacy());
  EXPECT_FALSE(fs::exists(marker()));
  testing::write_file(theirs() / "openclaw.json", std::string(kPersonal));
  env_.set("OPENCLAW_CONFIG_DIR", "/somewhere");
  // The copies are equal at this point, so the variable alone is what stops the clean-up.
  EXPECT_FALSE(*sanitize_migrated_channel_privacy());
  EXPECT_FALSE(fs::exists(marker()));
  // A blank value counts as unset; otherwise the run below would skip and not reach the broken
  // file.
  env_.set("OPENCLAW_CONFIG_DIR", "   ");

  testing::write_file(theirs() / "openclaw.json", "{oops");
  auto broken = sanitize_migrated_channel_privacy();
  ASSERT_FALSE(broken);
  // The message must name the file that failed, here the one in the home folder.
  EXPECT_TRUE(broken.error().text().starts_with("解析 legacy 渠道配置失败(" +
                                                (theirs() / "openclaw.json").string() + "): "))
      << broken.error().text();
  // Without a marker, a later run tries again once the file can be read.
  EXPECT_FALSE(fs::exists(marker()));
}

// The result tells whether content changed, not whether the step ran: here it is false although
// the marker is written.
TEST_F(ChannelPrivacyTest, NothingPersonalWritesOnlyTheMarker) {
  const std::string plain = R"({"channels":{"matrix":{}}})";
  testing::write_file(ours() / "openclaw.json", plain);
  testing::write_file(theirs() / "openclaw.json", plain);
  auto changed = sanitize_migrated_channel_privacy();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  // The compact text is unchanged; a rewrite would have left the indented form.
  EXPECT_EQ(testing::read_file(ours() / "openclaw.json"), plain);
  EXPECT_EQ(testing::read_file(marker()), "sanitized");
  EXPECT_FALSE(fs::exists(ours() / "env"));
  // The audit log records only a real clean-up, not a run that found nothing to remove.
  EXPECT_TRUE(storage::read_recent_manager_audit_lines(5).empty());
}

}  // namespace
}  // namespace nuvra::commands::config
